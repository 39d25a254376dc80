import { describe, expect, it, vi } from 'vitest';
import { answerSave, at, doc, saves, signedIn, TOKEN, useFakeTimers } from '../test/documents';
import { flush, type Harness } from '../test/harness';
import { REQUEST_DEADLINE_MS } from '../service/serviceClient';
import { AUTOSAVE_DELAY_MS, hasUnsentEdits, JOURNAL_EVERY_EDIT_UP_TO, SAVE_RETRY_DELAYS_MS } from './editingSession';
import { SAVE_STATE_TEXT } from '../frame/EditorArea';
import { localCopyTitle, TITLE_MAX_CHARACTERS } from './editJournal';

useFakeTimers();

const A = doc('a', { title: '甲', content: 'alpha', updatedAt: at(20) });
const B = doc('b', { title: '乙', content: 'beta', updatedAt: at(10) });

function state(h: Harness) {
  const { openDocumentId, titleDraft, contentDraft, sync } = h.app.editing.state;
  return { openDocumentId, titleDraft, contentDraft, saveStatus: SAVE_STATE_TEXT[sync], pendingSave: sync !== 'synced' };
}

function listIds(h: Harness) {
  return h.app.documents.state.documents.map((d) => d.id);
}

/** A realtime message from another device, on the channel that is open now. */
function pushed(h: Harness, message: unknown) {
  h.sockets.last.send(message);
}

describe('opening', () => {
  it('opens the first listed document by itself, with no history entry', async () => {
    const h = await signedIn([A, B]);
    expect(state(h)).toEqual({ openDocumentId: 'a', titleDraft: '甲', contentDraft: 'alpha', saveStatus: '已同步', pendingSave: false });
    expect(h.nav.index).toBe(0);
    expect(h.app.frame.state.mobileEditorOpen).toBe(false);
  });

  it('leaves nothing open for an empty list, and opens a document that arrives later', async () => {
    const h = await signedIn([]);
    expect(state(h).openDocumentId).toBe('');
    pushed(h, { type: 'document.created', document: B });
    expect(state(h).openDocumentId).toBe('b');
  });

  it.each([
    [900, 0],
    [760, 1],
    [700, 1],
    [600, 1],
  ])('at %i px wide, opening a document pushes %i history entries', async (width, pushes) => {
    const h = await signedIn([A, B]);
    h.nav.width = width;
    h.app.editing.openDocument(B);
    expect(h.nav.index).toBe(pushes);
    if (pushes) expect(h.nav.state()).toEqual({ quilletEditor: true, documentId: 'b' });
    expect(h.app.frame.state.mobileEditorOpen).toBe(true);
    // Already showing the editor: opening another document adds nothing.
    h.app.editing.openDocument(A);
    expect(h.nav.index).toBe(pushes);
  });

  it('sends the waiting edit at once when another document is opened, and its answer reaches the list only', async () => {
    const h = await signedIn([A, B]);
    h.app.editing.editContent('alpha!');
    vi.advanceTimersByTime(100);
    h.app.editing.openDocument(B);
    expect(JSON.parse(saves(h, 'a')[0]!.body!)).toEqual({ title: '甲', content: 'alpha!' });
    expect(state(h)).toEqual({ openDocumentId: 'b', titleDraft: '乙', contentDraft: 'beta', saveStatus: '已同步', pendingSave: false });
    await answerSave(saves(h, 'a')[0]!, at(30), A);
    expect(listIds(h)).toEqual(['a', 'b']);
    expect(state(h)).toMatchObject({ openDocumentId: 'b', contentDraft: 'beta', saveStatus: '已同步' });
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS * 3);
    expect(saves(h, 'a')).toHaveLength(1);
  });

  it('keeps the typed text when the row of the open document is clicked, and sends it at once', async () => {
    const h = await signedIn([A, B]);
    h.app.editing.editContent('alpha!');
    h.app.editing.openDocument(A);
    expect(state(h)).toMatchObject({ contentDraft: 'alpha!', saveStatus: '正在保存', pendingSave: true });
    await answerSave(saves(h, 'a')[0]!, at(30), A);
    expect(state(h)).toMatchObject({ contentDraft: 'alpha!', saveStatus: '已同步', pendingSave: false });
  });

  it('after a failed save, sends the unsaved text again on a click on any row instead of dropping it', async () => {
    const h = await signedIn([A, B]);
    h.app.editing.editContent('alpha!');
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    saves(h, 'a')[0]!.reply(503, {});
    await flush();
    h.app.editing.openDocument(A);
    expect(state(h)).toMatchObject({ contentDraft: 'alpha!', saveStatus: '正在保存' });
    saves(h, 'a')[1]!.reply(503, {});
    await flush();
    expect(state(h)).toMatchObject({ contentDraft: 'alpha!', saveStatus: '保存失败' });
    h.app.editing.openDocument(B);
    expect(JSON.parse(saves(h, 'a')[2]!.body!).content).toBe('alpha!');
  });
});

