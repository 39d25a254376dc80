import { useEffect, useState } from 'react';

/**
 * Code the page does not need to show its first screen, fetched when first wanted. A failed fetch is
 * forgotten, so the next try asks again; once here, the module is handed out at once.
 */
export interface LazyModule<M> {
  load(): Promise<M>;
  /** The module when it has arrived, else null. */
  current(): M | null;
  /**
   * Has the module's files fetched ahead of its first load, once, and only if no load has been asked for;
   * what they run at the top level may run in the pieces `whenIdle` schedules. Whether that succeeds changes
   * nothing of `load`, which fetches and runs what it still lacks.
   */
  preload(whenIdle: (task: () => void) => void): void;
}

/** `prefetch` fetches (and may compile and run) the module's files, without handing out the module. */
export function lazyModule<M>(fetch: () => Promise<M>, prefetch?: (whenIdle: (task: () => void) => void) => void): LazyModule<M> {
  let loaded: M | null = null;
  let loading: Promise<M> | null = null;
  let preloaded = false;
  return {
    load() {
      loading ??= fetch().then(
        (module) => (loaded = module),
        (error: unknown) => {
          loading = null;
          throw error;
        },
      );
      return loading;
    },
    current: () => loaded,
    preload(whenIdle) {
      if (preloaded || loading || loaded) return;
      preloaded = true;
      prefetch?.(whenIdle);
    },
  };
}

export type LazyState<M> = { state: 'loading' } | { state: 'failed' } | { state: 'ready'; module: M };

/**
 * The module's state for a component, starting ready when it has already arrived so nothing flickers;
 * `retry` asks again after a failure.
 */
export function useLazyModule<M>(lazy: LazyModule<M>, what: string): { loaded: LazyState<M>; retry: () => void } {
  const [loaded, setLoaded] = useState<LazyState<M>>(() => {
    const module = lazy.current();
    return module ? { state: 'ready', module } : { state: 'loading' };
  });
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    if (lazy.current()) return;
    let current = true;
    lazy.load().then(
      (module) => current && setLoaded({ state: 'ready', module }),
      (error: unknown) => {
        console.error(`Failed to load ${what}`, error);
        if (current) setLoaded({ state: 'failed' });
      },
    );
    return () => {
      current = false;
    };
  }, [lazy, what, attempt]);

  const retry = () => {
    setLoaded({ state: 'loading' });
    setAttempt((n) => n + 1);
  };
  return { loaded, retry };
}

/**
 * Has the browser fetch a chunk's scripts and style sheets now, at low priority, without applying the style
 * sheets: Chromium also compiles the scripts off the page's thread. Once all are here, the scripts run one
 * at a time, each when the page is idle, in the order given (each after the ones it imports): a script's
 * top-level code is one task, and a module already run is not run again, so the import that follows finds
 * the work done and only the style sheets left to apply; the last script is marked in the page's
 * performance timeline once it has run. A failed or unsupported fetch leaves the rest to that import, as it
 * would have been anyway.
 */
export function preloadChunk(files: readonly string[], whenIdle: (task: () => void) => void, doc: Document = document): void {
  const scripts: Array<Promise<string>> = [];
  for (const file of files) {
    const link = doc.createElement('link');
    if (file.endsWith('.css')) {
      link.rel = 'preload';
      link.as = 'style';
    } else {
      link.rel = 'modulepreload';
      scripts.push(
        new Promise((resolve, reject) => {
          link.addEventListener('load', () => resolve(link.href));
          link.addEventListener('error', reject);
        }),
      );
    }
    link.fetchPriority = 'low';
    link.href = import.meta.env.BASE_URL + file;
    doc.head.append(link);
  }
  const idle = () => new Promise<void>((resolve) => whenIdle(resolve));
  void Promise.all(scripts)
    .then(async (urls) => {
      for (const url of urls) {
        await idle();
        await import(/* @vite-ignore */ url);
      }
      // For the benchmark and the browser's performance panel: the chunk has nothing left to run.
      if (urls.length > 0) performance.mark(`preloaded ${urls[urls.length - 1]}`);
    })
    .catch(() => undefined);
}
