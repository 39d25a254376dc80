import { describe, expect, it, vi } from 'vitest';
import { answerSave, at, doc, saves, signedIn, useFakeTimers } from '../test/documents';
import { flush, type Harness } from '../test/harness';
import { AUTOSAVE_DELAY_MS } from './editingSession';

useFakeTimers();

const A = doc('a', { title: '甲', content: 'alpha', updatedAt: at(20) });
const B = doc('b', { title: '乙', content: 'beta', updatedAt: at(10) });

describe('newDocument', () => {
  it('creates with the default title and empty content, opens the new document and closes the chooser', async () => {
    const h = await signedIn([A]);
    h.app.frame.openCreateDialog();
    void h.app.operations.newDocument('text');
    void h.app.operations.newDocument('text');
    const creates = h.service.to('/api/documents', 'POST');
    expect(creates).toHaveLength(1);
    expect(JSON.parse(creates[0]!.body!)).toEqual({ title: '无标题文档', content: '', type: 'text' });
    expect(h.app.frame.state.creatingDocument).toBe(true);
    creates[0]!.reply(201, { document: doc('n', { title: '无标题文档', content: '', updatedAt: at(30) }) });
    await flush();
    expect(h.app.documents.state.documents.map((d) => d.id)).toEqual(['n', 'a']);
    expect(h.app.editing.state.openDocumentId).toBe('n');
    expect(h.app.frame.state).toMatchObject({ createDialogOpen: false, creatingDocument: false });
  });

  it.each([
    [{ error: 'INTERNAL', message: '服务内部错误，请稍后再试' }, 500, '服务内部错误，请稍后再试'],
    [{}, 200, '创建失败'],
  ])('keeps the chooser open and shows the failure (%j)', async (body, status, text) => {
    const h = await signedIn([A]);
    h.app.frame.openCreateDialog();
    void h.app.operations.newDocument('text');
    h.service.last('/api/documents', 'POST').reply(status, body);
    await flush();
    expect(h.app.frame.state).toMatchObject({ createDialogOpen: true, creatingDocument: false, errorText: text });
    expect(h.app.editing.state.openDocumentId).toBe('a');
  });
});

describe('submitRename', () => {
  function rename(h: Awaited<ReturnType<typeof signedIn>>, target: typeof A, draft: string) {
    h.app.frame.update({ renameTarget: h.app.documents.find(target.id)!, renameDraft: draft });
    return h.app.operations.submitRename();
  }

  it('sends only the trimmed title for a document that is not open, and moves it by the answer', async () => {
    const h = await signedIn([A, B]);
    void rename(h, B, '  新  名字  ');
    expect(JSON.parse(saves(h, 'b')[0]!.body!)).toEqual({ title: '新  名字' });
    await answerSave(saves(h, 'b')[0]!, at(40), B);
    expect(h.app.documents.state.documents.map((d) => [d.id, d.title])).toEqual([['b', '新  名字'], ['a', '甲']]);
    expect(h.app.frame.state.renameTarget).toBeNull();
  });

  it('sends nothing for a blank draft', async () => {
    const h = await signedIn([A, B]);
    await rename(h, B, '   ');
    expect(saves(h, 'b')).toHaveLength(0);
    expect(h.app.frame.state.renameTarget?.id).toBe('b');
  });

  it('renames the open document together with its waiting edit in one save, and no autosave follows', async () => {
    const h = await signedIn([A, B]);
    h.app.editing.editContent('alpha typed');
    void rename(h, A, '新甲');
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS * 2);
    expect(saves(h, 'a').map((r) => JSON.parse(r.body!))).toEqual([{ title: '新甲', content: 'alpha typed' }]);
    await answerSave(saves(h, 'a')[0]!, at(41), A);
    expect(h.app.editing.state).toMatchObject({ titleDraft: '新甲', contentDraft: 'alpha typed', sync: 'synced' });
  });

  it('sends the content of an unsupported document back unchanged', async () => {
    const slides = doc('s', { type: 'slides', content: '{"slides":[1,2]}\r\n', updatedAt: at(50) });
    const h = await signedIn([slides]);
    void rename(h, slides, '幻灯片');
    expect(JSON.parse(saves(h, 's')[0]!.body!)).toEqual({ title: '幻灯片', content: '{"slides":[1,2]}\r\n' });
  });

  it('keeps the dialog open on failure and saves the edits it had held back', async () => {
    const h = await signedIn([A]);
    h.app.editing.editContent('alpha typed');
    void rename(h, A, '新甲');
    saves(h, 'a')[0]!.reply(500, {});
    await flush();
    expect(h.app.frame.state).toMatchObject({ renameTarget: { id: 'a' }, renaming: false, errorText: '请求失败 (500)' });
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    expect(JSON.parse(saves(h, 'a')[1]!.body!)).toEqual({ title: '甲', content: 'alpha typed' });
  });

  it('sends nothing after a failed rename of the open document when no edit was waiting', async () => {
    const h = await signedIn([A]);
    void rename(h, A, '新甲');
    saves(h, 'a')[0]!.reply(500, {});
    await flush();
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS * 3);
    expect(saves(h, 'a')).toHaveLength(1);
    expect(h.app.editing.state).toMatchObject({ sync: 'synced' });
  });
});

