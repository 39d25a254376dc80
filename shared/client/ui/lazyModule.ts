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
   * Has the module's files fetched ahead of its first load without running them, once, and only if no load
   * has been asked for. Whether that succeeds changes nothing of `load`, which fetches what it still lacks.
   */
  preload(): void;
}

/** `prefetch` fetches (and may compile) the module's files without running them. */
export function lazyModule<M>(fetch: () => Promise<M>, prefetch?: () => void): LazyModule<M> {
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
    preload() {
      if (preloaded || loading || loaded) return;
      preloaded = true;
      prefetch?.();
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
 * Has the browser fetch a chunk's script and style sheets now, at low priority, without running or applying
 * them: Chromium also compiles the script off the page's thread, so the import that follows only runs it. A
 * failed or unsupported preload leaves the import to fetch the files itself, as it would have anyway.
 */
export function preloadChunk(files: readonly string[], doc: Document = document): void {
  for (const file of files) {
    const link = doc.createElement('link');
    if (file.endsWith('.css')) {
      link.rel = 'preload';
      link.as = 'style';
    } else {
      link.rel = 'modulepreload';
    }
    link.fetchPriority = 'low';
    link.href = import.meta.env.BASE_URL + file;
    doc.head.append(link);
  }
}
