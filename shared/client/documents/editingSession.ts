import type { TimerId, Timers } from '../service/environment';
import type { Document } from '../service/records';
import { batch, Store } from '../service/store';
import { normalizeDocument, type DocumentListModel, type ListedDocument } from './documentList';

export const AUTOSAVE_DELAY_MS = 650;

export type SaveStatus = '已同步' | '等待保存' | '正在保存' | '保存失败';

export interface EditingState {
  /** The open document's record as last received; its type chooses the editor. */
  readonly openDocument: ListedDocument | null;
  /** Empty when none is open. */
  readonly openDocumentId: string;
  /** The drafts are what the user sees; the record only follows them after a save. */
  readonly titleDraft: string;
  readonly contentDraft: string;
  readonly saveStatus: SaveStatus;
  /** From an edit until a save of the latest edit succeeds; meanwhile changes from elsewhere wait. */
  readonly pendingSave: boolean;
}

const closed: EditingState = {
  openDocument: null,
  openDocumentId: '',
  titleDraft: '',
  contentDraft: '',
  saveStatus: '已同步',
  pendingSave: false,
};

/** The saves the session sends. */
export interface SaveService {
  updateDocument(id: string, title: string, content: string): Promise<Document>;
  updateDocumentTitle(id: string, title: string): Promise<Document>;
}

export interface EditingSessionDeps {
  readonly service: SaveService;
  readonly list: DocumentListModel;
  readonly session: { getToken(): string; tokenGuard(): () => boolean };
  readonly timers: Timers;
  /** The frame's part of opening a document (panels, history, narrow view). */
  readonly documentOpened: (documentId: string) => void;
}

type Outcome = { ok: true; document: Document } | { ok: false; error: unknown } | { superseded: true };

interface SaveJob {
  /** Carries the whole content, so it makes any earlier autosave of the same document pointless. */
  readonly carriesContent: boolean;
  /** May be skipped when a later job carrying content waits behind it. */
  readonly supersedable: boolean;
  send(): Promise<Document>;
  settle(outcome: Outcome): void;
}

/**
 * The saves of one document leave one at a time, in the order they were made: the service applies the last
 * save it receives, so an older save overtaking a newer one would put old text back.
 */
class SaveLine {
  private readonly jobs: SaveJob[] = [];
  private running = false;

  constructor(private readonly onIdle: () => void) {}

  get busy(): boolean {
    return this.running || this.jobs.length > 0;
  }

  /** True when a job carrying content waits to be sent. */
  get contentQueued(): boolean {
    return this.jobs.some((job) => job.carriesContent);
  }

  add(job: SaveJob): void {
    this.jobs.push(job);
    void this.pump();
  }

  /** Forgets every job not yet sent; the one in flight answers as usual. */
  drop(): void {
    for (const job of this.jobs.splice(0)) job.settle({ superseded: true });
    if (!this.running) this.onIdle();
  }

  // A job's settle may add another job; the loop that is running picks it up, so only one is ever in flight.
  private async pump(): Promise<void> {
    if (this.running) return;
    this.running = true;
    let job: SaveJob | undefined;
    while ((job = this.jobs.shift())) {
      if (job.supersedable && this.contentQueued) {
        job.settle({ superseded: true });
        continue;
      }
      let outcome: Outcome;
      try {
        outcome = { ok: true, document: await job.send() };
      } catch (error) {
        outcome = { ok: false, error };
      }
      job.settle(outcome);
    }
    this.running = false;
    this.onIdle();
  }
}

interface PendingAutosave {
  readonly timer: TimerId;
}

/** Owner of the open document, its drafts and its autosave. */
export class EditingSessionModel {
  readonly store = new Store<EditingState>(closed);
  private autosave: PendingAutosave | null = null;
  /** Counts edits; a save settles the document only when it carries the latest one. */
  private editSeq = 0;
  private readonly lines = new Map<string, SaveLine>();
  /** The title each closed document had when it was last shown, for an editor's closing report. */
  private readonly lastTitles = new Map<string, string>();

  constructor(private readonly deps: EditingSessionDeps) {
    // Automatic open: whenever a token is held, nothing is open and the list has documents.
    deps.list.store.subscribe(() => this.openFirstIfNone());
    this.store.subscribe(() => this.openFirstIfNone());
  }

  get state(): EditingState {
    return this.store.get();
  }

