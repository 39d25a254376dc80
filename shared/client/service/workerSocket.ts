// The realtime socket held by a worker beside the page. A browser takes a WebSocket message in on the
// thread that owns the socket, in one task: for a document of a few megabytes that held the page for a
// quarter of a second on every change another device saved, and reading its JSON took a tenth more. In a
// worker both happen beside the page, which receives the message already read, in a few milliseconds; the
// channel's logic stays on the page as it is. Handing a message over still copies it onto the page, 10 to 25
// ms for a text of 5 MB, so a long document's text goes over as the change from the text of it that the
// page received last on the same socket (each side keeps that text; the messages reach both in order).
import type { OpenSocket, RealtimeSocket } from './realtime';
import { commonEnds } from '../base/commonEnds';
import { isObject } from '../base/jsonValues';
import { workerBeside } from './workerBeside';

/** What the page asks of the worker. */
export type SocketOrder = { readonly id: number; readonly open: string } | { readonly id: number; readonly close: true };

/** What the worker tells the page of each socket, in the order it happened. */
export type SocketNews =
  | { readonly id: number; readonly event: 'open' | 'error' }
  /** `parsed`: the text read as JSON; `data`: what came, when it is not JSON text. */
  | { readonly id: number; readonly event: 'message'; readonly parsed: unknown }
  /** A document record whose `content` is null here: it is `change` applied to the last text of it. */
  | { readonly id: number; readonly event: 'message'; readonly parsed: unknown; readonly change: TextChange }
  | { readonly id: number; readonly event: 'message'; readonly data: unknown }
  | { readonly id: number; readonly event: 'close'; readonly code: number };

/** The close code a socket that ended without a close frame reports (the browser's own for that case). */
const CLOSED_ABNORMALLY = 1006;

/** Texts at least this long go to the page as a change; a shorter one costs less to copy than to compare. */
export const CHANGE_ONLY_FROM = 65_536;

/** What turns one text into another: `removed` code units at `at` give way to `inserted`. */
export interface TextChange {
  readonly at: number;
  readonly removed: number;
  readonly inserted: string;
}

/** The change between two texts, by their common start and end (in code units, so any text comes back whole). */
export function textChange(before: string, after: string): TextChange {
  const [start, end] = commonEnds(before, after);
  return { at: start, removed: before.length - start - end, inserted: after.slice(start, after.length - end) };
}

export function applyTextChange(before: string, change: TextChange): string {
  return before.slice(0, change.at) + change.inserted + before.slice(change.at + change.removed);
}

/**
 * The last text of each document a socket passed on, so that a change can stand for the next one. Both
 * sides keep one per socket and fill it from the same messages in the same order.
 */
class LastTexts {
  private readonly texts = new Map<string, string>();

  /** Notes what a message says of a document's text; returns the record's id and text when it has one. */
  note(message: unknown): { id: string; content: string } | null {
    if (!isObject(message)) return null;
    if (message.type === 'document.deleted' && typeof message.documentId === 'string') this.texts.delete(message.documentId);
    if (message.type !== 'document.created' && message.type !== 'document.updated') return null;
    const record = message.document;
    if (!isObject(record) || typeof record.id !== 'string' || typeof record.content !== 'string') return null;
    return { id: record.id, content: record.content };
  }

  get(id: string): string | undefined {
    return this.texts.get(id);
  }

  set(id: string, content: string): void {
    this.texts.set(id, content);
  }
}

/** The message with its document's content left out (null), for a change to stand for it. */
function withoutContent(message: Record<string, unknown>): Record<string, unknown> {
  return { ...message, document: { ...(message.document as Record<string, unknown>), content: null } };
}