describe('autosave', () => {
  it('sends one save with the whole title and content once the user pauses for 650 ms, with the states in order', async () => {
    const h = await signedIn([A, B]);
    const seen: string[] = [SAVE_STATE_TEXT[h.app.editing.state.sync]];
    h.app.editing.store.subscribe(() => {
      const status = SAVE_STATE_TEXT[h.app.editing.state.sync];
      if (seen[seen.length - 1] !== status) seen.push(status);
    });
    // The product's pause, not the constant's: 649 ms after each edit nothing is sent, at 650 ms the save is.
    for (const text of ['a', 'al', 'alp']) {
      h.app.editing.editContent(text);
      vi.advanceTimersByTime(649);
    }
    h.app.editing.editTitle('新标题');
    vi.advanceTimersByTime(649);
    expect(saves(h, 'a')).toHaveLength(0);
    expect(state(h)).toMatchObject({ saveStatus: '等待保存', pendingSave: true });
    vi.advanceTimersByTime(1);
    expect(saves(h, 'a')).toHaveLength(1);
    expect(JSON.parse(saves(h, 'a')[0]!.body!)).toEqual({ title: '新标题', content: 'alp' });
    expect(state(h).saveStatus).toBe('正在保存');
    await answerSave(saves(h, 'a')[0]!, at(30));
    expect(state(h)).toMatchObject({ saveStatus: '已同步', pendingSave: false, titleDraft: '新标题', contentDraft: 'alp' });
    expect(h.app.editing.state.openDocument?.updatedAt).toBe(at(30));
    expect(seen).toEqual(['已同步', '等待保存', '正在保存', '已同步']);
  });

  it('moves the saved document to the top of the list by its new time stamp', async () => {
    const h = await signedIn([A, B]);
    h.app.editing.openDocument(B);
    h.app.editing.editContent('beta 2');
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    await answerSave(saves(h, 'b')[0]!, at(40));
    expect(listIds(h)).toEqual(['b', 'a']);
  });

  it('saves an empty title as the empty string', async () => {
    const h = await signedIn([A]);
    h.app.editing.editTitle('');
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    expect(JSON.parse(saves(h, 'a')[0]!.body!)).toEqual({ title: '', content: 'alpha' });
  });

  it('shows a failure in the save state and sends the text again on its schedule until it lands', async () => {
    const h = await signedIn([A]);
    h.app.editing.editContent('alpha 1');
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    saves(h, 'a')[0]!.reply(500, { error: 'INTERNAL', message: '服务内部错误，请稍后再试' });
    await flush();
    expect(state(h)).toMatchObject({ saveStatus: '保存失败', pendingSave: true, contentDraft: 'alpha 1' });
    expect(h.app.frame.state.errorText).toBe('');
    expect(hasUnsentEdits(h.app.editing.state)).toBe(true);
    // The schedule: 1 s, then 2 s after the second failure.
    vi.advanceTimersByTime(SAVE_RETRY_DELAYS_MS[0]! - 1);
    expect(saves(h, 'a')).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(JSON.parse(saves(h, 'a')[1]!.body!).content).toBe('alpha 1');
    expect(state(h).saveStatus).toBe('正在保存');
    saves(h, 'a')[1]!.fail(new TypeError('Failed to fetch'));
    await flush();
    vi.advanceTimersByTime(SAVE_RETRY_DELAYS_MS[1]! - 1);
    expect(saves(h, 'a')).toHaveLength(2);
    vi.advanceTimersByTime(1);
    await answerSave(saves(h, 'a')[2]!, at(40));
    expect(state(h)).toMatchObject({ saveStatus: '已同步', pendingSave: false });
    expect(hasUnsentEdits(h.app.editing.state)).toBe(false);
    vi.advanceTimersByTime(SAVE_RETRY_DELAYS_MS.at(-1)! * 2);
    expect(saves(h, 'a')).toHaveLength(3);
  });

  it.each([
    ['the realtime channel is back', (h: Harness) => h.sockets.last.open()],
    ['the page is back in view', (h: Harness) => h.page.fireVisible()],
  ])('sends a failed save again at once, before its retry is due, when %s', async (_when, back) => {
    const h = await signedIn([A]);
    h.sockets.last.drop(1006);
    vi.advanceTimersByTime(1000);
    h.app.editing.editContent('typed offline');
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    saves(h, 'a')[0]!.fail(new TypeError('Failed to fetch'));
    await flush();
    expect(state(h).saveStatus).toBe('保存失败');
    back(h);
    expect(state(h).saveStatus).toBe('正在保存');
    expect(JSON.parse(saves(h, 'a')[1]!.body!).content).toBe('typed offline');
    await answerSave(saves(h, 'a')[1]!, at(40));
    expect(state(h)).toMatchObject({ saveStatus: '已同步', pendingSave: false });
  });

  it('sends the failed save of a document left meanwhile again by itself, and the list\'s refresh sends the journal too', async () => {
    const h = await signedIn([A, B]);
    h.app.editing.editContent('alpha offline');
    h.app.editing.openDocument(B);
    saves(h, 'a')[0]!.fail(new TypeError('Failed to fetch'));
    await flush();
    expect(hasUnsentEdits(h.app.editing.state)).toBe(true);
    vi.advanceTimersByTime(SAVE_RETRY_DELAYS_MS[0]!);
    expect(JSON.parse(saves(h, 'a')[1]!.body!).content).toBe('alpha offline');
    saves(h, 'a')[1]!.fail(new TypeError('Failed to fetch'));
    await flush();
    // "刷新" reads the list and sends what waits at once.
    void h.app.refreshDocuments();
    h.service.last('/api/documents', 'GET').reply(200, { documents: [A, B] });
    await flush();
    expect(JSON.parse(saves(h, 'a')[2]!.body!).content).toBe('alpha offline');
    await answerSave(saves(h, 'a')[2]!, at(41), A);
    expect(hasUnsentEdits(h.app.editing.state)).toBe(false);
    expect(state(h)).toMatchObject({ openDocumentId: 'b', saveStatus: '已同步' });
    expect(h.store.get('quillet-unsent-edits')).toBeNull();
  });

  it.each([
    [400, { error: 'BAD_REQUEST', message: '标题不能超过 500 个字符' }, '标题不能超过 500 个字符'],
    [413, {}, '请求失败 (413)'],
    // A full quota stands until the user makes room, though its status is a 5xx.
    [507, { error: 'QUOTA_EXCEEDED', message: '存储空间已满：请删除不需要的文档' }, '存储空间已满：请删除不需要的文档'],
  ])('says in the toast why the service refused a save (%i) for good, and does not send it again by itself', async (status, body, said) => {
    const h = await signedIn([A]);
    h.app.editing.editContent('alpha 1');
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    saves(h, 'a')[0]!.reply(status, body);
    await flush();
    expect(state(h).saveStatus).toBe('保存失败');
    expect(h.app.frame.state.errorText).toBe(said);
    vi.advanceTimersByTime(SAVE_RETRY_DELAYS_MS.at(-1)! * 2);
    expect(saves(h, 'a')).toHaveLength(1);
    h.app.editing.editContent('alpha 12');
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    expect(JSON.parse(saves(h, 'a')[1]!.body!).content).toBe('alpha 12');
  });

  it('applies an answer that arrives after another document opened to the list only', async () => {
    const h = await signedIn([A, B]);
    h.app.editing.openDocument(B);
    h.app.editing.editContent('beta 2');
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    h.app.editing.openDocument(A);
    await answerSave(saves(h, 'b')[0]!, at(50), B);
    expect(listIds(h)).toEqual(['b', 'a']);
    expect(state(h)).toEqual({ openDocumentId: 'a', titleDraft: '甲', contentDraft: 'alpha', saveStatus: '已同步', pendingSave: false });
    expect(h.app.editing.state.openDocument?.updatedAt).toBe(at(20));
  });

  it('sends the waiting edit under its own token when the session ends, and applies nothing of the answer', async () => {
    const h = await signedIn([A]);
    h.app.editing.editContent('alpha 1');
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    h.app.editing.editContent('alpha 12');
    h.app.session.endSession();
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS * 2);
    await answerSave(saves(h, 'a')[0]!, at(60));
    expect(saves(h, 'a').map((r) => [JSON.parse(r.body!).content, r.header('Authorization')])).toEqual([
      ['alpha 1', `Bearer ${TOKEN}`],
      ['alpha 12', `Bearer ${TOKEN}`],
    ]);
    await answerSave(saves(h, 'a')[1]!, at(61));
    expect(h.app.documents.state.documents).toEqual([]);
    expect(state(h)).toEqual({ openDocumentId: '', titleDraft: '', contentDraft: '', saveStatus: '已同步', pendingSave: false });
  });

  it.each([
    ['an edit that changes nothing', (h: Harness) => h.app.editing.editContent('alpha')],
    ['a title typed back to what it was', (h: Harness) => h.app.editing.editTitle('甲')],
    ['text typed and taken back within the pause', (h: Harness) => (h.app.editing.editContent('alpha!'), h.app.editing.editContent('alpha'))],
  ])('sends nothing for %s', async (_name, edit) => {
    const h = await signedIn([A]);
    edit(h);
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS * 2);
    expect(saves(h, 'a')).toHaveLength(0);
    expect(state(h)).toMatchObject({ saveStatus: '已同步', pendingSave: false });
  });

  it.each([
    ['here', async (h: Harness) => {
      h.app.frame.openDeleteDialog(h.app.documents.find('b')!);
      void h.app.operations.confirmDelete();
      h.service.last('/api/documents/b', 'DELETE').reply(200, { ok: true });
      await flush();
    }],
    ['elsewhere', async (h: Harness) => pushed(h, { type: 'document.deleted', documentId: 'b' })],
  ])('never puts a document deleted %s back when a late save answer arrives', async (_where, remove) => {
    const h = await signedIn([A, B]);
    h.app.editing.openDocument(B);
    h.app.editing.editContent('beta!');
    h.app.editing.openDocument(A);
    await remove(h);
    await answerSave(saves(h, 'b')[0]!, at(70), B);
    expect(listIds(h)).toEqual(['a']);
  });

  it('sends everything that waits as keep-alive requests when the page closes, and settles once all answered', async () => {
    const h = await signedIn([A, B]);
    h.app.editing.editContent('v1');
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    h.app.editing.editContent('v2');
    let settled = false;
    void h.app.editing.closing(true).then(() => (settled = true));
    expect(saves(h, 'a').map((r) => [JSON.parse(r.body!).content, r.keepalive ?? false])).toEqual([
      ['v1', false],
      ['v2', true],
    ]);
    await answerSave(saves(h, 'a')[1]!, at(31), A);
    expect(settled).toBe(false);
    saves(h, 'a')[0]!.fail(new TypeError('Failed to fetch'));
    await flush();
    expect(settled).toBe(true);
  });

  it('closing the window also sends a key typed while its flush was out before it settles', async () => {
    const h = await signedIn([A]);
    h.app.editing.editContent('typed just before closin');
    let settled = false;
    void h.app.editing.closing(false).then(() => (settled = true));
    h.app.editing.editContent('typed just before closing');
    await answerSave(saves(h, 'a')[0]!, at(31), A);
    expect(settled).toBe(false);
    expect(saves(h, 'a').map((r) => JSON.parse(r.body!).content)).toEqual([
      'typed just before closin',
      'typed just before closing',
    ]);
    await answerSave(saves(h, 'a')[1]!, at(32), A);
    expect(settled).toBe(true);
  });
});

