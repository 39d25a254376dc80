// What file a document leaves as: plain text and Markdown as they are, a task list as a checklist, a
// spreadsheet as an .xlsx workbook (or one sheet as CSV), and a type this version cannot read as stored.
import { chooseEditor } from '../editors/documentTypes';
import { isReadableTaskList } from '../editors/taskList';
import { parseWorkbookContent, UNREADABLE_CONTENT } from '../editors/workbookContent';
import { fileName } from './fileNames';
import { taskListMarkdown } from './taskChecklist';
import { sheetCsv } from './workbookCsv';
import { workbookToXlsx } from './workbookXlsx';

export type ExportFormat = 'txt' | 'md' | 'xlsx' | 'csv' | 'json';

/** What an export reads of a document. */
export interface ExportSource {
  readonly id: string;
  readonly title: string;
  readonly type: string;
  readonly content: string;
}

export interface ExportedFile {
  readonly name: string;
  readonly mime: string;
  readonly bytes: Uint8Array;
}

const MIME: Record<ExportFormat, string> = {
  txt: 'text/plain;charset=utf-8',
  md: 'text/markdown;charset=utf-8',
  xlsx: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
  csv: 'text/csv;charset=utf-8',
  json: 'application/json',
};

/**
 * The format a document leaves as unless the user picks another. A content its own editor could not read
 * leaves as stored (.json), so an export never drops what another client wrote.
 */
export function defaultFormat(document: ExportSource): ExportFormat {
  switch (chooseEditor(document.type)) {
    case 'text':
      return 'txt';
    case 'markdown':
      return 'md';
    case 'todo':
      return isReadableTaskList(document.content) ? 'md' : 'json';
    case 'spreadsheet':
      return UNREADABLE_CONTENT in parseWorkbookContent(document.content, document.id, document.title) ? 'json' : 'xlsx';
    default:
      return 'json';
  }
}

// Spreadsheet programs take a CSV for UTF-8 only with the byte order mark; plain text keeps its exact bytes.
const UTF8_MARK = '\ufeff';

/** The document as a file of `format`; `sheet` picks the sheet (in tab order) of a CSV. */
export async function exportFile(document: ExportSource, format: ExportFormat = defaultFormat(document), sheet = 0): Promise<ExportedFile> {
  const text = (body: string): Uint8Array => new TextEncoder().encode(body);
  let bytes: Uint8Array;
  switch (format) {
    case 'xlsx':
      bytes = await workbookToXlsx(parseWorkbookContent(document.content, document.id, document.title));
      break;
    case 'csv':
      bytes = text(UTF8_MARK + sheetCsv(document.content, sheet));
      break;
    case 'md':
      bytes = text(chooseEditor(document.type) === 'todo' ? taskListMarkdown(document.content) : document.content);
      break;
    default:
      bytes = text(document.content);
  }
  return { name: fileName(document.title, format), mime: MIME[format], bytes };
}
