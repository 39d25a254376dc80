import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flush, makeHarness, requiredUpdate, updateInfo } from '../test/harness';
import { PRODUCT_WEBSITE } from './config';
import { policyOf, type UpdateInfo } from './records';
import { downloadAddress, RECHECK_INTERVAL_MS } from './updatePolicy';

describe('policy in effect', () => {
  it.each([
    ['required', 'required'],
    ['recommended', 'recommended'],
    ['none', 'none'],
    ['Required', 'none'],
    ['', 'none'],
    [undefined, 'none'],
  ])('policy %j means %s', (policy, expected) => {
    expect(policyOf(policy === undefined ? null : updateInfo({ policy }))).toBe(expected);
  });

  it.each([
    ['its downloadUrl', 'https://dl.test/x.exe', 'https://dl.test/x.exe'],
    ['the web site for an empty downloadUrl', '', PRODUCT_WEBSITE],
    ['the web site without a downloadUrl', undefined, PRODUCT_WEBSITE],
    ['the web site for a script address', 'javascript:alert(1)', PRODUCT_WEBSITE],
    ['the web site for a local program', 'file:///C:/Windows/System32/calc.exe', PRODUCT_WEBSITE],
    ['the web site for another protocol', 'ms-settings:privacy', PRODUCT_WEBSITE],
    ['the web site for a relative text', 'downloads/corvelle.exe', PRODUCT_WEBSITE],
  ])('downloads from %s', (_name, downloadUrl, expected) => {
    const record: UpdateInfo = downloadUrl === undefined ? updateInfo() : updateInfo({ downloadUrl });
    expect(downloadAddress(record)).toBe(expected);
  });

  it('opens the download address through the bridge and ignores a failure to open', async () => {
    const h = makeHarness();
    h.app.update.setRecord(requiredUpdate({ downloadUrl: '' }));
    vi.mocked(h.bridge.openExternal).mockRejectedValueOnce(new Error('no handler'));
    h.app.update.openDownload();
    await flush();
    expect(h.bridge.openExternal).toHaveBeenCalledWith(PRODUCT_WEBSITE);
    expect(h.app.update.policy()).toBe('required');
  });

  it('replaces the record whole and tells listeners only when the policy value changes', () => {
    const h = makeHarness();
    const changes: string[] = [];
    h.app.update.onPolicyChange((policy) => changes.push(policy));
    h.app.update.setRecord(requiredUpdate());
    h.app.update.setRecord(requiredUpdate({ latestVersion: '0.3.0', releaseNotes: [] }));
    h.app.update.setRecord(updateInfo({ policy: 'none' }));
    h.app.update.setRecord(null);
    h.app.update.setRecord(updateInfo({ policy: 'recommended' }));
    expect(changes).toEqual(['required', 'none', 'recommended']);
    expect(h.app.update.state.record?.releaseNotes).toEqual([]);
  });
});

describe('re-checks', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  const bootstraps = (h: ReturnType<typeof makeHarness>) => h.service.to('/api/client/bootstrap').length;

  it('asks every ten minutes from the start, on focus and on turning visible, signed in or not', async () => {
    const h = makeHarness();
    const stop = h.app.start();
    await flush();
    expect(bootstraps(h)).toBe(1); // the start-up sequence's own
    vi.advanceTimersByTime(RECHECK_INTERVAL_MS - 1);
    expect(bootstraps(h)).toBe(1);
    vi.advanceTimersByTime(1);
    await flush();
    expect(bootstraps(h)).toBe(2);
    vi.advanceTimersByTime(RECHECK_INTERVAL_MS * 2);
    await flush();
    expect(bootstraps(h)).toBe(4);
    h.page.fireFocus();
    h.page.fireVisible();
    await flush();
    expect(bootstraps(h)).toBe(6);
    stop();
    h.page.fireFocus();
    vi.advanceTimersByTime(RECHECK_INTERVAL_MS);
    await flush();
    expect(bootstraps(h)).toBe(6);
  });

  it('applies a re-check only through the record: no loads, no checking flag, failures dropped', async () => {
    const h = makeHarness({ 'quillet-token': 'tok' });
    h.app.start();
    await flush();
    h.service.last('/api/client/bootstrap').reply(200, { update: updateInfo() });
    await flush();
    expect(h.loads).toEqual({ documents: 1, unread: 1 });

    h.page.fireFocus();
    await flush();
    expect(h.app.update.state.checkingUpdate).toBe(false);
    h.service.last('/api/client/bootstrap').reply(200, { update: requiredUpdate() });
    await flush();
    expect(h.app.update.policy()).toBe('required');

    h.page.fireVisible();
    await flush();
    h.service.last('/api/client/bootstrap').reply(503, { error: 'INTERNAL' });
    h.page.fireVisible();
    await flush();
    h.service.last('/api/client/bootstrap').reply(200, { update: updateInfo({ policy: 'none' }) });
    await flush();
    expect(h.app.update.policy()).toBe('none');
    expect(h.loads).toEqual({ documents: 1, unread: 1 });
    expect(h.app.update.state.checkingUpdate).toBe(false);
    expect(h.app.frame.state.errorText).toBe('');
  });

  it('takes a required record from a failed answer of any operation', async () => {
    const h = makeHarness({ 'quillet-token': 'tok' });
    const call = h.app.client.createFeedback('x').catch((e: Error) => e.message);
    await flush();
    h.service.last('/api/feedback').reply(426, { error: 'UPGRADE_REQUIRED', message: '请升级', update: requiredUpdate() });
    expect(await call).toBe('请升级');
    expect(h.app.update.policy()).toBe('required');
    expect(h.app.session.state.token).toBe('tok');
  });
});
