// A small state owner: one per feature, holding plain immutable state. Listeners run after every change,
// except inside `batch`, where they run once when the outermost batch ends, so a group of changes across
// several owners (the end of a session) is drawn as one.
import type { TimerId, Timers } from './environment';

export type Listener = () => void;

let batchDepth = 0;
const pending = new Set<Listener>();

/** Runs `change` with notifications held back until it (and any enclosing batch) returns. */
export function batch<T>(change: () => T): T {
  batchDepth++;
  try {
    return change();
  } finally {
    batchDepth--;
    if (batchDepth === 0) {
      const due = [...pending];
      pending.clear();
      for (const listener of due) listener();
    }
  }
}

/** An owner's state as its readers see it: read and followed, changed only by the owner. */
export interface ReadableStore<S extends object> {
  get(): S;
  subscribe(listener: Listener): () => void;
}

export class Store<S extends object> implements ReadableStore<S> {
  private state: S;
  private readonly listeners = new Set<Listener>();

  constructor(initial: S) {
    this.state = initial;
  }

  get(): S {
    return this.state;
  }

  /** Replaces the fields given; notifies only when some field actually changed. */
  update(patch: Partial<S>): void {
    let changed = false;
    for (const key of Object.keys(patch) as (keyof S)[]) {
      if (!Object.is(this.state[key], patch[key])) {
        changed = true;
        break;
      }
    }
    if (!changed) return;
    this.state = { ...this.state, ...patch };
    if (batchDepth > 0) {
      for (const listener of this.listeners) pending.add(listener);
    } else {
      for (const listener of [...this.listeners]) listener();
    }
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
      pending.delete(listener);
    };
  }
}

/** How often a paced reader is told of changes. */
export interface Pace {
  readonly timers: Timers;
  readonly ms: number;
}

/**
 * `store` for a reader that need not hear every change (a list drawn on screen while hundreds of changes a
 * second arrive): each listener hears the first change of a spell of `ms` at once and the rest of the spell
 * together at its end. Its state is the store's, current all along.
 */
export function paced<S extends object>(store: ReadableStore<S>, { timers, ms }: Pace): ReadableStore<S> {
  return {
    get: () => store.get(),
    subscribe(listener) {
      // Set while a spell runs; `due` when a change waits for its end.
      let timer: TimerId | null = null;
      let due = false;
      const spell = () => {
        timer = timers.setTimeout(() => {
          timer = null;
          if (!due) return;
          due = false;
          listener();
          spell();
        }, ms);
      };
      const stop = store.subscribe(() => {
        if (timer !== null) {
          due = true;
          return;
        }
        listener();
        spell();
      });
      return () => {
        stop();
        if (timer !== null) timers.clearTimeout(timer);
        timer = null;
      };
    },
  };
}
