/// <reference types="vite/client" />

/** Absolute service base URL baked in for pages that are not served over http(s) (the desktop shell). */
declare const __QUILLET_SERVICE_URL__: string;
/** Realtime base URL that goes with `__QUILLET_SERVICE_URL__`. */
declare const __QUILLET_REALTIME_URL__: string;
/** The product web site, opened when an update record names no download address. */
declare const __QUILLET_WEBSITE_URL__: string;

interface Window {
  /** Asked by the desktop program before it closes the window: resolves "flushed" once every edit has been sent. */
  __quilletBeforeClose?: (keyPressesPassedOn?: number) => Promise<'flushed'>;
}

/** A lazily loaded chunk's script and style sheets, as paths under the page's base (see chunkFiles.ts). */
declare module 'virtual:chunk-files/*' {
  const files: readonly string[];
  export default files;
}
