import { describe, expect, it, vi } from 'vitest';
import { answerSave, at, doc, saves, signedIn } from '../test/documents';
import { flush, type Harness } from '../test/harness';
import { AUTOSAVE_DELAY_MS } from './editingSession';
import { HANDED_PER_TASK, searchIndexPort } from './documentSearch';
import { searchIndexInbox, type IndexAnswer, type IndexMessage } from './searchIndex';

const A = doc('a', { title: '周报', content: '本周：预算已提交', updatedAt: at(30) });
const B = doc('b', { title: '采购', content: '预算表见附件', updatedAt: at(20) });
const C = doc('c', { title: '旅行', content: '行程', updatedAt: at(10) });

/** The ids the index found for `query`, once it has answered it, sorted. */
async function shown(h: Harness, query: string): Promise<string[]> {
  h.app.search.setQuery(query);
  await vi.waitFor(() => expect(h.app.search.state.results?.query).toBe(query));
  return waitForIds(h);
}

/**
 * The ids of the latest answer as the index gave them, after it has had time to hear of every change before
 * now. Not passed through the list: the view drops ids the list no longer holds, which would hide an index
 * that was never told of a deletion.
 */
async function waitForIds(h: Harness): Promise<string[]> {
  await new Promise((resolve) => setTimeout(resolve, 20));
  await flush();
  return [...h.app.search.state.results!.matches.keys()].sort();
}

describe('the search follows the list', () => {
  it('through loads, saves, realtime creations, updates and deletions, deletions here, and the session\'s end', async () => {
    const h = await signedIn([A, B, C]);
    expect(await shown(h, '预算')).toEqual(['a', 'b']);

    // A save of the open document: its new text is what is found.
    h.app.editing.editContent('本周：无');
    await new Promise((resolve) => setTimeout(resolve, AUTOSAVE_DELAY_MS + 50));
    await answerSave(saves(h, 'a')[0]!, at(40), A);
    expect(await waitForIds(h)).toEqual(['b']);

    // Another device creates a matching document, renames one into the query, and deletes one.
    h.sockets.last.send({ type: 'document.created', document: doc('d', { title: '新预算', content: '', updatedAt: at(50) }) });
    h.sockets.last.send({ type: 'document.updated', document: { ...C, title: '预算旅行', updatedAt: at(60) } });
    expect(await waitForIds(h)).toEqual(['b', 'c', 'd']);
    h.sockets.last.send({ type: 'document.deleted', documentId: 'b' });
    expect(await waitForIds(h)).toEqual(['c', 'd']);

    // Deleted here.
    h.app.frame.openDeleteDialog(h.app.documents.find('c')!);
    void h.app.operations.confirmDelete();
    h.service.last('/api/documents/c', 'DELETE').reply(200, { ok: true });
    expect(await waitForIds(h)).toEqual(['d']);

    // The account's documents leave the index with its session, and so does the query.
    h.app.session.endSession();
    await flush();
    expect(h.app.search.state).toEqual({ query: '', results: null });
    expect(await shown(h, '预算')).toEqual([]);
  });

  it('hands a long text over in pieces and then only its changes', async () => {
    const long = `${'正文'.repeat(HANDED_PER_TASK)}结尾词`;
    const big = doc('big', { title: '长文', content: long, updatedAt: at(5) });
    const h = await signedIn([A, big]);
    expect(await shown(h, '结尾词')).toEqual(['big']);
    h.sockets.last.send({ type: 'document.updated', document: { ...big, content: `开头词${long}`, updatedAt: at(70) } });
    expect(await shown(h, '开头词 结尾词')).toEqual(['big']);
  });

  it('fills an index on the page when its worker fails, and loses nothing', async () => {
    const posted: IndexMessage[] = [];
    const worker = { postMessage: (message: IndexMessage) => posted.push(message), terminate: vi.fn() } as unknown as Worker;
    const h = await signedIn([A, B, C], {}, { searchWorker: () => worker });
    h.app.search.setQuery('预算');
    await vi.waitFor(() => expect(posted).toContainEqual({ query: '预算' }));
    expect(h.app.search.state.results).toBeNull();
    // The worker answers once, then fails.
    const answer: IndexAnswer[] = [];
    const inbox = searchIndexInbox((a) => answer.push(a), (task) => task());
    posted.forEach(inbox);
    worker.onmessage!({ data: answer.at(-1) } as MessageEvent);
    expect(await waitForIds(h)).toEqual(['a', 'b']);
    worker.onerror!({} as ErrorEvent);
    h.sockets.last.send({ type: 'document.created', document: doc('d', { title: '预算二', updatedAt: at(80) }) });
    expect(await shown(h, '预算 ')).toEqual(['a', 'b', 'd']);
  });
});

describe('searchIndexPort', () => {
  it('searches on the page when the worker cannot start', async () => {
    const answers: IndexAnswer[] = [];
    const post = searchIndexPort(() => {
      throw new Error('no workers here');
    }, { setTimeout: (task) => setTimeout(task, 0), clearTimeout, setInterval, clearInterval })(
      (answer) => answers.push(answer),
      () => undefined,
    );
    post({ put: { id: 'x', title: 'X', type: 'text' }, content: '找得到' });
    post({ query: '找得' });
    await vi.waitFor(() => expect(answers.at(-1)?.matches.map(([id]) => id)).toEqual(['x']));
  });
});
