// Drives the models without React or a network: a transport whose answers the test hands out, in-memory
// storage, a recording bridge and page events the test fires.
import { vi } from 'vitest';
import { createApp, type App, type AppEnvironment } from '../frame/app';
import { browserTimers, type PageEvents } from '../base/environment';
import { memoryLocalStore, StoreKeys } from '../base/localStore';
import type { PageHistory, Viewport } from '../frame/frameModel';
import type { NativeBridge } from '../service/nativeBridge';
import type { RealtimeSocket } from '../service/realtime';
import type { UpdateInfo } from '../service/records';
import { decodeAnswer, type Transport, type TransportRequest, type TransportResponse } from '../service/transport';

export const BASE = 'http://service.test/quillet';

export interface PendingRequest extends Omit<TransportRequest, 'body'> {
  /** The body as the service receives it. */
  readonly body?: string;
  /** Path below the base URL. */
  readonly path: string;
  header(name: string): string | undefined;
  /** `date` is the answer's Date header. */
  reply(status: number, body?: unknown, date?: string): void;
  fail(error: unknown): void;
}

/** Every request waits until the test answers it, unless an auto-responder answers it first. */
export class FakeService {
  readonly requests: PendingRequest[] = [];
  /** Answers requests as they come; return undefined to leave one pending. */
  autoReply: ((request: PendingRequest) => { status: number; body?: unknown } | undefined) | null = null;

  readonly transport: Transport = (request) =>
    new Promise<TransportResponse>((resolve, reject) => {
      const pending: PendingRequest = {
        ...request,
        body: request.body === undefined ? undefined : JSON.stringify(request.body),
        path: request.url.startsWith(BASE) ? request.url.slice(BASE.length) : request.url,
        header: (name) => request.headers.find(([key]) => key.toLowerCase() === name.toLowerCase())?.[1],
        reply: (status, body, date) =>
          resolve({
            status,
            date: date ?? null,
            json: async () => decodeAnswer(body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body)),
          }),
        fail: reject,
      };
      this.requests.push(pending);
      const auto = this.autoReply?.(pending);
      if (auto) pending.reply(auto.status, auto.body);
    });

  /** Requests to `path` (method optional), oldest first. */
  to(path: string, method?: string): PendingRequest[] {
    return this.requests.filter((r) => r.path === path && (!method || r.method === method));
  }

  last(path: string, method?: string): PendingRequest {
    const found = this.to(path, method);
    const request = found[found.length - 1];
    if (!request) throw new Error(`no request to ${method ?? ''} ${path}`);
    return request;
  }
}

export class FakePageEvents implements PageEvents {
  private focus = new Set<() => void>();
  private visible = new Set<() => void>();
  onFocus(listener: () => void) {
    this.focus.add(listener);
    return () => this.focus.delete(listener);
  }
  onVisible(listener: () => void) {
    this.visible.add(listener);
    return () => this.visible.delete(listener);
  }
  fireFocus() {
    for (const listener of this.focus) listener();
  }
  fireVisible() {
    for (const listener of this.visible) listener();
  }
}

export function fakeBridge(): NativeBridge & { opened: string[] } {
  const opened: string[] = [];
  return {
    opened,
    isInsideShell: () => false,
    readClipboardText: vi.fn(async () => ''),
    writeClipboardText: vi.fn(async () => undefined),
    openExternal: vi.fn(async (url: string) => {
      opened.push(url);
    }),
  };
}

export function updateInfo(overrides: Partial<UpdateInfo> = {}): UpdateInfo {
  return {
    policy: 'none',
    latestVersion: '0.1.5',
    title: '',
    message: '',
    releaseNotes: [],
    ...overrides,
  };
}

export function requiredUpdate(overrides: Partial<UpdateInfo> = {}): UpdateInfo {
  return updateInfo({
    policy: 'required',
    latestVersion: '0.2.0',
    title: '需要升级',
    message: '此版本已停止支持，请升级后继续使用。',
    releaseNotes: ['全新的同步引擎', '修复若干问题'],
    downloadUrl: 'https://download.test/corvelle-0.2.0.exe',
    ...overrides,
  });
}

