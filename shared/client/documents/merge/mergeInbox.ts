// What the page and the merging worker say to each other, and the worker's side of it.
import { changedStretches, type TextChange } from '../../editors/textChanges';
import { mergeDocument } from './mergeDocument';

/** What the page sends: the pieces of the three contents (base, mine, theirs) first, then the request. */
export type MergeMessage =
  | { readonly id: number; readonly piece: string }
  | {
      readonly id: number;
      readonly type: string;
      readonly titles: readonly [string, string, string];
      /** How many of the pieces before it make each content. */
      readonly pieces: readonly [number, number, number];
    };

/** The merge as the worker answers it: a merged content as the stretches that turn mine into it. */
export type MergeAnswer = {
  readonly id: number;
  readonly result: { readonly kind: 'copy' } | { readonly kind: 'merged'; readonly title: string; readonly changes: readonly TextChange[] };
};

/** The worker's side: gathers each request's pieces and answers it once it is whole. */
export function mergeWorkerInbox(reply: (answer: MergeAnswer) => void): (message: MergeMessage) => void {
  const held = new Map<number, string[]>();
  return (message) => {
    const pieces = held.get(message.id) ?? [];
    if ('piece' in message) {
      pieces.push(message.piece);
      held.set(message.id, pieces);
      return;
    }
    held.delete(message.id);
    const [baseCount, mineCount] = message.pieces;
    const contents = [
      pieces.slice(0, baseCount).join(''),
      pieces.slice(baseCount, baseCount + mineCount).join(''),
      pieces.slice(baseCount + mineCount).join(''),
    ];
    const [base, mine, theirs] = contents.map((content, i) => ({ title: message.titles[i]!, content }));
    const result = mergeDocument(message.type, base!, mine!, theirs!);
    reply({
      id: message.id,
      result: result.kind === 'copy' ? result : { kind: 'merged', title: result.title, changes: changedStretches(mine!.content, result.content) },
    });
  };
}
