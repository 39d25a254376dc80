import { describe, expect, it, vi } from 'vitest';
import { at, signedIn, useFakeTimers } from '../test/documents';
import { flush, makeHarness, requiredUpdate } from '../test/harness';
import type { ClipboardItem } from '../service/records';
import { mergeLatestClipboard } from './clipboardModel';

useFakeTimers();

function item(id: string, createdAt: string, expiresInMs = 300_000): ClipboardItem {
  return { id, content: id, sourceDeviceId: 'd', createdAt, expiresAt: new Date(Date.now() + expiresInMs).toISOString() };
}

describe('mergeLatestClipboard', () => {
  const held = item('held', at(10));
  it.each([
    ['nothing held: the fetched item', null, item('f', at(1)), 'f'],
    ['a newer fetched item', held, item('f', at(11)), 'f'],
    ['a fetched item of the same time', held, item('f', at(10)), 'f'],
    ['an older fetched item: the held one', held, item('f', at(9)), 'held'],
    ['nothing fetched: the held one', held, null, 'held'],
    ['nothing at all', null, null, null],
  ])('%s', (_name, current, fetched, expected) => {
    expect(mergeLatestClipboard(current, fetched)?.id ?? null).toBe(expected);
  });
});

describe('the latest item', () => {
  it('is fetched at start with a token and again when the first policy arrives, but not without a token', async () => {
    const none = makeHarness();
    none.app.start();
    expect(none.service.to('/api/clipboard')).toHaveLength(0);

    const h = await signedIn([]);
    const [atStart, onPolicy] = h.service.to('/api/clipboard');
    onPolicy!.reply(200, { item: item('second', at(2)) });
    // The fetch begun under the earlier policy value is not applied.
    atStart!.reply(200, { item: item('first', at(9)) });
    await flush();
    expect(h.app.clipboard.state.latestClipboardItem?.id).toBe('second');
  });

  it('is not taken from a fetch that began before the policy turned to required, and is cleared by it', async () => {
    const h = await signedIn([]);
    h.app.clipboard.receiveClipboardItem(item('held', at(1)));
    h.app.clipboard.loadLatestClipboard();
    const fetch = h.service.to('/api/clipboard').at(-1)!;
    h.app.update.setRecord(requiredUpdate());
    expect(h.app.clipboard.state.latestClipboardItem).toBeNull();
    fetch.reply(200, { item: item('late', at(2)) });
    await flush();
    expect(h.app.clipboard.state.latestClipboardItem).toBeNull();
  });

  it('disappears at its expiry, and an expired one is never held', async () => {
    const h = await signedIn([]);
    h.app.clipboard.receiveClipboardItem(item('soon', at(1), 5_000));
    vi.advanceTimersByTime(4_999);
    expect(h.app.clipboard.state.latestClipboardItem?.id).toBe('soon');
    vi.advanceTimersByTime(1);
    expect(h.app.clipboard.state.latestClipboardItem).toBeNull();
    h.app.clipboard.receiveClipboardItem(item('gone', at(2), 0));
    expect(h.app.clipboard.state.latestClipboardItem).toBeNull();
  });

  it('is dropped with the session', async () => {
    const h = await signedIn([]);
    h.app.clipboard.receiveClipboardItem(item('mine', at(1)));
    h.app.session.endSession();
    expect(h.app.clipboard.state).toMatchObject({ latestClipboardItem: null, clipboardStatus: '', clipboardBusy: false });
  });
});
