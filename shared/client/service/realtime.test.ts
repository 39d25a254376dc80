import { describe, expect, it, vi } from 'vitest';
import { at, doc, signedIn, TOKEN, useFakeTimers } from '../test/documents';
import { flush, makeHarness, requiredUpdate, updateInfo, type Harness } from '../test/harness';
import { KEEPALIVE_INTERVAL_MS, laterPosition, parseRealtimeMessage, realtimeUrl, RECONNECT_DELAY_MS, SILENT_INTERVALS } from './realtime';
import { eventPosition } from './records';

useFakeTimers();

const item = (id: string, createdAt: string, extra: Record<string, unknown> = {}) => ({
  id,
  content: `剪贴 ${id}`,
  sourceDeviceId: 'other-device',
  createdAt,
  expiresAt: new Date(Date.now() + 300_000).toISOString(),
  ...extra,
});

function clipboardFetches(h: Harness) {
  return h.service.to('/api/clipboard', 'GET');
}

/** The address the channel must open for TOKEN, written out rather than built by the code under test. */
const ADDRESS = 'ws://service.test/quillet/ws?token=tok-a&product=quillet&platform=windows&version=0.1.5&build=106';

describe('URL', () => {
  it('carries the token and the identity as a form-encoded query, in order, then the position', () => {
    expect(realtimeUrl('wss://svc.test/quillet', 'a b+c/=&')).toBe(
      'wss://svc.test/quillet/ws?token=a+b%2Bc%2F%3D%26&product=quillet&platform=windows&version=0.1.5&build=106',
    );
    expect(realtimeUrl('wss://svc.test/quillet', 't', 'x_Y-9.12')).toBe(
      'wss://svc.test/quillet/ws?token=t&product=quillet&platform=windows&version=0.1.5&build=106&since=x_Y-9.12',
    );
  });
});

describe('messages', () => {
  it.each([
    ['not JSON', '{"type":'],
    ['not an object', '[1,2]'],
    ['an unknown type', JSON.stringify({ type: 'document.moved', document: doc('a') })],
    ['a missing field', JSON.stringify({ type: 'document.updated' })],
    ['a null field', JSON.stringify({ type: 'clipboard.updated', item: null })],
    ['a document without an id', JSON.stringify({ type: 'document.created', document: { title: 't', content: '', updatedAt: at(1) } })],
    ['a non-text id to delete', JSON.stringify({ type: 'document.deleted', documentId: 7 })],
    ['a purge without ids', JSON.stringify({ type: 'document.purged' })],
    ['a purge of no id', JSON.stringify({ type: 'document.purged', documentIds: [] })],
    ['a purge whose ids are not a list', JSON.stringify({ type: 'document.purged', documentIds: 'x' })],
    ['a purge of nothing that is an id', JSON.stringify({ type: 'document.purged', documentIds: [7, '', null] })],
    ['binary data', new ArrayBuffer(4)],
  ])('drops %s', (_name, data) => {
    expect(parseRealtimeMessage(data)).toBeNull();
  });

  it('reads a purge by the ids it names, dropping any that is not one', () => {
    expect(parseRealtimeMessage(JSON.stringify({ type: 'document.purged', documentIds: ['a', 7, 'b'], position: 's.3' }))).toEqual({
      type: 'document.purged',
      documentIds: ['a', 'b'],
      position: 's.3',
    });
  });

  it('changes nothing when a malformed message arrives', async () => {
    const h = await signedIn([doc('a')]);
    const before = [h.app.documents.state, h.app.editing.state, h.app.update.state, h.app.clipboard.state];
    for (const data of ['nonsense', '{"type":"document.deleted"}', '{"type":"document.updated","document":null}']) h.sockets.last.send(data);
    expect([h.app.documents.state, h.app.editing.state, h.app.update.state, h.app.clipboard.state]).toEqual(before);
  });

  it('applies each known message to its owner', async () => {
    const h = await signedIn([doc('a', { updatedAt: at(1) })]);
    const socket = h.sockets.last;
    socket.send({ type: 'document.created', document: { ...doc('n', { updatedAt: at(5) }), type: null } });
    expect(h.app.documents.state.documents.map((d) => [d.id, d.type])).toEqual([['n', 'text'], ['a', 'text']]);
    socket.send({ type: 'document.updated', document: doc('unseen', { updatedAt: at(9) }) });
    expect(h.app.documents.state.documents.map((d) => d.id)).toEqual(['unseen', 'n', 'a']);
    socket.send({ type: 'document.deleted', documentId: 'n' });
    expect(h.app.documents.state.documents.map((d) => d.id)).toEqual(['unseen', 'a']);
    socket.send({ type: 'clipboard.updated', item: item('c1', at(3)) });
    expect(h.app.clipboard.state.latestClipboardItem?.id).toBe('c1');
    const countRequests = h.service.to('/api/feedback/unread-count').length;
    socket.send({ type: 'feedback.replied', feedback: { id: 'f-not-loaded', content: '问', reply: '答', read: false, createdAt: at(2) } });
    expect(h.service.to('/api/feedback/unread-count')).toHaveLength(countRequests + 1);
    socket.send({ type: 'client.update', update: updateInfo({ policy: 'recommended', latestVersion: '0.2.0' }) });
    expect(h.app.update.state.record?.latestVersion).toBe('0.2.0');
  });
});

