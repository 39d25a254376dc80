// The road to the merging worker, with the page itself for small documents and wherever no worker can run.
import { workerBeside } from '../../service/workerBeside';
import { mergeDocument, type MergeResult, type MergeSide } from './mergeDocument';

/**
 * Characters (base, mine and theirs together) above which a merge goes to the worker. A note of a few KB
 * stays on the page; at this size the slowest merges bench/client/mergeInline.mjs makes (every line of a
 * text, every title of a task list, every cell of a sheet edited) take a few ms, about 20 on a first, cold run.
 */
export const MERGE_OFF_PAGE_ABOVE = 20_000;

export interface MergeRequest {
  readonly id: number;
  readonly type: string;
  readonly base: MergeSide;
  readonly mine: MergeSide;
  readonly theirs: MergeSide;
}

export interface MergeAnswer {
  readonly id: number;
  readonly result: MergeResult;
}

export type MergeOffPage = (type: string, base: MergeSide, mine: MergeSide, theirs: MergeSide) => Promise<MergeResult>;

/** Merges in the worker `start` makes; should it fail, what it had not answered is merged on the page. */
export function mergeInWorker(start: () => Worker): MergeOffPage {
  let next = 0;
  const waiting = new Map<number, { request: MergeRequest; resolve: (result: MergeResult) => void }>();
  const onPage = ({ type, base, mine, theirs }: MergeRequest) => mergeDocument(type, base, mine, theirs);
  const worker = workerBeside<MergeAnswer>(
    start,
    (answer) => {
      waiting.get(answer.id)?.resolve(answer.result);
      waiting.delete(answer.id);
    },
    () => {
      for (const { request, resolve } of waiting.values()) resolve(onPage(request));
      waiting.clear();
    },
  );
  return async (type, base, mine, theirs) => {
    // Only the title and content cross: a record with more members may hold what cannot be copied there.
    const side = ({ title, content }: MergeSide): MergeSide => ({ title, content });
    const request = { id: ++next, type, base: side(base), mine: side(mine), theirs: side(theirs) };
    const running = worker();
    if (!running) return onPage(request);
    return new Promise((resolve) => {
      waiting.set(request.id, { request, resolve });
      try {
        running.postMessage(request);
      } catch {
        waiting.delete(request.id);
        resolve(onPage(request));
      }
    });
  };
}

const inWorker = mergeInWorker(() => new Worker(new URL('./mergeWorker.ts', import.meta.url), { type: 'module' }));

/**
 * The same merge as `mergeDocument`; above `MERGE_OFF_PAGE_ABOVE` characters it runs in a worker, else inline;
 * where no worker can run (jsdom, a failed worker) it runs inline.
 */
export function mergeDocumentOffPage(type: string, base: MergeSide, mine: MergeSide, theirs: MergeSide): Promise<MergeResult> {
  const size = base.content.length + mine.content.length + theirs.content.length;
  if (size <= MERGE_OFF_PAGE_ABOVE) return Promise.resolve(mergeDocument(type, base, mine, theirs));
  return inWorker(type, base, mine, theirs);
}
