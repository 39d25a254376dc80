// The outside world the models touch, passed in so that tests can drive it with fake timers and events.

export type TimerId = ReturnType<typeof setTimeout>;

export interface Timers {
  setTimeout(callback: () => void, ms: number): TimerId;
  clearTimeout(id: TimerId): void;
  setInterval(callback: () => void, ms: number): TimerId;
  clearInterval(id: TimerId): void;
}

export interface Clock {
  /** Milliseconds since the epoch. */
  now(): number;
}

/** The window coming back to the user: focus and the page turning visible. */
export interface PageEvents {
  onFocus(listener: () => void): () => void;
  onVisible(listener: () => void): () => void;
}

// Looked up on every call so that fake timers installed after start-up still take effect.
export const browserTimers: Timers = {
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (id) => globalThis.clearTimeout(id),
  setInterval: (callback, ms) => globalThis.setInterval(callback, ms),
  clearInterval: (id) => globalThis.clearInterval(id),
};

export const systemClock: Clock = { now: () => Date.now() };

/** Runs `task` once the page is idle, or after `timeout` ms at the latest; a moment later where idle time is unknown. */
export function whenIdle(task: () => void, timeout: number): void {
  if ('requestIdleCallback' in globalThis) globalThis.requestIdleCallback(() => task(), { timeout });
  else globalThis.setTimeout(task, 300);
}

export function browserPageEvents(win: Window = window, doc: Document = document): PageEvents {
  return {
    onFocus(listener) {
      win.addEventListener('focus', listener);
      return () => win.removeEventListener('focus', listener);
    },
    onVisible(listener) {
      const handler = () => {
        if (doc.visibilityState === 'visible') listener();
      };
      doc.addEventListener('visibilitychange', handler);
      return () => doc.removeEventListener('visibilitychange', handler);
    },
  };
}
