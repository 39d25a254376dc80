// Finding documents by the words of a query: the rules as pure functions, and the index that holds a folded
// copy of every document's text. The index runs in a worker beside the page (searchWorker.ts), or on the
// page when no worker can start; either way it is driven by the messages of `searchIndexInbox`.
import { isSupportedDocumentType } from '../editors/documentTypes';
import { readTaskDocument } from '../editors/taskList';
import { workbookValues } from '../editors/workbookContent';
import { isObject } from '../base/jsonValues';
import { applyTextChange, type TextChange } from '../service/workerSocket';

/** Texts compare after NFKC (full- and half-width forms alike) and in lower case. */
export function foldText(text: string): string {
  return text.normalize('NFKC').toLowerCase();
}

/** The query's words, folded; blanks of any width separate them. None for a blank query. */
export function queryWords(query: string): string[] {
  return foldText(query)
    .split(/\s+/u)
    .filter((word) => word !== '');
}

/**
 * The text a document is found by: what its editor shows, not how it is stored. Task lists by their tasks'
 * titles and descriptions, spreadsheets by their cells' values; content its type cannot read (kept by the
 * editors for another client) is found as it is. A type this version does not know is found by its title only.
 */
export function searchableText(type: string, content: string): string {
  if (type === 'todo') return taskListText(content);
  if (type === 'spreadsheet') return workbookText(content);
  return isSupportedDocumentType(type) ? content : '';
}

function taskListText(content: string): string {
  if (content.trim() === '') return '';
  let parsed: unknown;
  try {
    parsed = JSON.parse(content);
  } catch {
    return content;
  }
  if (!isObject(parsed) || !Array.isArray(parsed.tasks)) return content;
  const { tasks } = readTaskDocument(content, () => '');
  return tasks.map((task) => (task.description ? `${task.title}\n${task.description}` : task.title)).join('\n');
}

function workbookText(content: string): string {
  if (content.trim() === '') return '';
  const sheets = workbookValues(content);
  if (!sheets) return content;
  return sheets
    .flatMap((sheet) => sheet.rows.flat())
    .filter((value) => value !== '')
    .join('\n');
}

/** Where a query's words stand in a text: [start, end) ranges of that text, in order, not overlapping. */
export type MarkRanges = ReadonlyArray<readonly [number, number]>;

/** A line of context from a document's text, with the query's words marked in it. */
export interface Snippet {
  readonly text: string;
  readonly marks: MarkRanges;
}

export interface SearchMatch {
  /** The query's words in the document's title. */
  readonly title: MarkRanges;
  /** Context around the first of the query's words in the text; null when they are in the title only. */
  readonly snippet: Snippet | null;
}

/**
 * Marks every occurrence of every word in `text`. Each code point is folded on its own, so the ranges fall on
 * the text's own characters (a full-width letter, a ligature) whatever folding does to their length.
 */
export function markWords(text: string, words: readonly string[]): MarkRanges {
  const { folded, starts, ends } = foldedWithPlaces(text);
  const ranges: Array<[number, number]> = [];
  for (const word of words) {
    for (let at = folded.indexOf(word); at !== -1; at = folded.indexOf(word, at + 1)) {
      ranges.push([starts[at]!, ends[at + word.length - 1]!]);
    }
  }
  ranges.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  const merged: Array<[number, number]> = [];
  for (const range of ranges) {
    const last = merged[merged.length - 1];
    if (last && range[0] <= last[1]) last[1] = Math.max(last[1], range[1]);
    else merged.push([range[0], range[1]]);
  }
  return merged;
}

