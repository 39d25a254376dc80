// The account's WebSocket: receive-only, one per token, reconnecting every second while the service is away.
import { BUILD, PLATFORM, PRODUCT, VERSION } from './config';
import type { TimerId, Timers } from '../base/environment';
import {
  eventPosition,
  parseClipboardItem,
  parseDocument,
  parseFeedback,
  parseUpdateInfo,
  type ClipboardItem,
  type Document,
  type Feedback,
  type UpdateInfo,
} from './records';
import { SESSION_EXPIRED_MESSAGE } from './serviceClient';
import { isObject } from '../base/jsonValues';

export const RECONNECT_DELAY_MS = 1000;
/**
 * The service sends a keep-alive on a socket that has had nothing else to say for this long; each one
 * carries the interval the service uses, which then replaces this one.
 */
export const KEEPALIVE_INTERVAL_MS = 20_000;
/**
 * A channel that hears nothing (no event, no keep-alive) for this many intervals is taken for dead: a
 * connection lost without a close (a laptop that slept, a NAT that forgot it) otherwise reads "synced" for
 * good while nothing arrives.
 */
export const SILENT_INTERVALS = 2;
export const ACCOUNT_DISABLED_MESSAGE = '账号已停用，请联系管理员';
/** Close codes by which the service refuses the channel's token. */
export const CLOSE_SESSION_REFUSED = 1008;
export const CLOSE_ACCOUNT_DISABLED = 4003;

/**
 * The part of a WebSocket the channel uses. A socket held beside the page may hand a message over already
 * read as JSON, in `parsed`.
 */
export interface RealtimeSocket {
  onopen: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown; parsed?: unknown }) => void) | null;
  onerror: ((event: unknown) => void) | null;
  onclose: ((event: { code: number }) => void) | null;
  close(): void;
  /** Gives the socket up without waiting for its close (it went silent); `close` where absent. */
  abandon?(): void;
}

export type OpenSocket = (url: string) => RealtimeSocket;

export const browserOpenSocket: OpenSocket = (url) => new WebSocket(url) as unknown as RealtimeSocket;

/**
 * The realtime base URL, "/ws?" and the token and identity as a form-encoded query; `since`: the event
 * position the client has heard up to, from which the service replays what it missed.
 */
export function realtimeUrl(base: string, token: string, since: string | null = null): string {
  const query = new URLSearchParams([
    ['token', token],
    ['product', PRODUCT],
    ['platform', PLATFORM],
    ['version', VERSION],
    ['build', BUILD],
  ]);
  if (since !== null) query.append('since', since);
  return `${base}/ws?${query.toString()}`;
}

/**
 * The later of two positions. Counts of one service process compare as numbers; a position of another
 * process (after a restart, or another instance) cannot be compared and is taken as the newer, since it came
 * from the service the client talks to now.
 */
export function laterPosition(held: string | null, heard: string): string {
  if (held === null) return heard;
  const [heldTag, heldCount] = splitPosition(held);
  const [heardTag, heardCount] = splitPosition(heard);
  if (heldTag !== heardTag) return heard;
  const later = heardCount.length !== heldCount.length ? heardCount.length > heldCount.length : heardCount > heldCount;
  return later ? heard : held;
}

function splitPosition(position: string): [string, string] {
  const dot = position.lastIndexOf('.');
  return [position.slice(0, dot), position.slice(dot + 1).replace(/^0+(?=\d)/, '')];
}

export type RealtimeMessage = (
  | { readonly type: 'document.created'; readonly document: Document }
  | { readonly type: 'document.updated'; readonly document: Document }
  | { readonly type: 'document.deleted'; readonly documentId: string }
  /** Deleted documents removed for good, here or on another device: they are gone from the trash too. */
  | { readonly type: 'document.purged'; readonly documentIds: readonly string[] }
  | { readonly type: 'feedback.replied'; readonly feedback: Feedback }
  | { readonly type: 'client.update'; readonly update: UpdateInfo }
  | { readonly type: 'clipboard.updated'; readonly item: ClipboardItem }
  /** `intervalMs`: the service's keep-alive interval, null when the message gives none that makes sense. */
  | { readonly type: 'keepalive'; readonly intervalMs: number | null }
  /** The service cannot replay from the position the socket asked: what changed must be read afresh. */
  | { readonly type: 'events.missed' }
) & {
  /** Where the event stands among the account's, when the service numbered it. */
  readonly position?: string;
};

/** A message the channel acts on, or null for anything malformed, unknown or lacking its field. */
export function parseRealtimeMessage(data: unknown): RealtimeMessage | null {
  if (typeof data !== 'string') return null;
  let body: unknown;
  try {
    body = JSON.parse(data);
  } catch {
    return null;
  }
  return realtimeMessageOf(body);
}

/** The same for a message already read as JSON. */
export function realtimeMessageOf(body: unknown): RealtimeMessage | null {
  if (!isObject(body)) return null;
  const message = eventOf(body);
  const position = eventPosition(body.position);
  return message && position !== null ? { ...message, position } : message;
}