describe('connection', () => {
  it('opens with the current token, turns the flag on and fetches the latest clipboard item on every open', async () => {
    const h = await signedIn([]);
    const socket = h.sockets.last;
    expect(socket.url).toBe(ADDRESS);
    const fetchesBefore = clipboardFetches(h).length;
    h.app.session.setConnected(false);
    socket.open();
    expect(h.app.session.state.connected).toBe(true);
    expect(clipboardFetches(h)).toHaveLength(fetchesBefore + 1);
  });

  it('merges the fetched clipboard item only when it is not older than the one held', async () => {
    const h = await signedIn([]);
    h.sockets.last.send({ type: 'clipboard.updated', item: item('held', at(10)) });
    h.sockets.last.open();
    clipboardFetches(h).at(-1)!.reply(200, { item: item('older', at(5)) });
    await flush();
    expect(h.app.clipboard.state.latestClipboardItem?.id).toBe('held');
    h.sockets.last.open();
    clipboardFetches(h).at(-1)!.reply(200, { item: item('same-time', at(10)) });
    await flush();
    expect(h.app.clipboard.state.latestClipboardItem?.id).toBe('same-time');
    h.sockets.last.open();
    clipboardFetches(h).at(-1)!.reply(200, { item: null });
    await flush();
    expect(h.app.clipboard.state.latestClipboardItem?.id).toBe('same-time');
  });

  it.each([1000, 1001, 1006, 1011])('reconnects 1000 ms after a close with code %i, without limit, with the same token', async (code) => {
    const h = await signedIn([]);
    const opened = h.sockets.all.length;
    for (let round = 1; round <= 3; round++) {
      h.sockets.last.open();
      h.sockets.last.drop(code);
      expect(h.app.session.state.connected).toBe(false);
      vi.advanceTimersByTime(RECONNECT_DELAY_MS - 1);
      expect(h.sockets.all).toHaveLength(opened + round - 1);
      vi.advanceTimersByTime(1);
      expect(h.sockets.all).toHaveLength(opened + round);
      expect(h.sockets.last.url).toContain(`token=${TOKEN}`);
    }
  });

  it('treats an error as a close: the socket is closed and the close decides', async () => {
    const h = await signedIn([]);
    const socket = h.sockets.last;
    socket.onerror?.({});
    expect(socket.closedByClient).toBe(true);
    socket.drop(1006);
    vi.advanceTimersByTime(RECONNECT_DELAY_MS);
    expect(h.sockets.last).not.toBe(socket);
  });

  it.each([
    [1008, '登录已失效，请重新登录'],
    [4003, '账号已停用，请联系管理员'],
  ])('ends the session on close %i for the current token, without reconnecting or touching the flag', async (code, message) => {
    const h = await signedIn([doc('a')]);
    h.sockets.last.open();
    const opened = h.sockets.all.length;
    h.sockets.last.drop(code);
    expect(h.app.session.state.token).toBe('');
    expect(h.app.frame.state.errorText).toBe(message);
    expect(h.app.session.state.connected).toBe(true);
    vi.advanceTimersByTime(RECONNECT_DELAY_MS * 5);
    expect(h.sockets.all).toHaveLength(opened);
  });

  it('ignores a refusal of a token that is no longer the current one', async () => {
    const h = await signedIn([]);
    const old = h.sockets.last;
    const oldClose = old.onclose!;
    // Signed out and in again as another account; the old socket's close arrives late.
    h.app.session.endSession();
    expect(old.closedByClient).toBe(true);
    expect(old.onclose).toBeNull();
    h.app.session.setPhone('13900000000');
    h.app.session.setPassword('secret-1');
    void h.app.session.submit();
    h.service.last('/api/auth/login').reply(200, { token: 'tok-b', user: { phone: '13900000000' } });
    await flush();
    expect(h.sockets.last.url).toContain('token=tok-b');
    oldClose({ code: 1008 });
    expect(h.app.session.state.token).toBe('tok-b');
  });

  it('is disposed on sign-out: no messages are taken, no reconnect follows, and its clipboard answer is dropped', async () => {
    const h = await signedIn([]);
    const socket = h.sockets.last;
    socket.open();
    const fetch = clipboardFetches(h).at(-1)!;
    socket.drop(1006);
    const sockets = h.sockets.all.length;
    h.app.session.endSession();
    vi.advanceTimersByTime(RECONNECT_DELAY_MS * 3);
    expect(h.sockets.all).toHaveLength(sockets);
    fetch.reply(200, { item: item('late', at(1)) });
    await flush();
    expect(h.app.clipboard.state.latestClipboardItem).toBeNull();
  });
});

