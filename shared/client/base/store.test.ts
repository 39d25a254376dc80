import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { browserTimers } from './environment';
import { batch, paced, Store } from './store';

describe('a paced reader of a store', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  const follow = () => {
    const store = new Store({ n: 0 });
    const reader = paced(store, { timers: browserTimers, ms: 100 });
    const heard: number[] = [];
    const stop = reader.subscribe(() => heard.push(reader.get().n));
    return { store, reader, heard, stop };
  };

  it('hears the first change at once and the rest of its spell together at the end, always the latest', () => {
    const { store, reader, heard } = follow();
    store.update({ n: 1 });
    expect(heard).toEqual([1]);
    for (let n = 2; n <= 30; n++) store.update({ n });
    // The state read is current all along; only the telling waits.
    expect(reader.get().n).toBe(30);
    expect(heard).toEqual([1]);
    vi.advanceTimersByTime(100);
    expect(heard).toEqual([1, 30]);
    // What is told at a spell's end starts the next spell.
    store.update({ n: 31 });
    expect(heard).toEqual([1, 30]);
    vi.advanceTimersByTime(100);
    expect(heard).toEqual([1, 30, 31]);
    // A spell without changes ends the pacing: the next change is heard at once again.
    vi.advanceTimersByTime(100);
    store.update({ n: 32 });
    expect(heard).toEqual([1, 30, 31, 32]);
  });

  it('hears a batch as one change, leaves the store\'s own listeners unpaced, and tells nothing once unsubscribed', () => {
    const { store, heard, stop } = follow();
    const direct: number[] = [];
    store.subscribe(() => direct.push(store.get().n));
    batch(() => {
      store.update({ n: 1 });
      store.update({ n: 2 });
    });
    store.update({ n: 3 });
    expect(direct).toEqual([2, 3]);
    expect(heard).toEqual([2]);
    stop();
    vi.advanceTimersByTime(100);
    expect(heard).toEqual([2]);
    expect(vi.getTimerCount()).toBe(0);
  });
});
