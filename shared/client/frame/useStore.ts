import { useSyncExternalStore } from 'react';
import type { Store } from '../service/store';

/** Redraws the component whenever the owner's state changes. */
export function useStore<S extends object>(store: Store<S>): S {
  return useSyncExternalStore(
    (listener) => store.subscribe(listener),
    () => store.get(),
  );
}
