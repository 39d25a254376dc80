import { describe, expect, it, vi } from 'vitest';
import { at, signedIn, useFakeTimers } from '../test/documents';
import { flush, makeHarness, requiredUpdate, type Harness } from '../test/harness';
import { memoryLocalStore } from '../base/localStore';
import { NativeFailure } from '../service/nativeBridge';
import type { ClipboardItem } from '../service/records';
import { AUTO_SYNC_INTERVAL_MS } from './clipboardModel';
import { clipboardTextProblem, getDeviceId, utf8Length } from './clipboardText';

useFakeTimers();

const OTHER_DEVICE = 'other-device';

function item(content: string, overrides: Partial<ClipboardItem> = {}): ClipboardItem {
  return {
    id: `id-${content}`,
    content,
    sourceDeviceId: OTHER_DEVICE,
    createdAt: at(1),
    expiresAt: new Date(Date.now() + 300_000).toISOString(),
    ...overrides,
  };
}

/**
 * The machine's clipboard behind the fake bridge: `text` is what a read gives, `readFails` makes reads fail
 * as the shell does when the clipboard holds no text; writes are recorded and can be held open.
 */
function localClipboard(h: Harness) {
  const clip = {
    text: '',
    readFails: false as false | Error,
    writes: [] as string[],
    holdWrites: false,
    held: [] as { text: string; finish: () => void; fail: () => void }[],
    reads: 0,
    holdReads: false,
    heldReads: [] as (() => void)[],
  };
  vi.mocked(h.bridge.readClipboardText).mockImplementation(async () => {
    clip.reads++;
    if (clip.holdReads) await new Promise<void>((resolve) => clip.heldReads.push(resolve));
    if (clip.readFails) throw clip.readFails;
    return clip.text;
  });
  vi.mocked(h.bridge.writeClipboardText).mockImplementation(
    (text: string) =>
      new Promise<void>((resolve, reject) => {
        const finish = () => {
          clip.text = text;
          clip.writes.push(text);
          resolve();
        };
        if (clip.holdWrites) clip.held.push({ text, finish, fail: () => reject(new NativeFailure('denied')) });
        else finish();
      }),
  );
  return clip;
}

/** The service answers every publish as it does: a new item from the text and device sent. */
function answerPublishes(h: Harness) {
  let n = 0;
  h.service.autoReply = (request) => {
    if (request.path !== '/api/clipboard' || request.method !== 'POST') return undefined;
    const body = JSON.parse(request.body ?? '{}') as { content: string; sourceDeviceId: string };
    return { status: 200, body: { item: item(body.content, { id: `pub-${++n}`, sourceDeviceId: body.sourceDeviceId }) } };
  };
}

function published(h: Harness): string[] {
  return h.service.to('/api/clipboard', 'POST').map((r) => (JSON.parse(r.body ?? '{}') as { content: string }).content);
}

async function tick(ms = AUTO_SYNC_INTERVAL_MS): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms);
  await flush();
}

/** Signed in with the switch on and the baseline taken from `onClipboard`. */
async function syncing(onClipboard = 'before') {
  const h = await signedIn([]);
  const clip = localClipboard(h);
  clip.text = onClipboard;
  answerPublishes(h);
  h.app.clipboard.toggleClipboardAuto();
  await flush();
  return { h, clip };
}

describe('the device id', () => {
  it.each([
    ['a stored id is kept', { 'quillet-clipboard-device-id': 'kept' }, {}, /^kept$/],
    ['a UUID, lower case', {}, { randomUUID: () => 'AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE' }, /^aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee$/],
    ['32 hex digits without a UUID generator', {}, { getRandomValues: <T extends Uint8Array>(a: T) => a.fill(0xab) }, /^(ab){16}$/],
  ])('%s, and stored', (_name, stored, random, expected) => {
    const store = memoryLocalStore(stored);
    expect(getDeviceId(store, random)).toMatch(expected);
    expect(store.get('quillet-clipboard-device-id')).toMatch(expected);
  });

  it('is made once and survives the end of the session', async () => {
    const h = await signedIn([]);
    const id = h.store.get('quillet-clipboard-device-id');
    expect(id).toBe(h.app.clipboard.deviceId);
    expect(id).toMatch(/^[0-9a-f-]{32,36}$/);
    h.app.session.endSession();
    expect(h.store.get('quillet-clipboard-device-id')).toBe(id);
  });
});

