import type { TimerId, Timers } from '../base/environment';
import type { Document } from '../service/records';
import { failureText, QUOTA_EXCEEDED, RevisionConflict, ServiceFailure, type SaveOptions } from '../service/serviceClient';
import { batch, Store } from '../base/store';
import { isOlder, normalizeDocument, type DocumentListModel, type ListedDocument } from './documentList';
import { localCopyTitle, TITLE_MAX_CHARACTERS, type EditJournal, type JournalEntry } from './editJournal';
import { SaveLine, type Outcome, type SentText } from './saveLine';
import { mergeDocument, type MergeResult, type MergeSide } from './merge/mergeDocument';
import { mergeDocumentOffPage } from './merge/mergeBeside';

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


/**
 * Where the open document stands: `synced` when the editor shows what the service holds; `waiting` while an
 * edit waits for the pause; `saving` while a save (or a merge with another device's version) is under way;
 * `failed` when the latest save failed. Everything but `synced` means local text the service lacks.
 */
export type SyncState = 'synced' | 'waiting' | 'saving' | 'failed';

export interface EditingState {
  /** The record the drafts are built on: as last received, or merged into them. Its type chooses the editor. */
  readonly openDocument: ListedDocument | null;
  /** Empty when none is open. */
  readonly openDocumentId: string;
  /** The drafts are what the user sees; the record only follows them after a save. */
  readonly titleDraft: string;
  readonly contentDraft: string;
  readonly sync: SyncState;
  /** True while text of a document that is not open is not on the service yet, or a failed save waits for its retry. */
  readonly unsentElsewhere: boolean;
}

/** True while the open document holds text the service has not acknowledged. */
export function hasUnsavedText(state: EditingState): boolean {
  return state.sync !== 'synced';
}

/**
 * True while a document's text has failed to reach the service, or a document left meanwhile still has text
 * on its way: the connection line says so. The open document's edit waiting for its pause, or its save on the
 * way, is ordinary typing and shows in the save state alone.
 */
export function hasUnsentEdits(state: EditingState): boolean {
  return state.sync === 'failed' || state.unsentElsewhere;
}

/**
 * Waits before a failed save is sent again, by attempt: soon after a short outage, then backing off so a
 * service that is down for long is not flooded by every page; the last one repeats until the save lands.
 * A reopened socket or the page coming back into view sends at once.
 */
export const SAVE_RETRY_DELAYS_MS: readonly number[] = [1_000, 2_000, 5_000, 10_000, 30_000];

const closed: EditingState = {
  openDocument: null,
  openDocumentId: '',
  titleDraft: '',
  contentDraft: '',
  sync: 'synced',
  unsentElsewhere: false,
};

/** The saves the session sends. */
export interface SaveService {
  /** Rejects with `RevisionConflict` when `baseRevision` is no longer the document's. */
  updateDocument(id: string, title: string, content: string, options?: SaveOptions): Promise<Document>;
  updateDocumentTitle(id: string, title: string): Promise<Document>;
  createDocument(type: string, title: string, content: string): Promise<Document>;
}

/** Merges local drafts with a newer version; large documents are merged off the page's thread. */
export type Merge = (type: string, base: MergeSide, mine: MergeSide, theirs: MergeSide) => Promise<MergeResult>;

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
  readonly merge?: Merge;
}

/** A document's text that the service has not acknowledged, and the record it was built on. */
interface LocalText {
  readonly base: ListedDocument;
  readonly title: string;
  readonly content: string;
  /** The edit this text holds; a save settles the document only when it carries the latest one. */
  readonly seq: number;
}

/** A map that says when its size changes. */
class WatchedMap<K, V> extends Map<K, V> {
  constructor(private readonly sized: (size: number) => void) {
    super();
  }

  override set(key: K, value: V): this {
    super.set(key, value);
    this.sized(this.size);
    return this;
  }

  override delete(key: K): boolean {
    const had = super.delete(key);
    if (had) this.sized(this.size);
    return had;
  }
}

interface WaitingEdit {
  readonly timer: TimerId;
  readonly id: string;
}

/** Sent texts kept per document to recognise the service's copy of one (an echo, a save that landed late). */
const SENT_TEXTS_KEPT = 4;

function revisionOf(record: Document): number | undefined {
  const { revision } = record;
  return typeof revision === 'number' && Number.isSafeInteger(revision) && revision >= 0 ? revision : undefined;
}

/** The service refused a save for good: the toast says so when its answer has no words of its own. */
const SAVE_REFUSED = '保存失败，服务拒绝了这次修改';

/**
 * A failure that may pass (no answer, a deadline, the service busy or away); any other refusal stands, and so
 * does a full quota: only the user can make room, and the text goes out again with their next edit.
 */
function worthRetrying(error: unknown): boolean {
  if (!(error instanceof ServiceFailure) || error.status === undefined) return true;
  if (error.code === QUOTA_EXCEEDED) return false;
  return error.status >= 500 || error.status === 408 || error.status === 429;
}

