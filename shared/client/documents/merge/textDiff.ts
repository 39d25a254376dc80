// The diff a text merge is built on: by lines first, then by characters inside the lines that changed, so a
// large text edited in a few places costs little more than reading it, and by code points, so that two
// astral characters sharing their first half never look partly equal. The diff is not cleaned up for
// reading: that would turn text a side kept into text it deleted and typed again, which an edit of the other
// side's beside it would then bring back twice.
import { commonEnds } from '../../base/commonEnds';
import { cleanupSemantic, DIFF_DELETE, DIFF_EQUAL, DIFF_INSERT, makeDiff, type Diff } from '@sanity/diff-match-patch';

/** A stretch of the diff: kept (0), only in the base (-1) or only in the side (1), and its length in code units. */
export type Run = readonly [operation: -1 | 0 | 1, length: number];

/**
 * Seconds one diff may take before it settles for a coarser answer: still exact, but wider edits, in which
 * kept text looks deleted and typed again (an overlapping edit of the other side may then keep it twice).
 * Edits as people make them finish far sooner, so this only bounds pathological texts.
 */
const DIFF_TIMEOUT_SECONDS = 2;

/**
 * Changed text whose two sides, stripped of what they share at their ends, multiply to more than this is
 * too long to diff at once: a character diff costs about that product.
 */
const DIFF_AT_ONCE_UP_TO = 1_000_000;

/**
 * Changed text shorter than this on one side is never taken as a rewrite: in a small edit, each letter it
 * kept is one the other side may have edited too.
 */
const REWRITE_AT_LEAST = 64;

/**
 * Kept lines shorter than this in all (blank lines, a lone brace) do not hold two changes apart: the diff of
 * lines may have matched them by chance, so the characters around them are diffed together.
 */
const ANCHOR_AT_LEAST = 64;

const isHighSurrogate = (unit: number) => unit >= 0xd800 && unit <= 0xdbff;
const isLowSurrogate = (unit: number) => unit >= 0xdc00 && unit <= 0xdfff;

/** Whether a cut of `text` before index `at` would separate the two halves of an astral character. */
export function splitsPair(text: string, at: number): boolean {
  return at > 0 && at < text.length && isHighSurrogate(text.charCodeAt(at - 1)) && isLowSurrogate(text.charCodeAt(at));
}

/** How many code units the texts share at their start and, in what is left, at their end, neither bound inside an astral character. */
export function wholeCommonEnds(a: string, b: string): readonly [prefix: number, suffix: number] {
  const [start, end] = commonEnds(a, b);
  const prefix = splitsPair(a, start) || splitsPair(b, start) ? start - 1 : start;
  const suffix = splitsPair(a, a.length - end) || splitsPair(b, b.length - end) ? end - 1 : end;
  return [prefix, suffix];
}

const SURROGATE = /[\uD800-\uDFFF]/;

/** Code units a diff may stand in with: all but the surrogates, which the diff library treats as halves. */
const UNITS = 0x10000 - 0x800;
const unitAt = (index: number) => (index < 0xd800 ? index : index + 0x800);

function fromUnits(units: readonly number[]): string {
  const parts: string[] = [];
  for (let i = 0; i < units.length; i += 8192) parts.push(String.fromCharCode(...units.slice(i, i + 8192)));
  return parts.join('');
}

interface CharacterDiff {
  readonly diffs: readonly Diff[];
  /** The length in the texts' own code units of a diff's piece. */
  readonly length: (piece: string) => number;
}

/** The diff of two texts by code points. */
function characterDiff(base: string, side: string): CharacterDiff {
  const options = { checkLines: false, timeout: DIFF_TIMEOUT_SECONDS };
  const byUnits = () => ({ diffs: makeDiff(base, side, options), length: (piece: string) => piece.length });
  if (!SURROGATE.test(base) && !SURROGATE.test(side)) return byUnits();
  // Each astral character is stood in for by a code unit neither text uses.
  const used = new Set<number>();
  for (const text of [base, side]) for (let i = 0; i < text.length; i++) used.add(text.charCodeAt(i));
  const standIn = new Map<number, number>();
  const isStandIn = new Set<number>();
  let next = 0xe000;
  const encode = (text: string): string | null => {
    const units: number[] = [];
    for (let i = 0; i < text.length; i++) {
      const unit = text.charCodeAt(i);
      const point = text.codePointAt(i)!;
      if (point === unit) {
        units.push(unit);
        continue;
      }
      i++;
      let stand = standIn.get(point);
      if (stand === undefined) {
        while (next <= 0xfffd && used.has(next)) next++;
        if (next > 0xfffd) return null;
        standIn.set(point, (stand = next++));
        isStandIn.add(stand);
      }
      units.push(stand);
    }
    return fromUnits(units);
  };
  const encodedBase = encode(base);
  const encodedSide = encodedBase === null ? null : encode(side);
  // So many distinct characters that no units are left: by code units, whose library keeps pairs whole.
  if (encodedBase === null || encodedSide === null) return byUnits();
  const length = (piece: string) => {
    let units = piece.length;
    for (let i = 0; i < piece.length; i++) if (isStandIn.has(piece.charCodeAt(i))) units++;
    return units;
  };
  return { diffs: makeDiff(encodedBase, encodedSide, options), length };
}