  /** Opens a document as the user asked for it: waiting edits are dropped and the drafts reset. */
  openDocument(document: Document): void {
    const record = normalizeDocument(document);
    batch(() => {
      this.rememberTitle();
      this.cancelAutosave();
      this.store.update({
        openDocument: record,
        openDocumentId: record.id,
        titleDraft: record.title,
        contentDraft: record.content,
        saveStatus: '已同步',
        pendingSave: false,
      });
      this.deps.documentOpened(record.id);
    });
  }

  /** The automatic open: the list's first document, with no history entry and the narrow view left alone. */
  openFirstIfNone(): void {
    const first = this.deps.list.state.documents[0];
    if (!first || this.state.openDocumentId || !this.deps.session.getToken()) return;
    this.store.update({
      openDocument: first,
      openDocumentId: first.id,
      titleDraft: first.title,
      contentDraft: first.content,
      saveStatus: '已同步',
      pendingSave: false,
    });
  }

  /** The title field's change: the title draft, then the autosave of the whole document. */
  editTitle(title: string): void {
    if (!this.state.openDocumentId) return;
    batch(() => {
      this.store.update({ titleDraft: title });
      this.scheduleSave(title, this.state.contentDraft);
    });
  }

  /** The open document's editor reports its whole content: the content draft, then the autosave. */
  editContent(content: string): void {
    if (!this.state.openDocumentId) return;
    batch(() => {
      this.store.update({ contentDraft: content });
      this.scheduleSave(this.state.titleDraft, content);
    });
  }

  /**
   * A change from an editor that only ever reports for the document it shows: one that arrives after
   * its document closed is dropped, like any edit younger than the pause when another document opens.
   */
  editOpenContent(documentId: string, content: string): void {
    if (documentId === this.state.openDocumentId) this.editContent(content);
  }

  /**
   * An editor's change belongs to the document it was created for. A change reported after another document
   * opened is saved to its own document and touches nothing of the open one.
   */
  editContentOf(documentId: string, content: string): void {
    if (documentId === this.state.openDocumentId) {
      this.editContent(content);
      return;
    }
    const title = this.lastTitles.get(documentId) ?? this.deps.list.find(documentId)?.title;
    if (title === undefined) return;
    const stillCurrent = this.deps.session.tokenGuard();
    this.line(documentId).add({
      carriesContent: true,
      supersedable: true,
      send: () => this.deps.service.updateDocument(documentId, title, content),
      settle: (outcome) => {
        if ('ok' in outcome && outcome.ok && stillCurrent()) this.mergeAnswer(outcome.document);
      },
    });
  }

  /** Every edit restarts one 650 ms wait; when the user pauses, the whole title and content are sent. */
  scheduleSave(title: string, content: string): void {
    const id = this.state.openDocumentId;
    if (!id) return;
    this.cancelAutosave();
    const seq = ++this.editSeq;
    this.store.update({ pendingSave: true, saveStatus: '等待保存' });
    const timer = this.deps.timers.setTimeout(() => {
      this.autosave = null;
      this.store.update({ saveStatus: '正在保存' });
      this.sendAutosave(id, title, content, seq);
    }, AUTOSAVE_DELAY_MS);
    this.autosave = { timer };
  }

  /** Drops the waiting autosave: its edits are not sent. */
  cancelAutosave(): void {
    if (this.autosave) this.deps.timers.clearTimeout(this.autosave.timer);
    this.autosave = null;
  }

  /**
   * Renames the open document: one save carrying the new title and the current content, so edits still
   * waiting travel with it. Resolves with the answer; rejects with the failure.
   */
  renameOpenDocument(title: string): Promise<Document> {
    const id = this.state.openDocumentId;
    const content = this.state.contentDraft;
    this.cancelAutosave();
    const seq = this.editSeq;
    const stillCurrent = this.deps.session.tokenGuard();
    return new Promise<Document>((resolve, reject) => {
      this.line(id).add({
        carriesContent: true,
        supersedable: false,
        send: () => this.deps.service.updateDocument(id, title, content),
        settle: (outcome) => {
          if (!('ok' in outcome)) return reject(new Error(''));
          if (!outcome.ok) return reject(outcome.error);
          if (stillCurrent() && this.state.openDocumentId === id) {
            const record = normalizeDocument(outcome.document);
            // An edit made while the rename was on its way stays in the drafts and keeps its own save.
            if (seq === this.editSeq && !this.autosave) {
              this.store.update({
                openDocument: record,
                titleDraft: record.title,
                contentDraft: record.content,
                saveStatus: '已同步',
                pendingSave: false,
              });
            } else {
              this.store.update({ openDocument: record });
            }
          }
          resolve(outcome.document);
        },
      });
    });
  }

