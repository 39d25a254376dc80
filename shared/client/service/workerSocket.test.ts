import { describe, expect, it, vi } from 'vitest';
import { at, doc, signedIn, TOKEN, useFakeTimers } from '../test/documents';
import { flush, FakeSockets } from '../test/harness';
import { KEEPALIVE_INTERVAL_MS, RECONNECT_DELAY_MS, SILENT_INTERVALS } from './realtime';
import {
  applyTextChange,
  CHANGE_ONLY_FROM,
  socketWorkerInbox,
  textChange,
  workerOpenSocket,
  type SocketNews,
  type SocketOrder,
} from './workerSocket';

useFakeTimers();

/** A worker running the inbox in this thread over fake sockets, messages cloned and delivered later, as between threads. */
class FakeSocketWorker {
  onmessage: ((event: MessageEvent<SocketNews>) => void) | null = null;
  onerror: (() => void) | null = null;
  onmessageerror: (() => void) | null = null;
  terminate = vi.fn();
  readonly sockets = new FakeSockets();
  readonly told: SocketNews[] = [];
  private readonly inbox = socketWorkerInbox(this.sockets.open, (news) => {
    this.told.push(news);
    const copy = structuredClone(news);
    void Promise.resolve().then(() => this.onmessage?.({ data: copy } as MessageEvent<SocketNews>));
  });
  postMessage(order: SocketOrder) {
    const copy = structuredClone(order);
    void Promise.resolve().then(() => this.inbox(copy));
  }
}

async function throughWorker() {
  const worker = new FakeSocketWorker();
  const page = new FakeSockets();
  const h = await signedIn([doc('a')], {}, { openSocket: workerOpenSocket(() => worker as unknown as Worker, page.open) });
  await flush();
  return { h, worker, page };
}

describe('workerOpenSocket', () => {
  it('carries the channel through the worker: messages, drops and reconnects, refusals, and the close on sign-out', async () => {
    const { h, worker, page } = await throughWorker();
    const opened = worker.sockets.all.length;
    expect(worker.sockets.last.url).toContain(`token=${TOKEN}`);
    worker.sockets.last.open();
    await flush();
    expect(h.app.session.state.connected).toBe(true);
    worker.sockets.last.send({ type: 'document.updated', document: doc('a', { content: '另一台设备的' }) });
    await flush();
    expect(h.app.documents.state.documents[0]?.content).toBe('另一台设备的');
    // Read as JSON in the worker or not JSON at all, a malformed message changes nothing.
    const list = h.app.documents.state;
    for (const bad of ['{"type":', '[1]', { type: 'document.deleted' }]) worker.sockets.last.send(bad);
    await flush();
    expect(h.app.documents.state).toBe(list);

    worker.sockets.last.drop(1006);
    await flush();
    expect(h.app.session.state.connected).toBe(false);
    vi.advanceTimersByTime(RECONNECT_DELAY_MS);
    await flush();
    expect(worker.sockets.all).toHaveLength(opened + 1);

    // Signing out closes the worker's socket; what it does afterwards reaches nobody.
    const second = worker.sockets.last;
    second.open();
    await flush();
    h.app.session.endSession();
    await flush();
    expect(second.closedByClient).toBe(true);
    second.send({ type: 'document.deleted', documentId: 'a' });
    await flush();
    expect(page.all).toHaveLength(0);

    // A refusal still ends the session of the token it was for.
    const again = await throughWorker();
    const before = again.worker.sockets.all.length;
    again.worker.sockets.last.open();
    again.worker.sockets.last.drop(1008);
    await flush();
    expect(again.h.app.session.state.token).toBe('');
    vi.advanceTimersByTime(RECONNECT_DELAY_MS * 3);
    await flush();
    expect(again.worker.sockets.all).toHaveLength(before);
  });

  it('gives a silent socket up with its worker, whose successor holds the next socket', async () => {
    const workers: FakeSocketWorker[] = [];
    const h = await signedIn([doc('a')], {}, {
      openSocket: workerOpenSocket(() => {
        workers.push(new FakeSocketWorker());
        return workers.at(-1) as unknown as Worker;
      }, new FakeSockets().open),
    });
    await flush();
    workers[0]!.sockets.last.open();
    await flush();
    vi.advanceTimersByTime(KEEPALIVE_INTERVAL_MS * SILENT_INTERVALS);
    expect(workers[0]!.terminate).toHaveBeenCalled();
    expect(h.app.session.state.connected).toBe(false);
    vi.advanceTimersByTime(RECONNECT_DELAY_MS);
    await flush();
    expect(workers).toHaveLength(2);
    workers[1]!.sockets.last.open();
    await flush();
    expect(h.app.session.state.connected).toBe(true);
  });

  it('falls back to sockets on the page when the worker fails, after the drop it causes', async () => {
    const { h, worker, page } = await throughWorker();
    const opened = worker.sockets.all.length;
    worker.sockets.last.open();
    await flush();
    worker.onerror?.();
    expect(worker.terminate).toHaveBeenCalled();
    expect(h.app.session.state.connected).toBe(false);
    vi.advanceTimersByTime(RECONNECT_DELAY_MS);
    await flush();
    expect(page.last.url).toContain(`token=${TOKEN}`);
    page.last.open();
    page.last.send({ type: 'document.deleted', documentId: 'a' });
    expect(h.app.documents.state.documents).toEqual([]);
    expect(worker.sockets.all).toHaveLength(opened);

    // A worker that cannot even be made: the page's own sockets from the start.
    const direct = new FakeSockets();
    const open = workerOpenSocket(() => {
      throw new Error('workers are not allowed here');
    }, direct.open);
    open('ws://service.test/quillet/ws?token=t');
    expect(direct.all).toHaveLength(1);
  });

  it('reports a socket the worker cannot create as dropped', async () => {
    const news: SocketNews[] = [];
    const inbox = socketWorkerInbox(() => {
      throw new SyntaxError('bad URL');
    }, (n) => news.push(n));
    inbox({ id: 3, open: 'not a url' });
    expect(news).toEqual([{ id: 3, event: 'close', code: 1006 }]);
  });
});