/** A title the service takes: at most `TITLE_MAX_CHARACTERS` characters, counted as the service counts them. */
export function withinTitleLimit(title: string): string {
  if (title.length <= TITLE_MAX_CHARACTERS) return title;
  const characters = Array.from(title);
  return characters.length <= TITLE_MAX_CHARACTERS ? title : characters.slice(0, TITLE_MAX_CHARACTERS).join('');
}

function sameText(a: { title: string; content: string }, b: { title: string; content: string }): boolean {
  return a.title === b.title && a.content === b.content;
}

/**
 * Owner of the open document, its drafts, its autosave, the unsent texts of documents closed meanwhile,
 * their merge with other devices' versions and the journal of unacknowledged edits.
 */
export class EditingSessionModel {
  readonly store = new Store<EditingState>(closed);
  private autosave: WaitingEdit | null = null;
  /** Journals the waiting edit while the user types on without a pause. */
  private journalTimer: TimerId | null = null;
  /** Counts edits and merges; a save settles the document only when it carries the latest one. */
  private editSeq = 0;
  /** The edit the open document's drafts hold (0: nothing unsaved since it opened). */
  private openEditSeq = 0;
  private readonly lines = new Map<string, SaveLine>();
  /** Unsent text of documents that are not open, until the service has it. */
  private readonly unsent = new WatchedMap<string, LocalText>(() => this.noteUnsent());
  /** Failed saves waiting to be sent again, per document, with the attempts made so far. */
  private readonly retries = new WatchedMap<string, { readonly timer: TimerId | null; readonly attempt: number }>(() =>
    this.noteUnsent(),
  );
  /** Texts sent per document and not yet seen acknowledged, newest last. */
  private readonly sentTexts = new Map<string, SentText[]>();
  /** The newest version of a document that arrived while a save of it was on its way. */
  private readonly deferred = new Map<string, ListedDocument>();
  /** Merges under way per document, chained; saves of it wait for them. */
  private readonly merges = new Map<string, Promise<void>>();
  /** The title and record each closed document had when it was last shown, for an editor's closing report. */
  private readonly lastShown = new Map<string, { readonly title: string; readonly base: ListedDocument }>();
  /** The edit whose text each journal entry of this page holds. */
  private readonly journalled = new Map<string, number>();
  /** The revision whose text each journal entry of this page holds as its base. */
  private readonly journalledBase = new Map<string, number | string>();
  /** Entries being kept as copies right now, so two loads do not make two copies. */
  private readonly copying = new Set<string>();
  private readonly merge: Merge;

  constructor(private readonly deps: EditingSessionDeps) {
    this.merge = deps.merge ?? mergeDocumentOffPage;
    // Automatic open: whenever a token is held, nothing is open and the list has documents.
    deps.list.store.subscribe(() => this.openFirstIfNone());
    this.store.subscribe(() => this.openFirstIfNone());
  }

  get state(): EditingState {
    return this.store.get();
  }

  private noteUnsent(): void {
    this.store.update({ unsentElsewhere: this.unsent.size > 0 || this.retries.size > 0 });
  }

  /**
   * Opens a document as the user asked for it. The waiting edit of the one open so far goes out first, and
   * its answer never reaches the one opened now. The row of the open document keeps its unsaved text.
   */
  openDocument(document: Document): void {
    const record = normalizeDocument(document);
    batch(() => {
      this.flushWaitingEdit();
      if (record.id !== this.state.openDocumentId || !hasUnsavedText(this.state)) {
        this.show(record);
      }
      this.deps.documentOpened(record.id);
    });
  }

  /** The automatic open: the list's first document, with no history entry and the narrow view left alone. */
  openFirstIfNone(): void {
    const first = this.deps.list.state.documents[0];
    if (!first || this.state.openDocumentId || !this.deps.session.getToken()) return;
    batch(() => this.show(first));
  }

  /** The title field's change: the title draft (cut to what the service takes), then the autosave. */
  editTitle(typed: string): void {
    const title = withinTitleLimit(typed);
    if (!this.state.openDocumentId || title === this.state.titleDraft) return;
    batch(() => {
      this.store.update({ titleDraft: title });
      this.scheduleSave();
    });
  }

  /**
   * The open document's editor reports its whole content, made on `basedOn` (the content it last received).
   * When a merge changed the drafts after that, the report is merged with them, so the other device's
   * changes the editor had not shown yet are not taken back.
   */
  editContent(content: string, basedOn?: string): void {
    const { openDocumentId, openDocument, contentDraft, titleDraft } = this.state;
    if (!openDocumentId || content === contentDraft) return;
    if (basedOn !== undefined && basedOn !== contentDraft && openDocument) {
      this.mergeLateReport(openDocument.type, { title: titleDraft, content: basedOn }, content);
      return;
    }
    batch(() => {
      this.store.update({ contentDraft: content });
      this.scheduleSave();
    });
  }

