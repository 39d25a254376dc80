// The realtime socket held by a worker beside the page. A browser takes a WebSocket message in on the
// thread that owns the socket, in one task: for a document of a few megabytes that held the page for a
// quarter of a second on every change another device saved, and reading its JSON took a tenth more. In a
// worker both happen beside the page, which receives the message already read, in a few milliseconds; the
// channel's logic stays on the page as it is.
import type { OpenSocket, RealtimeSocket } from './realtime';
import { workerBeside } from './workerBeside';

/** What the page asks of the worker. */
export type SocketOrder = { readonly id: number; readonly open: string } | { readonly id: number; readonly close: true };

/** What the worker tells the page of each socket, in the order it happened. */
export type SocketNews =
  | { readonly id: number; readonly event: 'open' | 'error' }
  /** `parsed`: the text read as JSON; `data`: what came, when it is not JSON text. */
  | { readonly id: number; readonly event: 'message'; readonly parsed: unknown }
  | { readonly id: number; readonly event: 'message'; readonly data: unknown }
  | { readonly id: number; readonly event: 'close'; readonly code: number };

/** The close code a socket that ended without a close frame reports (the browser's own for that case). */
const CLOSED_ABNORMALLY = 1006;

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
    socket.onopen = () => tell({ id, event: 'open' });
    socket.onerror = () => tell({ id, event: 'error' });
    socket.onmessage = ({ data }) => {
      if (typeof data === 'string') {
        try {
          return tell({ id, event: 'message', parsed: JSON.parse(data) });
        } catch {
          // Not JSON: passed on as it came, for the page to drop as it drops any malformed message.
        }
      }
      tell({ id, event: 'message', data });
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
      case 'message':
        return this.onmessage?.('parsed' in news ? { data: undefined, parsed: news.parsed } : { data: news.data });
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
