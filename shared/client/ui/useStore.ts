import { useSyncExternalStore } from 'react';
import type { ReadableStore } from '../base/store';

/** Redraws the component whenever the owner's state changes. */
export function useStore<S extends object>(store: ReadableStore<S>): S {
  return useSyncExternalStore(
    (listener) => store.subscribe(listener),
    () => store.get(),
  );
}

/** Redraws only when the selected value changes; the selector must return state values, not new objects. */
export function useStoreSelector<S extends object, T>(store: ReadableStore<S>, select: (state: S) => T): T {
  return useSyncExternalStore(
    (listener) => store.subscribe(listener),
    () => select(store.get()),
  );
}
