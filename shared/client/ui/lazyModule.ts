import { useEffect, useState } from 'react';

/**
 * Code the page does not need to show its first screen, fetched when first wanted. A failed fetch is
 * forgotten, so the next try asks again; once here, the module is handed out at once.
 */
export interface LazyModule<M> {
  load(): Promise<M>;
  /** The module when it has arrived, else null. */
  current(): M | null;
}

export function lazyModule<M>(fetch: () => Promise<M>): LazyModule<M> {
  let loaded: M | null = null;
  let loading: Promise<M> | null = null;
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