describe('overlapping saves of one document', () => {
  it('sends an edit made during a save only after that save answers, and stays unsaved until it has', async () => {
    const h = await signedIn([A]);
    h.app.editing.editContent('v1');
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    h.app.editing.editContent('v2');
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    // The second pause is over, but the first save is still on its way: nothing overtakes it.
    expect(saves(h, 'a')).toHaveLength(1);
    expect(state(h)).toMatchObject({ saveStatus: '正在保存', pendingSave: true });

    await answerSave(saves(h, 'a')[0]!, at(30));
    expect(state(h)).toMatchObject({ saveStatus: '正在保存', pendingSave: true });
    expect(saves(h, 'a')).toHaveLength(2);
    expect(JSON.parse(saves(h, 'a')[1]!.body!).content).toBe('v2');

    await answerSave(saves(h, 'a')[1]!, at(31));
    expect(state(h)).toMatchObject({ saveStatus: '已同步', pendingSave: false, contentDraft: 'v2' });
  });

  it('keeps the edit waiting when an earlier save answers before its pause is over', async () => {
    const h = await signedIn([A]);
    h.app.editing.editContent('v1');
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    h.app.editing.editContent('v2');
    await answerSave(saves(h, 'a')[0]!, at(30));
    expect(state(h)).toMatchObject({ saveStatus: '等待保存', pendingSave: true });
    // A change from elsewhere must not replace the edit that waits.
    pushed(h, { type: 'document.updated', document: { ...A, content: 'theirs', updatedAt: at(35) } });
    expect(state(h).contentDraft).toBe('v2');
  });

  it('sends only the newest of several edits queued behind a slow save', async () => {
    const h = await signedIn([A]);
    for (const text of ['v1', 'v2', 'v3', 'v4']) {
      h.app.editing.editContent(text);
      vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    }
    expect(saves(h, 'a')).toHaveLength(1);
    await answerSave(saves(h, 'a')[0]!, at(30));
    expect(saves(h, 'a').map((r) => JSON.parse(r.body!).content)).toEqual(['v1', 'v4']);
  });

  it('sends the queued edit after the earlier save failed, and shows the latest edit\'s state', async () => {
    const h = await signedIn([A]);
    h.app.editing.editContent('v1');
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    h.app.editing.editContent('v2');
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    saves(h, 'a')[0]!.reply(503, {});
    await flush();
    expect(state(h).saveStatus).toBe('正在保存');
    expect(JSON.parse(saves(h, 'a')[1]!.body!).content).toBe('v2');
    await answerSave(saves(h, 'a')[1]!, at(31));
    expect(state(h)).toMatchObject({ saveStatus: '已同步', pendingSave: false });
  });

  it('lets a rename of the open document wait for a save in flight, carrying the newest content', async () => {
    const h = await signedIn([A]);
    h.app.editing.editContent('v1');
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    h.app.editing.editContent('v2');
    const renamed = h.app.editing.renameOpenDocument('新名字');
    expect(saves(h, 'a')).toHaveLength(1);
    await answerSave(saves(h, 'a')[0]!, at(30));
    expect(JSON.parse(saves(h, 'a')[1]!.body!)).toEqual({ title: '新名字', content: 'v2' });
    await answerSave(saves(h, 'a')[1]!, at(31));
    await expect(renamed).resolves.toMatchObject({ title: '新名字', content: 'v2' });
    expect(state(h)).toMatchObject({ titleDraft: '新名字', contentDraft: 'v2', saveStatus: '已同步', pendingSave: false });
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS * 2);
    expect(saves(h, 'a')).toHaveLength(2);
  });
});

