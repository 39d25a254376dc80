import { afterEach, describe, expect, it, vi } from 'vitest';
import { PIECE_LENGTH } from '../../service/workerTransport';
import { MERGE_OFF_PAGE_ABOVE, mergeDocumentOffPage, mergeInWorker } from './mergeBeside';
import { mergeDocument, type MergeSide } from './mergeDocument';
import { mergeWorkerInbox, type MergeAnswer, type MergeMessage } from './mergeInbox';

const side = (content: string, title = '标题'): MergeSide => ({ title, content });
const line = (i: number) => `第 ${i} 行 😀\n`;
const large = Array.from({ length: Math.ceil(MERGE_OFF_PAGE_ABOVE / 20) }, (_, i) => line(i)).join('');
// Long enough to cross in several pieces.
const huge = '😀'.repeat(PIECE_LENGTH) + large;
const cases: Array<[string, MergeSide, MergeSide, MergeSide]> = [
  ['small', side('甲乙'), side('甲乙丙'), side('丁甲乙')],
  ['large', side(large), side(`${large}末尾`), side(large.replace(line(3), ''), '新标题')],
  // One character ahead: mine's pieces are cut inside an emoji.
  ['huge', side(huge), side(`开${huge}`), side(`${huge}结尾`, '新标题')],
];

/** A worker that runs the real inbox but holds its answers until told, so they can come in any order. */
class FakeWorker {
  readonly received: MergeMessage[] = [];
  readonly answers: MergeAnswer[] = [];
  private readonly inbox = mergeWorkerInbox((answer) => this.answers.push(answer));
  onmessage: ((event: { data: MergeAnswer }) => void) | null = null;
  onerror: (() => void) | null = null;
  onmessageerror: (() => void) | null = null;
  terminated = false;
  postMessage(message: MergeMessage) {
    this.received.push(message);
    this.inbox(message);
  }
  terminate() {
    this.terminated = true;
  }
  deliver(index: number) {
    this.onmessage?.({ data: this.answers[index]! });
  }
}

/** Waits while the page hands the requests over, a piece per task, until the worker has answered `count`. */
const handedOver = (worker: FakeWorker, count: number) =>
  vi.waitFor(() => {
    if (worker.answers.length < count) throw new Error(`${worker.answers.length} of ${count} answered`);
  });

describe('mergeDocumentOffPage', () => {
  it.each(cases)('gives the inline merge\'s result for a %s document where no worker can run', async (_, base, mine, theirs) => {
    expect(await mergeDocumentOffPage('text', base, mine, theirs)).toEqual(mergeDocument('text', base, mine, theirs));
  });
});

describe('mergeInWorker', () => {
  afterEach(() => vi.restoreAllMocks());

  it('gives the inline merge\'s result, answers matched to requests in whatever order they come', async () => {
    const worker = new FakeWorker();
    const merge = mergeInWorker(() => worker as unknown as Worker);
    const results = cases.map(([, base, mine, theirs]) => merge('text', base, mine, theirs));
    await handedOver(worker, cases.length);
    expect(worker.answers).toHaveLength(cases.length);
    for (let i = cases.length - 1; i >= 0; i--) worker.deliver(i);
    expect(await Promise.all(results)).toEqual(cases.map(([, base, mine, theirs]) => mergeDocument('text', base, mine, theirs)));
  });

  it('sends long texts in pieces and only the titles and contents, and brings back the changed stretches alone', async () => {
    const worker = new FakeWorker();
    const record = { ...side(huge), id: 'doc', onChange: () => undefined };
    void mergeInWorker(() => worker as unknown as Worker)('text', record, { ...record, content: `开头${huge}` }, record);
    await handedOver(worker, 1);
    const pieces = worker.received.filter((message) => 'piece' in message);
    expect(Math.max(...pieces.map((message) => ('piece' in message ? message.piece.length : 0)))).toBe(PIECE_LENGTH);
    expect(worker.received.at(-1)).toEqual({ id: 1, type: 'text', titles: ['标题', '标题', '标题'], pieces: [3, 3, 3] });
    expect(worker.answers[0]).toEqual({ id: 1, result: { kind: 'merged', title: '标题', changes: [] } });
  });

  it('merges on the page what a failed worker had not answered, and everything after', async () => {
    const worker = new FakeWorker();
    const merge = mergeInWorker(() => worker as unknown as Worker);
    const [, base, mine, theirs] = cases[0]!;
    const waiting = merge('text', base, mine, theirs);
    worker.onerror?.();
    expect(worker.terminated).toBe(true);
    expect(await waiting).toEqual(mergeDocument('text', base, mine, theirs));
    expect(await merge('text', base, mine, theirs)).toEqual(mergeDocument('text', base, mine, theirs));
  });

  it('merges on the page when the worker cannot start or refuses the request', async () => {
    const [, base, mine, theirs] = cases[0]!;
    const expected = mergeDocument('text', base, mine, theirs);
    const unstartable = mergeInWorker(() => {
      throw new Error('no workers here');
    });
    expect(await unstartable('text', base, mine, theirs)).toEqual(expected);
    const refusing = new FakeWorker();
    refusing.postMessage = () => {
      throw new DOMException('cannot be cloned', 'DataCloneError');
    };
    expect(await mergeInWorker(() => refusing as unknown as Worker)('text', base, mine, theirs)).toEqual(expected);
  });
});

describe('the merging worker', () => {
  it('answers each request with its id and the merge', async () => {
    const posted = vi.fn();
    vi.stubGlobal('postMessage', posted);
    await import('./mergeWorker');
    dispatchEvent(new MessageEvent('message', { data: { id: 7, piece: 'ab' } satisfies MergeMessage }));
    dispatchEvent(new MessageEvent('message', { data: { id: 7, piece: 'abc' } satisfies MergeMessage }));
    dispatchEvent(new MessageEvent('message', { data: { id: 7, piece: 'zab' } satisfies MergeMessage }));
    dispatchEvent(new MessageEvent('message', { data: { id: 7, type: 'text', titles: ['t', 't', 't'], pieces: [1, 1, 1] } satisfies MergeMessage }));
    expect(posted).toHaveBeenCalledWith({ id: 7, result: { kind: 'merged', title: 't', changes: [{ from: 0, to: 0, insert: 'z' }] } });
    vi.unstubAllGlobals();
  });
});
