// How a text field takes a new text from outside (another device's changes merged into the draft): as the
// separate stretches that changed, so that everything the user has in between (the caret, a selection, the
// lines in view, the undo history) is mapped through them instead of being replaced with one wide span.
// Every step is bounded, so a text of megabytes never holds the page: past a bound, a coarser stretch.
import { DIFF_DELETE, DIFF_EQUAL, makeDiff } from '@sanity/diff-match-patch';
import { diffArrays } from 'diff';
import { commonEnds } from '../base/commonEnds';

/** One replaced stretch: `from` to `to` in the old text becomes `insert`. */
export interface TextChange {
  readonly from: number;
  readonly to: number;
  readonly insert: string;
}

/**
 * A stretch with at most this many characters (old and new together) is diffed character by character; a
 * longer one is first diffed by lines, and only the lines that differ are diffed further. A character diff of
 * megabytes would compare along millions of characters at each step and hold the page for half a second.
 */
export const CHARACTER_DIFF_UP_TO = 100_000;

/**
 * How long the diffs of one new text may take, all together: past it, the character diff settles for coarser
 * stretches, and a line diff or a stretch not yet refined is taken whole.
 */
export const DIFF_BUDGET_MS = 50;

/**
 * The line diff of a long stretch gives up after this many changed lines, and the whole stretch is replaced as
 * one: another device's replace-all over a long text is not worth holding the page for.
 */
export const CHANGED_LINES_UP_TO = 200;

const isHighSurrogate = (code: number) => code >= 0xd800 && code <= 0xdbff;
const isLowSurrogate = (code: number) => code >= 0xdc00 && code <= 0xdfff;

/** The smallest single change that turns `from` into `to`: the part between their common ends. */
export function replacement(from: string, to: string): TextChange | null {
  if (from === to) return null;
  let [start, end] = commonEnds(from, to);
  // A character outside the basic plane is one to the user: the stretch takes both of its halves.
  if (start > 0 && isHighSurrogate(from.charCodeAt(start - 1))) start--;
  if (end > 0 && isLowSurrogate(from.charCodeAt(from.length - end))) end--;
  return { from: start, to: from.length - end, insert: to.slice(start, to.length - end) };
}

/**
 * The stretches that turn `from` into `to`, in order and apart from each other, with positions in `from`;
 * none when the texts are equal. The common ends are cut off first, so only the part between them is diffed;
 * without `timed`, the diffs take the time they need (for tests that must not depend on the machine's load).
 */
export function changedStretches(from: string, to: string, timed = true): TextChange[] {
  const deadline = timed ? performance.now() + DIFF_BUDGET_MS : Infinity;
  // What is left of the budget, in milliseconds; null once it is spent.
  const left = () => {
    const rest = deadline - performance.now();
    return rest > 0 ? Math.min(rest, 3_600_000) : null;
  };
  const refined = (stretch: TextChange, old: string): TextChange[] => {
    const rest = left();
    const small = old !== '' && stretch.insert !== '' && old.length + stretch.insert.length <= CHARACTER_DIFF_UP_TO;
    return small && rest !== null ? characterStretches(old, stretch.insert, stretch.from, rest / 1000) : [stretch];
  };
  const span = replacement(from, to);
  if (!span) return [];
  const old = from.slice(span.from, span.to);
  if (old === '' || span.insert === '') return [span];
  if (old.length + span.insert.length <= CHARACTER_DIFF_UP_TO) return refined(span, old);
  // Added around the old text, or cut from around it (edits near both ends): found in one search.
  const inside = containedStretches(old, span.insert, span.from);
  if (inside) return inside;
  const rest = left();
  const lines = rest === null ? null : lineStretches(old, span.insert, span.from, timed ? rest : undefined);
  if (!lines) return [span];
  return lines.flatMap((stretch) => refined(stretch, from.slice(stretch.from, stretch.to)));
}

