import { BUILD, PLATFORM, PRODUCT, VERSION } from './config';
import { browserTimers, type Timers } from '../base/environment';
import { makeRequestId, type RandomSource } from './requestId';
import {
  eventPosition,
  keepDaysOf,
  parseClipboardItem,
  parseDeletedDocument,
  parseDocument,
  parseFeedback,
  parseUser,
  parseVersion,
  parseVersionSummary,
  SESSION_REFUSAL_CODES,
  updateCarriedBy,
  type ClipboardItem,
  type DeletedDocument,
  type Document,
  type Feedback,
  type UpdateInfo,
  type User,
  type Version,
  type VersionSummary,
} from './records';
import type { Transport, TransportResponse } from './transport';
import { isObject } from '../base/jsonValues';

/** A failed operation. `message` is the text for the user; it is empty when the failure has none. */
export class ServiceFailure extends Error {
  constructor(
    message: string,
    /** HTTP status when the service answered, else undefined. */
    readonly status?: number,
    /** The service's error code, when it sent one. */
    readonly code?: string,
    /** The whole answer, for failures that carry a record (a revision conflict). */
    readonly body?: unknown,
  ) {
    super(message);
    this.name = 'ServiceFailure';
  }
}

/** A save based on a revision that is no longer the document's: `current` is what the service holds now. */
export class RevisionConflict extends ServiceFailure {
  constructor(
    message: string,
    readonly current: Document,
  ) {
    super(message, 409, REVISION_CONFLICT);
    this.name = 'RevisionConflict';
  }
}

export const REVISION_CONFLICT = 'REVISION_CONFLICT';

/** The account holds all the service lets it keep: answered 507, but it stands until the user makes room. */
export const QUOTA_EXCEEDED = 'QUOTA_EXCEEDED';

export const SESSION_EXPIRED_MESSAGE = '登录已失效，请重新登录';

/**
 * How long a request may take before it counts as failed. A connection that went half-dead (a laptop that
 * slept, a proxy that stalls) never answers, and a document's saves leave one after another, so one such
 * save would hold back every later one for good. A working service answers in well under a second; 20 s
 * leaves room for a slow network.
 */
export const REQUEST_DEADLINE_MS = 20_000;
/** A body adds 1 s per 64 K characters, so that a long text on a slow uplink (~500 kbit/s) still goes through. */
export const DEADLINE_MS_PER_BODY_CHAR = 1000 / 65_536;
export const DEADLINE_PASSED_MESSAGE = '请求超时，请检查网络后重试';

/** The deadline of a request with this body: its strings' length counted without writing the JSON out. */
export function requestDeadline(body: unknown): number {
  let chars = 0;
  const visit = (value: unknown): void => {
    if (typeof value === 'string') chars += value.length;
    else if (value !== null && typeof value === 'object') Object.values(value).forEach(visit);
  };
  visit(body);
  return REQUEST_DEADLINE_MS + Math.floor(chars * DEADLINE_MS_PER_BODY_CHAR);
}

/** The failure's own text, else the caller's fallback. */
export function failureText(error: unknown, fallback: string): string {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === 'string' && error) return error;
  return fallback;
}

/** How one request goes out, besides its path and body. */
export interface RequestOptions {
  /** The token to send instead of the live one: a save belongs to the sign-in it was made under. */
  readonly token?: string;
  /** Sent while the page closes: the browser finishes it after the page is gone. */
  readonly keepalive?: boolean;
}

export interface SaveOptions extends RequestOptions {
  /** The revision the text was built on: the service then saves it only while that is still the document's. */
  readonly baseRevision?: number;
}

export interface ServiceClientOptions {
  readonly baseUrl: string;
  readonly transport: Transport;
  /** The live token; the empty string when signed out. Asked once per request. */
  readonly getToken: () => string;
  readonly onUpdate: (update: UpdateInfo) => void;
  /** A request that carried `token` was refused as no longer signed in. */
  readonly onSessionInvalid: (token: string, message: string) => void;
  /** Every answer's Date header, for the service clock. */
  readonly onServiceDate?: (date: string) => void;
  readonly random?: RandomSource;
  /** For the requests' deadlines. */
  readonly timers?: Timers;
}

export interface AuthAnswer {
  readonly token: string;
  readonly user: User;
}

type Method = 'GET' | 'POST' | 'PATCH' | 'DELETE';

/** Default titles of new documents by type. */
export function defaultDocumentTitle(type: string): string {
  switch (type) {
    case 'markdown':
      return '无标题 Markdown';
    case 'spreadsheet':
      return '无标题表格';
    case 'todo':
      return '无标题任务列表';
    default:
      return '无标题文档';
  }
}

/** The only road to the service's HTTP interface. Holds no state besides its callbacks. */
export class ServiceClient {
  readonly getToken: () => string;
  readonly onUpdate: (update: UpdateInfo) => void;
  readonly onSessionInvalid: (token: string, message: string) => void;
  private readonly onServiceDate: (date: string) => void;
  private readonly baseUrl: string;
  private readonly transport: Transport;
  private readonly random: RandomSource | undefined;
  private readonly timers: Timers;

