// The client's fixed identity and addresses. Nothing here is read from the environment at run time.

export const PRODUCT = 'quillet';
export const PLATFORM = 'windows';
export const VERSION = '0.1.5';
export const BUILD = '106';

/** The secure product web site; the fallback download address of an update record. */
export const PRODUCT_WEBSITE: string = __QUILLET_WEBSITE_URL__;

export const SERVICE_PATH = '/quillet';

export interface ServiceUrls {
  /** Base URL of the HTTP interface; operation paths are appended to it. */
  readonly http: string;
  /** Base URL of the realtime socket; "/ws?…" is appended to it. */
  readonly realtime: string;
}

/** The page location parts that decide which service the page talks to. */
export interface PageLocation {
  readonly protocol: string;
  readonly host: string;
  readonly origin: string;
}

/**
 * A page served over http(s) belongs to the service that served it, on whatever host and port; any other
 * page (the desktop shell's own scheme) uses the addresses fixed at build time.
 */
export function resolveServiceUrls(
  location: PageLocation | undefined,
  built: ServiceUrls = { http: __QUILLET_SERVICE_URL__, realtime: __QUILLET_REALTIME_URL__ },
): ServiceUrls {
  if (location && (location.protocol === 'http:' || location.protocol === 'https:')) {
    const ws = location.protocol === 'https:' ? 'wss:' : 'ws:';
    return { http: location.origin + SERVICE_PATH, realtime: `${ws}//${location.host}${SERVICE_PATH}` };
  }
  return { http: stripTrailingSlash(built.http), realtime: stripTrailingSlash(built.realtime) };
}

function stripTrailingSlash(url: string): string {
  return url.replace(/\/+$/, '');
}
