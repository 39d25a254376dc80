// Requests carried out by a worker beside the page: writing a body of a few megabytes as JSON, encoding it,
// decoding the answer and reading its JSON would each hold the page's thread for a tenth of a second or
// more. The page hands the body over as it is and receives the decoded answer. Handing over copies the
// text too, which for megabytes takes tens of milliseconds at once, so a long text goes over in pieces,
// one per task, and the page stays responsive between them. A save's answer repeats the text that was
// sent; the worker does not send that text back, the page puts its own string in its place, so the answer
// costs no second copy of the text on the page.
import type { Transport, TransportRequest, TransportResponse } from './transport';
import { workerBeside } from './workerBeside';

/** Strings longer than this go to the worker in pieces of this length. */
export const PIECE_LENGTH = 1 << 17;
/** Strings this long in a body are looked for in the answer. */
export const ECHO_MIN_LENGTH = 4096;

type Path = ReadonlyArray<string | number>;

/**
 * What the page sends: the pieces of a question's long strings first, then the question itself; and the
 * end of a question whose deadline passed.
 */
export type PageMessage =
  | { readonly id: number; readonly piece: string }
  | { readonly id: number; readonly abort: true }
  | {
      readonly id: number;
      /** The body holds null where each long string goes. */
      readonly request: TransportRequest;
      /** Where each long string goes, in the order of the pieces, and how many pieces it has. */
      readonly pieces: ReadonlyArray<readonly [Path, number]>;
    };

export type WorkerAnswer =
  | {
      readonly id: number;
      readonly status: number;
      readonly date: string | null;
      /** The decoded answer with every echo left out (null in its place). */
      readonly answer: unknown;
      /** Where in the answer each left-out string goes, and where in the request body it is. */
      readonly echoes: ReadonlyArray<readonly [Path, Path]>;
    }
  | { readonly id: number; readonly status: number; readonly date: string | null; readonly unreadable: string }
  | { readonly id: number; readonly failed: string };

/** The worker's side: gathers each question's pieces and answers it once it is whole. */
export function requestWorkerInbox(transport: Transport, reply: (answer: WorkerAnswer) => void): (message: PageMessage) => void {
  const held = new Map<number, string[]>();
  const running = new Map<number, AbortController>();
  return (message) => {
    if ('abort' in message) {
      held.delete(message.id);
      running.get(message.id)?.abort();
      return;
    }
    if ('piece' in message) {
      const pieces = held.get(message.id) ?? [];
      pieces.push(message.piece);
      held.set(message.id, pieces);
      return;
    }
    const pieces = held.get(message.id) ?? [];
    held.delete(message.id);
    let body = message.request.body;
    let next = 0;
    for (const [path, count] of message.pieces) {
      body = withValueAt(body, path, pieces.slice(next, next + count).join(''));
      next += count;
    }
    const abort = new AbortController();
    running.set(message.id, abort);
    void answerQuestion(message.id, { ...message.request, body, signal: abort.signal }, transport).then((answer) => {
      running.delete(message.id);
      if (!abort.signal.aborted) reply(answer);
    });
  };
}

/** The worker's side of one question: the exchange through `transport`, the answer without its echoes. */
async function answerQuestion(id: number, request: TransportRequest, transport: Transport): Promise<WorkerAnswer> {
  let response: TransportResponse;
  try {
    response = await transport(request);
  } catch (error) {
    return { id, failed: errorText(error) };
  }
  const date = response.date ?? null;
  let answer: unknown;
  try {
    answer = await response.json();
  } catch (error) {
    if (error instanceof SyntaxError) return { id, status: response.status, date, unreadable: error.message };
    return { id, failed: errorText(error) };
  }
  const long = new Map<string, Path>();
  walkStrings(request.body, [], (value, path) => {
    if (value.length >= ECHO_MIN_LENGTH) long.set(value, path);
  });
  const echoes: Array<readonly [Path, Path]> = [];
  if (long.size) {
    walkStrings(answer, [], (value, path) => {
      const from = value.length >= ECHO_MIN_LENGTH ? long.get(value) : undefined;
      if (from) echoes.push([path, from]);
    });
    for (const [path] of echoes) answer = withValueAt(answer, path, null);
  }
  return { id, status: response.status, date, answer, echoes };
}

/**
 * A transport through the worker `start` makes (at the first request). Requests that must outlive the page
 * go through `direct` on the page's thread: a worker ends with its page. When the worker cannot start (its
 * script does not load), every request goes through `direct` too, those already handed to it included: a
 * worker that never ran has sent none of them. A request aborted at its deadline ends in the worker too, which
 * gives up its connection; when the worker has answered nothing at all since that request was handed to it,
 * it is replaced by a fresh one with fresh connections, and what else waited on it fails.
 */
