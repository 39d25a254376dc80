import { describe, expect, it } from 'vitest';
import { at, doc, signedIn, TOKEN } from '../test/documents';
import { flush, makeHarness, updateInfo } from '../test/harness';
import { mergeDocument, normalizeDocument, removeDocument, type ListedDocument } from './documentList';

const listed = (...docs: ReturnType<typeof doc>[]) => docs.map(normalizeDocument);
const ids = (list: readonly ListedDocument[]) => list.map((d) => d.id);

describe('mergeDocument', () => {
  it.each([
    ['adds a record it has not seen, newest first', [doc('a', { updatedAt: at(2) }), doc('b', { updatedAt: at(1) })], doc('c', { updatedAt: at(3) }), ['c', 'a', 'b']],
    ['replaces its namesake and moves it by its time', [doc('a', { updatedAt: at(2) }), doc('b', { updatedAt: at(1) })], doc('b', { updatedAt: at(5) }), ['b', 'a']],
    ['places an older record behind newer ones', [doc('a', { updatedAt: at(2) })], doc('z', { updatedAt: at(0) }), ['a', 'z']],
    ['puts the merged record before others with the same time', [doc('a', { updatedAt: at(1) }), doc('b', { updatedAt: at(1) })], doc('c', { updatedAt: at(1) }), ['c', 'a', 'b']],
    ['sorts an oldest-first list newest first on its first merge', [doc('a', { updatedAt: at(1) }), doc('b', { updatedAt: at(2) }), doc('c', { updatedAt: at(3) })], doc('d', { updatedAt: at(0) }), ['c', 'b', 'a', 'd']],
    ['keeps the order of equal neighbours stable', [doc('x', { updatedAt: at(1) }), doc('a', { updatedAt: at(1) }), doc('b', { updatedAt: at(9) })], doc('c', { updatedAt: at(5) }), ['b', 'c', 'x', 'a']],
  ])('%s', (_name, before, record, after) => {
    const merged = mergeDocument(listed(...before), record);
    expect(ids(merged)).toEqual(after);
    expect(merged.filter((d) => d.id === record.id)).toHaveLength(1);
  });

  it('normalises the type and keeps fields it does not read', () => {
    const [merged] = mergeDocument([], { ...doc('a'), type: null, createdAt: at(0), pinned: true });
    expect(merged).toMatchObject({ type: 'text', createdAt: at(0), pinned: true });
  });

  it('removeDocument keeps the order of the rest and ignores an id it does not hold', () => {
    const list = listed(doc('a', { updatedAt: at(1) }), doc('b', { updatedAt: at(3) }), doc('c', { updatedAt: at(2) }));
    expect(ids(removeDocument(list, 'b'))).toEqual(['a', 'c']);
    expect(removeDocument(list, 'zz')).toBe(list);
  });
});

