import { useCallback, useSyncExternalStore } from 'react';
import type { ReadableStore } from '../base/store';

/** Redraws the component whenever the owner's state changes. */
export function useStore<S extends object>(store: ReadableStore<S>): S {
  return useSyncExternalStore(useSubscribe(store), () => store.get());
}

/** Redraws only when the selected value changes; the selector must return state values, not new objects. */
export function useStoreSelector<S extends object, T>(store: ReadableStore<S>, select: (state: S) => T): T {
  return useSyncExternalStore(useSubscribe(store), () => select(store.get()));
}

// The same subscription from one drawing to the next: a paced store's listener keeps its spell.
function useSubscribe<S extends object>(store: ReadableStore<S>): (listener: () => void) => () => void {
  return useCallback((listener) => store.subscribe(listener), [store]);
}
