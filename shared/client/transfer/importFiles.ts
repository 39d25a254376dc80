// Files as new documents: what each file becomes, or why it cannot be one. Nothing here talks to the
// service; the import model creates what this gives.
import { readArchive } from './archive';
import { extensionOf, titleFromFileName } from './fileNames';
import { decodeText } from './textEncoding';
import { csvToWorkbook } from './workbookCsv';
import { xlsxToWorkbook } from './workbookXlsx';
import { defaultDocumentTitle } from '../service/serviceClient';

/** A file handed in: its name and a way to read it. */
export interface IncomingFile {
  readonly name: string;
  readonly size: number;
  bytes(): Promise<Uint8Array>;
}

/** A document an import will create. */
export interface NewDocument {
  readonly title: string;
  readonly type: string;
  readonly content: string;
  /** What a report calls it: the file's name, or the backup's and the entry's title. */
  readonly label: string;
}

/** A file, or an entry of a backup, that was not imported, and why. */
export interface Refusal {
  readonly name: string;
  readonly reason: string;
}

export interface ImportSettings {
  readonly markdownEnabled: boolean;
  readonly spreadsheetEnabled: boolean;
}

export interface PreparedImport {
  readonly documents: readonly NewDocument[];
  readonly refused: readonly Refusal[];
}

// The service takes a request body of at most 16 MiB (its kMaxBody); the body is the JSON of title,
// content and type.
export const SERVICE_BODY_LIMIT = 16 * 1024 * 1024;
// A file this large is not read at all: no document it could give would fit.
const LARGEST_FILE = 4 * SERVICE_BODY_LIMIT;

export const TOO_LARGE = '超过 16 MB，无法保存';
export const EMPTY_FILE = '文件为空';
export const UNREADABLE_FILE = '文件无法读取';
export const UNSUPPORTED_FILE = '不支持的文件类型（可导入 .txt、.md、.csv、.xlsx 和本程序导出的 .zip）';
export const SPREADSHEETS_OFF = '未开启 Excel 文档：请先在设置中开启，再导入表格';
export const NOT_A_WORKBOOK = '不是有效的 Excel 工作簿';

/** Whether the service would take a create of this document. */
export function fitsService(document: Pick<NewDocument, 'title' | 'type' | 'content'>): boolean {
  const { title, type, content } = document;
  // Each UTF-16 unit is at most three bytes once encoded: most documents need no encoding to know.
  const estimate = 3 * (title.length + type.length + content.length) + 64;
  if (estimate <= SERVICE_BODY_LIMIT) return true;
  return new TextEncoder().encode(JSON.stringify({ title, content, type })).length <= SERVICE_BODY_LIMIT;
}

const newWorkbookId = () => `sheet-${crypto.randomUUID()}`;

/** What one file gives: documents, or the reason it gives none. */
async function readOne(file: IncomingFile, settings: ImportSettings): Promise<PreparedImport> {
  const refuse = (reason: string): PreparedImport => ({ documents: [], refused: [{ name: file.name, reason }] });
  const extension = extensionOf(file.name);
  if (!['txt', 'text', 'md', 'markdown', 'csv', 'xlsx', 'zip'].includes(extension)) return refuse(UNSUPPORTED_FILE);
  if (file.size === 0) return refuse(EMPTY_FILE);
  if (file.size > LARGEST_FILE) return refuse(TOO_LARGE);
  if ((extension === 'csv' || extension === 'xlsx') && !settings.spreadsheetEnabled) return refuse(SPREADSHEETS_OFF);
  let bytes: Uint8Array;
  try {
    bytes = await file.bytes();
  } catch {
    return refuse(UNREADABLE_FILE);
  }
  if (extension === 'zip') {
    const reading = readArchive(bytes);
    if ('refused' in reading) return refuse(reading.refused);
    const documents = reading.entries.map((entry) => ({ ...entry, label: `${file.name}：${entry.title}` }));
    const refused = reading.unreadable > 0 ? [{ name: file.name, reason: `其中 ${reading.unreadable} 项无法读取` }] : [];
    return { documents, refused };
  }
  const stem = titleFromFileName(file.name);
  if (extension === 'xlsx') {
    const title = stem || defaultDocumentTitle('spreadsheet');
    try {
      const content = JSON.stringify(await xlsxToWorkbook(bytes, newWorkbookId(), title));
      return { documents: [{ title, type: 'spreadsheet', content, label: file.name }], refused: [] };
    } catch {
      return refuse(NOT_A_WORKBOOK);
    }
  }
  const decoded = decodeText(bytes);
  if ('refused' in decoded) return refuse(decoded.refused);
  if (decoded.text.trim() === '') return refuse(EMPTY_FILE);
  const type =
    extension === 'csv' ? 'spreadsheet' : (extension === 'md' || extension === 'markdown') && settings.markdownEnabled ? 'markdown' : 'text';
  const title = stem || defaultDocumentTitle(type);
  const content = type === 'spreadsheet' ? JSON.stringify(csvToWorkbook(decoded.text, newWorkbookId(), title)) : decoded.text;
  return { documents: [{ title, type, content, label: file.name }], refused: [] };
}

/**
 * What `files` give, in their order; `progress` hears how many files are read. A document too large for the
 * service is listed as refused here rather than sent.
 */
export async function prepareImport(
  files: readonly IncomingFile[],
  settings: ImportSettings,
  progress: (read: number) => void = () => undefined,
): Promise<PreparedImport> {
  const documents: NewDocument[] = [];
  const refused: Refusal[] = [];
  for (const [index, file] of files.entries()) {
    const one = await readOne(file, settings);
    for (const document of one.documents) {
      if (fitsService(document)) documents.push(document);
      else refused.push({ name: document.label, reason: TOO_LARGE });
    }
    refused.push(...one.refused);
    progress(index + 1);
  }
  return { documents, refused };
}