  constructor(options: ServiceClientOptions) {
    this.baseUrl = options.baseUrl;
    this.transport = options.transport;
    this.getToken = options.getToken;
    this.onUpdate = options.onUpdate;
    this.onSessionInvalid = options.onSessionInvalid;
    this.onServiceDate = options.onServiceDate ?? (() => undefined);
    this.random = options.random;
    this.timers = options.timers ?? browserTimers;
  }

  /** Sends one request; hands any update record to `onUpdate` and token refusals to `onSessionInvalid`. */
  async request(path: string, method: Method = 'GET', body?: unknown, options: RequestOptions = {}): Promise<unknown> {
    const token = options.token ?? this.getToken();
    const headers = new Map<string, readonly [string, string]>();
    const put = (name: string, value: string) => headers.set(name.toLowerCase(), [name, value]);
    put('X-Quillet-Product', PRODUCT);
    put('X-Quillet-Platform', PLATFORM);
    put('X-Quillet-Version', VERSION);
    put('X-Quillet-Build', BUILD);
    put('X-Request-Id', makeRequestId(this.random));
    const hasBody = body !== undefined && body !== null;
    if (hasBody) put('Content-Type', 'application/json');
    if (token) put('Authorization', `Bearer ${token}`);

    // Past the deadline the request is aborted, which also gives up its connection, and the caller sees a
    // failure even if the transport never settles; an answer that still comes is dropped.
    const abort = new AbortController();
    const expired = new Promise<never>((_, reject) => {
      abort.signal.addEventListener('abort', () => reject(new ServiceFailure(DEADLINE_PASSED_MESSAGE)), { once: true });
    });
    const timer = this.timers.setTimeout(() => abort.abort(), requestDeadline(body));
    let response: TransportResponse;
    let decoded: unknown;
    try {
      try {
        response = await Promise.race([
          this.transport({
            url: this.baseUrl + path,
            method,
            headers: [...headers.values()],
            ...(hasBody ? { body } : {}),
            ...(options.keepalive ? { keepalive: true } : {}),
            signal: abort.signal,
          }),
          expired,
        ]);
      } catch (error) {
        throw error instanceof ServiceFailure ? error : new ServiceFailure(failureText(error, ''));
      }
      if (response.date) this.onServiceDate(response.date);
      try {
        decoded = await Promise.race([response.json(), expired]);
      } catch (error) {
        if (error instanceof ServiceFailure) throw error;
        // An answer that is not JSON still came from the service; one cut off on its way did not.
        throw new ServiceFailure(failureText(error, ''), error instanceof SyntaxError ? response.status : undefined);
      }
    } finally {
      this.timers.clearTimeout(timer);
    }
    const update = updateCarriedBy(decoded);
    if (update) this.onUpdate(update);

    const ok = response.status >= 200 && response.status < 300;
    if (ok) return decoded;

    const errorCode = isObject(decoded) && typeof decoded.error === 'string' ? decoded.error : undefined;
    const message =
      isObject(decoded) && typeof decoded.message === 'string' && decoded.message ? decoded.message : undefined;
    if (token && errorCode && SESSION_REFUSAL_CODES.includes(errorCode)) {
      this.onSessionInvalid(token, message ?? SESSION_EXPIRED_MESSAGE);
    }
    throw new ServiceFailure(message ?? `请求失败 (${response.status})`, response.status, errorCode, decoded);
  }

  async health(): Promise<void> {
    await this.request('/health');
  }

  /** The answer as sent; the start-up sequence reads its `update` itself. */
  bootstrap(): Promise<unknown> {
    return this.request('/api/client/bootstrap');
  }

  register(phone: string, password: string): Promise<AuthAnswer> {
    return this.request('/api/auth/register', 'POST', { phone, password }).then(authAnswer);
  }

  login(phone: string, password: string): Promise<AuthAnswer> {
    return this.request('/api/auth/login', 'POST', { phone, password }).then(authAnswer);
  }

  /** Ends the session that holds `token` on the service. */
  async logout(token: string): Promise<void> {
    await this.request('/api/auth/logout', 'POST', undefined, { token });
  }

  async listDocuments(): Promise<Document[]> {
    return (await this.documentList()).documents;
  }

  /** The list with the event position the service read it at (null when it gave none that is valid). */
  async documentList(): Promise<{ documents: Document[]; position: string | null }> {
    const body = await this.request('/api/documents');
    const list = isObject(body) ? body.documents : undefined;
    if (!isObject(body) || !Array.isArray(list)) throw malformed();
    return { documents: list.map((entry) => parseDocument(entry) ?? throwMalformed()), position: eventPosition(body.position) };
  }

  async createDocument(type = 'text', title = defaultDocumentTitle(type), content = ''): Promise<Document> {
    const body = await this.request('/api/documents', 'POST', { title, content, type });
    return documentOf(body);
  }