/** The folded text and, for each of its code units, where the code point it came from starts and ends. */
function foldedWithPlaces(text: string): { folded: string; starts: number[]; ends: number[] } {
  const whole = foldText(text);
  const starts: number[] = [];
  const ends: number[] = [];
  if (whole.length === text.length) {
    for (let i = 0; i < text.length; i++) {
      starts.push(i);
      ends.push(i + 1);
    }
    // Equal lengths nearly always mean each unit folded to one unit; where that is so, the whole fold is exact.
    if (isUnitForUnit(text, whole)) return { folded: whole, starts, ends };
    starts.length = ends.length = 0;
  }
  let folded = '';
  for (let i = 0; i < text.length; ) {
    const point = String.fromCodePoint(text.codePointAt(i)!);
    const part = foldText(point);
    for (let k = 0; k < part.length; k++) {
      starts.push(i);
      ends.push(i + point.length);
    }
    folded += part;
    i += point.length;
  }
  return { folded, starts, ends };
}

function isUnitForUnit(text: string, folded: string): boolean {
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    // Surrogates and marks that combine are where whole-text folding may differ from folding each point.
    if ((unit >= 0xd800 && unit <= 0xdfff) || (unit >= 0x300 && unit <= 0x36f)) return false;
  }
  return folded.length === text.length;
}

/** How much of the line around the first match a snippet shows, in code units. */
export const SNIPPET_LENGTH = 80;
/** How much comes before the match at most: the sidebar is narrow, and the match must stay in view. */
const SNIPPET_LEAD = 10;

/** The line of `text` from a little before `position`, at most `SNIPPET_LENGTH` long, "…" where it was cut, words marked. */
export function snippetAt(text: string, position: number, words: readonly string[]): Snippet {
  const lineStart = text.lastIndexOf('\n', position - 1) + 1;
  const lineBreak = text.indexOf('\n', position);
  const lineEnd = lineBreak === -1 ? text.length : lineBreak;
  let start = Math.max(lineStart, position - SNIPPET_LEAD);
  let end = Math.min(lineEnd, start + SNIPPET_LENGTH);
  // Never cut a character in two.
  if (start > lineStart && isLowSurrogate(text.charCodeAt(start))) start--;
  if (end < lineEnd && isLowSurrogate(text.charCodeAt(end))) end++;
  const lead = start > lineStart ? '…' : '';
  const body = text.slice(start, end).replace(/\r$/, '');
  const marks = markWords(body, words).map(([from, to]) => [from + lead.length, to + lead.length] as const);
  return { text: lead + body + (end < lineEnd ? '…' : ''), marks };
}

function isLowSurrogate(unit: number): boolean {
  return unit >= 0xdc00 && unit <= 0xdfff;
}

/** Stretches of a long text folded separately, cut at line breaks, when folding changed its length. */
const FOLD_STRETCH = 4096;

interface IndexedDocument {
  readonly title: string;
  readonly foldedTitle: string;
  readonly type: string;
  readonly content: string;
  /** The searchable text and its folded copy. */
  readonly text: string;
  readonly folded: string;
  /** Where stretches start in the folded and the searchable text; null when both have the same places. */
  readonly places: { readonly folded: number[]; readonly text: number[] } | null;
}

function indexDocument(title: string, type: string, content: string): IndexedDocument {
  const text = searchableText(type, content);
  const base = { title, foldedTitle: foldText(title), type, content, text };
  const whole = foldText(text);
  if (whole.length === text.length) return { ...base, folded: whole, places: null };
  // Folding changed the length (ligatures, half-width kana): fold in stretches to find places again.
  const places = { folded: [] as number[], text: [] as number[] };
  let folded = '';
  for (let start = 0; start < text.length; ) {
    const cut = text.indexOf('\n', start + FOLD_STRETCH);
    const end = cut === -1 ? text.length : cut + 1;
    places.folded.push(folded.length);
    places.text.push(start);
    folded += foldText(text.slice(start, end));
    start = end;
  }
  return { ...base, folded, places };
}

/** Where in the searchable text a place in its folded copy lies (exact at stretch starts, close within). */
function textPlace(entry: IndexedDocument, foldedAt: number): number {
  if (!entry.places) return foldedAt;
  const { folded, text } = entry.places;
  let low = 0;
  let high = folded.length - 1;
  while (low < high) {
    const middle = (low + high + 1) >> 1;
    if (folded[middle]! <= foldedAt) low = middle;
    else high = middle - 1;
  }
  let place = text[low]!;
  let reached = folded[low]!;
  while (reached < foldedAt && place < entry.text.length) {
    const point = String.fromCodePoint(entry.text.codePointAt(place)!);
    reached += foldText(point).length;
    place += point.length;
  }
  return place;
}

