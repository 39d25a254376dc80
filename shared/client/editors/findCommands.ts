// The keys of finding inside a text and the query they work with, shared by the editors' find bars. No
// search code here: the Markdown editor reads its keys at once and fetches the search only when it is used.
import type { KeyPress } from './markdownEditing';

/** A query as the find bar holds it: the text, its replacement and the three options. */
export interface FindOptions {
  readonly search: string;
  readonly replace: string;
  readonly caseSensitive: boolean;
  readonly regexp: boolean;
  readonly wholeWord: boolean;
}

export const NO_QUERY: FindOptions = { search: '', replace: '', caseSensitive: false, regexp: false, wholeWord: false };

/** A stretch of the text, in UTF-16 code units from its start. */
export interface TextRange {
  readonly from: number;
  readonly to: number;
}

/** How long a bar's count waits for the text or the query to settle before it counts again: counting walks the whole text. */
export const RECOUNT_AFTER_MS = 120;

export type FindCommand = 'find' | 'replace' | 'next' | 'previous' | 'close';

/**
 * What a key does for finding, or null. Ctrl+Shift+F is not Ctrl+F: it reaches the document search. Alt is
 * left out as in the other shortcuts, since Ctrl+Alt is AltGr on Windows.
 */
export function findCommandOf(press: KeyPress): FindCommand | null {
  const plain = !press.ctrlKey && !press.metaKey && !press.altKey;
  if (press.key === 'F3' && plain) return press.shiftKey ? 'previous' : 'next';
  if (press.key === 'Escape' && plain && !press.shiftKey) return 'close';
  if (!(press.ctrlKey || press.metaKey) || press.altKey || press.shiftKey) return null;
  switch (press.key.toLowerCase()) {
    case 'f':
      return 'find';
    case 'h':
      return 'replace';
    default:
      return null;
  }
}

/** Selections longer than this do not become the query: they were not selected to be looked for. */
const SEED_AT_MOST = 100;

/** The selected text, as the query a find bar opens with; null when the selection is not one to look for. */
export function selectionQuery(text: string, { from, to }: TextRange): string | null {
  if (from >= to || to - from > SEED_AT_MOST) return null;
  const selected = text.slice(from, to);
  // The query field holds one line.
  return selected.includes('\n') ? null : selected;
}
