import { describe, expect, it, vi } from 'vitest';
import { BASE } from '../test/harness';
import { fetchTransport, KEEPALIVE_BODY_LIMIT, type Transport, type TransportRequest } from './transport';
import { ECHO_MIN_LENGTH, PIECE_LENGTH, requestWorkerInbox, workerTransport, type PageMessage, type WorkerAnswer } from './workerTransport';

function readBlob(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result as string);
    reader.onerror = () => reject(reader.error);
    reader.readAsText(blob);
  });
}

const save = (content: string, keepalive = false): TransportRequest => ({
  url: `${BASE}/api/documents/d-1`,
  method: 'PATCH',
  headers: [['Content-Type', 'application/json']],
  body: { title: '标题', content },
  ...(keepalive ? { keepalive } : {}),
});

describe('fetchTransport', () => {
  it('writes the body as JSON into a Blob, keys in order, and reads the answer as JSON', async () => {
    const seen: RequestInit[] = [];
    const answers = ['{"ok":true}', '', 'not json'];
    const transport = fetchTransport(async (_url, init) => {
      seen.push(init!);
      return new Response(answers.shift(), { status: 201 });
    });
    const request = save('x'.repeat(10) + '😀');
    const answer = await transport(request);
    expect(answer.status).toBe(201);
    expect(await answer.json()).toEqual({ ok: true });
    expect(seen[0]!.body).toBeInstanceOf(Blob);
    expect(await readBlob(seen[0]!.body as Blob)).toBe(JSON.stringify(request.body));
    expect(seen[0]!.headers).toEqual([['Content-Type', 'application/json']]);
    expect(answer.date).toBeNull();
    const empty = await transport({ url: `${BASE}/health`, method: 'GET', headers: [] });
    expect(seen[1]!.body).toBeUndefined();
    expect(await empty.json()).toBeUndefined();
    await expect((await transport(save(''))).json()).rejects.toBeInstanceOf(SyntaxError);
  });

  it('asks for keep-alive only within the browsers\' limit', async () => {
    const seen: RequestInit[] = [];
    const transport = fetchTransport(async (_url, init) => (seen.push(init!), new Response('')));
    await transport(save('a', true));
    await transport(save('a'.repeat(KEEPALIVE_BODY_LIMIT), true));
    await transport(save('a'));
    expect(seen.map((init) => init.keepalive ?? false)).toEqual([true, false, false]);
  });

  it("passes on the Date header, by which the client sets its idea of the service's clock", async () => {
    const date = 'Sun, 06 Nov 1994 08:49:37 GMT';
    const transport = fetchTransport(async () => new Response('', { status: 200, headers: { Date: date } }));
    expect((await transport({ url: `${BASE}/health`, method: 'GET', headers: [] })).date).toBe(date);
  });
});

/** A worker running the inbox in this thread, messages cloned both ways as between threads. */
class FakeWorker {
  onmessage: ((event: MessageEvent<WorkerAnswer>) => void) | null = null;
  onerror: (() => void) | null = null;
  onmessageerror: (() => void) | null = null;
  readonly received: PageMessage[] = [];
  readonly answers: WorkerAnswer[] = [];
  loads = true;
  terminate = vi.fn();
  private readonly inbox: (message: PageMessage) => void;
  constructor(transport: Transport) {
    this.inbox = requestWorkerInbox(transport, (answer) => {
      this.answers.push(structuredClone(answer));
      this.onmessage?.({ data: structuredClone(answer) } as MessageEvent<WorkerAnswer>);
    });
  }
  postMessage(message: PageMessage) {
    if (!this.loads) return void queueMicrotask(() => this.onerror?.());
    this.received.push(message);
    this.inbox(structuredClone(message));
  }
}

function serviceEcho(): Transport {
  return fetchTransport(async (url, init) => {
    if (String(url).endsWith('/broken')) throw new TypeError('Failed to fetch');
    if (String(url).endsWith('/garbled')) return new Response('<html>', { status: 502 });
    const body = init?.body ? JSON.parse(await readBlob(init.body as Blob)) : {};
    return new Response(JSON.stringify({ document: { id: 'd-1', ...body, updatedAt: 't' } }), { headers: { Date: 'D' } });
  });
}

