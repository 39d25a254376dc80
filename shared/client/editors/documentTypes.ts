// The type rules every other module follows: which types this version edits, how received type values
// are read, and which editor shows a document.

/** The four types this version can edit. Compared exactly: case matters and nothing is trimmed. */
export const SUPPORTED_DOCUMENT_TYPES = ['text', 'markdown', 'todo', 'spreadsheet'] as const;
export type SupportedDocumentType = (typeof SUPPORTED_DOCUMENT_TYPES)[number];

/** A non-blank string stays exactly as sent; anything else (absent, null, a number, blanks) is "text". */
export function normalizeDocumentType(value: unknown): string {
  return typeof value === 'string' && value.trim() !== '' ? value : 'text';
}

export function isSupportedDocumentType(type: string): type is SupportedDocumentType {
  return (SUPPORTED_DOCUMENT_TYPES as readonly string[]).includes(type);
}

/** The short label naming a type this version does not support. */
export function newerFormatLabel(type: string): string {
  switch (type.toLowerCase()) {
    case 'ppt':
    case 'presentation':
    case 'slides':
      return 'PPT';
    case 'flowchart':
    case 'diagram':
      return '流程图';
    default:
      return '新版文档';
  }
}

/** What the editor area shows for the open document: its type's editor, or the unsupported view. */
export type EditorChoice = SupportedDocumentType | 'unsupported';

export function chooseEditor(type: string): EditorChoice {
  return isSupportedDocumentType(type) ? type : 'unsupported';
}