describe('the text limit', () => {
  it.each([
    ['empty', '', '剪贴板中没有纯文本内容'],
    ['exactly 32,768 bytes', 'a'.repeat(32_768), null],
    ['32,769 bytes', 'a'.repeat(32_767) + 'é', '剪贴板文本超过 32 KB，暂不支持同步'],
    ['10,923 three-byte characters (32,769 bytes)', '中'.repeat(10_923), '剪贴板文本超过 32 KB，暂不支持同步'],
    ['10,922 three-byte characters and two ASCII (32,768 bytes)', '中'.repeat(10_922) + 'ab', null],
    ['a four-byte character counts four', '😀'.repeat(8_192), null],
  ])('%s', (_name, text, problem) => {
    expect(clipboardTextProblem(text)).toBe(problem);
  });

  it('counts UTF-8 bytes', () => {
    expect(utf8Length('a中😀')).toBe(8);
  });
});

describe('the switch', () => {
  it.each([
    ['true', true],
    ['TRUE', false],
    ['1', false],
    [undefined, false],
  ])('stored %s reads as %s', (stored, on) => {
    const h = makeHarness(stored === undefined ? {} : { 'quillet-clipboard-auto-enabled': stored });
    expect(h.app.clipboard.state.clipboardAutoEnabled).toBe(on);
  });

  it('is stored at once with its message, and keeps its position after sign-out', async () => {
    const h = await signedIn([]);
    h.app.clipboard.toggleClipboardAuto();
    expect(h.store.get('quillet-clipboard-auto-enabled')).toBe('true');
    expect(h.app.clipboard.state.clipboardStatus).toBe('已开启；之后复制的纯文本会自动同步');
    h.app.session.endSession();
    expect(h.app.clipboard.state).toMatchObject({ clipboardAutoEnabled: true, clipboardStatus: '' });
    h.app.clipboard.toggleClipboardAuto();
    expect(h.store.get('quillet-clipboard-auto-enabled')).toBe('false');
    expect(h.app.clipboard.state.clipboardStatus).toBe('已关闭自动同步');
  });
});

