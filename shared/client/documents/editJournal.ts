// Edits the service has not acknowledged yet, kept in the LocalStore so that a crash, a closed window or a
// lost connection loses none of them. One entry per document; the text sits under a key of its own, so
// writing it costs no serialising, and the small index says whose it is and what it was based on. The text
// it was based on is kept too, so that an edit found at the next start can be merged with what the service
// holds by then instead of being set aside as a copy.
import { isObject } from '../base/jsonValues';
import type { LocalStore } from '../base/localStore';
import { StoreKeys } from '../base/localStore';

export interface JournalEntry {
  /** The phone number of the account the edit was made under; another account never sends it. */
  readonly account: string;
  readonly id: string;
  readonly title: string;
  readonly type: string;
  /**
   * The revision of the version the edit started from; entries written before revisions were journalled
   * hold that version's `updatedAt` instead, and a service without revisions gives only that.
   */
  readonly basedOn: number | string;
  /** The title of that version; absent in older entries. */
  readonly baseTitle?: string;
}

/** The version an entry was built on, as far as the journal kept it; null when it cannot be merged from. */
export interface JournalBase {
  readonly revision: number;
  readonly title: string;
  readonly content: string;
}

/** The longest title the service saves, in characters (code points): a longer one would stop every save. */
export const TITLE_MAX_CHARACTERS = 500;

const COPY_SUFFIX = ' (本机副本)';

/**
 * Title of the document that keeps local text whose document changed on the service meanwhile; a long title
 * is cut so that the copy's still fits the service's limit.
 */
export function localCopyTitle(title: string): string {
  const room = TITLE_MAX_CHARACTERS - COPY_SUFFIX.length;
  const characters = Array.from(title);
  return `${characters.length > room ? characters.slice(0, room).join('') : title}${COPY_SUFFIX}`;
}

function parseEntry(value: unknown): JournalEntry | null {
  if (!isObject(value)) return null;
  const { account, id, title, type, basedOn, baseTitle } = value;
  if (typeof account !== 'string' || typeof id !== 'string' || id === '' || typeof title !== 'string') return null;
  if (typeof type !== 'string') return null;
  const revision = typeof basedOn === 'number' && Number.isSafeInteger(basedOn) && basedOn >= 0;
  if (!revision && typeof basedOn !== 'string') return null;
  const entry = { account, id, title, type, basedOn: basedOn as number | string };
  return typeof baseTitle === 'string' ? { ...entry, baseTitle } : entry;
}

export class EditJournal {
  constructor(private readonly store: LocalStore) {}

  /** Every readable entry; a damaged index reads as empty rather than stopping the start. */
  entries(): JournalEntry[] {
    const raw = this.store.get(StoreKeys.unsentEdits);
    if (!raw) return [];
    try {
      const parsed: unknown = JSON.parse(raw);
      return Array.isArray(parsed) ? parsed.map(parseEntry).filter((entry): entry is JournalEntry => entry !== null) : [];
    } catch {
      return [];
    }
  }

  entry(id: string): JournalEntry | undefined {
    return this.entries().find((entry) => entry.id === id);
  }

  /** The journalled text; null when it is missing (an entry without text is dropped by the caller). */
  content(id: string): string | null {
    return this.store.get(contentKey(id));
  }

  /** The version `entry` was built on, when the entry names its revision and its text was kept. */
  base(entry: JournalEntry): JournalBase | null {
    if (typeof entry.basedOn !== 'number' || entry.baseTitle === undefined) return null;
    const content = this.store.get(baseKey(entry.id));
    return content === null ? null : { revision: entry.basedOn, title: entry.baseTitle, content };
  }

  /**
   * The text first: an index entry never points at text that was not written. `baseContent`, when given,
   * is the text of the version the entry is based on (written only when that version changed). Says whether
   * the entry is kept (a storage too full for the text keeps nothing, and the edit then lives only on the
   * page); a base that does not fit only costs the merge at the next start.
   */
  write(entry: JournalEntry, content: string, baseContent?: string): boolean {
    if (!this.store.set(contentKey(entry.id), content)) {
      this.remove(entry.id);
      return false;
    }
    if (baseContent !== undefined) this.writeBase(entry.id, baseContent);
    this.saveIndex([...this.entries().filter((held) => held.id !== entry.id), entry]);
    return true;
  }

  /** A save of an earlier text of this document succeeded: the entry's text now builds on that version. */
  rebase(id: string, basedOn: number | string, baseTitle: string, baseContent: string): void {
    const entries = this.entries();
    if (!entries.some((entry) => entry.id === id)) return;
    this.writeBase(id, baseContent);
    this.saveIndex(entries.map((entry) => (entry.id === id ? { ...entry, basedOn, baseTitle } : entry)));
  }

  /** The index first: a crash in between leaves unreferenced text, never an entry without text. */
  remove(id: string): void {
    const entries = this.entries();
    if (entries.some((entry) => entry.id === id)) this.saveIndex(entries.filter((entry) => entry.id !== id));
    this.store.remove(contentKey(id));
    this.store.remove(baseKey(id));
  }

  /** A base that does not fit is dropped whole: an older one would mislead the next start's merge. */
  private writeBase(id: string, content: string): void {
    if (!this.store.set(baseKey(id), content)) this.store.remove(baseKey(id));
  }

  private saveIndex(entries: JournalEntry[]): void {
    if (entries.length) this.store.set(StoreKeys.unsentEdits, JSON.stringify(entries));
    else this.store.remove(StoreKeys.unsentEdits);
  }
}

function contentKey(id: string): string {
  return `${StoreKeys.unsentEditPrefix}${id}`;
}

function baseKey(id: string): string {
  return `${StoreKeys.unsentBasePrefix}${id}`;
}