  /** Renames a document that is not open: the title alone, after any save of it still on its way. */
  renameDocumentTitle(id: string, title: string): Promise<Document> {
    return new Promise<Document>((resolve, reject) => {
      this.line(id).add({
        carriesContent: false,
        supersedable: false,
        send: () => this.deps.service.updateDocumentTitle(id, title),
        settle: (outcome) => {
          if (!('ok' in outcome)) reject(new Error(''));
          else if (outcome.ok) resolve(outcome.document);
          else reject(outcome.error);
        },
      });
    });
  }

  /** The open document is about to be deleted here: its waiting edits are dropped. Says whether there were any. */
  abandonEdits(): boolean {
    const had = this.state.pendingSave;
    this.cancelAutosave();
    this.store.update({ pendingSave: false });
    return had;
  }

  /**
   * A rename or delete that dropped the open document's waiting edits has failed: the edits are still in the
   * drafts, so they are saved after all rather than left unsent until the next keystroke.
   */
  resumeEdits(documentId: string): void {
    if (documentId !== this.state.openDocumentId || this.autosave) return;
    this.scheduleSave(this.state.titleDraft, this.state.contentDraft);
  }

  /** A document is gone (deleted here or elsewhere): its unsent saves go, and it closes if it was open. */
  documentDeleted(id: string): void {
    this.lines.get(id)?.drop();
    this.lastTitles.delete(id);
    if (id !== this.state.openDocumentId) return;
    this.cancelAutosave();
    this.store.update(closed);
  }

  /**
   * The service answers again after an outage. A failed save would otherwise wait for the next keystroke,
   * while the connection line already reads synced: the edits are sent now instead.
   */
  resumeFailedSave(): void {
    const { openDocumentId, pendingSave, saveStatus } = this.state;
    if (openDocumentId && pendingSave && saveStatus === '保存失败' && !this.autosave) {
      this.scheduleSave(this.state.titleDraft, this.state.contentDraft);
    }
  }

  /** A newer version from another device replaces the drafts unless local edits wait to be saved. */
  documentUpdatedElsewhere(document: Document): void {
    if (document.id !== this.state.openDocumentId || this.state.pendingSave) return;
    const record = normalizeDocument(document);
    this.store.update({
      openDocument: record,
      titleDraft: record.title,
      contentDraft: record.content,
      saveStatus: '已同步',
    });
  }

  resetForSessionEnd(): void {
    this.cancelAutosave();
    for (const line of [...this.lines.values()]) line.drop();
    this.lastTitles.clear();
    this.store.update(closed);
  }

  private sendAutosave(id: string, title: string, content: string, seq: number): void {
    const stillCurrent = this.deps.session.tokenGuard();
    this.line(id).add({
      carriesContent: true,
      supersedable: true,
      send: () => this.deps.service.updateDocument(id, title, content),
      settle: (outcome) => {
        if (!stillCurrent() || !('ok' in outcome)) return;
        const latest = seq === this.editSeq && !this.autosave && !this.lines.get(id)?.contentQueued;
        if (outcome.ok) {
          const newer = this.mergeAnswer(outcome.document);
          if (this.state.openDocumentId !== id) return;
          if (!latest) {
            this.store.update({ openDocument: normalizeDocument(outcome.document) });
            return;
          }
          this.store.update({
            openDocument: normalizeDocument(outcome.document),
            saveStatus: '已同步',
            pendingSave: false,
          });
          // Another device saved after us while we waited for this answer: the service holds its version now.
          if (newer) this.documentUpdatedElsewhere(newer);
        } else if (latest && this.state.openDocumentId === id) {
          this.store.update({ saveStatus: '保存失败' });
        }
      },
    });
  }

  /**
   * Merges a save's answer into the list. When the list already holds a strictly newer version (another
   * device's save, received while ours was on its way), that one stays and is returned.
   */
  private mergeAnswer(answer: Document): ListedDocument | null {
    const held = this.deps.list.find(answer.id);
    if (held && held.updatedAt > answer.updatedAt) return held;
    this.deps.list.mergeDocument(answer);
    return null;
  }

  private rememberTitle(): void {
    const { openDocumentId, titleDraft } = this.state;
    if (openDocumentId) this.lastTitles.set(openDocumentId, titleDraft);
  }

  private line(id: string): SaveLine {
    let line = this.lines.get(id);
    if (!line) {
      const created: SaveLine = new SaveLine(() => {
        if (this.lines.get(id) === created && !created.busy) this.lines.delete(id);
      });
      line = created;
      this.lines.set(id, line);
    }
    return line;
  }
}