describe('the automatic loop', () => {
  it('publishes nothing already on the clipboard, then each new text once, with its message', async () => {
    const { h, clip } = await syncing('before');
    expect(published(h)).toEqual([]);
    clip.text = 'new';
    await tick();
    expect(published(h)).toEqual(['new']);
    const sent = h.service.last('/api/clipboard', 'POST');
    expect(JSON.parse(sent.body ?? '{}')).toEqual({ content: 'new', sourceDeviceId: h.app.clipboard.deviceId });
    expect(h.app.clipboard.state).toMatchObject({ clipboardStatus: '已同步到其他设备' });
    expect(h.app.clipboard.state.latestClipboardItem?.content).toBe('new');
    await tick();
    await tick();
    expect(published(h)).toEqual(['new']);
  });

  it('skips an empty or oversized text silently, and publishes one of exactly 32,768 bytes', async () => {
    const { h, clip } = await syncing();
    h.app.clipboard.toggleClipboardAuto();
    h.app.clipboard.toggleClipboardAuto();
    await tick();
    clip.text = '';
    await tick();
    clip.text = 'a'.repeat(32_767) + 'é';
    await tick();
    expect(published(h)).toEqual([]);
    expect(h.app.clipboard.state.clipboardStatus).toBe('已开启；之后复制的纯文本会自动同步');
    clip.text = 'a'.repeat(32_768);
    await tick();
    expect(published(h)).toEqual(['a'.repeat(32_768)]);
  });

  it.each([
    ['a read the shell refuses (no text at all)', 'read', new NativeFailure('no text'), '自动同步剪贴板失败'],
    ['a read the browser refuses', 'read', new Error('Read permission denied.'), 'Read permission denied.'],
    ['a publish the service refuses', 'publish', { status: 413, body: { error: 'TOO_LARGE', message: '内容过大' } }, '内容过大'],
  ] as const)('shows %s on every tick and tries the same text again', async (_name, where, failure, message) => {
    const { h, clip } = await syncing();
    clip.text = 'new';
    if (where === 'read') clip.readFails = failure as Error;
    else h.service.autoReply = () => failure as { status: number; body: unknown };
    await tick();
    expect(h.app.clipboard.state.clipboardStatus).toBe(message);
    const [reads, publishes] = [clip.reads, published(h).length];
    await tick();
    expect([clip.reads - reads, published(h).length - publishes]).toEqual(where === 'read' ? [1, 0] : [1, 1]);
    expect(h.app.clipboard.state.clipboardStatus).toBe(message);
    clip.readFails = false;
    answerPublishes(h);
    await tick();
    expect(published(h).at(-1)).toBe('new');
    expect(h.app.clipboard.state.clipboardStatus).toBe('已同步到其他设备');
  });

  it('retries a text whose publish failed until it goes out', async () => {
    const { h, clip } = await syncing();
    h.service.autoReply = () => ({ status: 503 });
    clip.text = 'new';
    await tick();
    await tick();
    expect(h.app.clipboard.state.clipboardStatus).toBe('请求失败 (503)');
    answerPublishes(h);
    await tick();
    expect(published(h)).toEqual(['new', 'new', 'new']);
    expect(h.app.clipboard.state.clipboardStatus).toBe('已同步到其他设备');
  });

  it('never starts a tick while the previous one is still reading', async () => {
    const { clip } = await syncing();
    clip.holdReads = true;
    const before = clip.reads;
    await tick();
    await tick();
    await tick();
    expect(clip.reads - before).toBe(1);
  });

  it.each([
    ['the switch turned off', (h: Harness) => h.app.clipboard.toggleClipboardAuto()],
    ['sign-out', (h: Harness) => h.app.session.endSession()],
    ['an update becoming required', (h: Harness) => h.app.update.setRecord(requiredUpdate())],
  ])('stops at once on %s, dropping a publish in flight', async (_name, stop) => {
    const { h, clip } = await syncing();
    h.service.autoReply = null;
    clip.text = 'new';
    await tick();
    const inFlight = h.service.last('/api/clipboard', 'POST');
    stop(h);
    const statusAtStop = h.app.clipboard.state.clipboardStatus;
    inFlight.reply(200, { item: item('new') });
    await flush();
    expect(h.app.clipboard.state.clipboardStatus).toBe(statusAtStop);
    expect(h.app.clipboard.state.latestClipboardItem).toBeNull();
    const reads = clip.reads;
    clip.text = 'later';
    await tick();
    await tick();
    expect(clip.reads).toBe(reads);
    expect(published(h)).toEqual(['new']);
  });

  it('takes a new baseline when switched off and on again', async () => {
    const { h, clip } = await syncing();
    h.app.clipboard.toggleClipboardAuto();
    clip.text = 'copied while off';
    h.app.clipboard.toggleClipboardAuto();
    await tick();
    await tick();
    expect(published(h)).toEqual([]);
  });

  it('runs from the start with a stored token, not while signed out, and starts on sign-in', async () => {
    const out = makeHarness({ 'quillet-clipboard-auto-enabled': 'true' });
    const clip = localClipboard(out);
    out.app.start();
    await tick();
    expect(clip.reads).toBe(0);
    out.app.session.setPhone('13800138000');
    out.app.session.setPassword('secret1');
    void out.app.session.submit();
    out.service.last('/api/auth/login').reply(200, { token: 't2', user: { phone: '13800138000' } });
    await flush();
    expect(clip.reads).toBe(1);
    await tick();
    expect(clip.reads).toBe(2);
  });

  it('starts again when a required update is lifted, with a new baseline', async () => {
    const { h, clip } = await syncing();
    h.app.update.setRecord(requiredUpdate());
    clip.text = 'while blocked';
    h.app.update.setRecord(requiredUpdate({ policy: 'none' }));
    await tick();
    await tick();
    expect(published(h)).toEqual([]);
    clip.text = 'after';
    await tick();
    expect(published(h)).toEqual(['after']);
  });
});

