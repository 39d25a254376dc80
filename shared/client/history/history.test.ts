import { describe, expect, it } from 'vitest';
import { answerSave, at, doc, saves, signedIn, TOKEN, useFakeTimers } from '../test/documents';
import { flush, makeHarness, updateInfo, type Harness } from '../test/harness';
import { VERSION_GONE } from './historyModel';

useFakeTimers();

const A = doc('a', { title: '周报', content: 'one\ntwo\nthree', updatedAt: at(20), revision: 3 });
const B = doc('b', { title: '清单', content: 'b', updatedAt: at(10), revision: 1 });

function summary(number: number, overrides: Record<string, unknown> = {}) {
  return { number, title: '周报', type: 'text', updatedAt: at(number), replacedAt: at(number + 1), size: 13, ...overrides };
}

async function historyOpen(h: Harness, versions = [summary(2), summary(1)]) {
  h.app.frame.openHistory();
  await flush();
  h.service.last('/api/documents/a/versions').reply(200, { versions });
  await flush();
}

describe('the history of the open document', () => {
  it('sends the waiting edit before it reads the list, so the list includes it', async () => {
    const h = await signedIn([A, B]);
    h.app.editing.editContent('one\ntwo\nthree\nfour');
    h.app.frame.openHistory();
    await flush();
    expect(h.app.frame.state.panel).toBe('history');
    expect(saves(h, 'a')).toHaveLength(1);
    expect(h.service.to('/api/documents/a/versions')).toHaveLength(0);
    await answerSave(saves(h, 'a')[0]!, at(30), A);
    h.service.last('/api/documents/a/versions').reply(200, { versions: [summary(3), summary(2)] });
    await flush();
    expect(h.app.history.state).toMatchObject({ documentId: 'a', loading: false, failure: '' });
    expect(h.app.history.state.versions.map((v) => v.number)).toEqual([3, 2]);
  });

  it('previews a version against the text shown, restores it, closes and shows it like any update', async () => {
    const h = await signedIn([A, B]);
    await historyOpen(h);
    void h.app.history.select(2);
    await flush();
    h.service.last('/api/documents/a/versions/2').reply(200, { version: { ...summary(2), content: 'one\n2\nthree' } });
    await flush();
    expect(h.app.history.state.preview?.parts).toEqual([
      { kind: 'same', text: 'one\n' },
      { kind: 'removed', text: 'two\n' },
      { kind: 'added', text: '2\n' },
      { kind: 'same', text: 'three' },
    ]);

    void h.app.history.restore();
    const restored = { ...A, content: 'one\n2\nthree', updatedAt: at(40), revision: 4 };
    h.service.last('/api/documents/a/versions/2/restore', 'POST').reply(200, { document: restored });
    await flush();
    expect(h.app.frame.state.panel).toBe('none');
    expect(h.app.editing.state).toMatchObject({ contentDraft: 'one\n2\nthree', sync: 'synced' });
    expect(h.app.documents.find('a')?.content).toBe('one\n2\nthree');
  });

  it.each([
    // The document went while its history showed: its history answers 404 too, the panel offers the trash.
    ['deleted meanwhile', 404, { deleted: true, failure: '' }],
    // The version aged out: the list shows what is still kept.
    ['version aged out', 200, { deleted: false, failure: VERSION_GONE, selected: null }],
  ])('a restore answered 404 (%s) says why', async (_, listStatus, expected) => {
    const h = await signedIn([A, B]);
    await historyOpen(h);
    void h.app.history.select(1);
    await flush();
    h.service.last('/api/documents/a/versions/1').reply(200, { version: { ...summary(1), content: 'x' } });
    await flush();
    void h.app.history.restore();
    await flush();
    h.service.last('/api/documents/a/versions/1/restore', 'POST').reply(404, { error: 'NOT_FOUND', message: '文档不存在' });
    await flush();
    h.service.last('/api/documents/a/versions').reply(listStatus, listStatus === 200 ? { versions: [summary(2)] } : { error: 'NOT_FOUND' });
    await flush();
    expect(h.app.history.state).toMatchObject({ restoring: false, ...expected });
    expect(h.app.frame.state.panel).toBe('history');
    expect(h.app.editing.state.contentDraft).toBe(A.content);
  });

  it('an answer for an earlier selection never replaces the later one', async () => {
    const h = await signedIn([A, B]);
    await historyOpen(h);
    void h.app.history.select(1);
    void h.app.history.select(2);
    await flush();
    h.service.last('/api/documents/a/versions/2').reply(200, { version: { ...summary(2), content: 'late pick' } });
    h.service.last('/api/documents/a/versions/1').reply(200, { version: { ...summary(1), content: 'early pick' } });
    await flush();
    expect(h.app.history.state.preview?.version.number).toBe(2);
  });

  it('follows saves of the document while it shows: the replaced text joins the list, the preview compares with the new text', async () => {
    const h = await signedIn([A, B]);
    await historyOpen(h);
    void h.app.history.select(2);
    await flush();
    h.service.last('/api/documents/a/versions/2').reply(200, { version: { ...summary(2), content: 'one\ntwo' } });
    await flush();
    expect(h.app.history.state.preview?.parts).toEqual([
      { kind: 'same', text: 'one\ntwo' },
      { kind: 'removed', text: '\nthree' },
    ]);
    const reads = h.service.to('/api/documents/a/versions').length;

    // Another device's save: the text it replaced is version 3 now, and the preview compares with its text.
    h.sockets.last.send({ type: 'document.updated', document: { ...A, content: 'one\ntwo\nthree\nfour', updatedAt: at(30), revision: 4 } });
    await flush();
    expect(h.service.to('/api/documents/a/versions')).toHaveLength(reads + 1);
    h.service.last('/api/documents/a/versions').reply(200, { versions: [summary(3), summary(2), summary(1)] });
    await flush();
    expect(h.app.history.state.versions.map((v) => v.number)).toEqual([3, 2, 1]);
    expect(h.app.history.state).toMatchObject({ selected: 2, previewLoading: false, failure: '' });
    expect(h.app.history.state.preview?.parts).toEqual([
      { kind: 'same', text: 'one\n' },
      { kind: 'removed', text: 'two\nthree\nfour' },
      { kind: 'added', text: 'two' },
    ]);
    // The version previewed is not fetched again for it.
    expect(h.service.to('/api/documents/a/versions/2')).toHaveLength(1);

    // Its echo changes nothing; a save of another document neither.
    h.sockets.last.send({ type: 'document.updated', document: { ...A, content: 'one\ntwo\nthree\nfour', updatedAt: at(30), revision: 4 } });
    h.sockets.last.send({ type: 'document.updated', document: { ...B, content: 'b2', updatedAt: at(31), revision: 2 } });
    await flush();
    expect(h.service.to('/api/documents/a/versions')).toHaveLength(reads + 1);

    // A refresh that fails keeps the list shown.
    h.sockets.last.send({ type: 'document.updated', document: { ...A, content: 'five', updatedAt: at(40), revision: 5 } });
    await flush();
    h.service.last('/api/documents/a/versions').reply(500, { error: 'INTERNAL', message: '服务内部错误，请稍后再试' });
    await flush();
    expect(h.app.history.state).toMatchObject({ failure: '', loading: false });
    expect(h.app.history.state.versions.map((v) => v.number)).toEqual([3, 2, 1]);
    expect(h.app.history.state.preview?.parts).toContainEqual({ kind: 'removed', text: 'five' });
  });

  it('a save that lands while the list is first read is in the list shown', async () => {
    const h = await signedIn([A, B]);
    h.app.frame.openHistory();
    await flush();
    const first = h.service.last('/api/documents/a/versions');
    h.sockets.last.send({ type: 'document.updated', document: { ...A, content: 'newer', updatedAt: at(30), revision: 4 } });
    await flush();
    h.service.last('/api/documents/a/versions').reply(200, { versions: [summary(3), summary(2)] });
    first.reply(200, { versions: [summary(2)] });
    await flush();
    expect(h.app.history.state).toMatchObject({ loading: false });
    expect(h.app.history.state.versions.map((v) => v.number)).toEqual([3, 2]);
  });

  it('a deletion from another device turns the panel into the way to the trash', async () => {
    const h = await signedIn([A, B]);
    await historyOpen(h);
    h.sockets.last.send({ type: 'document.deleted', documentId: 'a' });
    await flush();
    expect(h.app.history.state.deleted).toBe(true);
  });
});