describe('changes from other devices', () => {
  const theirs = { ...A, title: '他们的标题', content: 'theirs', updatedAt: at(90) };

  it('replace the drafts of the open document when no edit waits', async () => {
    const h = await signedIn([A, B]);
    pushed(h, { type: 'document.updated', document: theirs });
    expect(state(h)).toMatchObject({ titleDraft: '他们的标题', contentDraft: 'theirs', saveStatus: '已同步' });
  });

  it('are merged into a waiting edit at once, both titles and texts kept, and the merge is saved', async () => {
    const h = await signedIn([A, B]);
    h.app.editing.editContent('alpha mine');
    vi.advanceTimersByTime(200);
    pushed(h, { type: 'document.updated', document: { ...theirs, content: 'theirs alpha' } });
    await flush();
    expect(state(h)).toMatchObject({ contentDraft: 'theirs alpha mine', titleDraft: '他们的标题', saveStatus: '等待保存' });
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS - 200);
    expect(JSON.parse(saves(h, 'a')[0]!.body!)).toEqual({ title: '他们的标题', content: 'theirs alpha mine' });
    await answerSave(saves(h, 'a')[0]!, at(91));
    expect(state(h)).toMatchObject({ contentDraft: 'theirs alpha mine', saveStatus: '已同步' });
    expect(h.app.documents.find('a')?.content).toBe('theirs alpha mine');
  });

  it('are merged into the text of a failed save, which is sent again at once', async () => {
    const h = await signedIn([A]);
    h.app.editing.editContent('alpha mine');
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    saves(h, 'a')[0]!.reply(500, {});
    await flush();
    pushed(h, { type: 'document.updated', document: { ...theirs, content: 'theirs alpha' } });
    await flush();
    expect(state(h)).toMatchObject({ contentDraft: 'theirs alpha mine', saveStatus: '正在保存' });
    expect(JSON.parse(saves(h, 'a')[1]!.body!).content).toBe('theirs alpha mine');
  });

  it('win when they reached the service after our save that was still on its way', async () => {
    const h = await signedIn([A]);
    h.app.editing.editContent('mine');
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    pushed(h, { type: 'document.updated', document: theirs });
    await answerSave(saves(h, 'a')[0]!, at(80));
    // The service holds their version (saved later than ours): the screen and the list say so.
    expect(h.app.documents.find('a')?.content).toBe('theirs');
    expect(state(h)).toMatchObject({ contentDraft: 'theirs', saveStatus: '已同步', pendingSave: false });
  });

  it.each([
    ['waiting for its pause', (_h: Harness) => undefined],
    ['on its way', (_h: Harness) => vi.advanceTimersByTime(AUTOSAVE_DELAY_MS)],
    ['failed', async (h: Harness) => {
      vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
      saves(h, 'a')[0]!.reply(503, {});
      await flush();
    }],
  ])('close the open document deleted elsewhere and keep its edit %s as a copy at once', async (_when, before) => {
    const h = await signedIn([A, B]);
    h.nav.width = 600;
    h.app.editing.openDocument(A);
    h.app.editing.editTitle('甲 改');
    h.app.editing.editContent('mine');
    await before(h);
    pushed(h, { type: 'document.deleted', documentId: 'a' });
    expect(state(h)).toEqual({ openDocumentId: 'b', titleDraft: '乙', contentDraft: 'beta', saveStatus: '已同步', pendingSave: false });
    // Unlike a local delete, the narrow editor view stays.
    expect(h.app.frame.state.mobileEditorOpen).toBe(true);
    const create = h.service.last('/api/documents', 'POST');
    expect(JSON.parse(create.body!)).toEqual({ title: '甲 改 (本机副本)', content: 'mine', type: 'text' });
    // A save still on its way fails on the deleted document; that makes no second copy.
    for (const pending of saves(h, 'a').slice(0, 1)) pending.reply(404, { error: 'NOT_FOUND', message: '文档不存在' });
    create.reply(201, { document: doc('copy', { title: '甲 改 (本机副本)', content: 'mine', updatedAt: at(99) }) });
    await flush();
    expect(h.app.frame.state.errorText).toBe('“甲 改”已在另一台设备上删除，本机未同步的内容已另存为“甲 改 (本机副本)”');
    expect(listIds(h)).toEqual(['copy', 'b']);
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS * 2);
    expect(h.service.to('/api/documents', 'POST')).toHaveLength(1);
    expect(saves(h, 'a').length).toBeLessThanOrEqual(1);
  });

  it('close the open document deleted elsewhere with nothing waiting, and make no copy', async () => {
    const h = await signedIn([A, B]);
    pushed(h, { type: 'document.deleted', documentId: 'a' });
    expect(state(h)).toMatchObject({ openDocumentId: 'b', saveStatus: '已同步' });
    expect(h.service.to('/api/documents', 'POST')).toHaveLength(0);
  });

  it('switch the editor to the unsupported view when the type becomes a newer one, and back', async () => {
    const h = await signedIn([A]);
    pushed(h, { type: 'document.updated', document: { ...A, type: 'ppt', updatedAt: at(95) } });
    expect(h.app.editing.state.openDocument?.type).toBe('ppt');
    pushed(h, { type: 'document.updated', document: { ...A, type: '  ', updatedAt: at(96) } });
    expect(h.app.editing.state.openDocument?.type).toBe('text');
  });
});