describe('long texts handed over as their change', () => {
  const long = '第一行\n'.repeat(CHANGE_ONLY_FROM / 4) + '尾';
  it.each([
    ['typed at the start', 'A' + long],
    ['typed at the end', long + 'B'],
    ['typed in the middle', long.slice(0, 5000) + '中' + long.slice(5000)],
    ['cut in the middle', long.slice(0, 5000) + long.slice(9000)],
    ['replaced whole', 'x'.repeat(CHANGE_ONLY_FROM + 7)],
    ['an emoji put between the halves of another', long.slice(0, 10) + '😀' + long.slice(10)],
    ['the same text again', long],
  ])('turn one text into the other exactly: %s', (_name, after) => {
    for (const before of [long, long + '😀', '😀' + long]) {
      expect(applyTextChange(before, textChange(before, after))).toBe(after);
    }
  });

  it('reach the page whole, while only the change crosses over', async () => {
    const { h, worker } = await throughWorker();
    const socket = worker.sockets.last;
    socket.open();
    await flush();
    const texts = [long, 'A' + long, 'A' + long + 'B', 'A' + long.slice(0, 100) + long.slice(101) + 'B', '短'];
    for (const [index, content] of texts.entries()) {
      socket.send({ type: 'document.updated', document: doc('a', { content, updatedAt: at(index + 1) }) });
      await flush();
      expect(h.app.documents.find('a')?.content).toBe(content);
    }
    // A document deleted and made again starts over with its whole text.
    socket.send({ type: 'document.deleted', documentId: 'a' });
    socket.send({ type: 'document.created', document: doc('a', { content: long, updatedAt: at(9) }) });
    await flush();
    const crossed = worker.told.filter((news) => news.event === 'message').map((news) => ('change' in news ? news.change.inserted : 'whole'));
    expect(crossed).toEqual(['whole', 'A', 'B', '', 'whole', 'whole', 'whole']);
  });
});
