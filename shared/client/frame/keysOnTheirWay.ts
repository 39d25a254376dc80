import type { Timers } from '../base/environment';

/** How long a close waits for key presses the window passed on but the page has not seen yet. */
export const KEYS_WAIT_MS = 1000;

/**
 * The desktop window hands key presses to the page through a queue of its own, so a close can arrive before
 * the last keys typed. The window tells how many it passed on since the page loaded; `arrived` waits until
 * the page has seen as many keydowns (a bounded wait: keys the page never gets cannot hold the close up).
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
        if (typeof passedOn !== 'number' || !(seen < passedOn)) return resolve();
        const done = () => {
          timers.clearTimeout(timer);
          waiters.delete(check);
          resolve();
        };
        const check = () => {
          if (seen >= passedOn) done();
        };
        const timer = timers.setTimeout(done, maxMs);
        waiters.add(check);
      });
    },
  };
}