describe('records of one document arriving out of order', () => {
  // Both saves share one time stamp, as two saves committed together do: only the revision orders them.
  const base = { ...A, revision: 1 };
  const ours = (revision: number) => ({ ...A, content: 'mine', updatedAt: at(50), revision });
  const theirs = (revision: number) => ({ ...A, content: 'theirs', updatedAt: at(50), revision });

  it.each([
    ['our answer, then their later event', 2, 3, ['answer', 'event'], 'theirs'],
    ['their later event, then our earlier answer', 2, 3, ['event', 'answer'], 'theirs'],
    ['their earlier event, then our later answer', 3, 2, ['event', 'answer'], 'mine'],
    ['our later answer, then their earlier event', 3, 2, ['answer', 'event'], 'mine'],
  ] as const)('%s: the editor, the list and the state agree with the service', async (_name, our, their, order, held) => {
    const h = await signedIn([base]);
    h.app.editing.editContent('mine');
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    for (const step of order) {
      if (step === 'event') pushed(h, { type: 'document.updated', document: theirs(their) });
      else saves(h, 'a')[0]!.reply(200, { document: ours(our) });
      await flush();
    }
    expect(state(h)).toMatchObject({ contentDraft: held, saveStatus: '已同步', pendingSave: false });
    expect(h.app.documents.find('a')).toMatchObject({ content: held, revision: Math.max(our, their) });
    expect(h.app.editing.state.openDocument).toMatchObject({ content: held, revision: Math.max(our, their) });
    // The next keystroke builds on what the service holds.
    h.app.editing.editContent(`${held}!`);
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    expect(JSON.parse(saves(h, 'a')[1]!.body!).content).toBe(`${held}!`);
  });

  it('an event older than the record shown changes nothing when no edit waits, nor does a catch-up or load holding it', async () => {
    const h = await signedIn([{ ...base, revision: 5, content: 'five' }]);
    pushed(h, { type: 'document.updated', document: theirs(4) });
    expect(state(h)).toMatchObject({ contentDraft: 'five', saveStatus: '已同步' });
    expect(h.app.documents.find('a')?.content).toBe('five');
    // A reload whose answer left before the event that brought revision 6.
    void h.app.documents.loadDocuments();
    pushed(h, { type: 'document.updated', document: theirs(6) });
    h.service.last('/api/documents', 'GET').reply(200, { documents: [{ ...base, revision: 5, content: 'five' }] });
    await flush();
    expect(h.app.documents.find('a')).toMatchObject({ content: 'theirs', revision: 6 });
    expect(state(h).contentDraft).toBe('theirs');
    // After a drop, the catch-up's list is held against what came meanwhile, by revision too.
    h.sockets.last.drop(1006);
    vi.advanceTimersByTime(1000);
    h.sockets.last.open();
    h.service.last('/api/documents', 'GET').reply(200, { documents: [{ ...base, revision: 5, content: 'five' }] });
    await flush();
    expect(state(h).contentDraft).toBe('theirs');
  });
});