export function workerTransport(start: () => Worker, direct: Transport): Transport {
  let lastId = 0;
  /** Counts the worker's answers, to tell a worker that stopped answering from one request that stalled. */
  let answers = 0;
  const waiting = new Map<
    number,
    { request: TransportRequest; heard: number; resolve: (response: TransportResponse) => void; reject: (error: unknown) => void }
  >();

  const started = workerBeside<WorkerAnswer>(
    start,
    (answer) => {
      answers++;
      const entry = waiting.get(answer.id);
      if (!entry) return;
      waiting.delete(answer.id);
      try {
        entry.resolve(responseOf(answer, entry.request));
      } catch (error) {
        entry.reject(error);
      }
    },
    () => {
      for (const { request, resolve, reject } of waiting.values()) direct(request).then(resolve, reject);
      waiting.clear();
    },
  );

  // Questions are handed over in the order they were asked, pieces and all.
  let posting = Promise.resolve();
  const abandon = (id: number, target: Worker, reason: unknown) => {
    const entry = waiting.get(id);
    if (!entry) return;
    waiting.delete(id);
    entry.reject(reason);
    if (answers !== entry.heard) {
      target.postMessage({ id, abort: true } satisfies PageMessage);
      return;
    }
    started.replace();
    const stranded = [...waiting.values()];
    waiting.clear();
    for (const other of stranded) other.reject(new TypeError('连接已中断'));
  };

  return ({ signal, ...request }) => {
    const target = request.keepalive ? null : started();
    if (!target) return direct(signal ? { ...request, signal } : request);
    return new Promise<TransportResponse>((resolve, reject) => {
      const id = ++lastId;
      waiting.set(id, { request, heard: answers, resolve, reject });
      signal?.addEventListener('abort', () => abandon(id, target, signal.reason), { once: true });
      posting = posting
        .then(() => handOver(target, id, request, () => waiting.has(id)))
        .catch((error: unknown) => {
          if (waiting.delete(id)) reject(error);
        });
    });
  };
}

/** Hands a question over, its long strings in pieces; stops when it is no longer `wanted` (aborted meanwhile). */
async function handOver(worker: Worker, id: number, request: TransportRequest, wanted: () => boolean): Promise<void> {
  const long: Array<readonly [Path, string]> = [];
  walkStrings(request.body, [], (value, path) => {
    if (value.length > PIECE_LENGTH) long.push([path, value]);
  });
  let body = request.body;
  for (const [path, value] of long) {
    body = withValueAt(body, path, null);
    for (let start = 0; start < value.length; start += PIECE_LENGTH) {
      await nextTask();
      if (!wanted()) return;
      worker.postMessage({ id, piece: value.slice(start, start + PIECE_LENGTH) } satisfies PageMessage);
    }
  }
  if (!wanted()) return;
  const pieces = long.map(([path, value]) => [path, Math.ceil(value.length / PIECE_LENGTH)] as const);
  worker.postMessage({ id, request: { ...request, body }, pieces } satisfies PageMessage);
}

function nextTask(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

function responseOf(answer: WorkerAnswer, request: TransportRequest): TransportResponse {
  if ('failed' in answer) throw new TypeError(answer.failed);
  if ('unreadable' in answer) {
    const message = answer.unreadable;
    return { status: answer.status, date: answer.date, json: () => Promise.reject(new SyntaxError(message)) };
  }
  let decoded = answer.answer;
  for (const [to, from] of answer.echoes) decoded = withValueAt(decoded, to, at(request.body, from));
  return { status: answer.status, date: answer.date, json: () => Promise.resolve(decoded) };
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

function walkStrings(value: unknown, path: Path, visit: (value: string, path: Path) => void): void {
  if (typeof value === 'string') visit(value, path);
  else if (Array.isArray(value)) value.forEach((item, index) => walkStrings(item, [...path, index], visit));
  else if (value !== null && typeof value === 'object') {
    for (const [key, item] of Object.entries(value)) walkStrings(item, [...path, key], visit);
  }
}

function at(value: unknown, path: Path): unknown {
  return path.reduce<unknown>((inner, key) => (inner as Record<string | number, unknown>)[key], value);
}

/** A copy of `value` with `replacement` at `path` (the parts off the path are shared); the empty path replaces it. */
function withValueAt(value: unknown, path: Path, replacement: unknown): unknown {
  if (!path.length) return replacement;
  const [key, ...rest] = path;
  if (Array.isArray(value)) return value.map((item, index) => (index === key ? withValueAt(item, rest, replacement) : item));
  const record = value as Record<string, unknown>;
  return { ...record, [key!]: withValueAt(record[key!], rest, replacement) };
}