/** Lets every settled promise's handlers run. */
export async function flush(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
  await new Promise<void>((resolve) => queueMicrotask(resolve));
}

/** A socket the test opens, closes and feeds; `url` is what the client asked for. */
export class FakeSocket implements RealtimeSocket {
  onopen: RealtimeSocket['onopen'] = null;
  onmessage: RealtimeSocket['onmessage'] = null;
  onerror: RealtimeSocket['onerror'] = null;
  onclose: RealtimeSocket['onclose'] = null;
  closedByClient = false;
  constructor(readonly url: string) {}
  close(): void {
    this.closedByClient = true;
  }
  open(): void {
    this.onopen?.({});
  }
  send(message: unknown): void {
    this.onmessage?.({ data: typeof message === 'string' ? message : JSON.stringify(message) });
  }
  /** The service (or the network) ends the connection. */
  drop(code = 1006): void {
    this.onclose?.({ code });
  }
}

export class FakeSockets {
  readonly all: FakeSocket[] = [];
  readonly open = (url: string): FakeSocket => {
    const socket = new FakeSocket(url);
    this.all.push(socket);
    return socket;
  };
  get last(): FakeSocket {
    const socket = this.all[this.all.length - 1];
    if (!socket) throw new Error('no socket opened');
    return socket;
  }
}

/** A history that records pushes and pops on demand, with a viewport width the test sets. */
export class FakeNavigation implements PageHistory, Viewport {
  width = 1120;
  readonly entries: unknown[] = [null];
  index = 0;
  private readonly listeners = new Set<(state: unknown) => void>();
  matches(query: string): boolean {
    const max = /max-width:\s*(\d+)px/.exec(query);
    return max ? this.width <= Number(max[1]) : false;
  }
  state(): unknown {
    return this.entries[this.index];
  }
  push(state: Record<string, unknown>): void {
    this.entries.splice(this.index + 1, Infinity, state);
    this.index++;
  }
  back(): void {
    if (this.index === 0) return;
    this.index--;
    const state = this.state();
    for (const listener of [...this.listeners]) listener(state);
  }
  onPop(listener: (state: unknown) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}

export interface Harness {
  readonly app: App;
  readonly service: FakeService;
  readonly store: ReturnType<typeof memoryLocalStore>;
  readonly bridge: ReturnType<typeof fakeBridge>;
  readonly page: FakePageEvents;
  readonly sockets: FakeSockets;
  readonly nav: FakeNavigation;
  readonly loads: { documents: number; unread: number };
}

/**
 * A wired app over fakes; the start-up sequence has not run yet. Unless `realLoads` is set, the start-up
 * sequence only counts its loads instead of sending them.
 */
export function makeHarness(
  stored: Record<string, string> = {},
  env: Partial<AppEnvironment> = {},
  options: { realLoads?: boolean } = {},
): Harness {
  const service = new FakeService();
  // A machine that has finished the introduction, unless the test stores otherwise.
  const store = memoryLocalStore({ [StoreKeys.onboardingSeen]: 'true', ...stored });
  const bridge = fakeBridge();
  const page = new FakePageEvents();
  const sockets = new FakeSockets();
  const nav = new FakeNavigation();
  const app = createApp({
    urls: { http: BASE, realtime: 'ws://service.test/quillet' },
    transport: service.transport,
    localStore: store,
    bridge,
    timers: browserTimers,
    clock: { now: () => Date.now() },
    pageEvents: page,
    openSocket: sockets.open,
    viewport: nav,
    history: nav,
    ...env,
  });
  const loads = { documents: 0, unread: 0 };
  const load = app.session.hooks.loadDocuments;
  app.session.hooks.loadDocuments = () => {
    loads.documents++;
    if (options.realLoads) load();
  };
  const unread = app.session.hooks.refreshUnreadCount;
  app.session.hooks.refreshUnreadCount = () => {
    loads.unread++;
    if (options.realLoads) unread();
  };
  return { app, service, store, bridge, page, sockets, nav, loads };
}
