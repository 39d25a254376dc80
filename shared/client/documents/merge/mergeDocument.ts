// A document's local drafts merged with a newer version from the service, three-way from the version the
// drafts were built on, by the document's type. Only what cannot be matched is left to a copy.
import { mergeTaskList } from './taskMerge';
import { mergeText } from './textMerge';
import { mergeWorkbook } from './workbookMerge';

/** One version of a document as the merge sees it. */
export interface MergeSide {
  readonly title: string;
  readonly content: string;
}

export type MergeResult =
  /** Both sides kept in one document. */
  | { readonly kind: 'merged'; readonly title: string; readonly content: string }
  /** Cannot be matched: theirs stands as the document, mine must be kept beside it as a "(本机副本)" copy by the caller. */
  | { readonly kind: 'copy' };

/** The merged content of one type, or null where the two sides cannot be matched. */
type ContentMerge = (base: string, mine: string, theirs: string) => string | null;

const CONTENT_MERGES = new Map<string, ContentMerge>([
  ['text', mergeText],
  ['markdown', mergeText],
  ['todo', mergeTaskList],
  ['spreadsheet', mergeWorkbook],
]);

/** A title: one side's change stands; changed on both sides, mine. */
const mergeTitle = (base: string, mine: string, theirs: string) => (mine === base ? theirs : mine);

/**
 * Pure and synchronous; `type` is the document's type as the client holds it (any string). A type this
 * client cannot read is never merged, unless one side left the content as it was.
 */
export function mergeDocument(type: string, base: MergeSide, mine: MergeSide, theirs: MergeSide): MergeResult {
  const title = mergeTitle(base.title, mine.title, theirs.title);
  const merged = (content: string): MergeResult => ({ kind: 'merged', title, content });
  if (mine.content === theirs.content || theirs.content === base.content) return merged(mine.content);
  if (mine.content === base.content) return merged(theirs.content);
  const mergeContent = CONTENT_MERGES.get(type);
  if (!mergeContent) return { kind: 'copy' };
  let content: string | null;
  try {
    content = mergeContent(base.content, mine.content, theirs.content);
  } catch {
    // Content no rule here foresaw: keeping both sides whole loses nothing.
    content = null;
  }
  return content === null ? { kind: 'copy' } : merged(content);
}