  /** Throws `RevisionConflict` when `baseRevision` is no longer the document's. */
  async updateDocument(id: string, title: string, content: string, options: SaveOptions = {}): Promise<Document> {
    const { baseRevision, ...requestOptions } = options;
    const body = baseRevision === undefined ? { title, content } : { title, content, baseRevision };
    try {
      return documentOf(await this.request(documentPath(id), 'PATCH', body, requestOptions));
    } catch (error) {
      const current = error instanceof ServiceFailure && error.code === REVISION_CONFLICT && isObject(error.body) ? parseDocument(error.body.document) : null;
      throw current ? new RevisionConflict(error instanceof Error ? error.message : '', current) : error;
    }
  }

  async updateDocumentTitle(id: string, title: string): Promise<Document> {
    return documentOf(await this.request(documentPath(id), 'PATCH', { title }));
  }

  async deleteDocument(id: string): Promise<void> {
    await this.request(documentPath(id), 'DELETE');
  }

  /** The document's kept earlier texts, newest first, without their texts. */
  async listVersions(id: string): Promise<VersionSummary[]> {
    const body = await this.request(`${documentPath(id)}/versions`);
    const list = isObject(body) ? body.versions : undefined;
    if (!Array.isArray(list)) throw malformed();
    return list.map((entry) => parseVersionSummary(entry) ?? throwMalformed());
  }

  async getVersion(id: string, number: number): Promise<Version> {
    const body = await this.request(`${documentPath(id)}/versions/${number}`);
    return (isObject(body) && parseVersion(body.version)) || throwMalformed();
  }

  /** Saves that version's title and text as the document's; the text it replaces becomes a version too. */
  async restoreVersion(id: string, number: number): Promise<Document> {
    return documentOf(await this.request(`${documentPath(id)}/versions/${number}/restore`, 'POST', {}));
  }

  /** The deleted documents still kept, newest deletion first, and for how many days they are kept. */
  async listDeleted(): Promise<{ documents: DeletedDocument[]; keepDays: number | null }> {
    const body = await this.request('/api/documents/deleted');
    const list = isObject(body) ? body.documents : undefined;
    if (!isObject(body) || !Array.isArray(list)) throw malformed();
    return { documents: list.map((entry) => parseDeletedDocument(entry) ?? throwMalformed()), keepDays: keepDaysOf(body.keepDays) };
  }

  /** Brings a deleted document back under its old id. */
  async restoreDeleted(id: string): Promise<Document> {
    return documentOf(await this.request(`${deletedPath(id)}/restore`, 'POST', {}));
  }

  /** Removes a deleted document's kept text for good. */
  async purgeDeleted(id: string): Promise<void> {
    await this.request(deletedPath(id), 'DELETE');
  }

  /** Removes every deleted document's kept text for good. */
  async emptyTrash(): Promise<void> {
    await this.request('/api/documents/deleted', 'DELETE');
  }

  async createFeedback(content: string): Promise<Feedback> {
    const body = await this.request('/api/feedback', 'POST', { content });
    return (isObject(body) && parseFeedback(body.feedback)) || throwMalformed();
  }

  async listFeedback(): Promise<Feedback[]> {
    const body = await this.request('/api/feedback');
    const list = isObject(body) ? body.feedback : undefined;
    if (!Array.isArray(list)) throw malformed();
    return list.map((entry) => parseFeedback(entry) ?? throwMalformed());
  }

  async feedbackUnreadCount(): Promise<number> {
    const body = await this.request('/api/feedback/unread-count');
    const count = isObject(body) ? body.count : undefined;
    if (typeof count !== 'number' || !Number.isFinite(count)) throw malformed();
    return count;
  }

  async markFeedbackRead(): Promise<void> {
    await this.request('/api/feedback/read', 'POST');
  }

  async latestClipboard(): Promise<ClipboardItem | null> {
    const body = await this.request('/api/clipboard');
    if (!isObject(body) || !('item' in body)) throw malformed();
    if (body.item === null) return null;
    return parseClipboardItem(body.item) ?? throwMalformed();
  }

  async publishClipboard(content: string, sourceDeviceId: string): Promise<ClipboardItem> {
    const body = await this.request('/api/clipboard', 'POST', { content, sourceDeviceId });
    return (isObject(body) && parseClipboardItem(body.item)) || throwMalformed();
  }
}

/**
 * An id comes from outside, so it is percent-encoded into the path: one holding "/", "?" or "#" must still
 * name that document and nothing else. The service's own ids need no escaping and are sent unchanged.
 */
export function documentPath(id: string): string {
  return `/api/documents/${encodeURIComponent(id)}`;
}

function deletedPath(id: string): string {
  return `/api/documents/deleted/${encodeURIComponent(id)}`;
}

/** An answer that lacks what its caller needs: a failure without a text, so the caller's fallback shows. */
function malformed(): ServiceFailure {
  return new ServiceFailure('');
}

function throwMalformed(): never {
  throw malformed();
}

function authAnswer(body: unknown): AuthAnswer {
  if (!isObject(body) || typeof body.token !== 'string' || body.token === '') throw malformed();
  const user = parseUser(body.user);
  if (!user) throw malformed();
  return { token: body.token, user };
}

function documentOf(body: unknown): Document {
  return (isObject(body) && parseDocument(body.document)) || throwMalformed();
}