function eventOf(body: Record<string, unknown>): RealtimeMessage | null {
  switch (body.type) {
    case 'document.created':
    case 'document.updated': {
      const document = parseDocument(body.document);
      return document ? { type: body.type, document } : null;
    }
    case 'document.deleted':
      return typeof body.documentId === 'string' && body.documentId !== ''
        ? { type: 'document.deleted', documentId: body.documentId }
        : null;
    case 'document.purged': {
      // Ids that are not text are dropped; the message is kept for the rest.
      const ids = Array.isArray(body.documentIds) ? body.documentIds.filter((id): id is string => typeof id === 'string' && id !== '') : [];
      return ids.length > 0 ? { type: 'document.purged', documentIds: ids } : null;
    }
    case 'feedback.replied': {
      const feedback = parseFeedback(body.feedback);
      return feedback ? { type: 'feedback.replied', feedback } : null;
    }
    case 'client.update': {
      const update = parseUpdateInfo(body.update);
      return update ? { type: 'client.update', update } : null;
    }
    case 'clipboard.updated': {
      const item = parseClipboardItem(body.item);
      return item ? { type: 'clipboard.updated', item } : null;
    }
    case 'keepalive': {
      const seconds = body.interval;
      const valid = typeof seconds === 'number' && seconds >= 1 && seconds <= 3600;
      return { type: 'keepalive', intervalMs: valid ? seconds * 1000 : null };
    }
    case 'events.missed':
      return { type: 'events.missed' };
    default:
      return null;
  }
}

/** Where the channel's news goes. */
export interface RealtimeHandlers {
  documentCreated(document: Document): void;
  documentUpdated(document: Document): void;
  documentDeleted(documentId: string): void;
  documentsPurged(documentIds: readonly string[]): void;
  feedbackReplied(feedback: Feedback): void;
  clientUpdate(update: UpdateInfo): void;
  clipboardUpdated(item: ClipboardItem): void;
}

export interface RealtimeDeps {
  readonly baseUrl: string;
  readonly openSocket: OpenSocket;
  readonly timers: Timers;
  readonly getToken: () => string;
  readonly endSession: (message: string) => void;
  readonly setConnected: (connected: boolean) => void;
  /** The latest clipboard item, fetched on every open so that one published meanwhile is seen. */
  readonly latestClipboard: () => Promise<ClipboardItem | null>;
  readonly mergeLatestClipboard: (item: ClipboardItem | null) => void;
  /**
   * What changed while the channel was away must be read and applied: it opened again after a drop without a
   * position to replay from, or the service could not replay from the one it had.
   */
  readonly catchUp: () => void;
  readonly handlers: RealtimeHandlers;
}

/** One channel for one token. Once disposed none of its handlers acts again. */
export class RealtimeChannel {
  private socket: RealtimeSocket | null = null;
  private reconnect: TimerId | null = null;
  private disposed = false;
  private wasOpen = false;
  /** Fires when the socket has been silent too long. */
  private watchdog: TimerId | null = null;
  private keepAliveMs = KEEPALIVE_INTERVAL_MS;
  /** Whether the socket being opened asked to replay from a position. */
  private askedFrom = false;
  /** Whether the current socket has opened. */
  private open = false;

  /**
   * `position`: the last event position heard with this token, from a list answer or an event; each socket
   * replays from it.
   */
  constructor(
    readonly token: string,
    private readonly deps: RealtimeDeps,
    private position: string | null = null,
  ) {
    this.connect();
  }

  get lastPosition(): string | null {
    return this.position;
  }

  get isOpen(): boolean {
    return this.open;
  }