  /**
   * An editor's change belongs to the document it was created for. A change reported after another document
   * opened is saved to its own document and touches nothing of the open one.
   */
  editContentOf(documentId: string, content: string, basedOn?: string): void {
    if (documentId === this.state.openDocumentId) {
      this.editContent(content, basedOn);
      return;
    }
    const held = this.unsent.get(documentId) ?? this.lastShown.get(documentId);
    const record = held?.base ?? this.deps.list.find(documentId);
    const title = held?.title ?? record?.title;
    if (title === undefined || !record) return;
    this.unsent.set(documentId, { base: record, title, content, seq: ++this.editSeq });
    this.queueSave(documentId);
  }

  /** Every edit restarts one 650 ms wait; when the user pauses, the whole title and content are sent. */
  scheduleSave(): void {
    const id = this.state.openDocumentId;
    if (!id) return;
    this.cancelAutosave();
    this.openEditSeq = ++this.editSeq;
    this.store.update({ sync: 'waiting' });
    const timer = this.deps.timers.setTimeout(() => this.flushWaitingEdit(), AUTOSAVE_DELAY_MS);
    this.autosave = { timer, id };
    this.journalTimer ??= this.deps.timers.setTimeout(() => {
      this.journalTimer = null;
      if (this.autosave) this.journalLocal(this.autosave.id);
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
      this.sendOpen(keepalive);
      return;
    }
    const { openDocumentId: id, sync } = this.state;
    if (id && sync === 'failed' && !this.lines.get(id)?.contentQueued) this.sendOpen(keepalive);
  }

  /**
   * The page or the window is closing: every unsaved edit goes out now (as requests that outlive the page
   * when `keepalive`). Resolves once every save has answered, successfully or not, and no edit made meanwhile
   * waits; what failed stays journalled.
   */
  async closing(keepalive: boolean): Promise<void> {
    do {
      const waiting = this.autosave;
      if (waiting) this.journalLocal(waiting.id, true);
      this.flushWaitingEdit(keepalive);
      if (keepalive) for (const line of this.lines.values()) line.sendWaitingNow();
      await this.allSent();
      // Keys still on their way when the close began land while the saves are out: they go too.
    } while (this.autosave);
  }

  /**
   * Sends the open document's waiting edit now and resolves once every save of `id` has answered, so that a
   * read that follows (its history) includes what the user typed.
   */
  async saved(id: string): Promise<void> {
    if (id === this.state.openDocumentId) this.flushWaitingEdit();
    while (this.lines.get(id)?.busy || this.merges.has(id)) {
      await this.merges.get(id);
      await this.lines.get(id)?.idle();
    }
  }

  /** Resolves once every save sent so far has answered, merges and the saves they lead to included. */
  async allSent(): Promise<void> {
    while ([...this.lines.values()].some((line) => line.busy) || this.merges.size) {
      await Promise.all([...this.merges.values(), ...[...this.lines.values()].map((line) => line.idle())]);
    }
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
    this.cancelAutosave();
    return new Promise<Document>((resolve, reject) => {
      this.queueSave(id, {
        title,
        settled: (outcome) => {
          if ('superseded' in outcome) return reject(new Error(''));
          if (!outcome.ok) return reject(outcome.error);
          const answer = outcome.document ?? this.deps.list.find(id) ?? this.state.openDocument;
          if (answer) resolve(answer);
          else reject(new Error(''));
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
        send: async () => {
          const document = await this.deps.service.updateDocumentTitle(id, title);
          return { ok: true, document, sent: { seq: 0, title, content: document.content } };
        },
        settle: (outcome) => {
          if ('superseded' in outcome) reject(new Error(''));
          else if (outcome.ok && outcome.document) resolve(outcome.document);
          else reject(outcome.ok ? new Error('') : outcome.error);
        },
      });
    });
  }

  /** The open document is about to be deleted here: its waiting edits are dropped. Says whether there were any. */
  abandonEdits(): boolean {
    const had = hasUnsavedText(this.state);
    this.cancelAutosave();
    this.store.update({ sync: 'synced' });
    return had;
  }

  /**
   * A rename or delete that dropped the open document's waiting edits has failed: the edits are still in the
   * drafts, so they are saved after all rather than left unsent until the next keystroke.
   */
  resumeEdits(documentId: string): void {
    if (documentId !== this.state.openDocumentId || this.autosave) return;
    this.scheduleSave();
  }

  /**
   * A document is gone: its unsent saves go, and it closes if it was open. Deleted here, its journal entry
   * goes too. Deleted elsewhere, text of it not yet on the service (waiting, on its way or failed) is kept at
   * once as a copy beside the other documents; should that fail, it stays journalled for the next load.
   */
  documentDeleted(id: string, here: boolean): void {
    this.lines.get(id)?.drop();
    this.forgetRetry(id);
    this.deferred.delete(id);
    this.lastShown.delete(id);
    this.sentTexts.delete(id);
    if (here) this.forget(id);
    const open = id === this.state.openDocumentId;
    if (!here && (open ? hasUnsavedText(this.state) : this.unsent.has(id))) this.journalLocal(id, true);
    this.unsent.delete(id);
    if (id === this.state.openDocumentId) {
      this.cancelAutosave();
      this.store.update(closed);
    }
    const entry = here ? undefined : this.deps.journal.entry(id);
    const content = entry && entry.account === this.deps.session.account() ? this.deps.journal.content(id) : null;
    if (entry && content !== null) void this.keepAsCopy(entry, content, 'deleted');
  }

  /**
   * The service is likely to answer again (the socket reopened, the page came back into view): every failed
   * save goes out now instead of at its next retry.
   */
  retryFailedSaves(): void {
    const { openDocumentId, sync } = this.state;
    const ids = new Set(this.retries.keys());
    if (openDocumentId && sync === 'failed') ids.add(openDocumentId);
    for (const id of ids) {
      const held = this.retries.get(id);
      if (held?.timer) this.deps.timers.clearTimeout(held.timer);
      if (held) this.retries.set(id, { timer: null, attempt: held.attempt });
      this.sendAgain(id);
    }
  }

  /**
   * A later version from another device (or this page's own save coming back). With no local text waiting it
   * replaces the drafts; otherwise it is merged into them at once. One earlier than what the drafts are built
   * on (an event that arrived late) changes nothing.
   */
  documentUpdatedElsewhere(document: Document): void {
    if (document.id !== this.state.openDocumentId) return;
    const held = this.deps.list.find(document.id);
    this.reconcile(document.id, normalizeDocument(held && isOlder(document, held) ? held : document));
  }

  /**
   * The session ends (sign-out or refusal): the waiting edit goes out first, under the token it was made with,
   * and saves already queued still leave; nothing of their answers reaches the next sign-in.
   */
  resetForSessionEnd(): void {
    const { openDocumentId } = this.state;
    // Journalled now, whatever their length, while the account is still known: once the session is gone, a
    // save that fails could no longer be journalled for it.
    const ids = hasUnsavedText(this.state) ? [openDocumentId, ...this.unsent.keys()] : [...this.unsent.keys()];
    const lost = ids.filter((id) => !this.journalLocal(id, true)).map((id) => this.localOf(id)?.title ?? '');
    // Said once the sign-in screen is up: the session's end clears the toast it finds.
    if (lost.length) {
      const text = `“${lost.join('”“')}”未同步的内容过长，本机存不下，下次登录时无法补发`;
      this.deps.timers.setTimeout(() => this.deps.showError(text), 0);
    }
    this.flushWaitingEdit();
    for (const id of [...this.retries.keys()]) this.forgetRetry(id);
    this.deferred.clear();
    // The saves still queued read the text they carry from here once the document has closed.
    const local = hasUnsavedText(this.state) ? this.localOf(openDocumentId) : null;
    if (local) this.unsent.set(openDocumentId, local);
    this.lastShown.clear();
    this.openEditSeq = 0;
    this.store.update(closed);
  }

  /**
   * The list has loaded, so the service answers: journalled edits of this account from an earlier run (or
   * left by a save that failed) are sent as normal saves. One whose document changed on the service since is
   * merged with it; one whose document is gone, or whose base was not kept, is kept beside it as a new
   * document, and the toast says so.
   */
  replayJournal(): void {
    const account = this.deps.session.account();
    if (!account) return;
    // Text of documents closed since, whose save failed: tried again now that the service answers.
    for (const id of this.unsent.keys()) if (!this.lines.get(id)?.busy) this.queueSave(id);
    for (const entry of this.deps.journal.entries()) {
      if (entry.account !== account || this.inHand(entry.id)) continue;
      const content = this.deps.journal.content(entry.id);
      if (content === null) {
        this.forget(entry.id);
        continue;
      }
      const held = this.deps.list.find(entry.id);
      if (!held) {
        void this.keepAsCopy(entry, content, 'deleted');
      } else if (entry.id === this.state.openDocumentId) {
        this.adoptJournalled(held);
      } else {
        const base = this.journalBase(entry, held);
        if (!base) {
          void this.keepAsCopy(entry, content, 'changed');
          continue;
        }
        this.unsent.set(entry.id, { base, title: entry.title, content, seq: ++this.editSeq });
        this.journalled.set(entry.id, this.editSeq);
        this.journalledBase.set(entry.id, entry.basedOn);
        if (base !== held) this.reconcile(entry.id, held);
        this.queueSave(entry.id);
      }
    }
  }

  private show(record: ListedDocument): void {
    this.rememberShown();
    const previous = this.state.openDocumentId;
    if (previous && previous !== record.id && hasUnsavedText(this.state)) {
      // Its save is queued or on its way: the text it sends, and merges into, now lives here.
      const local = this.localOf(previous);
      if (local) this.unsent.set(previous, local);
    }
    this.openEditSeq = 0;
    const kept = this.unsent.get(record.id);
    this.unsent.delete(record.id);
    if (kept) {
      this.openEditSeq = kept.seq;
      this.store.update({
        openDocument: kept.base,
        openDocumentId: record.id,
        titleDraft: kept.title,
        contentDraft: kept.content,
        sync: 'saving',
      });
      // The record the row was clicked with may be newer than the text kept here was built on.
      this.reconcile(record.id, record);
      // A save of it that failed while it was closed is tried again now.
      if (!this.lines.get(record.id)?.busy) this.queueSave(record.id);
      return;
    }
    this.store.update({
      openDocument: record,
      openDocumentId: record.id,
      titleDraft: record.title,
      contentDraft: record.content,
      sync: 'synced',
    });
    this.adoptJournalled(record);
  }

  /** The record `entry` was built on: `held` when it still is the service's, else the journalled base. */
  private journalBase(entry: JournalEntry, held: ListedDocument): ListedDocument | null {
    const revision = revisionOf(held);
    if (typeof entry.basedOn === 'number' ? entry.basedOn === revision : entry.basedOn === held.updatedAt) return held;
    const base = this.deps.journal.base(entry);
    if (!base || revision === undefined || base.revision > revision) return null;
    return { ...held, title: base.title, content: base.content, revision: base.revision };
  }

  /**
   * A document opens while the journal holds unacknowledged text of it: that text is what the user typed
   * last, so the editor shows it and it is sent (again), merged first when the service moved on since.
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
    const base = busy ? record : this.journalBase(entry, record);
    if (!base) {
      void this.keepAsCopy(entry, content, 'changed');
      return;
    }
    const seq = this.journalled.get(record.id) ?? ++this.editSeq;
    this.journalled.set(record.id, seq);
    this.journalledBase.set(record.id, entry.basedOn);
    this.openEditSeq = seq;
    this.store.update({ openDocument: base, titleDraft: entry.title, contentDraft: content, sync: 'saving' });
    if (busy) return;
    if (base !== record) this.reconcile(record.id, record);
    this.queueSave(record.id);
  }

  /** True when this page is still busy with the document's unsaved text. */
  private inHand(id: string): boolean {
    return (
      (this.lines.get(id)?.busy ?? false) ||
      this.copying.has(id) ||
      this.unsent.has(id) ||
      (id === this.state.openDocumentId && hasUnsavedText(this.state))
    );
  }

  /**
   * Keeps `content` beside the other documents as "<title> (本机副本)" and says so in the toast. A journal
   * entry's copy (`journalled`) takes the entry with it once made; should the service be away, the entry
   * stays for the next load. Resolves with whether the copy was made.
   */
  private async keepAsCopy(
    source: Pick<JournalEntry, 'id' | 'title' | 'type'>,
    content: string,
    reason: 'deleted' | 'changed',
    journalled = true,
  ): Promise<boolean> {
    const key = journalled ? source.id : `${source.id} merge`;
    if (this.copying.has(key)) return false;
    this.copying.add(key);
    const stillCurrent = this.deps.session.tokenGuard();
    const title = localCopyTitle(source.title);
    let created: Document;
    try {
      created = await this.deps.service.createDocument(source.type, title, content);
    } catch {
      return false;
    } finally {
      this.copying.delete(key);
    }
    if (journalled && !this.inHand(source.id)) this.forget(source.id);
    if (!stillCurrent()) return true;
    this.deps.list.mergeDocument(created);
    this.deps.showError(
      reason === 'deleted'
        ? `“${source.title}”已在另一台设备上删除，本机未同步的内容已另存为“${title}”`
        : `“${source.title}”在别处已有改动，本机未同步的内容已另存为“${title}”`,
    );
    return true;
  }

  /** The document's unsent text: the drafts when it is open, else what was kept of it. */
  private localOf(id: string): LocalText | null {
    const { openDocumentId, openDocument, titleDraft, contentDraft } = this.state;
    if (id === openDocumentId && openDocument) {
      return { base: openDocument, title: titleDraft, content: contentDraft, seq: this.openEditSeq };
    }
    return this.unsent.get(id) ?? null;
  }

  private setLocal(id: string, local: LocalText): void {
    if (id === this.state.openDocumentId) {
      this.openEditSeq = local.seq;
      this.store.update({ openDocument: local.base, titleDraft: local.title, contentDraft: local.content });
    } else {
      this.unsent.set(id, local);
    }
  }

  /** The open document's edit goes out now. */
  private sendOpen(keepalive: boolean): void {
    const id = this.state.openDocumentId;
    const local = this.localOf(id);
    if (!local) return;
    // An edit that only came back to the saved text needs no request.
    if (sameText(local, local.base) && !this.lines.get(id)?.busy && !this.merges.has(id)) {
      this.landed(id, local, null, true);
      return;
    }
    this.store.update({ sync: 'saving' });
    this.queueSave(id, { keepalive });
  }

  /**
   * The one way a document's text reaches the service. The job reads the document's text when it leaves (so
   * it carries what a merge made of it meanwhile) and names the revision that text was built on; the answer
   * is settled in one place: acknowledged, merged with the newer version, or kept for a retry.
   */
  private queueSave(
    id: string,
    options: { keepalive?: boolean; title?: string; settled?: (outcome: Outcome) => void } = {},
  ): void {
    const stillCurrent = this.deps.session.tokenGuard();
    const token = this.deps.session.getToken();
    this.line(id).add({
      carriesContent: true,
      supersedable: options.title === undefined,
      send: async (closing): Promise<Outcome> => {
        // Without a merge under way the request leaves at once, in the same task as the edit that sent it.
        const merging = this.merges.get(id);
        if (merging) await merging;
        const local = this.localOf(id);
        if (!local) return { superseded: true };
        const title = options.title ?? local.title;
        const sent = { seq: local.seq, title, content: local.content };
        if (sameText(sent, local.base)) return { ok: true, document: null, sent };
        this.journalLocal(id, options.keepalive);
        this.rememberSent(id, sent);
        const baseRevision = revisionOf(local.base);
        const keepalive = options.keepalive || closing;
        try {
          const document = await this.deps.service.updateDocument(id, title, local.content, {
            token,
            keepalive,
            ...(baseRevision === undefined ? {} : { baseRevision }),
          });
          return { ok: true, document, sent };
        } catch (error) {
          return { ok: false, error, sent };
        }
      },
      settle: (outcome) => {
        this.settle(id, outcome, stillCurrent(), options);
        const waiting = this.deferred.get(id);
        this.deferred.delete(id);
        if (waiting && stillCurrent()) this.reconcile(id, waiting);
      },
    });
  }

  /** A save's answer: acknowledged, merged with the newer version and sent again, or kept for a retry. */
  private settle(
    id: string,
    outcome: Outcome,
    current: boolean,
    options: { title?: string; settled?: (outcome: Outcome) => void },
  ): void {
    if ('superseded' in outcome) {
      options.settled?.(outcome);
    } else if (outcome.ok) {
      this.landed(id, outcome.sent, outcome.document, current, options.title !== undefined);
      options.settled?.(outcome);
    } else if (outcome.error instanceof RevisionConflict && current && this.movedOn(id, outcome.error.current)) {
      this.deps.list.mergeDocument(outcome.error.current);
      this.reconcile(id, normalizeDocument(outcome.error.current));
      // The merged text goes out after the merge; a rename waits for it too and answers with it.
      this.queueSave(id, options.title === undefined ? {} : { title: options.title, settled: options.settled });
    } else {
      this.failed(id, outcome.sent, outcome.error, current, options.title === undefined);
      options.settled?.(outcome);
    }
  }

  /** True when `record` is newer than what the document's unsent text is built on. */
  private movedOn(id: string, record: Document): boolean {
    const local = this.localOf(id);
    return local !== null && isOlder(local.base, record);
  }

  /** The service holds `sent` (as `answer`; null: it already did). */
  private landed(id: string, sent: SentText, answer: Document | null, current: boolean, renamed = false): void {
    this.forgetSent(id, sent.seq);
    this.forgetRetry(id);
    if (answer) this.acknowledged(id, sent.seq, answer);
    else if ((this.journalled.get(id) ?? -1) <= sent.seq) this.forget(id);
    if (!current) {
      this.dropUnsentOfEndedSession(id, sent.seq);
      return;
    }
    if (answer) this.deps.list.mergeDocument(answer);
    const local = this.localOf(id);
    if (!local) return;
    const base = answer ? this.later(local.base, normalizeDocument(answer)) : local.base;
    const latest = sent.seq === local.seq && sent.content === local.content;
    if (id !== this.state.openDocumentId) {
      if (latest) this.unsent.delete(id);
      else this.unsent.set(id, { ...local, base });
      return;
    }
    batch(() => {
      // A rename's title stays in the drafts even when edits made meanwhile keep their own save.
      this.store.update(renamed ? { openDocument: base, titleDraft: sent.title } : { openDocument: base });
      if (latest && !this.autosave && !this.lines.get(id)?.contentQueued) {
        this.store.update({ sync: 'synced' });
        this.followList();
      }
    });
  }

  /**
   * A save failed: its text stays journalled and is sent again after a while, unless the service refused it
   * for good, which the toast then says in the service's words. `shown`: the save state says so (a rename's
   * dialog says it itself).
   */
  private failed(id: string, sent: SentText | null, error: unknown, current: boolean, shown: boolean): void {
    this.journalLocal(id, true);
    if (!current) {
      this.dropUnsentOfEndedSession(id, sent?.seq ?? -1);
      return;
    }
    if (!shown) return;
    // A document gone meanwhile says nothing here: its deletion, once heard, keeps the text as a copy.
    if (worthRetrying(error)) this.retryLater(id);
    else if (!(error instanceof ServiceFailure && error.status === 404)) this.deps.showError(failureText(error, SAVE_REFUSED));
    if (id !== this.state.openDocumentId) return;
    const latest = (!sent || sent.seq === this.openEditSeq) && !this.autosave && !this.lines.get(id)?.contentQueued;
    if (latest) this.store.update({ sync: 'failed' });
  }

  /** Sends the document's text again after the next delay of its schedule. */
  private retryLater(id: string): void {
    const held = this.retries.get(id);
    if (held?.timer) this.deps.timers.clearTimeout(held.timer);
    const attempt = held?.attempt ?? 0;
    const delay = SAVE_RETRY_DELAYS_MS[Math.min(attempt, SAVE_RETRY_DELAYS_MS.length - 1)]!;
    const timer = this.deps.timers.setTimeout(() => {
      this.retries.set(id, { timer: null, attempt: attempt + 1 });
      this.sendAgain(id);
    }, delay);
    this.retries.set(id, { timer, attempt: attempt + 1 });
  }

  /** A failed save's text goes out again (unless a save of it is already waiting or on its way). */
  private sendAgain(id: string): void {
    if (!this.localOf(id)) {
      this.forgetRetry(id);
      return;
    }
    if (this.lines.get(id)?.busy || (id === this.state.openDocumentId && this.autosave)) return;
    if (id === this.state.openDocumentId) this.store.update({ sync: 'saving' });
    this.queueSave(id);
  }

  private forgetRetry(id: string): void {
    const held = this.retries.get(id);
    if (held?.timer) this.deps.timers.clearTimeout(held.timer);
    this.retries.delete(id);
  }

  /**
   * A newer version of a document whose text this page holds: with nothing unsent the drafts take it;
   * the service's copy of a text sent from here acknowledges it; anything else is merged into the local
   * text (after any merge of it already under way), and a save of the result follows.
   */
  private reconcile(id: string, theirs: ListedDocument): void {
    if (this.lines.get(id)?.sending) {
      // Whether it was built on the save on its way shows only in that save's answer: it is merged after it.
      const held = this.deferred.get(id);
      if (!held || isOlder(held, theirs)) this.deferred.set(id, theirs);
      return;
    }
    if (!this.merges.has(id) && this.settleWithoutMerge(id, theirs)) return;
    const stillCurrent = this.deps.session.tokenGuard();
    const previous = this.merges.get(id) ?? Promise.resolve();
    const run = previous
      .then(() => (stillCurrent() && !this.settleWithoutMerge(id, theirs) ? this.mergeInto(id, theirs, stillCurrent) : undefined))
      .catch(() => undefined);
    const tracked: Promise<void> = run.finally(() => {
      if (this.merges.get(id) === tracked) this.merges.delete(id);
    });
    this.merges.set(id, tracked);
  }

  /** Settles what needs no merge; says whether `theirs` is dealt with. */
  private settleWithoutMerge(id: string, theirs: ListedDocument): boolean {
    const local = this.localOf(id);
    if (!local || !isOlder(local.base, theirs)) return true;
    const sent = this.sentTexts.get(id)?.find((text) => sameText(text, theirs));
    if (sent) {
      this.landed(id, sent, theirs, true);
      return true;
    }
    if (id === this.state.openDocumentId && !hasUnsavedText(this.state)) {
      this.store.update({ openDocument: theirs, titleDraft: theirs.title, contentDraft: theirs.content, sync: 'synced' });
      return true;
    }
    return false;
  }

  private async mergeInto(id: string, theirs: ListedDocument, stillCurrent: () => boolean): Promise<void> {
    const local = this.localOf(id);
    if (!local) return;
    let mine: MergeSide = local;
    let result = await this.merge(theirs.type, local.base, mine, theirs).catch((): MergeResult => ({ kind: 'copy' }));
    for (;;) {
      const now = this.localOf(id);
      if (!stillCurrent() || !now) return;
      if (now.base !== local.base) {
        // Something else moved the document on meanwhile (a save answer): start again from there.
        if (!this.settleWithoutMerge(id, theirs)) await this.mergeInto(id, theirs, stillCurrent);
        return;
      }
      if (sameText(now, mine)) break;
      // The user typed on while the merge ran: their new keys go onto its result (or into the copy).
      if (result.kind === 'copy') {
        mine = now;
        continue;
      }
      const merged: MergeSide = result;
      result = await this.merge(theirs.type, mine, now, merged).catch((): MergeResult => ({ kind: 'copy' }));
      mine = now;
      if (result.kind === 'copy') result = { kind: 'merged', title: now.title, content: now.content };
    }
    while (result.kind === 'copy') {
      // The local text is kept beside the document before the document takes theirs; should the copy fail,
      // the local text stays and the next save meets the conflict again.
      if (!(await this.keepAsCopy({ id, title: mine.title, type: theirs.type }, mine.content, 'changed', false))) {
        if (id === this.state.openDocumentId) this.store.update({ sync: 'failed' });
        return;
      }
      const now = this.localOf(id);
      if (!stillCurrent() || !now || now.base !== local.base) return;
      if (id === this.state.openDocumentId) this.cancelAutosave();
      // Keys typed while the copy was made go onto theirs, or into a copy of their own where they cannot.
      result = sameText(now, mine) ? { kind: 'merged', title: theirs.title, content: theirs.content } : mergeDocument(theirs.type, mine, now, theirs);
      mine = now;
    }
    this.applyMerge(id, theirs, result);
  }

  private applyMerge(id: string, theirs: ListedDocument, result: MergeSide): void {
    const open = id === this.state.openDocumentId;
    batch(() => {
      this.setLocal(id, { base: theirs, title: result.title, content: result.content, seq: ++this.editSeq });
      if (sameText(result, theirs)) {
        if (!open) this.unsent.delete(id);
        else if (!this.autosave && !this.lines.get(id)?.busy) this.store.update({ sync: 'synced' });
        if (!this.lines.get(id)?.busy) this.forget(id);
        return;
      }
      if (open && this.autosave) return;
      if (open) this.store.update({ sync: 'saving' });
      if (!this.lines.get(id)?.contentQueued) this.queueSave(id);
    });
  }

  /**
   * The editor reported a text made on content the drafts no longer hold (a merge changed them between):
   * the report is merged with the drafts rather than taken whole.
   */
  private mergeLateReport(type: string, shown: MergeSide, reported: string): void {
    const { titleDraft, contentDraft } = this.state;
    const result = mergeDocument(type, shown, { title: shown.title, content: reported }, { title: titleDraft, content: contentDraft });
    const content = result.kind === 'merged' ? result.content : reported;
    batch(() => {
      this.store.update({ contentDraft: content });
      this.scheduleSave();
    });
  }

  /**
   * Journals the document's unsent text, once per edit; a long text only when `always`. False when the text
   * should be journalled and could not be (no account, storage full).
   */
  private journalLocal(id: string, always = false): boolean {
    const local = this.localOf(id);
    if (!local || (this.journalled.get(id) ?? -1) >= local.seq) return true;
    if (!always && local.content.length > JOURNAL_EVERY_EDIT_UP_TO) return true;
    const account = this.deps.session.account();
    if (!account) return false;
    const basedOn = revisionOf(local.base) ?? local.base.updatedAt;
    const baseChanged = this.journalledBase.get(id) !== basedOn;
    const entry = { account, id, title: local.title, type: local.base.type, basedOn, baseTitle: local.base.title };
    if (!this.deps.journal.write(entry, local.content, baseChanged ? local.base.content : undefined)) return false;
    this.journalled.set(id, local.seq);
    this.journalledBase.set(id, basedOn);
    return true;
  }

  /** A save of edit `seq` succeeded: the entry goes when it holds that text, else it now builds on the answer. */
  private acknowledged(id: string, seq: number, answer: Document): void {
    const held = this.journalled.get(id);
    if (held === undefined) return;
    if (held <= seq) {
      this.forget(id);
      return;
    }
    const basedOn = revisionOf(answer) ?? answer.updatedAt;
    this.deps.journal.rebase(id, basedOn, answer.title, answer.content);
    this.journalledBase.set(id, basedOn);
  }

  private forget(id: string): void {
    this.journalled.delete(id);
    this.journalledBase.delete(id);
    this.deps.journal.remove(id);
  }

  /** A save made under a sign-in that has ended has answered: what it carried is journalled or on the service. */
  private dropUnsentOfEndedSession(id: string, seq: number): void {
    const held = this.unsent.get(id);
    if (held && held.seq <= seq && id !== this.state.openDocumentId) this.unsent.delete(id);
  }

  private rememberSent(id: string, sent: SentText): void {
    const held = this.sentTexts.get(id) ?? [];
    this.sentTexts.set(id, [...held.filter((text) => text.seq !== sent.seq), sent].slice(-SENT_TEXTS_KEPT));
  }

  private forgetSent(id: string, seq: number): void {
    const left = (this.sentTexts.get(id) ?? []).filter((text) => text.seq > seq);
    if (left.length) this.sentTexts.set(id, left);
    else this.sentTexts.delete(id);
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

  /** The later of two records of one document. */
  private later(held: ListedDocument, record: ListedDocument): ListedDocument {
    return isOlder(record, held) ? held : record;
  }

  private rememberShown(): void {
    const { openDocumentId, titleDraft, openDocument } = this.state;
    if (openDocumentId && openDocument) this.lastShown.set(openDocumentId, { title: titleDraft, base: openDocument });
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
