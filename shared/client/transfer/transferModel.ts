// Documents out as files and files in as documents: the progress both show, the spreadsheet's choice of
// format, and the list of files an import could not take. The work itself runs through a `TransferRunner`
// (a worker beside the page); the documents are created one request each, as the chooser creates them.
import type { FeatureSettings } from '../frame/featureSettings';
import type { Document } from '../service/records';
import { failureText } from '../service/serviceClient';
import { batch, Store } from '../base/store';
import type { ArchivedDocument } from './archive';
import { archiveName } from './fileNames';
import type { ExportFormat, ExportSource } from './exportFormats';
import type { NewDocument, Refusal } from './importFiles';
import type { TransferRunner } from './transferRunner';

export const EXPORT_FAILED = '导出失败';
export const IMPORT_FAILED = '导入失败';
export const NOTHING_TO_EXPORT = '还没有可以导出的文档';

export interface TransferProgress {
  readonly action: 'export' | 'import';
  /** Null while the files are still being read. */
  readonly done: number | null;
  readonly total: number;
}

/** What an import did, shown when anything was left out. */
export interface ImportReport {
  readonly imported: number;
  readonly refused: readonly Refusal[];
}

export interface TransferState {
  readonly progress: TransferProgress | null;
  /** The spreadsheet whose format the user is choosing. */
  readonly exportTarget: ExportSource | null;
  readonly report: ImportReport | null;
}

export interface TransferDeps {
  readonly runner: TransferRunner;
  readonly service: { createDocument(type: string, title: string, content: string): Promise<Document> };
  readonly documents: () => readonly ArchivedDocument[];
  /** The open document's drafts stand for it: an export gives what the user sees. */
  readonly shown: (document: ExportSource) => ExportSource;
  readonly created: (records: readonly Document[]) => void;
  readonly openDocument: (record: Document) => void;
  readonly features: () => FeatureSettings;
  readonly save: (name: string, file: Blob) => void;
  readonly showError: (text: string) => void;
  readonly session: { tokenGuard(): () => boolean };
  readonly now: () => Date;
}

// Creates in flight at once: enough to keep the connection busy, few enough that the user's own saves
// never wait long behind an import.
const CREATES_IN_FLIGHT = 4;

export class TransferModel {
  readonly store = new Store<TransferState>({ progress: null, exportTarget: null, report: null });

  constructor(private readonly deps: TransferDeps) {}

  get state(): TransferState {
    return this.store.get();
  }

  /** "导出": a spreadsheet asks for its format first; any other document is saved at once. */
  exportDocument(document: ExportSource): void {
    const shown = this.deps.shown(document);
    if (shown.type === 'spreadsheet') this.store.update({ exportTarget: shown });
    else void this.exportAs(shown);
  }

  closeExportChooser(): void {
    this.store.update({ exportTarget: null });
  }

  /** Saves the document as a file of `format` (its type's own when not given). */
  async exportAs(document: ExportSource, format?: ExportFormat, sheet?: number): Promise<void> {
    this.store.update({ exportTarget: null });
    try {
      const file = await this.deps.runner.exportFile(document, format, sheet);
      this.deps.save(file.name, new Blob([file.bytes as BlobPart], { type: file.mime }));
    } catch (error) {
      console.error('Failed to export a document', error);
      this.deps.showError(failureText(error, EXPORT_FAILED));
    }
  }

  /** "导出全部文档": one zip of every document, with the progress shown while it builds. */
  async exportAll(): Promise<void> {
    if (this.state.progress) return;
    const documents = [...this.deps.documents()];
    if (documents.length === 0) return this.deps.showError(NOTHING_TO_EXPORT);
    const now = this.deps.now();
    this.store.update({ progress: { action: 'export', done: 0, total: documents.length } });
    try {
      const zip = await this.deps.runner.buildArchive(documents, now.toISOString(), (done, total = documents.length) =>
        this.store.update({ progress: { action: 'export', done, total } }),
      );
      this.deps.save(archiveName(now), zip);
    } catch (error) {
      console.error('Failed to export the documents', error);
      this.deps.showError(failureText(error, EXPORT_FAILED));
    } finally {
      this.store.update({ progress: null });
    }
  }

  /**
   * Files as new documents, created one request each (never over a document of the service). What could not
   * be read or created is listed with its reason; the rest are in.
   */
  async importFiles(files: readonly File[]): Promise<void> {
    if (this.state.progress || files.length === 0) return;
    const stillCurrent = this.deps.session.tokenGuard();
    this.store.update({ progress: { action: 'import', done: null, total: files.length } });
    const refused: Refusal[] = [];
    const created: Document[] = [];
    try {
      const prepared = await this.deps.runner.prepareImport(files, this.deps.features(), () => undefined);
      refused.push(...prepared.refused);
      const queue = [...prepared.documents];
      const total = queue.length;
      this.store.update({ progress: { action: 'import', done: 0, total } });
      let settled = 0;
      const createNext = async (): Promise<void> => {
        for (let next = queue.shift(); next && stillCurrent(); next = queue.shift()) {
          await this.createOne(next, created, refused);
          settled += 1;
          if (stillCurrent()) this.store.update({ progress: { action: 'import', done: settled, total } });
        }
      };
      await Promise.all(Array.from({ length: Math.min(CREATES_IN_FLIGHT, total) }, createNext));
    } catch (error) {
      console.error('Failed to read the files to import', error);
      if (stillCurrent()) this.deps.showError(failureText(error, IMPORT_FAILED));
    } finally {
      this.store.update({ progress: null });
    }
    if (!stillCurrent()) return;
    batch(() => {
      if (refused.length > 0) this.store.update({ report: { imported: created.length, refused } });
      if (created.length === 1) this.deps.openDocument(created[0]!);
    });
  }

  private async createOne(document: NewDocument, created: Document[], refused: Refusal[]): Promise<void> {
    try {
      const record = await this.deps.service.createDocument(document.type, document.title, document.content);
      created.push(record);
      this.deps.created([record]);
    } catch (error) {
      refused.push({ name: document.label, reason: failureText(error, IMPORT_FAILED) });
    }
  }

  closeReport(): void {
    this.store.update({ report: null });
  }

  resetForSessionEnd(): void {
    this.store.update({ exportTarget: null, report: null });
  }
}