describe('a connection that goes silent', () => {
  it('is given up after two keep-alive intervals without a word, said so, reopened and caught up', async () => {
    const h = await signedIn([doc('a', { updatedAt: at(1), revision: 1 })]);
    const socket = h.sockets.last;
    socket.open();
    // Any message, a keep-alive or one this client cannot read, shows the connection alive.
    vi.advanceTimersByTime(KEEPALIVE_INTERVAL_MS * SILENT_INTERVALS - 1);
    socket.send({ type: 'keepalive', interval: 20 });
    vi.advanceTimersByTime(KEEPALIVE_INTERVAL_MS * SILENT_INTERVALS - 1);
    socket.send({ type: 'something.newer' });
    vi.advanceTimersByTime(KEEPALIVE_INTERVAL_MS * SILENT_INTERVALS - 1);
    expect(h.app.session.state.connected).toBe(true);
    expect(socket.closedByClient).toBe(false);
    vi.advanceTimersByTime(1);
    expect(socket.closedByClient).toBe(true);
    expect(h.app.session.state.connected).toBe(false);
    // What the dead socket still delivers, or its late close, no longer counts.
    socket.send({ type: 'document.updated', document: doc('a', { content: 'stale', updatedAt: at(2), revision: 2 }) });
    socket.drop(1008);
    expect(h.app.session.state.token).toBe(TOKEN);
    vi.advanceTimersByTime(RECONNECT_DELAY_MS);
    expect(h.sockets.last).not.toBe(socket);
    h.sockets.last.open();
    h.service.last('/api/documents', 'GET').reply(200, { documents: [doc('a', { content: 'missed', updatedAt: at(3), revision: 3 })] });
    await flush();
    expect(h.app.editing.state.contentDraft).toBe('missed');
  });

  it.each([
    ['the interval the service gives', { type: 'keepalive', interval: 5 }, 10_000],
    ['the default for an interval that makes no sense', { type: 'keepalive', interval: -3 }, KEEPALIVE_INTERVAL_MS * SILENT_INTERVALS],
    ['the default for a missing interval', { type: 'keepalive' }, KEEPALIVE_INTERVAL_MS * SILENT_INTERVALS],
  ])('waits twice %s', async (_name, message, silentAfter) => {
    const h = await signedIn([]);
    const socket = h.sockets.last;
    socket.open();
    socket.send(message);
    vi.advanceTimersByTime(silentAfter - 1);
    expect(socket.closedByClient).toBe(false);
    vi.advanceTimersByTime(1);
    expect(socket.closedByClient).toBe(true);
  });

  it('also gives up a handshake that never completes', async () => {
    const h = await signedIn([]);
    const socket = h.sockets.last;
    vi.advanceTimersByTime(KEEPALIVE_INTERVAL_MS * SILENT_INTERVALS);
    expect(socket.closedByClient).toBe(true);
    vi.advanceTimersByTime(RECONNECT_DELAY_MS);
    expect(h.sockets.last).not.toBe(socket);
  });
});

