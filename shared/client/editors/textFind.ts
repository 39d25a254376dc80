// The find bar's count of a query's matches in the whole text, on the text editor's own search. Pure: a text
// and a selection in, the count out.
import { SearchQuery } from '@codemirror/search';
import { Text, type EditorState } from '@codemirror/state';
import type { FindOptions, TextRange } from './findCommands';

/** Matches are counted up to this many; beyond it the bar says so rather than keep counting. */
export const COUNTED_MATCHES = 9999;

/** The search for a query, taken as written: no escapes in it unless it is a regular expression. */
export function searchQueryOf(options: FindOptions): SearchQuery {
  return new SearchQuery({ ...options, literal: true });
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