describe('a request that never answers', () => {
  it('fails at its deadline, so the next edit goes out, and its late answer changes nothing', async () => {
    const h = await signedIn([{ ...A, revision: 1 }]);
    h.app.editing.editContent('two');
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    const stalled = saves(h, 'a')[0]!;
    vi.advanceTimersByTime(REQUEST_DEADLINE_MS - 1);
    await flush();
    expect(state(h).saveStatus).toBe('正在保存');
    vi.advanceTimersByTime(1);
    await flush();
    expect(stalled.signal?.aborted).toBe(true);
    expect(state(h)).toMatchObject({ saveStatus: '保存失败', pendingSave: true, contentDraft: 'two' });
    expect(h.store.get('quillet-unsent-edit-a')).toBe('two');
    h.app.editing.editContent('two three');
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    expect(JSON.parse(saves(h, 'a')[1]!.body!).content).toBe('two three');
    saves(h, 'a')[1]!.reply(200, { document: { ...A, content: 'two three', updatedAt: at(60), revision: 3 } });
    await flush();
    stalled.reply(200, { document: { ...A, content: 'two', updatedAt: at(59), revision: 2 } });
    await flush();
    expect(state(h)).toMatchObject({ saveStatus: '已同步', contentDraft: 'two three' });
    expect(h.app.documents.find('a')?.content).toBe('two three');
  });
});

describe('a change reported after its document closed', () => {
  it('is saved to its own document with the title it last had, and touches nothing of the open one', async () => {
    const h = await signedIn([A, B]);
    h.app.editing.editTitle('甲 改');
    h.app.editing.openDocument(B);
    h.app.editing.editContent('beta 1');
    h.app.editing.editContentOf('a', 'late alpha');
    await answerSave(saves(h, 'a')[0]!, at(69));
    expect(saves(h, 'a').map((r) => JSON.parse(r.body!))).toEqual([
      { title: '甲 改', content: 'alpha' },
      { title: '甲 改', content: 'late alpha' },
    ]);
    await answerSave(saves(h, 'a')[1]!, at(70));
    expect(listIds(h)).toEqual(['a', 'b']);
    expect(state(h)).toMatchObject({ openDocumentId: 'b', contentDraft: 'beta 1', saveStatus: '等待保存', pendingSave: true });
  });
});

