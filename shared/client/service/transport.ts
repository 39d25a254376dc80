// One HTTP exchange with the service, bodies as JSON values. Writing and reading the JSON belongs to the
// transport, so that a transport running beside the page (`workerTransport`) keeps that work, which takes
// a tenth of a second and more for a document of a few megabytes, off the page's thread.
// Imports nothing of the page: the request worker runs this module too.

export interface TransportRequest {
  readonly url: string;
  readonly method: string;
  /** In the order they are to be sent. */
  readonly headers: ReadonlyArray<readonly [string, string]>;
  /** A JSON value, written out by the transport with its keys in order. */
  readonly body?: unknown;
  /** The request is to outlive the page (sent while it closes). */
  readonly keepalive?: boolean;
  /** Aborts the exchange: its deadline has passed. */
  readonly signal?: AbortSignal;
}

export interface TransportResponse {
  readonly status: number;
  /** The answer's Date header, when it has one: the service's clock at answering. */
  readonly date?: string | null;
  /**
   * The answer read as JSON, undefined when it is empty. Rejects with a SyntaxError when the answer is not
   * JSON, and with another error when it could not be read.
   */
  json(): Promise<unknown>;
}

/** One HTTP exchange; rejects only when the request could not be carried out. */
export type Transport = (request: TransportRequest) => Promise<TransportResponse>;

/** The most a keep-alive request may carry in every browser. */
export const KEEPALIVE_BODY_LIMIT = 64 * 1024;

/** An answer's text as JSON; the empty answer is undefined. */
export function decodeAnswer(raw: string): unknown {
  return raw === '' ? undefined : JSON.parse(raw);
}

export function fetchTransport(fetchImpl: typeof fetch = globalThis.fetch.bind(globalThis)): Transport {
  return async ({ url, method, headers, body, keepalive, signal }) => {
    const init: RequestInit = { method, headers: headers.map(([k, v]) => [k, v] as [string, string]) };
    if (signal) init.signal = signal;
    // A string body is encoded inside the fetch call on the calling thread; a Blob is handed over at once.
    if (body !== undefined) {
      init.body = new Blob([JSON.stringify(body)]);
      // Browsers refuse a keep-alive request above their limit; a larger one goes out as usual.
      if (keepalive && init.body.size <= KEEPALIVE_BODY_LIMIT) init.keepalive = true;
    } else if (keepalive) {
      init.keepalive = true;
    }
    const response = await fetchImpl(url, init);
    return { status: response.status, date: response.headers.get('Date'), json: async () => decodeAnswer(await response.text()) };
  };
}