describe('loadDocuments', () => {
  it('keeps the order the service sent, normalises types and turns the connection flag on', async () => {
    const h = await signedIn([
      doc('old', { updatedAt: at(1) }),
      doc('new', { updatedAt: at(9), type: '   ' }),
      { ...doc('odd', { updatedAt: at(5) }), type: 42 as unknown as string },
    ]);
    expect(ids(h.app.documents.state.documents)).toEqual(['old', 'new', 'odd']);
    expect(h.app.documents.state.documents.map((d) => d.type)).toEqual(['text', 'text', 'text']);
    expect(h.app.documents.state.documentsLoading).toBe(false);
    expect(h.app.session.state.connected).toBe(true);
  });

  it('does nothing without a token', async () => {
    const h = makeHarness();
    await h.app.documents.loadDocuments();
    expect(h.service.to('/api/documents')).toHaveLength(0);
  });

  it('turns loading off at the first answer of two, and keeps the list of the last answer', async () => {
    const h = await signedIn([doc('a')]);
    void h.app.documents.loadDocuments();
    void h.app.documents.loadDocuments();
    expect(h.app.documents.state.documentsLoading).toBe(true);
    const [first, second] = h.service.to('/api/documents', 'GET').slice(-2);
    second!.reply(200, { documents: [doc('second')] });
    await flush();
    expect(h.app.documents.state.documentsLoading).toBe(false);
    first!.reply(200, { documents: [doc('first')] });
    await flush();
    expect(ids(h.app.documents.state.documents)).toEqual(['first']);
  });

  it.each([
    ['the service text', 503, { error: 'UNAVAILABLE', message: '服务繁忙，请稍后再试' }, '服务繁忙，请稍后再试'],
    ['the status text', 502, undefined, '请求失败 (502)'],
    ['the fallback for an answer without a list', 200, { documents: 'nope' }, '加载失败'],
  ])('shows %s on failure and keeps the list', async (_name, status, body, text) => {
    const h = await signedIn([doc('a')]);
    void h.app.documents.loadDocuments();
    h.service.last('/api/documents', 'GET').reply(status, body);
    await flush();
    expect(h.app.frame.state.errorText).toBe(text);
    expect(ids(h.app.documents.state.documents)).toEqual(['a']);
    expect(h.app.documents.state.documentsLoading).toBe(false);
  });

  it('leaves the open document and its drafts alone, even when the new list lacks it', async () => {
    const h = await signedIn([doc('a')]);
    h.app.editing.editContent('typed');
    void h.app.documents.loadDocuments();
    h.service.last('/api/documents', 'GET').reply(200, { documents: [doc('b')] });
    await flush();
    expect(h.app.editing.state).toMatchObject({ openDocumentId: 'a', contentDraft: 'typed', sync: 'waiting' });
  });

  it('ends the session when the service refuses the token; the session\'s message stands', async () => {
    const h = await signedIn([doc('a')]);
    void h.app.documents.loadDocuments();
    h.service.last('/api/documents', 'GET').reply(401, { error: 'SESSION_REVOKED' });
    await flush();
    expect(h.app.session.state.token).toBe('');
    expect(h.app.documents.state.documents).toEqual([]);
    expect(h.app.frame.state.errorText).toBe('登录已失效，请重新登录');
  });

  it('shows no failure of a load that settles after a sign-out', async () => {
    const h = await signedIn([doc('a')]);
    void h.app.documents.loadDocuments();
    const late = h.service.last('/api/documents', 'GET');
    h.app.session.endSession();
    late.reply(500, { error: 'INTERNAL', message: '服务器内部错误' });
    await flush();
    expect(h.app.frame.state.errorText).toBe('');
    expect(h.app.documents.state.documentsLoading).toBe(false);
  });

  it('applies no list that arrives after the session ended', async () => {
    const h = await signedIn([doc('a')]);
    void h.app.documents.loadDocuments();
    const late = h.service.last('/api/documents', 'GET');
    h.app.session.endSession();
    late.reply(200, { documents: [doc('b')] });
    await flush();
    expect(h.app.documents.state.documents).toEqual([]);
  });

  it('starts in the loading state with a stored token, and loads nothing while an update is required', async () => {
    const h = makeHarness({ 'quillet-token': TOKEN }, {}, { realLoads: true });
    expect(h.app.documents.state.documentsLoading).toBe(true);
    h.app.start();
    h.service.last('/api/client/bootstrap').reply(200, { update: updateInfo({ policy: 'required' }) });
    await flush();
    expect(h.app.documents.state.documentsLoading).toBe(false);
    expect(h.service.to('/api/documents')).toHaveLength(0);
  });
});

describe('an import: its creations answered and echoed', () => {
  it('holds each document once, newest first, whichever comes first; an echo of the state held changes nothing', async () => {
    const h = await signedIn([doc('old', { updatedAt: at(1), revision: 1 })]);
    const list = h.app.documents;
    const told: number[] = [];
    list.store.subscribe(() => told.push(list.state.documents.length));
    const made = [0, 1, 2, 3].map((k) => doc(`n${k}`, { updatedAt: at(10 + k), revision: 1 }));
    const echo = (record: (typeof made)[number]) => h.sockets.last.send({ type: 'document.created', document: record });
    echo(made[0]!);
    list.mergeDocument({ ...made[0]! });
    list.mergeDocument(made[1]!);
    list.mergeDocument(made[2]!);
    // Saved again on another device before its creation's echo arrives here: the echo is older.
    const renamed = { ...made[1]!, title: '改过', updatedAt: at(20), revision: 2 };
    h.sockets.last.send({ type: 'document.updated', document: renamed });
    echo(made[1]!);
    echo({ ...made[2]! });
    echo(made[3]!);
    list.mergeDocument(made[3]!);
    expect(ids(list.state.documents)).toEqual(['n1', 'n3', 'n2', 'n0', 'old']);
    expect(list.find('n1')).toMatchObject({ title: '改过', revision: 2 });
    // Told once per document and once for the rename: no echo or answer of a state already held.
    expect(told).toEqual([2, 3, 4, 4, 5]);
  });
});
