import { normalizeDocumentType } from '../editors/documentTypes';
import type { Document } from '../service/records';
import type { Timers } from '../base/environment';
import { failureText } from '../service/serviceClient';
import { paced, Store, type ReadableStore } from '../base/store';

/** A document as the client holds it: its type normalised on intake, every other field as received. */
export interface ListedDocument extends Document {
  readonly type: string;
}

/** Every record entering the client's state passes through here, so a type is never absent or blank. */
export function normalizeDocument(record: Document): ListedDocument {
  const type = normalizeDocumentType(record.type);
  return record.type === type ? (record as ListedDocument) : { ...record, type };
}

/**
 * Whether `record` is an earlier state of its document than `held`. The service counts each document's
 * saves in `revision`: time stamps tie when two saves share a commit and follow the clocks of several
 * instances, so they decide only where a record lacks a revision (one from an older service).
 */
export function isOlder(record: Document, held: Document): boolean {
  const [mine, theirs] = [record.revision, held.revision];
  if (typeof mine === 'number' && typeof theirs === 'number' && Number.isFinite(mine) && Number.isFinite(theirs)) {
    return mine < theirs;
  }
  return record.updatedAt < held.updatedAt;
}

/** Whether `record` is the state `held` already is: the echo of a save or creation whose answer is in. */
function sameState(record: Document, held: Document): boolean {
  return (
    typeof record.revision === 'number' &&
    record.revision === held.revision &&
    record.updatedAt === held.updatedAt &&
    record.title === held.title &&
    record.content === held.content &&
    normalizeDocumentType(record.type) === held.type
  );
}

// Time stamps are compared as texts: the service writes them all in one form and one zone.
function newestFirst(a: ListedDocument, b: ListedDocument): number {
  return a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0;
}

/**
 * Puts one record into the list: first, without its namesake, then the whole list sorted newest first.
 * The sort is stable, so the merged record leads the others that share its time stamp.
 */
export function mergeDocument(list: readonly ListedDocument[], record: Document): ListedDocument[] {
  const merged = normalizeDocument(record);
  return [merged, ...list.filter((entry) => entry.id !== merged.id)].sort(newestFirst);
}

/** Drops the record with that id; the rest keep their order. */
export function removeDocument(list: readonly ListedDocument[], id: string): ListedDocument[] {
  return list.some((entry) => entry.id === id) ? list.filter((entry) => entry.id !== id) : (list as ListedDocument[]);
}

export interface DocumentListState {
  /** Newest first after any merge; a freshly loaded list keeps the service's order. */
  readonly documents: readonly ListedDocument[];
  /** On while a load runs, and from a sign-in until the first load settles. */
  readonly documentsLoading: boolean;
}

export const LOAD_FAILED = '加载失败';

/** What the list needs of the session. */
export interface ListSession {
  getToken(): string;
  tokenGuard(): () => boolean;
  setConnected(connected: boolean): void;
}

export interface DocumentListDeps {
  readonly listDocuments: () => Promise<Document[]>;
  readonly session: ListSession;
  readonly showError: (text: string) => void;
  /** A token was stored at start, so the main screen opens in its loading state. */
  readonly signedInAtStart: boolean;
  readonly timers: Timers;
}

// How often the list on screen is drawn again at most: an import here, or one on another device, changes the
// list with each document and again with its echo, and drawing thousands of rows at each change held the
// page for the whole import.
const DRAWN_EVERY_MS = 100;

/** Owner of the account's document list. It is never stored locally: every sign-in loads it afresh. */
export class DocumentListModel {
  readonly store: Store<DocumentListState>;
  /** The same state for what draws it: told of a burst of changes a few times a second. */
  readonly drawn: ReadableStore<DocumentListState>;
  /** Documents deleted during this sign-in: a late answer about one of them must not bring it back. */
  private readonly deleted = new Set<string>();

