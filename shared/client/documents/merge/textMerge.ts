// Three-way merge of plain text by characters. Each side's edits are found as a diff against the base and
// combined in the base's coordinates, so nothing either side typed is dropped or doubled, and the result
// does not depend on which side is whose: every device that merges the same three texts gets the same one.
import { DIFF_DELETE, DIFF_EQUAL } from '@sanity/diff-match-patch';
import { diffRuns, splitsPair, wholeCommonEnds } from './textDiff';

/** One side's replacement of the base's characters [start, end) by `text`; an insertion has start === end. */
interface Edit {
  readonly start: number;
  readonly end: number;
  readonly text: string;
}

interface SideEdit extends Edit {
  readonly side: 0 | 1;
}

/**
 * The edits that turn `base` into `side`, in order, each separated from the next by at least one unchanged
 * character, and none cutting an astral character in two (so every piece of the result is whole UTF-16).
 */
function editsOf(base: string, side: string): Edit[] {
  // Large documents are edited in a few places: the diff only sees the stretch from the first to the last.
  const [prefix, suffix] = wholeCommonEnds(base, side);
  const runs = diffRuns(base.slice(prefix, base.length - suffix), side.slice(prefix, side.length - suffix));
  // Spans in both texts' coordinates: an unchanged character has the same neighbours in both.
  const spans: { start: number; end: number; sideStart: number; sideEnd: number }[] = [];
  let at = prefix;
  let sideAt = prefix;
  let open: (typeof spans)[number] | null = null;
  for (const [operation, length] of runs) {
    if (operation === DIFF_EQUAL) {
      if (length > 0) open = null;
      at += length;
      sideAt += length;
      continue;
    }
    if (!open) spans.push((open = { start: at, end: at, sideStart: sideAt, sideEnd: sideAt }));
    if (operation === DIFF_DELETE) open.end = at += length;
    else open.sideEnd = sideAt += length;
  }
  // Should the diff place an edit in the middle of an astral character, sliding it back by that one code unit
  // keeps it what it was (an insertion stays an insertion); where it cannot slide, it takes in the rest of
  // the character.
  const whole: typeof spans = [];
  for (const span of spans) {
    if (splitsPair(base, span.start)) {
      const unit = base[span.start - 1]!;
      const slides = [base.slice(span.start, span.end), side.slice(span.sideStart, span.sideEnd)].every((t) => t === '' || t.endsWith(unit));
      if (slides) span.end--, span.sideEnd--;
      span.start--;
      span.sideStart--;
    }
    if (splitsPair(base, span.end)) {
      const unit = base[span.end]!;
      const slides = [base.slice(span.start, span.end), side.slice(span.sideStart, span.sideEnd)].every((t) => t === '' || t.startsWith(unit));
      if (slides) span.start++, span.sideStart++;
      span.end++;
      span.sideEnd++;
    }
    const previous = whole[whole.length - 1];
    if (previous && previous.end >= span.start) {
      previous.end = span.end;
      previous.sideEnd = span.sideEnd;
    } else whole.push(span);
  }
  return whole.map((span) => ({ start: span.start, end: span.end, text: side.slice(span.sideStart, span.sideEnd) }));
}

/** Edits of the two sides that cannot both apply as they are: they share base characters, or one inserts inside the other. */
const overlap = (a: Edit, b: Edit) => a.start < b.end && b.start < a.end;

const isSubsequence = (short: string, long: string) => {
  let i = 0;
  for (let j = 0; i < short.length && j < long.length; j++) if (short.charCodeAt(i) === long.charCodeAt(j)) i++;
  return i === short.length;
};

/**
 * Both sides' texts for one place. One that the other already holds in order is taken once: that is our own
 * earlier save coming back while we typed on. Otherwise both, the smaller text first, whichever side is mine.
 */
function bothTexts(x: string, y: string): string {
  if (x === y) return x;
  if (x.length <= y.length && isSubsequence(x, y)) return y;
  if (y.length < x.length && isSubsequence(y, x)) return x;
  return x < y ? x + y : y + x;
}

/** The base's [start, end) with the given edits of one side (inside that range, in order) applied. */
function applied(base: string, start: number, end: number, edits: readonly Edit[]): string {
  const parts: string[] = [];
  let at = start;
  for (const edit of edits) {
    parts.push(base.slice(at, edit.start), edit.text);
    at = edit.end;
  }
  parts.push(base.slice(at, end));
  return parts.join('');
}

/**
 * What overlapping edits of both sides leave of their range. Where one side only deleted, the other side's
 * version stands, so text it inserted or changed inside the deletion survives; where both only deleted, the
 * union is gone; where both wrote, both versions are kept.
 */
