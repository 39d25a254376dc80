import type { TimerId, Timers } from '../service/environment';
import type { Document } from '../service/records';
import type { RequestOptions } from '../service/serviceClient';
import { batch, Store } from '../service/store';
import { isOlder, normalizeDocument, type DocumentListModel, type ListedDocument } from './documentList';
import { localCopyTitle, type EditJournal, type JournalEntry } from './editJournal';

export const AUTOSAVE_DELAY_MS = 650;

/**
 * Texts up to this length are journalled as the user types, so a crash loses at most the last moment of
 * typing. Longer ones only when their save fails or the page closes: writing megabytes to storage at every
 * save would stall the page each time the user pauses.
 */
export const JOURNAL_EVERY_EDIT_UP_TO = 100_000;

/**
 * While the user types on without a pause, the latest text is journalled this long after the first edit not
 * journalled yet; a pause journals it as its save leaves. Storage is written synchronously, so writing
 * 100,000 characters at every keystroke would cost the page at every key.
 */
export const JOURNAL_INTERVAL_MS = 1000;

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
  updateDocument(id: string, title: string, content: string, options?: RequestOptions): Promise<Document>;
  updateDocumentTitle(id: string, title: string): Promise<Document>;
  createDocument(type: string, title: string, content: string): Promise<Document>;
}

export interface EditingSessionDeps {
  readonly service: SaveService;
  readonly list: DocumentListModel;
  readonly session: {
    getToken(): string;
    tokenGuard(): () => boolean;
    /** The signed-in account's phone number; journal entries belong to it. Empty when unknown. */
    account(): string;
  };
  readonly timers: Timers;
  readonly journal: EditJournal;
  /** The frame's part of opening a document (panels, history, narrow view). */
  readonly documentOpened: (documentId: string) => void;
  /** The shared error toast, which tells when unsent text was kept as a copy. */
  readonly showError: (text: string) => void;
}

type Outcome = { ok: true; document: Document } | { ok: false; error: unknown } | { superseded: true };

interface SaveJob {
  /** Carries the whole content, so it makes any earlier autosave of the same document pointless. */
  readonly carriesContent: boolean;
  /** May be skipped when a later job carrying content waits behind it. */
  readonly supersedable: boolean;
  /** `keepalive`: the page is closing, the request must outlive it. */
  send(keepalive: boolean): Promise<Document>;
  settle(outcome: Outcome): void;
}

/**
 * The saves of one document leave one at a time, in the order they were made: the service applies the last
 * save it receives, so an older save overtaking a newer one would put old text back.
 */
class SaveLine {
  private readonly jobs: SaveJob[] = [];
  private running = 0;
  private waiters: Array<() => void> = [];

  constructor(private readonly onIdle: () => void) {}

  get busy(): boolean {
    return this.running > 0 || this.jobs.length > 0;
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
    this.checkIdle();
  }

  /** The page is closing: what waits goes out now, beside the save in flight, as requests that outlive the page. */
  sendWaitingNow(): void {
    const jobs = this.jobs.splice(0);
    jobs.forEach((job, index) => {
      if (job.supersedable && jobs.slice(index + 1).some((later) => later.carriesContent)) {
        job.settle({ superseded: true });
        return;
      }
      void this.run(job, true);
    });
  }

  /** Resolves once nothing of this document is waiting or on its way. */
  idle(): Promise<void> {
    return this.busy ? new Promise((resolve) => this.waiters.push(resolve)) : Promise.resolve();
  }

  // A job's settle may add another job; the loop that is running picks it up, so only one is ever in flight.
  private async pump(): Promise<void> {
    if (this.running) return;
    let job: SaveJob | undefined;
    while (!this.running && (job = this.jobs.shift())) {
      if (job.supersedable && this.contentQueued) {
        job.settle({ superseded: true });
        continue;
      }
      await this.run(job, false);
    }
    this.checkIdle();
  }

  private async run(job: SaveJob, keepalive: boolean): Promise<void> {
    this.running++;
    let outcome: Outcome;
    try {
      outcome = { ok: true, document: await job.send(keepalive) };
    } catch (error) {
      outcome = { ok: false, error };
    }
    this.running--;
    job.settle(outcome);
    // A request sent beside the loop may finish last: the loop (or the idle check) carries on from here.
    if (keepalive) void this.pump();
  }

