// The history of the open document: its kept versions, one of them previewed against the current text, and
// the restore that puts it back.
import type { Document, Version, VersionSummary } from '../service/records';
import { failureText, ServiceFailure } from '../service/serviceClient';
import { Store } from '../base/store';
import type { CompareVersion } from './compareVersions';
import type { VersionPreview } from './versionCompare';

export const HISTORY_FAILED = '历史版本加载失败';
export const VERSION_FAILED = '版本内容加载失败';
export const RESTORE_FAILED = '恢复失败';
export const DELETED_MEANWHILE = '这篇文档已被删除，可在“最近删除”中找回';
export const VERSION_GONE = '这个版本已不再保留';

export interface HistoryState {
  /** The document whose history shows; empty while none does. */
  readonly documentId: string;
  readonly versions: readonly VersionSummary[];
  readonly loading: boolean;
  /** Why the list or the preview could not be shown; empty when nothing failed. */
  readonly failure: string;
  /** The version previewed; null: the current text. */
  readonly selected: number | null;
  readonly preview: (VersionPreview & { readonly version: Version }) | null;
  readonly previewLoading: boolean;
  readonly restoring: boolean;
  /** The document was deleted while its history was open: the panel offers the trash instead. */
  readonly deleted: boolean;
}

const closed: HistoryState = {
  documentId: '',
  versions: [],
  loading: false,
  failure: '',
  selected: null,
  preview: null,
  previewLoading: false,
  restoring: false,
  deleted: false,
};

export interface HistoryDeps {
  readonly service: {
    listVersions(id: string): Promise<VersionSummary[]>;
    getVersion(id: string, number: number): Promise<Version>;
    restoreVersion(id: string, number: number): Promise<Document>;
  };
  readonly editing: {
    saved(id: string): Promise<void>;
    /** The text the user sees now, of the open document. */
    currentText(id: string): { type: string; content: string } | null;
  };
  /** A restored record goes where another device's save would: the list and the editor. */
  readonly applyUpdate: (record: Document) => void;
  readonly session: { tokenGuard(): () => boolean };
  readonly compare: CompareVersion;
  /** The history panel closes. */
  readonly close: () => void;
}

/** Owner of the history panel's state. */
export class HistoryModel {
  readonly store = new Store<HistoryState>(closed);
  /** Bumped by every opening and selection, so that a slow answer for an earlier one is dropped. */
  private turn = 0;
  /** Bumped by every read of the list, so that only the latest read's answer shows. */
  private listings = 0;

  constructor(private readonly deps: HistoryDeps) {}

  get state(): HistoryState {
    return this.store.get();
  }

  /** Opens the history of `id`: an edit still waiting goes out first, so that it is the newest version. */
  async open(id: string): Promise<void> {
    this.turn++;
    const listing = ++this.listings;
    const stillCurrent = this.deps.session.tokenGuard();
    this.store.update({ ...closed, documentId: id, loading: true });
    try {
      await this.deps.editing.saved(id);
      const versions = await this.deps.service.listVersions(id);
      if (listing !== this.listings || !stillCurrent()) return;
      this.store.update({ versions, loading: false });
    } catch (error) {
      if (listing !== this.listings || !stillCurrent()) return;
      this.store.update(notFound(error) ? { ...closed, documentId: id, deleted: true } : { loading: false, failure: failureText(error, HISTORY_FAILED) });
    }
  }

  /** Previews version `number` against the current text; null goes back to the current text. */
  async select(number: number | null): Promise<void> {
    const turn = ++this.turn;
    const { documentId } = this.state;
    this.store.update({ selected: number, preview: null, previewLoading: number !== null, failure: '' });
    if (number === null || !documentId) return;
    const stillCurrent = this.deps.session.tokenGuard();
    try {
      const version = await this.deps.service.getVersion(documentId, number);
      if (turn !== this.turn || !stillCurrent()) return;
      await this.compareWith(version, turn, stillCurrent);
    } catch (error) {
      const patch = await this.explain(error, VERSION_FAILED);
      if (turn !== this.turn || !stillCurrent()) return;
      this.store.update({ previewLoading: false, ...patch });
    }
  }

  /**
   * The document changed while its history shows (another device's save, or this one's): the text that save
   * replaced joins the list, and the version previewed is compared with the text as it is now.
   */
  async documentChanged(id: string): Promise<void> {
    const { documentId, deleted, selected, preview } = this.state;
    if (id !== documentId || deleted) return;
    const stillCurrent = this.deps.session.tokenGuard();
    if (selected !== null) {
      // The version itself has not changed: only the comparison is made again.
      if (preview?.version.number === selected) {
        const turn = ++this.turn;
        void this.compareWith(preview.version, turn, stillCurrent).catch(() => undefined);
      } else {
        void this.select(selected);
      }
    }
    const listing = ++this.listings;
    const stillShown = () => listing === this.listings && this.state.documentId === id && stillCurrent();
    try {
      const versions = await this.deps.service.listVersions(id);
      if (!stillShown()) return;
      this.store.update({ versions, loading: false });
    } catch (error) {
      if (!stillShown()) return;
      // A failed refresh keeps the list shown; it replaced an opening's read only while that was loading.
      if (notFound(error)) this.store.update({ ...closed, documentId: id, deleted: true });
      else if (this.state.loading) this.store.update({ loading: false, failure: failureText(error, HISTORY_FAILED) });
    }
  }

  /** Restores the version previewed; the panel closes and the editor shows it like any update. */
  async restore(): Promise<void> {
    const { documentId, selected, restoring } = this.state;
    if (!documentId || selected === null || restoring) return;
    const stillCurrent = this.deps.session.tokenGuard();
    this.store.update({ restoring: true, failure: '' });
    try {
      const record = await this.deps.service.restoreVersion(documentId, selected);
      if (!stillCurrent()) return;
      this.deps.applyUpdate(record);
      this.deps.close();
      this.store.update(closed);
    } catch (error) {
      const patch = await this.explain(error, RESTORE_FAILED);
      if (!stillCurrent()) return;
      this.store.update({ restoring: false, ...patch });
    }
  }

  /** The document was deleted (here or elsewhere) while its history showed. */
  documentDeleted(id: string): void {
    if (id === this.state.documentId) this.store.update({ ...closed, documentId: id, deleted: true });
  }

  reset(): void {
    this.turn++;
    this.listings++;
    this.store.update(closed);
  }

  /** Compares `version` with the text shown now; dropped when another selection came meanwhile. */
  private async compareWith(version: Version, turn: number, stillCurrent: () => boolean): Promise<void> {
    const current = this.deps.editing.currentText(this.state.documentId);
    const type = current?.type ?? String(version.type ?? 'text');
    const preview = await this.deps.compare(type, current?.content ?? '', version.content);
    if (turn !== this.turn || !stillCurrent()) return;
    this.store.update({ preview: { ...preview, version }, previewLoading: false });
  }

  /**
   * A 404 means the document was deleted meanwhile (its history answers 404 too: the panel offers the trash)
   * or the version aged out (the list is read again to show what is still kept).
   */
  private async explain(error: unknown, fallback: string): Promise<Partial<HistoryState>> {
    const id = this.state.documentId;
    if (!notFound(error)) return { failure: failureText(error, fallback) };
    try {
      const versions = await this.deps.service.listVersions(id);
      return { versions, selected: null, preview: null, failure: VERSION_GONE };
    } catch (again) {
      return notFound(again) ? { ...closed, documentId: id, deleted: true } : { failure: failureText(error, fallback) };
    }
  }
}

function notFound(error: unknown): boolean {
  return error instanceof ServiceFailure && error.status === 404;
}