  constructor(private readonly deps: DocumentListDeps) {
    this.store = new Store<DocumentListState>({ documents: [], documentsLoading: deps.signedInAtStart });
    this.drawn = paced(this.store, { timers: deps.timers, ms: DRAWN_EVERY_MS });
  }

  get state(): DocumentListState {
    return this.store.get();
  }

  find(id: string): ListedDocument | undefined {
    return this.state.documents.find((entry) => entry.id === id);
  }

  setDocumentsLoading(documentsLoading: boolean): void {
    this.store.update({ documentsLoading });
  }

  /**
   * Puts one record into the list, unless its document was deleted since or the list holds a later state of
   * it, or this very state: answers and events of one document travel on different connections and may
   * arrive in any order.
   */
  mergeDocument(record: Document): void {
    if (this.deleted.has(record.id)) return;
    const held = this.find(record.id);
    if (held && (isOlder(record, held) || sameState(record, held))) return;
    this.store.update({ documents: mergeDocument(this.state.documents, record) });
  }

  /**
   * A deleted document is back under its id (restored here or, as "document.created", elsewhere): it joins
   * the list again. Its id was never reused otherwise, and events of one socket arrive in order, so only a
   * restore brings it after its deletion.
   */
  restoreDocument(record: Document): void {
    this.deleted.delete(record.id);
    this.mergeDocument(record);
  }

  removeDocument(id: string): void {
    this.deleted.add(id);
    this.store.update({ documents: removeDocument(this.state.documents, id) });
  }

  /**
   * Replaces the list with the service's, in the order it sent. Loads overlap freely; the last answer wins.
   * Resolves true when this load's answer was applied.
   */
  async loadDocuments(): Promise<boolean> {
    const { session } = this.deps;
    if (!session.getToken()) return false;
    const stillCurrent = session.tokenGuard();
    this.setDocumentsLoading(true);
    try {
      const documents = await this.deps.listDocuments();
      if (!stillCurrent()) return false;
      // A change that arrived while the list was on its way is later than the list's record of it.
      const heldById = new Map(this.state.documents.map((entry) => [entry.id, entry]));
      const rows = documents.map((record) => {
        const held = heldById.get(record.id);
        return held && isOlder(record, held) ? held : normalizeDocument(record);
      });
      this.store.update({ documents: rows, documentsLoading: false });
      session.setConnected(true);
      return true;
    } catch (error) {
      // A load of an account that has signed out since says nothing; a refusal has spoken through the session.
      if (!stillCurrent()) return false;
      this.deps.showError(failureText(error, LOAD_FAILED));
      this.setDocumentsLoading(false);
      return false;
    }
  }

  /**
   * Events sent while the realtime channel was away never arrive, so after a reconnect the service's list is
   * read quietly (no loading state, no error) and held against this one. Resolves with the records that are
   * new or newer than held and the ids that are gone; null when the read failed or the account changed.
   */
  async changesSinceAway(): Promise<{ changed: ListedDocument[]; removed: string[] } | null> {
    const { session } = this.deps;
    if (!session.getToken()) return null;
    const stillCurrent = session.tokenGuard();
    const heldBefore = this.state.documents.map((entry) => entry.id);
    let listed: Document[];
    try {
      listed = await this.deps.listDocuments();
    } catch {
      return null;
    }
    if (!stillCurrent()) return null;
    const changed = listed.map(normalizeDocument).filter((record) => {
      const held = this.find(record.id);
      return held ? isOlder(held, record) : !this.deleted.has(record.id);
    });
    // Only what was held before the read can be gone: a document created since may be newer than the answer.
    const onService = new Set(listed.map((record) => record.id));
    const removed = heldBefore.filter((id) => !onService.has(id) && this.find(id));
    return { changed, removed };
  }

  /** The account's list is gone with its session. */
  resetForSessionEnd(): void {
    this.deleted.clear();
    this.store.update({ documents: [], documentsLoading: false });
  }
}