describe('workerTransport', () => {
  it.each([
    ['one message', '字'.repeat(ECHO_MIN_LENGTH), 1],
    // A piece may end inside a surrogate pair: the pieces are joined again before the text is written out.
    ['pieces', '字'.repeat(PIECE_LENGTH - 1) + '😀' + 'a'.repeat(PIECE_LENGTH), 4],
  ])('gives back the text the page sent instead of a copy of the answer\'s (%s)', async (_name, content, messages) => {
    const worker = new FakeWorker(serviceEcho());
    const direct = vi.fn(serviceEcho());
    const transport = workerTransport(() => worker as unknown as Worker, direct);
    const request = save(content);
    const response = await transport(request);
    const answer = (await response.json()) as { document: { content: string; title: string } };
    expect(answer).toEqual({ document: { id: 'd-1', title: '标题', content, updatedAt: 't' } });
    expect(answer.document.content).toBe((request.body as { content: string }).content);
    expect(response.date).toBe('D');
    expect(worker.received).toHaveLength(messages);
    expect(worker.received.every((message) => JSON.stringify(message).length < PIECE_LENGTH * 1.1)).toBe(true);
    // The long text did not travel back; the short title did.
    expect(worker.answers[0]).toMatchObject({ answer: { document: { content: null, title: '标题' } }, echoes: [[['document', 'content'], ['content']]] });
    // A short text comes back as it is.
    await transport(save('short'));
    expect(worker.answers[1]).toMatchObject({ answer: { document: { content: 'short' } }, echoes: [] });
    expect(direct).not.toHaveBeenCalled();
  });

  it('reports an answer that is not JSON and a request that could not be made as the page\'s own fetch would', async () => {
    const transport = workerTransport(() => new FakeWorker(serviceEcho()) as unknown as Worker, serviceEcho());
    const garbled = await transport({ url: `${BASE}/garbled`, method: 'GET', headers: [] });
    expect(garbled.status).toBe(502);
    await expect(garbled.json()).rejects.toBeInstanceOf(SyntaxError);
    await expect(transport({ url: `${BASE}/broken`, method: 'GET', headers: [] })).rejects.toThrow('Failed to fetch');
  });

  it('ends a request past its deadline in the worker too, and replaces a worker that has answered nothing since', async () => {
    // Requests to /quick are answered; the rest hang until aborted, as on a half-dead connection.
    const signals: AbortSignal[] = [];
    const hanging: Transport = (request) => {
      if (request.url.endsWith('/quick')) return serviceEcho()(request);
      signals.push(request.signal!);
      return new Promise((_, reject) => request.signal?.addEventListener('abort', () => reject(new Error('aborted'))));
    };
    const workers: FakeWorker[] = [];
    const transport = workerTransport(() => {
      workers.push(new FakeWorker(hanging));
      return workers.at(-1) as unknown as Worker;
    }, serviceEcho());
    const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

    // A stalled request beside one that answers: the worker lives, only the stalled exchange ends.
    const stalled = new AbortController();
    const first = transport({ ...save('stuck'), signal: stalled.signal });
    await transport({ url: `${BASE}/quick`, method: 'GET', headers: [] });
    stalled.abort(new Error('deadline'));
    await expect(first).rejects.toThrow('deadline');
    await settle();
    expect(signals[0]!.aborted).toBe(true);
    expect(workers[0]!.terminate).not.toHaveBeenCalled();

    // Nothing answered since the request was handed over: the worker goes, with what else waited on it.
    const again = new AbortController();
    const second = transport({ ...save('stuck again'), signal: again.signal });
    const beside = transport(save('beside'));
    await settle();
    again.abort(new Error('deadline'));
    await expect(second).rejects.toThrow('deadline');
    await expect(beside).rejects.toThrow();
    expect(workers[0]!.terminate).toHaveBeenCalled();
    await transport({ url: `${BASE}/quick`, method: 'GET', headers: [] });
    expect(workers).toHaveLength(2);
  });

  it('sends on the page what must outlive it, and everything once the worker cannot start, each request once', async () => {
    const worker = new FakeWorker(serviceEcho());
    const direct = vi.fn(serviceEcho());
    const transport = workerTransport(() => worker as unknown as Worker, direct);
    await transport(save('closing', true));
    expect(direct).toHaveBeenCalledTimes(1);
    expect(worker.answers).toEqual([]);

    worker.loads = false;
    const [first, second] = await Promise.all([transport(save('one')), transport(save('two'))]);
    expect(((await first.json()) as { document: { content: string } }).document.content).toBe('one');
    expect(((await second.json()) as { document: { content: string } }).document.content).toBe('two');
    await transport(save('three'));
    expect(direct.mock.calls.map(([request]) => (request.body as { content: string }).content)).toEqual(['closing', 'one', 'two', 'three']);
    expect(worker.terminate).toHaveBeenCalled();

    const none = vi.fn(serviceEcho());
    await workerTransport(() => {
      throw new ReferenceError('Worker is not defined');
    }, none)(save('x'));
    expect(none).toHaveBeenCalledTimes(1);
  });
});