describe('confirmDelete', () => {
  it('deletes the open document without sending its waiting edit, leaves the editor and opens the first one', async () => {
    const h = await signedIn([A, B]);
    h.nav.width = 600;
    h.app.editing.openDocument(A);
    h.app.editing.editContent('never sent');
    h.app.frame.openDeleteDialog(null);
    void h.app.operations.confirmDelete();
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS * 2);
    const request = h.service.last('/api/documents/a', 'DELETE');
    expect(request.body).toBeUndefined();
    request.reply(200, { ok: true });
    await flush();
    expect(saves(h, 'a')).toHaveLength(0);
    expect(h.app.documents.state.documents.map((d) => d.id)).toEqual(['b']);
    expect(h.app.editing.state.openDocumentId).toBe('b');
    expect(h.app.frame.state).toMatchObject({ deleteDialogOpen: false, deleteTarget: null, deleting: false, mobileEditorOpen: false });
    expect(h.nav.index).toBe(0);
  });

  it("sends the open document's waiting edit at once when another one is deleted, and keeps it open", async () => {
    const h = await signedIn([A, B]);
    h.app.editing.editContent('typed');
    h.app.frame.openDeleteDialog(h.app.documents.find('b')!);
    void h.app.operations.confirmDelete();
    expect(JSON.parse(saves(h, 'a')[0]!.body!).content).toBe('typed');
    h.service.last('/api/documents/b', 'DELETE').reply(200, {});
    await answerSave(saves(h, 'a')[0]!, at(40), A);
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS * 2);
    expect(saves(h, 'a')).toHaveLength(1);
    expect(h.app.editing.state).toMatchObject({ openDocumentId: 'a', contentDraft: 'typed', sync: 'synced' });
  });

  it('leaves the only document deleted with nothing open', async () => {
    const h = await signedIn([A]);
    h.app.frame.openDeleteDialog(null);
    void h.app.operations.confirmDelete();
    h.service.last('/api/documents/a', 'DELETE').reply(200, {});
    await flush();
    expect(h.app.editing.state.openDocumentId).toBe('');
    expect(h.app.documents.state.documents).toEqual([]);
  });

  it('closes the dialog on failure, keeps the document open and still saves its held-back edit', async () => {
    const h = await signedIn([A, B]);
    h.app.editing.editContent('typed');
    h.app.frame.openDeleteDialog(null);
    void h.app.operations.confirmDelete();
    void h.app.operations.confirmDelete();
    expect(h.service.to('/api/documents/a', 'DELETE')).toHaveLength(1);
    h.service.last('/api/documents/a', 'DELETE').reply(404, { error: 'NOT_FOUND', message: '文档不存在或已被删除' });
    await flush();
    expect(h.app.frame.state).toMatchObject({ deleteDialogOpen: false, deleting: false, errorText: '文档不存在或已被删除' });
    expect(h.app.editing.state.openDocumentId).toBe('a');
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    expect(JSON.parse(saves(h, 'a')[0]!.body!).content).toBe('typed');
  });
});

describe('after a sign-out', () => {
  it.each([
    ['create', (h: Harness) => void h.app.operations.newDocument('text'), '/api/documents', 'POST'],
    ['rename', (h: Harness) => {
      h.app.frame.update({ renameTarget: h.app.documents.find('b')!, renameDraft: '丙' });
      void h.app.operations.submitRename();
    }, '/api/documents/b', 'PATCH'],
    ['delete', (h: Harness) => {
      h.app.frame.openDeleteDialog(h.app.documents.find('b')!);
      void h.app.operations.confirmDelete();
    }, '/api/documents/b', 'DELETE'],
  ])('a %s failure that settles later reaches neither the sign-in screen nor the next account', async (_name, start, path, method) => {
    const h = await signedIn([A, B]);
    start(h);
    h.app.session.endSession();
    h.service.last(path, method).reply(500, { error: 'INTERNAL', message: '服务内部错误' });
    await flush();
    expect(h.app.frame.state).toMatchObject({ errorText: '', creatingDocument: false, renaming: false, deleting: false });
  });
});
