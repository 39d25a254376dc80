import { afterEach, describe, expect, it, vi } from 'vitest';
import { MERGE_OFF_PAGE_ABOVE, mergeDocumentOffPage, mergeInWorker, type MergeAnswer, type MergeRequest } from './mergeBeside';
import { mergeDocument, type MergeSide } from './mergeDocument';

const side = (content: string, title = '标题'): MergeSide => ({ title, content });
const line = (i: number) => `第 ${i} 行 😀\n`;
const large = Array.from({ length: Math.ceil(MERGE_OFF_PAGE_ABOVE / 20) }, (_, i) => line(i)).join('');
const cases: Array<[string, MergeSide, MergeSide, MergeSide]> = [
  ['small', side('甲乙'), side('甲乙丙'), side('丁甲乙')],
  ['large', side(large), side(`${large}末尾`), side(large.replace(line(3), ''), '新标题')],
];

/** A worker that holds what it is sent until told to answer, like the real one but in any order. */
class FakeWorker {
  readonly received: MergeRequest[] = [];
  onmessage: ((event: { data: MergeAnswer }) => void) | null = null;
  onerror: (() => void) | null = null;
  onmessageerror: (() => void) | null = null;
  terminated = false;
  postMessage(request: MergeRequest) {
    this.received.push(request);
  }
  terminate() {
    this.terminated = true;
  }
  answer(request: MergeRequest) {
    this.onmessage?.({ data: { id: request.id, result: mergeDocument(request.type, request.base, request.mine, request.theirs) } });
  }
}

describe('mergeDocumentOffPage', () => {
  it.each(cases)('gives the inline merge\'s result for a %s document where no worker can run', async (_, base, mine, theirs) => {
    expect(await mergeDocumentOffPage('text', base, mine, theirs)).toEqual(mergeDocument('text', base, mine, theirs));
  });
});

describe('mergeInWorker', () => {
  afterEach(() => vi.restoreAllMocks());

  it('matches answers to requests by id, in whatever order they come', async () => {
    const worker = new FakeWorker();
    const merge = mergeInWorker(() => worker as unknown as Worker);
    const results = cases.map(([, base, mine, theirs]) => merge('text', base, mine, theirs));
    expect(new Set(worker.received.map((request) => request.id)).size).toBe(2);
    worker.answer(worker.received[1]!);
    worker.answer(worker.received[0]!);
    expect(await Promise.all(results)).toEqual(cases.map(([, base, mine, theirs]) => mergeDocument('text', base, mine, theirs)));
  });

  it('sends only the titles and contents', () => {
    const worker = new FakeWorker();
    const record = { ...side('a'), id: 'doc', onChange: () => undefined };
    void mergeInWorker(() => worker as unknown as Worker)('text', record, record, record);
    expect(worker.received[0]).toEqual({ id: 1, type: 'text', base: side('a'), mine: side('a'), theirs: side('a') });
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
    expect(worker.received).toHaveLength(1);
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
    const [, base, mine, theirs] = cases[0]!;
    dispatchEvent(new MessageEvent('message', { data: { id: 7, type: 'text', base, mine, theirs } satisfies MergeRequest }));
    expect(posted).toHaveBeenCalledWith({ id: 7, result: mergeDocument('text', base, mine, theirs) });
    vi.unstubAllGlobals();
  });
});