describe('received items', () => {
  it('with the switch on, one from another machine is written and not published back', async () => {
    const { h, clip } = await syncing();
    h.app.clipboard.receiveClipboardItem(item('from afar'));
    await flush();
    expect(clip.writes).toEqual(['from afar']);
    expect(h.app.clipboard.state.clipboardStatus).toBe('已收到并写入本机剪贴板');
    await tick();
    await tick();
    expect(published(h)).toEqual([]);
  });

  it('keeps the loop idle while the write runs, also under a second overlapping write', async () => {
    const { h, clip } = await syncing();
    clip.holdWrites = true;
    h.app.clipboard.receiveClipboardItem(item('one'));
    h.app.clipboard.receiveClipboardItem(item('two'));
    const reads = clip.reads;
    clip.held[0]!.finish();
    await flush();
    // The clipboard already holds the second text, but its write has not reported back.
    clip.text = 'two';
    await tick();
    expect(clip.reads).toBe(reads);
    clip.held[1]!.finish();
    await tick();
    expect(clip.reads).toBe(reads + 1);
    expect(published(h)).toEqual([]);
  });

  it.each([
    ['this machine’s own item with the switch on', true, true],
    ['another machine’s item with the switch off', false, false],
  ])('%s only becomes the latest item', async (_name, on, own) => {
    const h = await signedIn([], on ? { 'quillet-clipboard-auto-enabled': 'true' } : {});
    const clip = localClipboard(h);
    h.app.clipboard.receiveClipboardItem(item('x', own ? { sourceDeviceId: h.app.clipboard.deviceId } : {}));
    await flush();
    expect(clip.writes).toEqual([]);
    expect(h.app.clipboard.state.latestClipboardItem?.content).toBe('x');
  });

  it('replaces the latest item even when older, and reports a failed write', async () => {
    const { h, clip } = await syncing();
    h.app.clipboard.receiveClipboardItem(item('newer', { createdAt: at(9) }));
    clip.holdWrites = true;
    h.app.clipboard.receiveClipboardItem(item('older', { createdAt: at(2) }));
    expect(h.app.clipboard.state.latestClipboardItem?.content).toBe('older');
    clip.held[0]!.fail();
    await flush();
    expect(h.app.clipboard.state.clipboardStatus).toBe('收到内容，但写入本机剪贴板失败；请在设置中手动复制');
  });

  it('is handled while an update is required', async () => {
    const { h, clip } = await syncing();
    h.app.update.setRecord(requiredUpdate());
    h.app.clipboard.receiveClipboardItem(item('x'));
    await flush();
    expect(clip.writes).toEqual(['x']);
  });
});

describe('sending by hand', () => {
  it.each([
    ['an empty text', '', null, '剪贴板中没有纯文本内容'],
    ['a text over 32 KB', 'a'.repeat(32_769), null, '剪贴板文本超过 32 KB，暂不支持同步'],
    ['no text at all on the clipboard', 'x', new NativeFailure('no text'), '发送剪贴板失败'],
    ['a browser that cannot read', 'x', new Error('当前浏览器不支持读取剪贴板，请使用 HTTPS 并检查浏览器权限'), '当前浏览器不支持读取剪贴板，请使用 HTTPS 并检查浏览器权限'],
  ])('reports %s and sends nothing', async (_name, text, readFails, message) => {
    const h = await signedIn([]);
    const clip = localClipboard(h);
    clip.text = text;
    clip.readFails = readFails ?? false;
    await h.app.clipboard.sendClipboard();
    expect(published(h)).toEqual([]);
    expect(h.app.clipboard.state).toMatchObject({ clipboardStatus: message, clipboardBusy: false });
  });

  it('sends the text once while busy, also when it is already the latest item, and the loop does not send it again', async () => {
    const { h, clip } = await syncing();
    h.service.autoReply = null;
    clip.text = 'by hand';
    h.app.clipboard.receiveClipboardItem(item('by hand', { sourceDeviceId: h.app.clipboard.deviceId }));
    const sending = h.app.clipboard.sendClipboard();
    void h.app.clipboard.sendClipboard();
    await flush();
    expect(h.app.clipboard.state).toMatchObject({ clipboardBusy: true, clipboardStatus: '' });
    expect(published(h)).toEqual(['by hand']);
    h.service.last('/api/clipboard', 'POST').reply(200, { item: item('by hand', { id: 'sent' }) });
    await sending;
    expect(h.app.clipboard.state).toMatchObject({ clipboardBusy: false, clipboardStatus: '已发送到同账号设备' });
    expect(h.app.clipboard.state.latestClipboardItem?.id).toBe('sent');
    await tick();
    expect(published(h)).toEqual(['by hand']);
  });

  it('shows the service’s text for a refused send', async () => {
    const h = await signedIn([]);
    const clip = localClipboard(h);
    clip.text = 'x';
    const sending = h.app.clipboard.sendClipboard();
    await flush();
    h.service.last('/api/clipboard', 'POST').reply(400, { error: 'BAD_REQUEST', message: '内容无效' });
    await sending;
    expect(h.app.clipboard.state.clipboardStatus).toBe('内容无效');
  });
});