  private checkIdle(): void {
    if (this.busy) return;
    for (const resolve of this.waiters.splice(0)) resolve();
    this.onIdle();
  }
}

interface WaitingEdit {
  readonly timer: TimerId;
  readonly id: string;
  readonly title: string;
  readonly content: string;
  readonly seq: number;
}

/** Owner of the open document, its drafts, its autosave and the journal of unacknowledged edits. */
export class EditingSessionModel {
  readonly store = new Store<EditingState>(closed);
  private autosave: WaitingEdit | null = null;
  /** Journals the waiting edit while the user types on without a pause. */
  private journalTimer: TimerId | null = null;
  /** Counts edits; a save settles the document only when it carries the latest one. */
  private editSeq = 0;
  /** The edit the open document's drafts hold (0: nothing unsaved since it opened). */
  private openEditSeq = 0;
  private readonly lines = new Map<string, SaveLine>();
  /** The title each closed document had when it was last shown, for an editor's closing report. */
  private readonly lastTitles = new Map<string, string>();
  /** The edit whose text each journal entry of this page holds. */
  private readonly journalled = new Map<string, number>();
  /** Entries being kept as copies right now, so two loads do not make two copies. */
  private readonly copying = new Set<string>();

  constructor(private readonly deps: EditingSessionDeps) {
    // Automatic open: whenever a token is held, nothing is open and the list has documents.
    deps.list.store.subscribe(() => this.openFirstIfNone());
    this.store.subscribe(() => this.openFirstIfNone());
  }

  get state(): EditingState {
    return this.store.get();
  }

  /**
   * Opens a document as the user asked for it. The waiting edit of the one open so far goes out first, and
   * its answer never reaches the one opened now. The row of the open document keeps its unsaved text.
   */
  openDocument(document: Document): void {
    const record = normalizeDocument(document);
    batch(() => {
      this.flushWaitingEdit();
      if (record.id !== this.state.openDocumentId || !this.state.pendingSave) {
        this.rememberTitle();
        this.show(record);
        this.adoptJournalled(record);
      }
      this.deps.documentOpened(record.id);
    });
  }

  /** The automatic open: the list's first document, with no history entry and the narrow view left alone. */
  openFirstIfNone(): void {
    const first = this.deps.list.state.documents[0];
    if (!first || this.state.openDocumentId || !this.deps.session.getToken()) return;
    batch(() => {
      this.show(first);
      this.adoptJournalled(first);
    });
  }

  /** The title field's change: the title draft, then the autosave of the whole document. */
  editTitle(title: string): void {
    if (!this.state.openDocumentId || title === this.state.titleDraft) return;
    batch(() => {
      this.store.update({ titleDraft: title });
      this.scheduleSave(title, this.state.contentDraft);
    });
  }

  /** The open document's editor reports its whole content: the content draft, then the autosave. */
  editContent(content: string): void {
    if (!this.state.openDocumentId || content === this.state.contentDraft) return;
    batch(() => {
      this.store.update({ contentDraft: content });
      this.scheduleSave(this.state.titleDraft, content);
    });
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
    this.saveClosed(documentId, title, content, ++this.editSeq);
  }

  /** Every edit restarts one 650 ms wait; when the user pauses, the whole title and content are sent. */
  scheduleSave(title: string, content: string): void {
    const id = this.state.openDocumentId;
    if (!id) return;
    this.cancelAutosave();
    const seq = ++this.editSeq;
    this.openEditSeq = seq;
    this.store.update({ pendingSave: true, saveStatus: '等待保存' });
    const timer = this.deps.timers.setTimeout(() => this.flushWaitingEdit(), AUTOSAVE_DELAY_MS);
    this.autosave = { timer, id, title, content, seq };
    this.journalTimer ??= this.deps.timers.setTimeout(() => {
      this.journalTimer = null;
      const waiting = this.autosave;
      if (waiting) this.journalEdit(waiting.id, waiting.title, waiting.content, waiting.seq);
    }, JOURNAL_INTERVAL_MS);
  }

