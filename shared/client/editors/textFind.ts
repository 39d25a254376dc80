// Finding a query in a whole text, for both editors' find bars: one search (the text editor's own), so a query
// finds the same stretches in a plain text and in a Markdown source. Pure: a text in, ranges and edits out.
import { SearchQuery } from '@codemirror/search';
import { Text, type EditorState } from '@codemirror/state';
import type { FindOptions, TextRange } from './findCommands';
import type { SourceEdit } from './markdownEditing';

/** Matches are counted up to this many; beyond it the bar says so rather than keep counting. */
export const COUNTED_MATCHES = 9999;

/** The search for a query, taken as written: no escapes in it unless it is a regular expression. */
export function searchQueryOf(options: FindOptions): SearchQuery {
  return new SearchQuery({ ...options, literal: true });
}

let lastText = '';
let lastDoc = Text.empty;

/** A text as the search reads it; the text of the last call is kept, as a bar asks about one text many times. */
export function docOf(text: string): Text {
  if (text !== lastText) {
    lastText = text;
    lastDoc = Text.of(text.split('\n'));
  }
  return lastDoc;
}

/** A match as the search's cursor gives it; not `precise` when it starts or ends inside a character that case folding widens. */
type Match = TextRange & { readonly precise?: boolean; readonly match?: RegExpExecArray };
type Cursor = Iterator<Match>;

const same = (a: TextRange, b: TextRange) => a.from === b.from && a.to === b.to;

function firstOf(cursor: Cursor, skip?: TextRange): Match | null {
  for (let next = cursor.next(); !next.done; next = cursor.next()) {
    if (!skip || !same(next.value, skip)) return next.value;
  }
  return null;
}

function lastOf(cursor: Cursor, skip: TextRange): Match | null {
  let found: Match | null = null;
  for (let next = cursor.next(); !next.done; next = cursor.next()) {
    if (!same(next.value, skip)) found = next.value;
  }
  return found;
}

/** The matches of the last count: a step or a click only moves the selection among them, with no new scan. */
let counted: { doc: Text; query: SearchQuery; starts: number[]; ends: number[]; more: boolean } | null = null;

/**
 * Where the selection stands among the matches: its number (0 when it is on none) and the total. Counting
 * scans the whole text (about a third of a second per MB), so the matches of one text and query are kept.
 */
export function matchPosition(source: EditorState | Text, query: SearchQuery, selection: TextRange): { current: number; total: number; more: boolean } {
  if (!query.valid) return { current: 0, total: 0, more: false };
  const doc = source instanceof Text ? source : source.doc;
  if (!counted || counted.doc !== doc || !counted.query.eq(query)) {
    const cursor = query.getCursor(source);
    const starts: number[] = [];
    const ends: number[] = [];
    let more = false;
    for (let next = cursor.next(); !next.done; next = cursor.next()) {
      starts.push(next.value.from);
      ends.push(next.value.to);
      if (starts.length >= COUNTED_MATCHES) {
        more = !cursor.next().done;
        break;
      }
    }
    counted = { doc, query, starts, ends, more };
  }
  const { starts, ends, more } = counted;
  // Matches never overlap, so they stand in the order of their starts.
  let low = 0;
  let high = starts.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (starts[middle]! < selection.from) low = middle + 1;
    else high = middle;
  }
  const current = starts[low] === selection.from && ends[low] === selection.to ? low + 1 : 0;
  return { current, total: starts.length, more };
}

export function matchCountText({ current, total, more }: { current: number; total: number; more: boolean }): string {
  if (total === 0) return '无结果';
  const all = more ? `${total}+` : String(total);
  return current ? `第 ${current} / ${all} 个` : `共 ${all} 个`;
}

/** The first match from `position` on, else (going round) from the start; never `skip` itself. */
function matchFrom(doc: Text, query: SearchQuery, position: number, skip?: TextRange): Match | null {
  if (!query.valid) return null;
  return firstOf(query.getCursor(doc, position), skip) ?? firstOf(query.getCursor(doc, 0), skip);
}

const rangeOf = (match: Match | null): TextRange | null => match && { from: match.from, to: match.to };

/** The match after the selection, going round past the end. */
export function nextMatch(doc: Text, query: SearchQuery, selection: TextRange): TextRange | null {
  return rangeOf(matchFrom(doc, query, selection.to, selection));
}

/** The match before the selection, going round past the start. */
export function previousMatch(doc: Text, query: SearchQuery, selection: TextRange): TextRange | null {
  if (!query.valid) return null;
  return rangeOf(lastOf(query.getCursor(doc, 0, selection.from), selection) ?? lastOf(query.getCursor(doc, selection.to), selection));
}

/** `$&`, `$1`… and `$$` in the replacement of a regular expression, as the plain text editor reads them. */
export function expandReplacement(replace: string, match: RegExpExecArray): string {
  return replace.replace(/\$([$&]|\d+)/g, (whole, token: string) => {
    if (token === '&') return match[0];
    if (token === '$') return '$';
    for (let length = token.length; length > 0; length--) {
      const group = Number(token.slice(0, length));
      if (group > 0 && group < match.length) return (match[group] ?? '') + token.slice(length);
    }
    return whole;
  });
}

function replacementOf(query: SearchQuery, match: Match): string {
  return query.regexp && match.match ? expandReplacement(query.replace, match.match) : query.replace;
}

/**
 * One step of "替换": a selection that is the next match is replaced and the match after it selected;
 * otherwise the next match is only selected, to be looked at first. Null when there is no match.
 */
export function replaceNext(text: string, query: SearchQuery, selection: TextRange): { readonly select: TextRange } | { readonly edit: SourceEdit } | null {
  const doc = docOf(text);
  const match = matchFrom(doc, query, selection.from);
  if (!match) return null;
  if (!same(match, selection)) return { select: { from: match.from, to: match.to } };
  // A stretch that is not exactly the match is not replaced; the step goes on to the next one.
  if (match.precise === false) {
    const after = nextMatch(doc, query, match);
    return after && { select: after };
  }
  const insert = replacementOf(query, match);
  const replaced = text.slice(0, match.from) + insert + text.slice(match.to);
  const end = match.from + insert.length;
  const after = nextMatch(docOf(replaced), query, { from: end, to: end }) ?? { from: end, to: end };
  return { edit: { text: replaced, selectionStart: after.from, selectionEnd: after.to } };
}

/** "全部替换": every match replaced in one edit, the caret kept before the same text. Null when there is none. */
export function replaceAll(text: string, query: SearchQuery, selection: TextRange): SourceEdit | null {
  if (!query.valid) return null;
  const parts: string[] = [];
  let copied = 0;
  // How far the replacements so far moved the text after them; the caret is placed at the first match that
  // reaches the selection, before it when the selection starts inside it.
  let shift = 0;
  let caret: number | null = null;
  const cursor: Cursor = query.getCursor(docOf(text));
  for (let next = cursor.next(); !next.done; next = cursor.next()) {
    const match = next.value;
    if (match.precise === false) continue;
    const insert = replacementOf(query, match);
    if (caret === null && match.to > selection.from) caret = Math.min(match.from, selection.from) + shift;
    parts.push(text.slice(copied, match.from), insert);
    copied = match.to;
    shift += insert.length - (match.to - match.from);
  }
  if (parts.length === 0) return null;
  parts.push(text.slice(copied));
  caret ??= selection.from + shift;
  return { text: parts.join(''), selectionStart: caret, selectionEnd: caret };
}