describe('copying the latest item', () => {
  it('writes it, with its message, and the loop takes it as seen', async () => {
    const { h, clip } = await syncing();
    h.app.clipboard.receiveClipboardItem(item('mine', { sourceDeviceId: h.app.clipboard.deviceId }));
    clip.holdWrites = true;
    const copying = h.app.clipboard.copyLatestToClipboard();
    expect(h.app.clipboard.state.clipboardBusy).toBe(true);
    // The loop waits for the write, so it cannot publish the copied text as something new.
    clip.text = 'mine';
    await tick();
    clip.held[0]!.finish();
    await copying;
    await tick();
    expect(published(h)).toEqual([]);
    expect(h.app.clipboard.state).toMatchObject({ clipboardBusy: false, clipboardStatus: '已复制到本机剪贴板，可以粘贴了' });
  });

  it('reports a failed write', async () => {
    const h = await signedIn([]);
    const clip = localClipboard(h);
    h.app.clipboard.receiveClipboardItem(item('x'));
    clip.holdWrites = true;
    const copying = h.app.clipboard.copyLatestToClipboard();
    clip.held[0]!.fail();
    await copying;
    expect(h.app.clipboard.state.clipboardStatus).toBe('写入本机剪贴板失败');
  });

  it('drops an item that has just expired instead of copying it', async () => {
    const h = await signedIn([]);
    const clip = localClipboard(h);
    h.app.clipboard.receiveClipboardItem(item('x'));
    // The clock passes the expiry before its timer has had a chance to run.
    vi.setSystemTime(Date.now() + 300_000);
    await h.app.clipboard.copyLatestToClipboard();
    expect(clip.writes).toEqual([]);
    expect(h.app.clipboard.state).toMatchObject({ latestClipboardItem: null, clipboardStatus: '这条剪贴板内容已过期' });
  });
});

describe('expiry on the service\'s clock', () => {
  /** Signed in on a machine whose clock is `skew` ms off the service's, which an answer's Date header shows. */
  async function skewed(skew: number) {
    const h = await signedIn([]);
    const serviceNow = Date.now() - skew;
    void h.app.client.health();
    h.service.last('/health').reply(200, undefined, new Date(serviceNow).toUTCString());
    await flush();
    return { h, serviceNow: Math.floor(serviceNow / 1000) * 1000 + 500 };
  }
  const stamp = (ms: number) => new Date(ms).toISOString();

  it.each([
    ['ten minutes fast', 600_000],
    ['ten minutes slow', -600_000],
  ])('a clock %s neither hides a fresh item nor keeps it past its expiry', async (_name, skew) => {
    const { h, serviceNow } = await skewed(skew);
    h.app.clipboard.receiveClipboardItem(item('fresh', { createdAt: stamp(serviceNow), expiresAt: stamp(serviceNow + 300_000) }));
    expect(h.app.clipboard.state.latestClipboardItem?.content).toBe('fresh');
    vi.advanceTimersByTime(299_000);
    expect(h.app.clipboard.state.latestClipboardItem?.content).toBe('fresh');
    vi.advanceTimersByTime(1_000);
    expect(h.app.clipboard.state.latestClipboardItem).toBeNull();
  });

  it('drops an item the service has already expired, though this slow clock still thinks it fresh', async () => {
    const { h, serviceNow } = await skewed(-600_000);
    h.app.clipboard.receiveClipboardItem(item('stale', { expiresAt: stamp(serviceNow - 1_000) }));
    expect(h.app.clipboard.state.latestClipboardItem).toBeNull();
  });

  it('keeps to the local clock until an answer has shown the service\'s, and ignores an unreadable Date', async () => {
    const h = await signedIn([]);
    void h.app.client.health();
    h.service.last('/health').reply(200, undefined, 'not a date');
    await flush();
    h.app.clipboard.receiveClipboardItem(item('x', { expiresAt: new Date(Date.now() + 1_000).toISOString() }));
    vi.advanceTimersByTime(999);
    expect(h.app.clipboard.state.latestClipboardItem?.content).toBe('x');
    vi.advanceTimersByTime(1);
    expect(h.app.clipboard.state.latestClipboardItem).toBeNull();
  });
});