describe('catching up after the channel was away', () => {
  const listReads = (h: Harness) => h.service.to('/api/documents', 'GET');
  const ids = (h: Harness) => h.app.documents.state.documents.map((d) => d.id);

  it('reads the list once per reopen, never on the first open, and applies what changed as its events would', async () => {
    const h = await signedIn([doc('open', { updatedAt: at(3) }), doc('kept', { updatedAt: at(2) }), doc('gone', { updatedAt: at(1) })]);
    expect(h.app.editing.state.openDocumentId).toBe('open');
    const reads = listReads(h).length;
    h.sockets.last.open();
    expect(listReads(h)).toHaveLength(reads);
    h.sockets.last.drop(1012);
    vi.advanceTimersByTime(RECONNECT_DELAY_MS);
    h.sockets.last.open();
    expect(listReads(h)).toHaveLength(reads + 1);
    // Meanwhile another device edited the open document, added one and deleted one; `kept` is as held.
    listReads(h).at(-1)!.reply(200, {
      documents: [
        doc('new', { updatedAt: at(9) }),
        doc('open', { content: '别处改的', updatedAt: at(8) }),
        doc('kept', { content: '旧的副本', updatedAt: at(2) }),
      ],
    });
    await flush();
    expect(ids(h)).toEqual(['new', 'open', 'kept']);
    expect(h.app.documents.state.documents[2]!.content).toBe('内容 kept');
    expect(h.app.editing.state.contentDraft).toBe('别处改的');
    expect(h.app.documents.state.documentsLoading).toBe(false);
  });

  it('keeps a local edit, a newer save answer and a document created during the read; a failed read changes nothing', async () => {
    const h = await signedIn([doc('open', { updatedAt: at(3) }), doc('other', { updatedAt: at(2) })]);
    h.app.editing.editContent('本机在打字');
    h.sockets.last.open();
    h.sockets.last.drop(1006);
    vi.advanceTimersByTime(RECONNECT_DELAY_MS);
    h.sockets.last.open();
    const read = listReads(h).at(-1)!;
    h.sockets.last.send({ type: 'document.created', document: doc('created-meanwhile', { updatedAt: at(20) }) });
    h.sockets.last.send({ type: 'document.updated', document: doc('other', { content: '更新的', updatedAt: at(21) }) });
    read.reply(200, { documents: [doc('open', { content: '别处改的', updatedAt: at(8) }), doc('other', { updatedAt: at(5) })] });
    await flush();
    expect(ids(h)).toEqual(['other', 'created-meanwhile', 'open']);
    expect(h.app.documents.state.documents[0]!.content).toBe('更新的');
    expect(h.app.editing.state.contentDraft).toBe('本机在打字');

    const before = h.app.documents.state;
    h.sockets.last.drop(1006);
    vi.advanceTimersByTime(RECONNECT_DELAY_MS);
    h.sockets.last.open();
    listReads(h).at(-1)!.fail(new TypeError('Failed to fetch'));
    await flush();
    expect(h.app.documents.state).toBe(before);
    expect(h.app.frame.state.errorText).toBe('');
  });
});