/** The two stretches around `old` inside `next`, or around `next` inside `old`; null when neither holds the other. */
function containedStretches(old: string, next: string, offset: number): TextChange[] | null {
  const grown = next.length > old.length;
  const at = grown ? next.indexOf(old) : old.indexOf(next);
  if (at === -1) return null;
  const inner = grown ? old.length : next.length;
  const stretches = grown
    ? [{ from: offset, to: offset, insert: next.slice(0, at) }, { from: offset + old.length, to: offset + old.length, insert: next.slice(at + inner) }]
    : [{ from: offset, to: offset + at, insert: '' }, { from: offset + at + inner, to: offset + old.length, insert: '' }];
  return stretches.filter((stretch) => stretch.from !== stretch.to || stretch.insert !== '');
}

/** Where each line of a text starts (its break belongs to it), and a hash of each line. */
function hashedLines(text: string): { starts: Int32Array; hashes: number[] } {
  // Numbers compare and allocate far cheaper than a slice per line: the lines of 5 MB are hashed in some 10 ms.
  let starts = new Int32Array(1024);
  let hashes = new Int32Array(1024);
  let count = 0;
  const add = (start: number, hash: number) => {
    if (count === starts.length) {
      const [grownStarts, grownHashes] = [new Int32Array(count * 2), new Int32Array(count * 2)];
      grownStarts.set(starts);
      grownHashes.set(hashes);
      [starts, hashes] = [grownStarts, grownHashes];
    }
    starts[count] = start;
    hashes[count++] = hash;
  };
  let hash = 0;
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    const code = text.charCodeAt(i);
    hash = Math.imul(hash ^ code, 16777619);
    if (code === 10) {
      add(start, hash);
      hash = 0;
      start = i + 1;
    }
  }
  if (start < text.length) add(start, hash);
  return { starts: starts.subarray(0, count), hashes: Array.from(hashes.subarray(0, count)) };
}

/**
 * The runs of whole lines that differ, positioned from `offset`; null when there are too many to be worth it.
 * Lines are matched by their hashes, and every run taken as unchanged is compared as text, so a collision of
 * two hashes gives up rather than a wrong stretch.
 */
function lineStretches(old: string, next: string, offset: number, timeout: number | undefined): TextChange[] | null {
  const before = hashedLines(old);
  const after = hashedLines(next);
  const options = timeout === undefined ? { maxEditLength: CHANGED_LINES_UP_TO } : { maxEditLength: CHANGED_LINES_UP_TO, timeout };
  const parts = diffArrays(before.hashes, after.hashes, options);
  if (!parts) return null;
  const startOf = (lines: { starts: Int32Array }, text: string, line: number) => (line < lines.starts.length ? lines.starts[line]! : text.length);
  const stretches: TextChange[] = [];
  let [oldLine, newLine] = [0, 0];
  let pending: { from: number; to: number; insert: string } | null = null;
  for (const part of parts) {
    const count = part.value.length;
    if (part.removed) {
      pending ??= { from: offset + startOf(before, old, oldLine), to: 0, insert: '' };
      oldLine += count;
      pending.to = offset + startOf(before, old, oldLine);
    } else if (part.added) {
      pending ??= { from: offset + startOf(before, old, oldLine), to: offset + startOf(before, old, oldLine), insert: '' };
      pending.insert += next.slice(startOf(after, next, newLine), startOf(after, next, newLine + count));
      newLine += count;
    } else {
      const kept = old.slice(startOf(before, old, oldLine), startOf(before, old, oldLine + count));
      if (kept !== next.slice(startOf(after, next, newLine), startOf(after, next, newLine + count))) return null;
      if (pending) stretches.push(pending);
      pending = null;
      oldLine += count;
      newLine += count;
    }
  }
  if (pending) stretches.push(pending);
  return stretches;
}

/** The stretches of a character diff between `old` and `next`, positioned from `offset`. */
function characterStretches(old: string, next: string, offset: number, timeoutSeconds: number): TextChange[] {
  const stretches: TextChange[] = [];
  let position = offset;
  let pending: { from: number; to: number; insert: string } | null = null;
  for (const [operation, text] of makeDiff(old, next, { timeout: timeoutSeconds, checkLines: false })) {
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
