import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { browserTimers } from '../base/environment';
import { KEYS_SETTLE_MS, KEYS_WAIT_MS, keyPressCounter } from './keysOnTheirWay';

describe('waiting at a close for keys still on their way', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const press = (target: EventTarget) => target.dispatchEvent(new Event('keydown'));
  const settledAfter = async (promise: Promise<void>) => {
    let settled = false;
    void promise.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(0);
    return () => settled;
  };

  it('waits until the page has seen as many key presses as the window passed on', async () => {
    const target = new EventTarget();
    const keys = keyPressCounter(target, browserTimers);
    press(target);
    const settled = await settledAfter(keys.arrived(3));
    expect(settled()).toBe(false);
    press(target);
    await vi.advanceTimersByTimeAsync(0);
    expect(settled()).toBe(false);
    press(target);
    await vi.advanceTimersByTimeAsync(0);
    expect(settled()).toBe(true);
  });

  it.each([
    ['a count the page has already reached', 2],
    ['not a number', '5'],
  ])('does not wait for %s', async (_, passedOn) => {
    const target = new EventTarget();
    const keys = keyPressCounter(target, browserTimers);
    press(target);
    press(target);
    const settled = await settledAfter(keys.arrived(passedOn));
    expect(settled()).toBe(true);
  });

  it('without a count, waits until no key has come for a moment, however long the keys keep coming (within the bound)', async () => {
    const target = new EventTarget();
    const keys = keyPressCounter(target, browserTimers);
    const settled = await settledAfter(keys.arrived(undefined));
    await vi.advanceTimersByTimeAsync(KEYS_SETTLE_MS - 1);
    press(target);
    await vi.advanceTimersByTimeAsync(KEYS_SETTLE_MS - 1);
    expect(settled()).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(settled()).toBe(true);

    const busy = await settledAfter(keys.arrived(undefined));
    for (let ms = 0; ms < KEYS_WAIT_MS - 100; ms += 100) {
      press(target);
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(busy()).toBe(false);
    await vi.advanceTimersByTimeAsync(100);
    expect(busy()).toBe(true);
  });

  it('gives up after the bound when keys never arrive', async () => {
    const keys = keyPressCounter(new EventTarget(), browserTimers);
    const settled = await settledAfter(keys.arrived(4));
    await vi.advanceTimersByTimeAsync(KEYS_WAIT_MS - 1);
    expect(settled()).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(settled()).toBe(true);
  });
});