describe('replaying from an event position', () => {
  const listReads = (h: Harness) => h.service.to('/api/documents', 'GET');
  const from = (position: string) => `${ADDRESS}&since=${position}`;
  const reconnect = (h: Harness) => {
    h.sockets.last.drop(1006);
    vi.advanceTimersByTime(RECONNECT_DELAY_MS);
    h.sockets.last.open();
  };

  it('asks from the latest position heard, reads the list only when told events were missed, and keeps it across restarts', async () => {
    const h = await signedIn([doc('a', { updatedAt: at(1) })], {}, {}, 'svc.5');
    // The first socket had not opened when the list was asked for: it may have joined after the list was read.
    expect(h.sockets.all.slice(0, -1).map((s) => [s.url, s.closedByClient])).toContainEqual([ADDRESS, true]);
    expect(h.sockets.all.filter((s) => !s.closedByClient).map((s) => s.url)).toEqual([from('svc.5')]);
    const reads = listReads(h).length;
    h.sockets.last.open();
    h.sockets.last.send({ type: 'document.created', document: doc('n', { updatedAt: at(5) }), position: 'svc.9' });
    reconnect(h);
    const sockets = h.sockets.all.length;
    expect(h.sockets.last.url).toBe(from('svc.9'));
    expect(listReads(h)).toHaveLength(reads); // replayed by the service, not read again

    h.sockets.last.send({ type: 'events.missed' });
    expect(listReads(h)).toHaveLength(reads + 1);
    // Open before that read was asked for: kept, and its answer's position is the next socket's.
    listReads(h).at(-1)!.reply(200, { documents: [doc('n', { updatedAt: at(5) })], position: 'svc.12' });
    await flush();
    expect(h.sockets.all).toHaveLength(sockets);
    expect(h.app.documents.state.documents.map((d) => d.id)).toEqual(['n']);

    // A position of another process (a restart, another instance) is the newer one, whatever its count.
    h.sockets.last.send({ type: 'clipboard.updated', item: item('c', at(3)), position: 'other.2' });
    h.app.realtime.restart();
    expect(h.sockets.last.url).toBe(from('other.2'));
  });

  it.each([
    [null, 'a.1', 'a.1'],
    ['a.9', 'a.10', 'a.10'],
    ['a.10', 'a.9', 'a.10'],
    ['a.10', 'b.1', 'b.1'],
  ])('takes the later of %s and %s', (held, heard, later) => {
    expect(laterPosition(held, heard)).toBe(later);
  });

  it.each([
    ['a.1', 'a.1'],
    ['x_Y-9.18446744073709551615', 'x_Y-9.18446744073709551615'],
    ['a.', null],
    ['.1', null],
    ['a b.1', null],
    ['a.1; x', null],
    [17, null],
  ])('reads the position %s as %s', (value, position) => {
    expect(eventPosition(value)).toBe(position);
  });
});

describe('token and policy changes', () => {
  it('connects at start, then once more when the first bootstrap answer sets the policy value', async () => {
    const h = makeHarness({ 'quillet-token': TOKEN }, {}, { realLoads: true });
    h.app.start();
    expect(h.sockets.all).toHaveLength(1);
    h.service.last('/api/client/bootstrap').reply(200, { update: updateInfo({ policy: 'none' }) });
    await flush();
    expect(h.sockets.all).toHaveLength(2);
    expect(h.sockets.all[0]!.closedByClient).toBe(true);
  });

  it('reconnects once per change of the policy value, and stays connected while an update is required', async () => {
    const h = await signedIn([]);
    const count = () => h.sockets.all.length;
    const before = count();
    h.sockets.last.send({ type: 'client.update', update: requiredUpdate() });
    expect(count()).toBe(before + 1);
    h.sockets.last.send({ type: 'client.update', update: requiredUpdate({ title: '又一次' }) });
    expect(count()).toBe(before + 1);
    // An empty record is no record: the requirement stays.
    h.sockets.last.send({ type: 'client.update', update: {} });
    expect(h.app.update.policy()).toBe('required');
    expect(count()).toBe(before + 1);
    h.sockets.last.send({ type: 'client.update', update: updateInfo({ policy: 'recommended' }) });
    expect(count()).toBe(before + 2);
    expect(h.sockets.all.slice(0, -1).every((s) => s.closedByClient)).toBe(true);
  });

  it('opens no channel without a token, and one after sign-in', async () => {
    const h = makeHarness();
    h.app.start();
    expect(h.sockets.all).toHaveLength(0);
    h.app.session.setPhone('13800138000');
    h.app.session.setPassword('secret');
    void h.app.session.submit();
    h.service.last('/api/auth/login').reply(200, { token: 'tok-new', user: { phone: '13800138000' } });
    await flush();
    expect(h.sockets.all).toHaveLength(1);
    expect(h.sockets.last.url).toContain('token=tok-new');
  });

  it('stops for good when the window closes', async () => {
    const h = makeHarness({ 'quillet-token': TOKEN });
    const stop = h.app.start();
    h.sockets.last.drop(1006);
    stop();
    vi.advanceTimersByTime(RECONNECT_DELAY_MS * 3);
    expect(h.sockets.all).toHaveLength(1);
  });
});