function resolveOverlap(base: string, edits: readonly SideEdit[]): Edit {
  const start = edits[0]!.start;
  const end = edits.reduce((far, e) => Math.max(far, e.end), start);
  const [a, b] = [0, 1].map((side) => edits.filter((e) => e.side === side));
  const onlyDeletes = (side: readonly Edit[]) => side.every((e) => e.text === '');
  const versionA = applied(base, start, end, a!);
  const versionB = applied(base, start, end, b!);
  let text: string;
  if (versionA === versionB) text = versionA;
  else if (onlyDeletes(a!) && onlyDeletes(b!)) text = '';
  else if (onlyDeletes(a!)) text = versionB;
  else if (onlyDeletes(b!)) text = versionA;
  else text = bothTexts(versionA, versionB);
  return { start, end, text };
}

const byPlace = (x: Edit, y: Edit) => x.start - y.start || x.end - y.end;

/**
 * Edits that overlap, directly or through a chain, as groups; an edit that overlaps none is a group of one.
 * Sorted by start, and with one side's edits apart from each other, an edit can only overlap the other
 * side's latest member of the open group.
 */
function overlapGroups(edits: readonly SideEdit[]): SideEdit[][] {
  const groups: SideEdit[][] = [];
  let latest: [SideEdit | null, SideEdit | null] = [null, null];
  for (const edit of edits) {
    const other = latest[1 - edit.side];
    if (other && overlap(edit, other)) groups[groups.length - 1]!.push(edit);
    else {
      groups.push([edit]);
      latest = [null, null];
    }
    latest[edit.side] = edit;
  }
  return groups;
}

/**
 * What each group puts in place of its range. An insertion alone at a place meets the other side's lone
 * edit there (an insertion at the same spot, or an edit that starts or ends at it): their texts are one
 * place's, given by bothTexts, and a deletion still applies.
 */
function placedEdits(base: string, groups: readonly SideEdit[][]): Edit[] {
  const lone = new Map<string, SideEdit>();
  const placeKey = (side: number, key: 'start' | 'end', at: number, zeroWidth: boolean) => `${side} ${key} ${at} ${zeroWidth}`;
  for (const group of groups) {
    const edit = group[0]!;
    if (group.length > 1) continue;
    const zeroWidth = edit.start === edit.end;
    lone.set(placeKey(edit.side, 'start', edit.start, zeroWidth), edit);
    if (!zeroWidth) lone.set(placeKey(edit.side, 'end', edit.end, false), edit);
  }
  const paired = new Set<SideEdit>();
  const placed: Edit[] = [];
  const placedAt = new Map<SideEdit, number>();
  for (const group of groups) {
    if (group.length > 1) {
      placed.push(resolveOverlap(base, group));
      continue;
    }
    const edit = group[0]!;
    if (paired.has(edit)) continue;
    const other = 1 - edit.side;
    const partner =
      edit.start !== edit.end
        ? undefined
        : [
            lone.get(placeKey(other, 'start', edit.start, true)),
            lone.get(placeKey(other, 'start', edit.start, false)),
            lone.get(placeKey(other, 'end', edit.start, false)),
          ].find((candidate) => candidate !== undefined && !paired.has(candidate));
    if (!partner) {
      placedAt.set(edit, placed.push(edit) - 1);
      continue;
    }
    paired.add(partner);
    // A partner that ends here was placed already: the pair takes its place.
    const pair = { start: partner.start, end: partner.end, text: bothTexts(edit.text, partner.text) };
    const at = placedAt.get(partner);
    if (at === undefined) placed.push(pair);
    else placed[at] = pair;
  }
  return placed.sort(byPlace);
}

/**
 * The text with both sides' edits of `base`. Edits apart from each other both apply; an edit made on both
 * sides applies once; insertions at one place are both kept in an order that does not depend on the sides.
 */
export function mergeText(base: string, mine: string, theirs: string): string {
  if (mine === theirs || theirs === base) return mine;
  if (mine === base) return theirs;
  const edits: SideEdit[] = [
    ...editsOf(base, mine).map((e) => ({ ...e, side: 0 as const })),
    ...editsOf(base, theirs).map((e) => ({ ...e, side: 1 as const })),
  ].sort(byPlace);
  const parts: string[] = [];
  let at = 0;
  for (const edit of placedEdits(base, overlapGroups(edits))) {
    parts.push(base.slice(at, edit.start), edit.text);
    at = edit.end;
  }
  parts.push(base.slice(at));
  return parts.join('');
}