  /**
   * Sends the open document's unsaved edit now instead of after the pause: the one waiting for its timer,
   * or the one whose save failed. Before anything that leaves the document, so nothing typed is dropped.
   */
  flushWaitingEdit(keepalive = false): void {
    const waiting = this.autosave;
    if (waiting) {
      this.cancelAutosave();
      this.sendEdit(waiting.id, waiting.title, waiting.content, waiting.seq, keepalive);
      return;
    }
    const { openDocumentId: id, pendingSave, saveStatus, titleDraft, contentDraft } = this.state;
    if (id && pendingSave && saveStatus === '保存失败' && !this.lines.get(id)?.contentQueued) {
      this.sendEdit(id, titleDraft, contentDraft, this.openEditSeq, keepalive);
    }
  }

  /**
   * The page or the window is closing: every unsaved edit goes out now (as requests that outlive the page
   * when `keepalive`). Resolves once every save has answered, successfully or not, and no edit made meanwhile
   * waits; what failed stays journalled.
   */
  async closing(keepalive: boolean): Promise<void> {
    do {
      const waiting = this.autosave;
      if (waiting) this.journalEdit(waiting.id, waiting.title, waiting.content, waiting.seq, true);
      this.flushWaitingEdit(keepalive);
      if (keepalive) for (const line of this.lines.values()) line.sendWaitingNow();
      await Promise.all([...this.lines.values()].map((line) => line.idle()));
      // Keys still on their way when the close began land while the saves are out: they go too.
    } while (this.autosave);
  }

  /**
   * Sends the open document's waiting edit now and resolves once every save of `id` has answered, so that a
   * read that follows (its history) includes what the user typed.
   */
  async saved(id: string): Promise<void> {
    if (id === this.state.openDocumentId) this.flushWaitingEdit();
    await this.lines.get(id)?.idle();
  }

