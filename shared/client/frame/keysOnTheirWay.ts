import type { TimerId, Timers } from '../base/environment';

/** How long a close waits for key presses the window passed on but the page has not seen yet. */
export const KEYS_WAIT_MS = 1000;
/** How long no key must come before a close that brought no count goes on. */
export const KEYS_SETTLE_MS = 150;

/**
 * The desktop window hands key presses to the page through a queue of its own, so a close can arrive before
 * the last keys typed. The window tells how many it passed on since the page loaded; `arrived` waits until
 * the page has seen as many keydowns (a bounded wait: keys the page never gets cannot hold the close up).
 * A window that cannot count them (WebView2 never tells its host of keys that type text) passes no count:
 * then `arrived` waits until no keydown has come for `KEYS_SETTLE_MS`, within the same bound.
 */
export function keyPressCounter(target: EventTarget, timers: Timers) {
  let seen = 0;
  const waiters = new Set<() => void>();
  target.addEventListener(
    'keydown',
    () => {
      seen += 1;
      for (const check of waiters) check();
    },
    { capture: true },
  );
  return {
    arrived(passedOn: unknown, maxMs = KEYS_WAIT_MS): Promise<void> {
      return new Promise((resolve) => {
        const settling = passedOn === undefined;
        if (!settling && (typeof passedOn !== 'number' || !(seen < passedOn))) return resolve();
        let quiet: TimerId | undefined;
        const done = () => {
          timers.clearTimeout(bound);
          if (quiet !== undefined) timers.clearTimeout(quiet);
          waiters.delete(check);
          resolve();
        };
        const check = () => {
          if (!settling) {
            if (seen >= (passedOn as number)) done();
            return;
          }
          if (quiet !== undefined) timers.clearTimeout(quiet);
          quiet = timers.setTimeout(done, KEYS_SETTLE_MS);
        };
        const bound = timers.setTimeout(done, maxMs);
        waiters.add(check);
        if (settling) check();
      });
    },
  };
}
