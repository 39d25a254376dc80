import { act, renderHook, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { lazyModule, preloadChunk, useLazyModule } from './lazyModule';

describe('lazy modules', () => {
  it('fetches once while loading, forgets a failure and hands out the module once here', async () => {
    const fetch = vi.fn<() => Promise<{ name: string }>>().mockRejectedValueOnce(new Error('offline')).mockResolvedValue({ name: 'editor' });
    const lazy = lazyModule(fetch);
    await expect(Promise.all([lazy.load(), lazy.load()])).rejects.toThrow('offline');
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(lazy.current()).toBeNull();
    await expect(lazy.load()).resolves.toEqual({ name: 'editor' });
    await lazy.load();
    expect(fetch).toHaveBeenCalledTimes(2);
    expect(lazy.current()).toEqual({ name: 'editor' });
  });

  it('preloads once and only while no load was asked for; a load after a preload fetches what it lacks', async () => {
    const fetch = vi.fn(async () => 'engine');
    const prefetch = vi.fn();
    const idle = (task: () => void) => task();
    const lazy = lazyModule(fetch, prefetch);
    lazy.preload(idle);
    lazy.preload(idle);
    expect(prefetch).toHaveBeenCalledTimes(1);
    expect(prefetch).toHaveBeenCalledWith(idle);
    // A preload runs nothing: the module itself comes only with a load, whether or not the preload got there.
    expect(fetch).not.toHaveBeenCalled();
    await expect(lazy.load()).resolves.toBe('engine');
    expect(fetch).toHaveBeenCalledTimes(1);

    const asked = lazyModule(fetch, prefetch);
    void asked.load();
    asked.preload(idle);
    expect(prefetch).toHaveBeenCalledTimes(1);
  });

  it('shows a failure until retried, and starts ready when the module is already here', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const lazy = lazyModule(vi.fn<() => Promise<string>>().mockRejectedValueOnce(new Error('offline')).mockResolvedValue('editor'));
    const first = renderHook(() => useLazyModule(lazy, 'the editor'));
    expect(first.result.current.loaded).toEqual({ state: 'loading' });
    await waitFor(() => expect(first.result.current.loaded).toEqual({ state: 'failed' }));
    act(() => first.result.current.retry());
    await waitFor(() => expect(first.result.current.loaded).toEqual({ state: 'ready', module: 'editor' }));
    const later = renderHook(() => useLazyModule(lazy, 'the editor'));
    expect(later.result.current.loaded).toEqual({ state: 'ready', module: 'editor' });
  });

  it.each([
    ['runs nothing before every script has arrived', 'load', 1],
    ['runs nothing once a script failed to arrive, leaving it to the import', 'error', 0],
  ])('a chunk fetched ahead %s', async (_name, last, idleAsks) => {
    const doc = document.implementation.createHTMLDocument();
    const idle = vi.fn();
    preloadChunk(['assets/engine-a.js', 'assets/engine-b.js', 'assets/editor.css'], idle, doc);
    const links = [...doc.head.querySelectorAll('link')];
    expect(links.map((link) => [link.rel, link.getAttribute('href')])).toEqual([
      ['modulepreload', '/assets/engine-a.js'],
      ['modulepreload', '/assets/engine-b.js'],
      ['preload', '/assets/editor.css'],
    ]);
    links[0]!.dispatchEvent(new Event('load'));
    await Promise.resolve();
    expect(idle).not.toHaveBeenCalled();
    links[1]!.dispatchEvent(new Event(last));
    await vi.waitFor(() => expect(idle).toHaveBeenCalledTimes(idleAsks));
    await new Promise((resolve) => setTimeout(resolve, 10));
    // The first idle moment runs the first script only; the next waits for it.
    expect(idle).toHaveBeenCalledTimes(idleAsks);
  });
});
