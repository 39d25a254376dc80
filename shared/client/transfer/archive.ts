// Every document of the account in one zip: a folder per type with each document in its format, and
// documents.json holding each record with its content exactly as stored, which is what an import of the
// zip reads back, so nothing is lost in the round trip.
import { strFromU8, strToU8, unzipSync, Zip, ZipDeflate, ZipPassThrough } from 'fflate';
import { chooseEditor } from '../editors/documentTypes';
import { defaultFormat, exportFile, type ExportSource } from './exportFormats';
import { uniqueNames } from './fileNames';

/** A document as the archive records it. */
export interface ArchivedDocument extends ExportSource {
  readonly createdAt?: unknown;
  readonly updatedAt: string;
  readonly revision?: unknown;
}

/** What documents.json says it is, so an import knows a zip of its own from any other. */
export const ARCHIVE_FORMAT = 'corvelle-documents';
export const ARCHIVE_VERSION = 1;
export const INDEX_NAME = 'documents.json';

const FOLDERS: Record<string, string> = { text: '文本', markdown: 'Markdown', todo: '任务列表', spreadsheet: '表格' };
const OTHER_FOLDER = '其他';

/**
 * The zip of `documents`, built a document at a time; `progress` hears how many are in after each. The
 * caller runs this beside the page: compressing megabytes takes longer than a frame.
 */
export async function buildArchive(
  documents: readonly ArchivedDocument[],
  exportedAt: string,
  progress: (done: number) => void = () => undefined,
): Promise<Blob> {
  const parts: Uint8Array[] = [];
  let failure: Error | null = null;
  const zip = new Zip((error, chunk) => {
    if (error) failure = error;
    else parts.push(chunk);
  });
  const add = (path: string, bytes: Uint8Array, mtime: Date, compress: boolean) => {
    const entry = compress ? new ZipDeflate(path, { level: 6 }) : new ZipPassThrough(path);
    if (!Number.isNaN(mtime.getTime())) entry.mtime = mtime;
    zip.add(entry);
    entry.push(bytes, true);
  };
  const names = new Map<string, (name: string) => string>();
  const index: object[] = [];
  for (const [done, document] of documents.entries()) {
    const folder = FOLDERS[chooseEditor(document.type)] ?? OTHER_FOLDER;
    if (!names.has(folder)) names.set(folder, uniqueNames());
    const format = defaultFormat(document);
    const file = await exportFile(document, format);
    const path = `${folder}/${names.get(folder)!(file.name)}`;
    // A workbook is compressed already.
    add(path, file.bytes, new Date(document.updatedAt), format !== 'xlsx');
    index.push({
      id: document.id,
      title: document.title,
      type: document.type,
      createdAt: document.createdAt ?? null,
      updatedAt: document.updatedAt,
      revision: document.revision ?? null,
      file: path,
      content: document.content,
    });
    progress(done + 1);
  }
  const record = { format: ARCHIVE_FORMAT, version: ARCHIVE_VERSION, exportedAt, documents: index };
  add(INDEX_NAME, strToU8(JSON.stringify(record, null, 1)), new Date(exportedAt), true);
  zip.end();
  if (failure) throw failure;
  // One part rather than the thousands the zip came out in: the browser takes in a blob part by part, and
  // the page's URL.createObjectURL for the download waited on that for 100 ms and more.
  return new Blob([joined(parts)], { type: 'application/zip' });
}

function joined(parts: readonly Uint8Array[]): Uint8Array<ArrayBuffer> {
  const whole = new Uint8Array(parts.reduce((size, part) => size + part.length, 0));
  let at = 0;
  for (const part of parts) {
    whole.set(part, at);
    at += part.length;
  }
  return whole;
}

/** A document to create from an archive: its title, type and content as they were stored. */
export interface ArchiveEntry {
  readonly title: string;
  readonly type: string;
  readonly content: string;
}

export type ArchiveReading =
  | { readonly entries: readonly ArchiveEntry[]; readonly unreadable: number }
  | { readonly refused: string };

export const NOT_OUR_ARCHIVE = '不是本程序导出的文档备份（缺少 documents.json）';
export const DAMAGED_ARCHIVE = '压缩包已损坏，无法读取';

/** The documents a zip of ours holds, read from its documents.json; entries that are no document are counted. */
export function readArchive(bytes: Uint8Array): ArchiveReading {
  let files: Record<string, Uint8Array>;
  try {
    files = unzipSync(bytes, { filter: (file) => file.name === INDEX_NAME });
  } catch {
    return { refused: DAMAGED_ARCHIVE };
  }
  const indexBytes = files[INDEX_NAME];
  if (!indexBytes) return { refused: NOT_OUR_ARCHIVE };
  let record: unknown;
  try {
    record = JSON.parse(strFromU8(indexBytes));
  } catch {
    return { refused: DAMAGED_ARCHIVE };
  }
  const body = record as { format?: unknown; documents?: unknown } | null;
  if (typeof body !== 'object' || body === null || body.format !== ARCHIVE_FORMAT || !Array.isArray(body.documents)) {
    return { refused: NOT_OUR_ARCHIVE };
  }
  const entries: ArchiveEntry[] = [];
  let unreadable = 0;
  for (const item of body.documents as unknown[]) {
    const { title, type, content } = (typeof item === 'object' && item !== null ? item : {}) as Record<string, unknown>;
    if (typeof title === 'string' && typeof type === 'string' && type.trim() !== '' && typeof content === 'string') {
      entries.push({ title, type, content });
    } else {
      unreadable += 1;
    }
  }
  return { entries, unreadable };
}