describe('最近删除', () => {
  const deleted = (id: string, seconds: number) => ({ id, title: `旧 ${id}`, type: 'todo', deletedAt: at(seconds), size: 5 });

  async function trashOpen(h: Harness, items = [deleted('x', 50), deleted('y', 40)]) {
    h.app.frame.openTrash();
    await flush();
    h.service.last('/api/documents/deleted', 'GET').reply(200, { documents: items, keepDays: 7 });
    await flush();
  }

  it('lists what is kept with the retention; a restore here or elsewhere puts a document deleted here back', async () => {
    const h = await signedIn([A, B]);
    h.sockets.last.send({ type: 'document.deleted', documentId: 'a' });
    h.sockets.last.send({ type: 'document.deleted', documentId: 'b' });
    await trashOpen(h, [deleted('a', 50), deleted('x', 40)]);
    expect(h.app.trash.state).toMatchObject({ keepDays: 7, loading: false });
    void h.app.trash.restore('a');
    h.service.last('/api/documents/deleted/a/restore', 'POST').reply(201, { document: { ...A, updatedAt: at(60), revision: 4 } });
    await flush();
    expect(h.app.trash.state.items.map((item) => item.id)).toEqual(['x']);
    // Restored on another device: its creation event brings it back too.
    h.sockets.last.send({ type: 'document.created', document: { ...B, updatedAt: at(70), revision: 2 } });
    await flush();
    expect(h.app.documents.state.documents.map((d) => d.id)).toEqual(['b', 'a']);
  });

  it('removes for good only after the confirmation, one or all; a failure keeps the rows and says so', async () => {
    const h = await signedIn([A, B]);
    await trashOpen(h);
    h.app.trash.askPurge({ kind: 'one', document: h.app.trash.state.items[0]! });
    expect(h.service.to('/api/documents/deleted/x', 'DELETE')).toHaveLength(0);
    void h.app.trash.confirmPurge();
    h.service.last('/api/documents/deleted/x', 'DELETE').reply(500, { error: 'INTERNAL', message: '服务内部错误，请稍后再试' });
    await flush();
    expect(h.app.trash.state.items).toHaveLength(2);
    expect(h.app.frame.state.errorText).toBe('服务内部错误，请稍后再试');

    h.app.trash.askPurge({ kind: 'all' });
    void h.app.trash.confirmPurge();
    h.service.last('/api/documents/deleted', 'DELETE').reply(200, { purged: 2 });
    await flush();
    expect(h.app.trash.state).toMatchObject({ items: [], confirming: null });
  });

  it('drops rows removed for good or restored on another device at once, even from a list read before', async () => {
    const h = await signedIn([A, B]);
    await trashOpen(h, [deleted('x', 50), deleted('y', 40), deleted('z', 30), deleted('w', 20)]);
    h.app.trash.askPurge({ kind: 'one', document: h.app.trash.state.items[0]! });
    h.sockets.last.send({ type: 'document.purged', documentIds: ['x'] });
    expect(h.app.trash.state).toMatchObject({ confirming: null });
    expect(h.app.trash.state.items.map((item) => item.id)).toEqual(['y', 'z', 'w']);
    h.sockets.last.send({ type: 'document.purged', documentIds: ['y', 'unknown'] });
    expect(h.app.trash.state.items.map((item) => item.id)).toEqual(['z', 'w']);
    // Restored elsewhere: its row goes before the trash is read again; that read, asked before the purge that
    // follows, must not bring a purged row back.
    h.sockets.last.send({ type: 'document.created', document: doc('z', { updatedAt: at(60), revision: 2 }) });
    expect(h.app.trash.state.items.map((item) => item.id)).toEqual(['w']);
    h.sockets.last.send({ type: 'document.purged', documentIds: ['w'] });
    expect(h.app.trash.state.items).toEqual([]);
    h.service.last('/api/documents/deleted', 'GET').reply(200, { documents: [deleted('w', 20), deleted('v', 10)], keepDays: 7 });
    await flush();
    expect(h.app.trash.state.items.map((item) => item.id)).toEqual(['v']);
    expect(h.app.documents.find('z')).toBeDefined();
  });

  it('learns the retention from the start-up answer, for the delete confirmation', async () => {
    const h = makeHarness({ 'quillet-token': TOKEN, 'quillet-phone': '13800138000' }, {}, { realLoads: true });
    h.app.start();
    await flush();
    h.service.last('/health').reply(200);
    h.service.last('/api/client/bootstrap').reply(200, { update: updateInfo(), deletedKeepDays: 12 });
    await flush();
    h.service.last('/api/documents', 'GET').reply(200, { documents: [A] });
    await flush();
    expect(h.app.trash.state.keepDays).toBe(12);
    // A deletion on another device while the page shows reads the list again.
    await trashOpen(h, []);
    h.sockets.last.send({ type: 'document.deleted', documentId: 'a' });
    await flush();
    expect(h.service.to('/api/documents/deleted', 'GET')).toHaveLength(2);
  });
});
