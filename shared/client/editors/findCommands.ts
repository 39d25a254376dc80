// The query a find bar works with, and when it counts again. No search code here.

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