  /** Ends the channel for good: no reconnect, and the socket closes without a code of the client's own. */
  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    if (this.reconnect !== null) this.deps.timers.clearTimeout(this.reconnect);
    this.reconnect = null;
    this.disarm();
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      detach(socket);
      try {
        socket.close();
      } catch {
        // Closing a socket that never opened can throw in some engines; it is gone either way.
      }
    }
  }

  /**
   * A list answer for this channel's token came with the service's position when it was read. A socket that
   * had not opened before the list was asked for, and asked from no position, may have joined after that
   * read and missed what came between: it is replaced, quietly, by one that replays from the list's position.
   */
  heard(position: string, openedBefore: boolean): void {
    if (this.disposed) return;
    this.position = laterPosition(this.position, position);
    const socket = this.socket;
    if (openedBefore || !socket || this.askedFrom) return;
    detach(socket);
    this.socket = null;
    this.disarm();
    try {
      socket.close();
    } catch {
      // It is replaced either way.
    }
    this.connect();
  }

  private connect(): void {
    this.reconnect = null;
    let socket: RealtimeSocket;
    this.askedFrom = this.position !== null;
    try {
      socket = this.deps.openSocket(realtimeUrl(this.deps.baseUrl, this.token, this.position));
    } catch {
      // A socket that cannot even be created counts as a dropped connection.
      this.dropped();
      return;
    }
    this.socket = socket;
    this.arm();
    socket.onopen = () => this.opened();
    socket.onmessage = (event) => {
      // Any message at all shows the connection alive, one this client cannot read too.
      this.arm();
      this.received('parsed' in event ? realtimeMessageOf(event.parsed) : parseRealtimeMessage(event.data));
    };
    socket.onerror = () => {
      try {
        socket.close();
      } catch {
        // The close event follows regardless.
      }
    };
    socket.onclose = (event) => this.closed(socket, event.code);
  }

  private opened(): void {
    if (this.disposed) return;
    this.open = true;
    this.arm();
    this.deps.setConnected(true);
    // The first open follows the list's own load; a later one follows a gap in which events were lost, which
    // the service replays when the socket asked from a position (and says so when it cannot).
    if (this.wasOpen && !this.askedFrom) this.deps.catchUp();
    this.wasOpen = true;
    this.deps.latestClipboard().then(
      (item) => {
        if (!this.disposed) this.deps.mergeLatestClipboard(item);
      },
      () => undefined,
    );
  }

  private received(message: RealtimeMessage | null): void {
    if (this.disposed || !message) return;
    if (message.position !== undefined) this.position = laterPosition(this.position, message.position);
    const { handlers } = this.deps;
    switch (message.type) {
      case 'document.created':
        return handlers.documentCreated(message.document);
      case 'document.updated':
        return handlers.documentUpdated(message.document);
      case 'document.deleted':
        return handlers.documentDeleted(message.documentId);
      case 'document.purged':
        return handlers.documentsPurged(message.documentIds);
      case 'feedback.replied':
        return handlers.feedbackReplied(message.feedback);
      case 'client.update':
        return handlers.clientUpdate(message.update);
      case 'clipboard.updated':
        return handlers.clipboardUpdated(message.item);
      case 'events.missed':
        return this.deps.catchUp();
      case 'keepalive':
        if (message.intervalMs !== null && message.intervalMs !== this.keepAliveMs) {
          this.keepAliveMs = message.intervalMs;
          this.arm();
        }
        return;
    }
  }

  /** (Re)starts the wait for the socket's next sign of life. */
  private arm(): void {
    this.disarm();
    this.watchdog = this.deps.timers.setTimeout(() => this.silent(), this.keepAliveMs * SILENT_INTERVALS);
  }

  private disarm(): void {
    if (this.watchdog !== null) this.deps.timers.clearTimeout(this.watchdog);
    this.watchdog = null;
  }

  /** Nothing came for too long: the socket is given up as dropped, without waiting for a close that may never come. */
  private silent(): void {
    this.watchdog = null;
    const socket = this.socket;
    if (this.disposed || !socket) return;
    this.open = false;
    detach(socket);
    this.socket = null;
    try {
      if (socket.abandon) socket.abandon();
      else socket.close();
    } catch {
      // It is given up either way.
    }
    this.dropped();
  }

  private closed(socket: RealtimeSocket, code: number): void {
    if (this.disposed || socket !== this.socket) return;
    this.open = false;
    this.disarm();
    detach(socket);
    this.socket = null;
    if (code === CLOSE_SESSION_REFUSED || code === CLOSE_ACCOUNT_DISABLED) {
      // A refusal of a token that is no longer the current one must not end the newer session.
      if (this.deps.getToken() === this.token) {
        this.deps.endSession(code === CLOSE_ACCOUNT_DISABLED ? ACCOUNT_DISABLED_MESSAGE : SESSION_EXPIRED_MESSAGE);
      }
      this.disposed = true;
      return;
    }
    this.dropped();
  }

  private dropped(): void {
    this.deps.setConnected(false);
    this.reconnect = this.deps.timers.setTimeout(() => {
      if (!this.disposed) this.connect();
    }, RECONNECT_DELAY_MS);
  }
}

function detach(socket: RealtimeSocket): void {
  socket.onopen = null;
  socket.onmessage = null;
  socket.onerror = null;
  socket.onclose = null;
}

/**
 * Keeps one channel for the current token: opened while a token is held, ended and opened afresh when
 * the token or the update policy's value changes.
 */
export class RealtimeConnection {
  private channel: RealtimeChannel | null = null;

  constructor(private readonly deps: RealtimeDeps) {}

  get current(): RealtimeChannel | null {
    return this.channel;
  }

  /** Whether the channel of `token` has its socket open. */
  isOpen(token: string): boolean {
    return this.channel?.token === token && this.channel.isOpen;
  }

  /** A list read with `token` came with the service's event position (see RealtimeChannel.heard). */
  heard(token: string, position: string, openedBefore: boolean): void {
    if (this.channel?.token === token) this.channel.heard(position, openedBefore);
  }

  /** Ends the channel there is and opens one for the current token, if any. */
  restart(): void {
    const previous = this.channel;
    previous?.dispose();
    const token = this.deps.getToken();
    // The same account's new channel replays from where the last one was, so nothing is lost in between.
    this.channel = token ? new RealtimeChannel(token, this.deps, previous?.token === token ? previous.lastPosition : null) : null;
  }

  /** The window is closing. */
  stop(): void {
    this.channel?.dispose();
    this.channel = null;
  }
}