/** The folded texts of an account's documents, by id. */
export class SearchIndex {
  private readonly documents = new Map<string, IndexedDocument>();

  put(id: string, title: string, type: string, content: string): void {
    const held = this.documents.get(id);
    if (held && held.content === content && held.type === type) {
      if (held.title !== title) this.documents.set(id, { ...held, title, foldedTitle: foldText(title) });
      return;
    }
    this.documents.set(id, indexDocument(title, type, content));
  }

  /** Applies a change to the content held for `id`; false when none is held (the change cannot apply). */
  change(id: string, title: string, type: string, change: TextChange): boolean {
    const held = this.documents.get(id);
    if (!held || change.at + change.removed > held.content.length) return false;
    this.put(id, title, type, applyTextChange(held.content, change));
    return true;
  }

  remove(id: string): void {
    this.documents.delete(id);
  }

  clear(): void {
    this.documents.clear();
  }

  /** The documents in which every word stands in the title or the text, with their marks; in no order. */
  search(words: readonly string[]): Array<readonly [string, SearchMatch]> {
    const found: Array<readonly [string, SearchMatch]> = [];
    if (words.length === 0) return found;
    for (const [id, entry] of this.documents) {
      let first = -1;
      let every = true;
      for (const word of words) {
        const at = entry.folded.indexOf(word);
        if (at === -1 && !entry.foldedTitle.includes(word)) {
          every = false;
          break;
        }
        if (at !== -1 && (first === -1 || at < first)) first = at;
      }
      if (!every) continue;
      found.push([
        id,
        {
          title: entry.foldedTitle.length ? markWords(entry.title, words) : [],
          snippet: first === -1 ? null : snippetAt(entry.text, textPlace(entry, first), words),
        },
      ]);
    }
    return found;
  }
}

/** What the page tells the index. Pieces of a long content come first, then the `put` that ends them. */
export type IndexMessage =
  | { readonly put: { readonly id: string; readonly title: string; readonly type: string }; readonly content: string | null }
  | { readonly piece: string }
  | { readonly change: { readonly id: string; readonly title: string; readonly type: string }; readonly text: TextChange }
  | { readonly remove: string }
  | { readonly clear: true }
  | { readonly query: string };

/** What the index answers: the matches of `query` as it stands after every message before it. */
export interface IndexAnswer {
  readonly query: string;
  readonly matches: Array<readonly [string, SearchMatch]>;
  /** A change arrived for a document the index does not hold in that version: send it whole. */
  readonly missing?: string;
}

/**
 * The index's side of the messages. A standing query is answered again after the documents change; a burst
 * of messages is answered once, after the last of it (`later` runs the answer when the burst is over).
 */
export function searchIndexInbox(reply: (answer: IndexAnswer) => void, later: (task: () => void) => void): (message: IndexMessage) => void {
  const index = new SearchIndex();
  let query = '';
  let pieces: string[] = [];
  let due = false;
  const answer = () => {
    due = false;
    if (query) reply({ query, matches: index.search(queryWords(query)) });
  };
  const answerLater = () => {
    if (due) return;
    due = true;
    later(answer);
  };
  return (message) => {
    if ('piece' in message) {
      pieces.push(message.piece);
      return;
    }
    if ('put' in message) {
      const content = message.content ?? pieces.join('');
      pieces = [];
      index.put(message.put.id, message.put.title, message.put.type, content);
    } else if ('change' in message) {
      const { id, title, type } = message.change;
      if (!index.change(id, title, type, message.text)) reply({ query, matches: [], missing: id });
    } else if ('remove' in message) {
      index.remove(message.remove);
    } else if ('clear' in message) {
      index.clear();
    } else {
      query = message.query;
      if (!query) return;
    }
    if (query) answerLater();
  };
}