describe('the journal of unsent edits', () => {
  const PHONE = '13800138000';
  const INDEX = 'quillet-unsent-edits';
  const text = (id: string) => `quillet-unsent-edit-${id}`;
  const journal = (entries: object[], texts: Record<string, string>) => ({
    [INDEX]: JSON.stringify(entries),
    ...Object.fromEntries(Object.entries(texts).map(([id, content]) => [text(id), content])),
  });
  const entryOf = (id: string, overrides: object = {}) => ({ account: PHONE, id, title: '甲', type: 'text', basedOn: at(20), baseTitle: '甲', ...overrides });

  it('holds each edit until a save of that text succeeds, and keeps it when the save fails', async () => {
    const h = await signedIn([A]);
    h.app.editing.editContent('alpha 1');
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    expect(JSON.parse(h.store.get(INDEX)!)).toEqual([entryOf('a')]);
    expect(h.store.get(text('a'))).toBe('alpha 1');
    saves(h, 'a')[0]!.fail(new TypeError('Failed to fetch'));
    await flush();
    expect(h.store.get(text('a'))).toBe('alpha 1');
    h.app.editing.editContent('alpha 12');
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    // Typing on while that save is away: the newer text is journalled within a second.
    h.app.editing.editContent('alpha 123');
    vi.advanceTimersByTime(500);
    h.app.editing.editContent('alpha 1234');
    vi.advanceTimersByTime(500);
    expect(h.store.get(text('a'))).toBe('alpha 1234');
    // The answer to an older text leaves the newer one journalled, now built on the version it made.
    await answerSave(saves(h, 'a')[1]!, at(30), A);
    expect(JSON.parse(h.store.get(INDEX)!)).toEqual([entryOf('a', { basedOn: at(30) })]);
    expect(h.store.get(text('a'))).toBe('alpha 1234');
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    await answerSave(saves(h, 'a')[2]!, at(31), A);
    expect(h.store.get(INDEX)).toBeNull();
    expect(h.store.get(text('a'))).toBeNull();
  });

  it('journals while the user types on once a second and at each pause, never at every key; closing journals at once', async () => {
    const h = await signedIn([A]);
    const writes = vi.spyOn(h.store, 'set');
    const written = () => writes.mock.calls.filter(([key]) => key === text('a')).map(([, value]) => value);
    // Ten keys 200 ms apart: no pause, two seconds of typing.
    for (let i = 1; i <= 10; i++) {
      h.app.editing.editContent(`alpha ${'x'.repeat(i)}`);
      vi.advanceTimersByTime(200);
    }
    expect(written()).toEqual([`alpha ${'x'.repeat(5)}`, `alpha ${'x'.repeat(10)}`]);
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    expect(saves(h, 'a')).toHaveLength(1);
    expect(written()).toHaveLength(2);
    h.app.editing.editContent('alpha typed at the close');
    void h.app.editing.closing(true);
    expect(written()).toHaveLength(3);
    expect(h.store.get(text('a'))).toBe('alpha typed at the close');
  });

  it('journals a long text only when its save fails or the page closes, not at every keystroke or save', async () => {
    const h = await signedIn([A]);
    const long = 'x'.repeat(JOURNAL_EVERY_EDIT_UP_TO + 1);
    h.app.editing.editContent(long);
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    expect(h.store.get(text('a'))).toBeNull();
    saves(h, 'a')[0]!.fail(new TypeError('Failed to fetch'));
    await flush();
    expect(h.store.get(text('a'))).toBe(long);
    h.app.editing.editContent(long + 'y');
    void h.app.editing.closing(true);
    expect(h.store.get(text('a'))).toBe(long + 'y');
  });

  it('sends an entry of this account at the next start as a normal save, shown in the editor meanwhile', async () => {
    const h = await signedIn([A, B], journal([entryOf('a', { title: '甲 新' })], { a: 'typed before the crash' }));
    expect(state(h)).toMatchObject({ openDocumentId: 'a', titleDraft: '甲 新', contentDraft: 'typed before the crash', pendingSave: true });
    expect(JSON.parse(saves(h, 'a')[0]!.body!)).toEqual({ title: '甲 新', content: 'typed before the crash' });
    await answerSave(saves(h, 'a')[0]!, at(40), A);
    expect(state(h)).toMatchObject({ saveStatus: '已同步', pendingSave: false });
    expect(h.store.get(INDEX)).toBeNull();
  });

  it('sends an entry of a document that is not open to that document only', async () => {
    const h = await signedIn([A, B], journal([entryOf('b', { title: '乙', basedOn: at(10) })], { b: 'beta offline' }));
    expect(JSON.parse(saves(h, 'b')[0]!.body!)).toEqual({ title: '乙', content: 'beta offline' });
    expect(state(h)).toMatchObject({ openDocumentId: 'a', contentDraft: 'alpha', saveStatus: '已同步' });
  });

  it.each([
    ['changed on the service since', [{ ...A, content: 'theirs', updatedAt: at(25) }, B], '在别处已有改动'],
    ['deleted on the service', [B], '已在另一台设备上删除'],
  ])('keeps both when the document was %s: the local text becomes a copy and the toast says so', async (_case, listed, said) => {
    const h = await signedIn(listed, journal([entryOf('a', { type: 'markdown' })], { a: 'mine' }));
    expect(saves(h, 'a')).toHaveLength(0);
    const create = h.service.last('/api/documents', 'POST');
    expect(JSON.parse(create.body!)).toEqual({ title: '甲 (本机副本)', content: 'mine', type: 'markdown' });
    create.reply(201, { document: doc('copy', { title: '甲 (本机副本)', content: 'mine', type: 'markdown', updatedAt: at(99) }) });
    await flush();
    expect(listIds(h)[0]).toBe('copy');
    expect(h.app.frame.state.errorText).toContain('甲 (本机副本)');
    expect(h.app.frame.state.errorText).toContain(said);
    expect(h.store.get(INDEX)).toBeNull();
  });

  it('never sends an entry of another account, and keeps it for that account', async () => {
    const h = await signedIn([A, B], journal([entryOf('a', { account: '13900000000' })], { a: 'someone else' }));
    expect(h.service.requests.filter((r) => r.method !== 'GET')).toHaveLength(0);
    expect(state(h).contentDraft).toBe('alpha');
    expect(h.store.get(text('a'))).toBe('someone else');
  });
});

