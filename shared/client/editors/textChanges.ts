// How a text field takes a new text from outside (another device's changes merged into the draft): as the
// separate stretches that changed, so that everything the user has in between (the caret, a selection, the
// lines in view, the undo history) is mapped through them instead of being replaced with one wide span.
import { DIFF_DELETE, DIFF_EQUAL, makeDiff } from '@sanity/diff-match-patch';

/** One replaced stretch: `from` to `to` in the old text becomes `insert`. */
export interface TextChange {
  readonly from: number;
  readonly to: number;
  readonly insert: string;
}

// Comparing a 5 MB text character by character took some 50 ms of the page's thread for every version
// another device saved; compared a block at a time, as whole strings, it takes a few.
const COMPARED_BLOCK = 4096;

/**
 * The diff of what lies between the common ends gives up refining after this long (seconds) and settles for
 * coarser stretches, so a huge text that changed all over never holds the page.
 */
export const DIFF_TIMEOUT_SECONDS = 0.05;

const isHighSurrogate = (code: number) => code >= 0xd800 && code <= 0xdbff;
const isLowSurrogate = (code: number) => code >= 0xdc00 && code <= 0xdfff;

/** The smallest single change that turns `from` into `to`: the part between their common ends. */
export function replacement(from: string, to: string): TextChange | null {
  if (from === to) return null;
  const shorter = Math.min(from.length, to.length);
  let start = 0;
  while (start + COMPARED_BLOCK <= shorter && from.slice(start, start + COMPARED_BLOCK) === to.slice(start, start + COMPARED_BLOCK)) {
    start += COMPARED_BLOCK;
  }
  while (start < shorter && from.charCodeAt(start) === to.charCodeAt(start)) start++;
  let end = 0;
  while (
    end + COMPARED_BLOCK <= shorter - start &&
    from.slice(from.length - end - COMPARED_BLOCK, from.length - end) === to.slice(to.length - end - COMPARED_BLOCK, to.length - end)
  ) {
    end += COMPARED_BLOCK;
  }
  while (end < shorter - start && from.charCodeAt(from.length - 1 - end) === to.charCodeAt(to.length - 1 - end)) end++;
  // A character outside the basic plane is one to the user: the stretch takes both of its halves.
  if (start > 0 && isHighSurrogate(from.charCodeAt(start - 1))) start--;
  if (end > 0 && isLowSurrogate(from.charCodeAt(from.length - end))) end--;
  return { from: start, to: from.length - end, insert: to.slice(start, to.length - end) };
}

/**
 * The stretches that turn `from` into `to`, in order and apart from each other, with positions in `from`;
 * none when the texts are equal. The common ends are cut off first, so only the part between them is diffed,
 * for at most `timeoutSeconds` before it settles for coarser stretches.
 */
export function changedStretches(from: string, to: string, timeoutSeconds = DIFF_TIMEOUT_SECONDS): TextChange[] {
  const span = replacement(from, to);
  if (!span) return [];
  const old = from.slice(span.from, span.to);
  if (old === '' || span.insert === '') return [span];
  const stretches: TextChange[] = [];
  let position = span.from;
  let pending: { from: number; to: number; insert: string } | null = null;
  for (const [operation, text] of makeDiff(old, span.insert, { timeout: timeoutSeconds })) {
    if (operation === DIFF_EQUAL) {
      if (pending) stretches.push(pending);
      pending = null;
      position += text.length;
      continue;
    }
    pending ??= { from: position, to: position, insert: '' };
    if (operation === DIFF_DELETE) {
      position += text.length;
      pending.to = position;
    } else {
      pending.insert += text;
    }
  }
  if (pending) stretches.push(pending);
  return stretches;
}