/** The worker's side: opens and closes sockets on the page's orders and passes on what they do. */
export function socketWorkerInbox(openSocket: OpenSocket, tell: (news: SocketNews) => void): (order: SocketOrder) => void {
  const sockets = new Map<number, RealtimeSocket>();
  return (order) => {
    if ('close' in order) {
      const socket = sockets.get(order.id);
      try {
        socket?.close();
      } catch {
        // The close event follows regardless.
      }
      return;
    }
    const { id } = order;
    let socket: RealtimeSocket;
    try {
      socket = openSocket(order.open);
    } catch {
      return tell({ id, event: 'close', code: CLOSED_ABNORMALLY });
    }
    sockets.set(id, socket);
    const last = new LastTexts();
    socket.onopen = () => tell({ id, event: 'open' });
    socket.onerror = () => tell({ id, event: 'error' });
    socket.onmessage = ({ data }) => {
      if (typeof data !== 'string') return tell({ id, event: 'message', data });
      let parsed: unknown;
      try {
        parsed = JSON.parse(data);
      } catch {
        // Not JSON: passed on as it came, for the page to drop as it drops any malformed message.
        return tell({ id, event: 'message', data });
      }
      const text = last.note(parsed);
      if (text) {
        const before = last.get(text.id);
        last.set(text.id, text.content);
        if (before !== undefined && text.content.length >= CHANGE_ONLY_FROM) {
          const change = textChange(before, text.content);
          return tell({ id, event: 'message', parsed: withoutContent(parsed as Record<string, unknown>), change });
        }
      }
      tell({ id, event: 'message', parsed });
    };
    socket.onclose = (event) => {
      sockets.delete(id);
      tell({ id, event: 'close', code: event.code });
    };
  };
}

/** A socket on the page that stands for one in the worker. */
class ProxySocket implements RealtimeSocket {
  onopen: RealtimeSocket['onopen'] = null;
  onmessage: RealtimeSocket['onmessage'] = null;
  onerror: RealtimeSocket['onerror'] = null;
  onclose: RealtimeSocket['onclose'] = null;

  private readonly last = new LastTexts();

  constructor(
    private readonly closeOrder: () => void,
    readonly abandon: () => void,
  ) {}

  close(): void {
    this.closeOrder();
  }

  hear(news: SocketNews): void {
    switch (news.event) {
      case 'open':
        return this.onopen?.({});
      case 'error':
        return this.onerror?.({});
      case 'message': {
        if (!('parsed' in news)) return this.onmessage?.({ data: news.data });
        let parsed = news.parsed;
        if ('change' in news) {
          const record = (parsed as { document: Record<string, unknown> }).document;
          const before = this.last.get(record.id as string);
          // Both sides saw the same messages, so the worker's base is here; were it not, the message is dropped.
          if (before === undefined) return;
          parsed = { ...(parsed as object), document: { ...record, content: applyTextChange(before, news.change) } };
        }
        const text = this.last.note(parsed);
        if (text) this.last.set(text.id, text.content);
        return this.onmessage?.({ data: undefined, parsed });
      }
      case 'close':
        return this.onclose?.({ code: news.code });
    }
  }
}

/**
 * Sockets held by the worker `start` makes, at once: the first socket opens right after sign-in, and a
 * worker still loading then would leave the service's first events to a socket not yet there. When the
 * worker cannot start or fails, sockets open on the page through `direct` from then on; those the worker
 * held close as dropped, and the channel opens its next one a second later as after any drop.
 */
export function workerOpenSocket(start: () => Worker, direct: OpenSocket): OpenSocket {
  let lastId = 0;
  const live = new Map<number, ProxySocket>();

  const dropAll = () => {
    const dropped = [...live.values()];
    live.clear();
    for (const socket of dropped) socket.onclose?.({ code: CLOSED_ABNORMALLY });
  };
  const started = workerBeside<SocketNews>(
    start,
    (news) => {
      const socket = live.get(news.id);
      if (!socket) return;
      if (news.event === 'close') live.delete(news.id);
      socket.hear(news);
    },
    dropAll,
  );

  started();
  return (url) => {
    const target = started();
    if (!target) return direct(url);
    const id = ++lastId;
    const socket = new ProxySocket(
      () => {
        if (live.has(id)) target.postMessage({ id, close: true } satisfies SocketOrder);
      },
      // A socket gone silent, or a worker that stopped passing news on: a fresh worker holds the next one.
      () => {
        live.delete(id);
        started.replace();
        dropAll();
      },
    );
    live.set(id, socket);
    target.postMessage({ id, open: url } satisfies SocketOrder);
    return socket;
  };
}