describe('two devices editing one document at once', () => {
  const R = { ...A, content: 'one two three', revision: 1 };
  const theirs = (revision: number, content: string) => ({ ...R, content, updatedAt: at(90 + revision), revision });
  const body = (h: Harness, index: number) => JSON.parse(saves(h, 'a')[index]!.body!) as { content: string; baseRevision?: number };
  const conflict = (current: object) => ({ error: 'REVISION_CONFLICT', message: '文档已在别处更改', document: current });

  it('names the revision each save builds on; the next builds on its answer', async () => {
    const h = await signedIn([R]);
    h.app.editing.editContent('one two three four');
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    expect(body(h, 0)).toEqual({ title: '甲', content: 'one two three four', baseRevision: 1 });
    saves(h, 'a')[0]!.reply(200, { document: theirs(2, 'one two three four') });
    await flush();
    h.app.editing.editContent('one two three four five');
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    expect(body(h, 1).baseRevision).toBe(2);
  });

  it('merges the current text of a save answered 409 and sends the merge on its revision', async () => {
    const h = await signedIn([R]);
    h.app.editing.editContent('one two three four');
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    saves(h, 'a')[0]!.reply(409, conflict(theirs(2, 'zero one two three')));
    await flush();
    await flush();
    expect(state(h)).toMatchObject({ contentDraft: 'zero one two three four', saveStatus: '正在保存' });
    expect(body(h, 1)).toMatchObject({ content: 'zero one two three four', baseRevision: 2 });
    saves(h, 'a')[1]!.reply(200, { document: theirs(3, 'zero one two three four') });
    await flush();
    expect(state(h)).toMatchObject({ contentDraft: 'zero one two three four', saveStatus: '已同步' });
    expect(h.app.documents.find('a')).toMatchObject({ content: 'zero one two three four', revision: 3 });
  });

  it('takes its own save coming back before the answer as that save, and types on without doubling a key', async () => {
    const h = await signedIn([R]);
    h.app.editing.editContent('one two three four');
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    h.app.editing.editContent('one two three four five');
    pushed(h, { type: 'document.updated', document: theirs(2, 'one two three four') });
    saves(h, 'a')[0]!.reply(200, { document: theirs(2, 'one two three four') });
    await flush();
    expect(state(h)).toMatchObject({ contentDraft: 'one two three four five', saveStatus: '等待保存' });
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    expect(body(h, 1)).toMatchObject({ content: 'one two three four five', baseRevision: 2 });
  });

  it("merges a version that arrived while its save was away on that save's answer, not on the older base", async () => {
    const h = await signedIn([R]);
    h.app.editing.editContent('one two three four');
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    h.app.editing.editContent('one two three four five');
    // Built on our save: it deleted "one", which a merge on revision 1 would bring back.
    pushed(h, { type: 'document.updated', document: theirs(3, 'two three four') });
    await flush();
    expect(state(h).contentDraft).toBe('one two three four five');
    saves(h, 'a')[0]!.reply(200, { document: theirs(2, 'one two three four') });
    await flush();
    expect(state(h).contentDraft).toBe('two three four five');
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    expect(body(h, 1)).toMatchObject({ content: 'two three four five', baseRevision: 3 });
  });

  it('keeps the local text of a type it cannot merge as a copy, and the document takes theirs', async () => {
    const P = { ...R, type: 'ppt' };
    const h = await signedIn([P]);
    h.app.editing.editContent('mine');
    pushed(h, { type: 'document.updated', document: { ...P, content: 'theirs', revision: 2, updatedAt: at(92) } });
    await flush();
    const create = h.service.last('/api/documents', 'POST');
    expect(JSON.parse(create.body!)).toEqual({ title: '甲 (本机副本)', content: 'mine', type: 'ppt' });
    create.reply(201, { document: doc('copy', { title: '甲 (本机副本)', content: 'mine', type: 'ppt', updatedAt: at(99) }) });
    await flush();
    expect(state(h)).toMatchObject({ contentDraft: 'theirs', saveStatus: '已同步' });
    expect(h.app.frame.state.errorText).toBe('“甲”在别处已有改动，本机未同步的内容已另存为“甲 (本机副本)”');
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS * 2);
    expect(saves(h, 'a')).toHaveLength(0);
  });

  it('merges an editor report made on content a merge has replaced since', async () => {
    const h = await signedIn([R]);
    pushed(h, { type: 'document.updated', document: theirs(2, 'zero one two three') });
    h.app.editing.editContent('one two three four', 'one two three');
    expect(state(h)).toMatchObject({ contentDraft: 'zero one two three four', saveStatus: '等待保存' });
  });

  it('merges a journalled edit with a version the service saved since, instead of making a copy', async () => {
    const stored = {
      'quillet-unsent-edits': JSON.stringify([{ account: '13800138000', id: 'a', title: '甲', type: 'text', basedOn: 1, baseTitle: '甲' }]),
      'quillet-unsent-edit-a': 'one two three four',
      'quillet-unsent-base-a': 'one two three',
    };
    const h = await signedIn([theirs(2, 'zero one two three')], stored);
    await flush();
    expect(state(h)).toMatchObject({ contentDraft: 'zero one two three four', saveStatus: '正在保存' });
    expect(body(h, 0)).toMatchObject({ content: 'zero one two three four', baseRevision: 2 });
    expect(h.service.to('/api/documents', 'POST')).toHaveLength(0);
  });
});

describe('what the service would refuse or lose', () => {
  it.each([
    ['ASCII', 'a'.repeat(600), 'a'.repeat(500)],
    ['emoji, counted as characters', '😀'.repeat(501), '😀'.repeat(500)],
    ['within the limit', '😀'.repeat(500), '😀'.repeat(500)],
  ])('cuts a title to what the service takes (%s), so the text is still saved', async (_case, typed, kept) => {
    const h = await signedIn([A]);
    h.app.editing.editTitle(typed);
    expect(state(h).titleDraft).toBe(kept);
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    expect(JSON.parse(saves(h, 'a')[0]!.body!).title).toBe(kept);
  });

  it('gives a copy of a document with a long title a title that fits', () => {
    const copy = localCopyTitle('长'.repeat(499));
    expect(Array.from(copy)).toHaveLength(TITLE_MAX_CHARACTERS);
    expect(copy.endsWith(' (本机副本)')).toBe(true);
    expect(localCopyTitle('甲')).toBe('甲 (本机副本)');
  });

  it.each([
    ['offline, its save failed', true],
    ['its save still waiting for the pause', false],
  ])('journals a long text when the user signs out with it %s, whatever its length', async (_case, failFirst) => {
    const h = await signedIn([A]);
    const long = 'x'.repeat(JOURNAL_EVERY_EDIT_UP_TO + 50_000);
    h.app.editing.editContent(long);
    if (failFirst) {
      vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
      saves(h, 'a')[0]!.fail(new TypeError('Failed to fetch'));
      await flush();
      h.app.editing.editContent(long + 'y');
    }
    h.app.session.signOut();
    expect(h.store.get('quillet-unsent-edit-a')).toBe(failFirst ? long + 'y' : long);
    expect(JSON.parse(h.store.get('quillet-unsent-edits')!)).toMatchObject([{ account: '13800138000', id: 'a' }]);
  });
});