  /** Resolves once every save sent so far has answered. */
  async allSent(): Promise<void> {
    await Promise.all([...this.lines.values()].map((line) => line.idle()));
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
    const seq = this.openEditSeq;
    const stillCurrent = this.deps.session.tokenGuard();
    const token = this.deps.session.getToken();
    this.journalEdit(id, title, content, seq);
    return new Promise<Document>((resolve, reject) => {
      this.line(id).add({
        carriesContent: true,
        supersedable: false,
        send: (keepalive) => this.deps.service.updateDocument(id, title, content, { token, keepalive }),
        settle: (outcome) => {
          if (!('ok' in outcome)) return reject(new Error(''));
          if (!outcome.ok) {
            this.journalEdit(id, title, content, seq, true);
            return reject(outcome.error);
          }
          this.acknowledged(id, seq, outcome.document);
          if (stillCurrent() && this.state.openDocumentId === id) {
            const record = normalizeDocument(outcome.document);
            // An edit made while the rename was on its way stays in the drafts and keeps its own save.
            if (seq === this.openEditSeq && !this.autosave) {
              batch(() => {
                this.store.update({
                  openDocument: record,
                  titleDraft: record.title,
                  contentDraft: record.content,
                  saveStatus: '已同步',
                  pendingSave: false,
                });
                this.followList();
              });
            } else {
              this.store.update({ openDocument: this.later(record) });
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

  /**
   * A document is gone: its unsent saves go, and it closes if it was open. Deleted here, its journal entry
   * goes too. Deleted elsewhere, text of it not yet on the service (waiting, on its way or failed) is kept at
   * once as a copy beside the other documents; should that fail, it stays journalled for the next load.
   */
  documentDeleted(id: string, here: boolean): void {
    this.lines.get(id)?.drop();
    this.lastTitles.delete(id);
    if (here) this.forget(id);
    const { openDocumentId, pendingSave, titleDraft, contentDraft } = this.state;
    if (!here && id === openDocumentId && pendingSave) {
      this.journalEdit(id, titleDraft, contentDraft, this.openEditSeq || ++this.editSeq, true);
    }
    if (id === openDocumentId) {
      this.cancelAutosave();
      this.store.update(closed);
    }
    const entry = here ? undefined : this.deps.journal.entry(id);
    const content = entry && entry.account === this.deps.session.account() ? this.deps.journal.content(id) : null;
    if (entry && content !== null) this.keepAsCopy(entry, content, true);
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

  /**
   * A later version from another device replaces the drafts unless local edits wait to be saved. One earlier
   * than what is shown (an event that arrived late) changes nothing: it would show old text as synced.
   */
  documentUpdatedElsewhere(document: Document): void {
    const { openDocumentId, openDocument, pendingSave } = this.state;
    if (document.id !== openDocumentId || pendingSave) return;
    const held = this.deps.list.find(document.id);
    const record = normalizeDocument(held && isOlder(document, held) ? held : document);
    if (openDocument && isOlder(record, openDocument)) return;
    this.store.update({
      openDocument: record,
      titleDraft: record.title,
      contentDraft: record.content,
      saveStatus: '已同步',
    });
  }

  /**
   * The session ends (sign-out or refusal): the waiting edit goes out first, under the token it was made with,
   * and saves already queued still leave; nothing of their answers reaches the next sign-in.
   */
  resetForSessionEnd(): void {
    this.flushWaitingEdit();
    this.lastTitles.clear();
    this.openEditSeq = 0;
    this.store.update(closed);
  }

  /**
   * The list has loaded, so the service answers: journalled edits of this account from an earlier run (or
   * left by a save that failed) are sent as normal saves. One whose document changed on the service since
   * (or is gone) is kept beside it as a new document, and the toast says so.
   */
  replayJournal(): void {
    const account = this.deps.session.account();
    if (!account) return;
    for (const entry of this.deps.journal.entries()) {
      if (entry.account !== account || this.inHand(entry.id)) continue;
      const content = this.deps.journal.content(entry.id);
      if (content === null) {
        this.forget(entry.id);
        continue;
      }
      const held = this.deps.list.find(entry.id);
      if (!held || held.updatedAt !== entry.basedOn) {
        this.keepAsCopy(entry, content, !held);
      } else if (entry.id === this.state.openDocumentId) {
        this.adoptJournalled(held);
      } else {
        this.saveClosed(entry.id, entry.title, content, ++this.editSeq);
      }
    }
  }

  private show(record: ListedDocument): void {
    this.openEditSeq = 0;
    this.store.update({
      openDocument: record,
      openDocumentId: record.id,
      titleDraft: record.title,
      contentDraft: record.content,
      saveStatus: '已同步',
      pendingSave: false,
    });
  }

  /**
   * A document opens while the journal holds unacknowledged text of it: that text is what the user typed
   * last, so the editor shows it and it is sent (again). Built on another version, it is kept as a copy.
   */
  private adoptJournalled(record: ListedDocument): void {
    const entry = this.deps.journal.entry(record.id);
    if (!entry || entry.account !== this.deps.session.account()) return;
    const busy = this.lines.get(record.id)?.busy ?? false;
    const content = this.deps.journal.content(record.id);
    if (content === null) {
      if (!busy) this.forget(record.id);
      return;
    }
    if (!busy && entry.basedOn !== record.updatedAt) {
      this.keepAsCopy(entry, content);
      return;
    }
    const seq = this.journalled.get(record.id) ?? ++this.editSeq;
    this.journalled.set(record.id, seq);
    this.openEditSeq = seq;
    this.store.update({ titleDraft: entry.title, contentDraft: content, pendingSave: true, saveStatus: '正在保存' });
    if (!busy) this.sendEdit(record.id, entry.title, content, seq, false);
  }

  /** True when this page is still busy with the document's unsaved text. */
  private inHand(id: string): boolean {
    return (this.lines.get(id)?.busy ?? false) || this.copying.has(id) || (id === this.state.openDocumentId && this.state.pendingSave);
  }

  private keepAsCopy(entry: JournalEntry, content: string, deleted = false): void {
    if (this.copying.has(entry.id)) return;
    this.copying.add(entry.id);
    const stillCurrent = this.deps.session.tokenGuard();
    const title = localCopyTitle(entry.title);
    this.deps.service.createDocument(entry.type, title, content).then(
      (created) => {
        this.copying.delete(entry.id);
        this.forget(entry.id);
        if (!stillCurrent()) return;
        this.deps.list.mergeDocument(created);
        this.deps.showError(
          deleted
            ? `“${entry.title}”已在另一台设备上删除，本机未同步的内容已另存为“${title}”`
            : `“${entry.title}”在别处已有改动，本机未同步的内容已另存为“${title}”`,
        );
      },
      // The service is away again: the entry stays for the next load.
      () => this.copying.delete(entry.id),
    );
  }

  /** The open document's edit goes out now. */
  private sendEdit(id: string, title: string, content: string, seq: number, keepalive: boolean): void {
    if (id !== this.state.openDocumentId) return;
    const unchanged = this.state.openDocument?.title === title && this.state.openDocument.content === content;
    // An edit that only came back to the saved text needs no request.
    if (unchanged && !this.lines.get(id)?.busy) {
      this.forget(id);
      batch(() => {
        this.store.update({ saveStatus: '已同步', pendingSave: false });
        this.followList();
      });
      return;
    }
    this.journalEdit(id, title, content, seq, keepalive);
    this.store.update({ saveStatus: '正在保存' });
    const stillCurrent = this.deps.session.tokenGuard();
    const token = this.deps.session.getToken();
    this.line(id).add({
      carriesContent: true,
      supersedable: true,
      send: (closing) => this.deps.service.updateDocument(id, title, content, { token, keepalive: keepalive || closing }),
      settle: (outcome) => {
        if (!('ok' in outcome)) return;
        if (outcome.ok) this.acknowledged(id, seq, outcome.document);
        else this.journalEdit(id, title, content, seq, true);
        if (!stillCurrent()) return;
        const latest = seq === this.openEditSeq && !this.autosave && !this.lines.get(id)?.contentQueued;
        if (outcome.ok) {
          this.deps.list.mergeDocument(outcome.document);
          if (this.state.openDocumentId !== id) return;
          const record = normalizeDocument(outcome.document);
          if (!latest) {
            this.store.update({ openDocument: this.later(record) });
            return;
          }
          // The drafts hold this answer's text; should another device's save have come after it, that is
          // what the service holds, and what the editor must show.
          batch(() => {
            this.store.update({ openDocument: record, saveStatus: '已同步', pendingSave: false });
            this.followList();
          });
        } else if (latest && this.state.openDocumentId === id) {
          this.store.update({ saveStatus: '保存失败' });
        }
      },
    });
  }

  /** A change of a document that is not open: saved to it alone; the answer goes to the list and nowhere else. */
  private saveClosed(id: string, title: string, content: string, seq: number): void {
    this.journalEdit(id, title, content, seq);
    const stillCurrent = this.deps.session.tokenGuard();
    const token = this.deps.session.getToken();
    this.line(id).add({
      carriesContent: true,
      supersedable: true,
      send: (keepalive) => this.deps.service.updateDocument(id, title, content, { token, keepalive }),
      settle: (outcome) => {
        if (!('ok' in outcome)) return;
        if (!outcome.ok) return this.journalEdit(id, title, content, seq, true);
        this.acknowledged(id, seq, outcome.document);
        if (stillCurrent()) this.deps.list.mergeDocument(outcome.document);
      },
    });
  }

  /** Journals an edit of this account's document, once per edit; a long text only when `always`. */
  private journalEdit(id: string, title: string, content: string, seq: number, always = false): void {
    if ((this.journalled.get(id) ?? -1) >= seq) return;
    if (!always && content.length > JOURNAL_EVERY_EDIT_UP_TO) return;
    const account = this.deps.session.account();
    const record = id === this.state.openDocumentId ? this.state.openDocument : this.deps.list.find(id);
    if (!account || !record) return;
    const kept = this.deps.journal.write({ account, id, title, type: record.type, basedOn: record.updatedAt }, content);
    if (kept) this.journalled.set(id, seq);
  }

  /** A save of edit `seq` succeeded: the entry goes when it holds that text, else it now builds on the answer. */
  private acknowledged(id: string, seq: number, answer: Document): void {
    const held = this.journalled.get(id);
    if (held === undefined) return;
    if (held <= seq) this.forget(id);
    else this.deps.journal.rebase(id, answer.updatedAt);
  }

  private forget(id: string): void {
    this.journalled.delete(id);
    this.deps.journal.remove(id);
  }

  /**
   * Nothing of the open document waits any more. When the list holds a later record of it than the one the
   * drafts were saved as (another device saved after us, or while our save was away), the service holds
   * that text now, so the editor takes it before it reads "已同步".
   */
  private followList(): void {
    const { openDocumentId, openDocument } = this.state;
    const held = this.deps.list.find(openDocumentId);
    if (held && openDocument && isOlder(openDocument, held)) this.documentUpdatedElsewhere(held);
  }

  /** The later of `record` and the open document's record as held. */
  private later(record: ListedDocument): ListedDocument {
    const held = this.state.openDocument;
    return held && isOlder(record, held) ? held : record;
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