const sum = (lines: readonly string[]) => lines.reduce((total, line) => total + line.length, 0);

/**
 * Changed text on both sides: a character diff, unless it is a rewrite, which is taken whole: all its diff
 * keeps are stray letters that the library's semantic clean-up would drop. Too long to diff at once, it is
 * diffed line by line where as many lines changed on both sides (each taken as edited where it stands), and
 * else taken whole.
 */
function changedRuns(before: string, after: string, lines?: readonly [readonly string[], readonly string[]]): Run[] {
  const [prefix, suffix] = wholeCommonEnds(before, after);
  const [removed, added] = [before.length - prefix - suffix, after.length - prefix - suffix];
  const run = (operation: Run[0], length: number): Run[] => (length > 0 ? [[operation, length]] : []);
  const whole = [...run(DIFF_EQUAL, prefix), ...run(DIFF_DELETE, removed), ...run(DIFF_INSERT, added), ...run(DIFF_EQUAL, suffix)];
  if (removed === 0 || added === 0) return whole;
  if (removed * added > DIFF_AT_ONCE_UP_TO) {
    const [deleted, inserted] = lines ?? [[], []];
    return deleted.length > 1 && deleted.length === inserted.length ? deleted.flatMap((line, i) => changedRuns(line, inserted[i]!)) : whole;
  }
  const { diffs, length } = characterDiff(before.slice(prefix, before.length - suffix), after.slice(prefix, after.length - suffix));
  const rewritten = Math.min(removed, added) >= REWRITE_AT_LEAST && !cleanupSemantic([...diffs]).some(([operation]) => operation === DIFF_EQUAL);
  if (rewritten) return whole;
  return [...run(DIFF_EQUAL, prefix), ...diffs.map(([operation, piece]): Run => [operation, length(piece)]), ...run(DIFF_EQUAL, suffix)];
}

/** Lines the two sides changed between lines they kept. */
function blockRuns(deleted: readonly string[], inserted: readonly string[]): Run[] {
  return changedRuns(deleted.join(''), inserted.join(''), [deleted, inserted]);
}

/** A text's lines, each with its line feed. */
const linesOf = (text: string) => text.match(/[^\n]*\n|[^\n]+$/g) ?? [];

/** The diff of `base` into `side` as runs; touching runs of one kind are not merged. */
export function diffRuns(base: string, side: string): Run[] {
  // Each distinct line is stood in for by one code unit; past the last unit, the rest of a text is one line.
  const unitOf = new Map<string, number>();
  const encode = (text: string) => {
    const lines = linesOf(text);
    const units: number[] = [];
    for (let i = 0; i < lines.length; i++) {
      if (unitOf.size >= UNITS - 2 && !unitOf.has(lines[i]!)) lines.splice(i, lines.length - i, lines.slice(i).join(''));
      const line = lines[i]!;
      let unit = unitOf.get(line);
      if (unit === undefined) unitOf.set(line, (unit = unitAt(unitOf.size)));
      units.push(unit);
    }
    return { lines, text: fromUnits(units) };
  };
  const [b, s] = [encode(base), encode(side)];
  // Loops, not spreads into push: an engine may refuse a call with that many arguments.
  const runs: Run[] = [];
  const append = <T>(to: T[], items: readonly T[]) => {
    for (const item of items) to.push(item);
  };
  let [atBase, atSide] = [0, 0];
  let [deleted, inserted]: string[][] = [[], []];
  const flush = () => {
    if (deleted.length > 0 || inserted.length > 0) append(runs, blockRuns(deleted, inserted));
    [deleted, inserted] = [[], []];
  };
  const diffs = makeDiff(b.text, s.text, { checkLines: false, timeout: DIFF_TIMEOUT_SECONDS });
  diffs.forEach(([operation, units], index) => {
    const count = units.length;
    if (operation === DIFF_EQUAL) {
      const kept = b.lines.slice(atBase, (atBase += count));
      atSide += count;
      const betweenChanges = (deleted.length > 0 || inserted.length > 0) && index < diffs.length - 1;
      if (betweenChanges && sum(kept) < ANCHOR_AT_LEAST) {
        append(deleted, kept);
        append(inserted, kept);
        return;
      }
      flush();
      runs.push([DIFF_EQUAL, sum(kept)]);
    } else if (operation === DIFF_DELETE) {
      append(deleted, b.lines.slice(atBase, (atBase += count)));
    } else {
      append(inserted, s.lines.slice(atSide, (atSide += count)));
    }
  });
  flush();
  return runs;
}
