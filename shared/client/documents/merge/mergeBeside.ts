// The road to the merging worker, with the page itself for small documents and wherever no worker can run.
// Handing a worker three texts of megabytes copies them on the page's thread in one task (a tenth of a
// second and more for 5 MB), and so does taking the merged text back: the texts go over in pieces, one per
// task, and only the stretches that turn mine into the merge come back, which the page applies to its own
// string.
import type { TextChange } from '../../editors/textChanges';
import { PIECE_LENGTH } from '../../service/workerTransport';
import { workerBeside } from '../../service/workerBeside';
import { mergeDocument, type MergeResult, type MergeSide } from './mergeDocument';
import type { MergeAnswer, MergeMessage } from './mergeInbox';

/**
 * Characters (base, mine and theirs together) above which a merge goes to the worker. A note of a few KB
 * stays on the page; at this size the slowest merges bench/client/mergeInline.mjs makes (every line of a
 * text, every title of a task list, every cell of a sheet edited) take a few ms, about 20 on a first, cold run.
 */
export const MERGE_OFF_PAGE_ABOVE = 20_000;

export type MergeOffPage = (type: string, base: MergeSide, mine: MergeSide, theirs: MergeSide) => Promise<MergeResult>;

/** Merges in the worker `start` makes; should it fail, what it had not answered is merged on the page. */
export function mergeInWorker(start: () => Worker): MergeOffPage {
  let next = 0;
  const waiting = new Map<number, { readonly sides: readonly [MergeSide, MergeSide, MergeSide]; readonly type: string; resolve: (result: MergeResult) => void }>();
  const onPage = (type: string, [base, mine, theirs]: readonly [MergeSide, MergeSide, MergeSide]) => mergeDocument(type, base, mine, theirs);
  const worker = workerBeside<MergeAnswer>(
    start,
    ({ id, result }) => {
      const entry = waiting.get(id);
      waiting.delete(id);
      if (!entry) return;
      const mine = entry.sides[1].content;
      entry.resolve(result.kind === 'copy' ? result : { kind: 'merged', title: result.title, content: applied(mine, result.changes) });
    },
    () => {
      for (const { type, sides, resolve } of waiting.values()) resolve(onPage(type, sides));
      waiting.clear();
    },
  );
  // Requests are handed over one after another, pieces and all.
  let posting = Promise.resolve();
  return (type, base, mine, theirs) => {
    const sides = [base, mine, theirs] as const;
    const running = worker();
    if (!running) return Promise.resolve(onPage(type, sides));
    return new Promise((resolve) => {
      const id = ++next;
      waiting.set(id, { type, sides, resolve });
      const handOver = async () => {
        const counts: number[] = [];
        for (const { content } of sides) {
          counts.push(Math.ceil(content.length / PIECE_LENGTH));
          for (let at = 0; at < content.length; at += PIECE_LENGTH) {
            await nextTask();
            if (!waiting.has(id)) return;
            running.postMessage({ id, piece: content.slice(at, at + PIECE_LENGTH) } satisfies MergeMessage);
          }
        }
        // Only the titles and contents cross: a record with more members may hold what cannot be copied there.
        const titles = [base.title, mine.title, theirs.title] as const;
        running.postMessage({ id, type, titles, pieces: counts as [number, number, number] } satisfies MergeMessage);
      };
      posting = posting.then(handOver).catch(() => {
        if (waiting.delete(id)) resolve(onPage(type, sides));
      });
    });
  };
}

function applied(text: string, changes: readonly TextChange[]): string {
  const parts: string[] = [];
  let at = 0;
  for (const change of changes) {
    parts.push(text.slice(at, change.from), change.insert);
    at = change.to;
  }
  parts.push(text.slice(at));
  return parts.join('');
}

function nextTask(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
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
