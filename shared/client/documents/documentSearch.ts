// The search across the account's documents: the query as typed and the matches the index found for it.
// The list itself holds the documents; this owner keeps the index a copy of them, change by change, and asks
// it for each query. The index works beside the page, so that a query over tens of megabytes never holds up
// typing: handing it the texts is the only work on the page, and that is spread over tasks of bounded size.
import type { Timers } from '../base/environment';
import { Store } from '../base/store';
import { textChange } from '../service/workerSocket';
import { workerBeside } from '../service/workerBeside';
import type { DocumentListState, ListedDocument } from './documentList';
import { queryWords, searchIndexInbox, type IndexAnswer, type IndexMessage, type SearchMatch } from './searchIndex';

export interface SearchResults {
  /** The query these matches answer, which trails the typed one until the index has answered it. */
  readonly query: string;
  readonly matches: ReadonlyMap<string, SearchMatch>;
}

export interface DocumentSearchState {
  /** As typed; never stored. */
  readonly query: string;
  /** The latest answer of the index; null while no query stands, or before its first answer. */
  readonly results: SearchResults | null;
}

/** Whether a query stands: one with a word in it. */
export function isSearching(state: DocumentSearchState): boolean {
  return queryWords(state.query).length > 0;
}

/** The way to the index: `hear` takes its answers; `lost` runs when it went away with all it held. */
export type SearchIndexPort = (hear: (answer: IndexAnswer) => void, lost: () => void) => (message: IndexMessage) => void;

/**
 * The index in the worker `start` makes, or on the page when there is none or it cannot start. A worker that
 * fails later gives way to an index on the page, which `lost` then fills again.
 */
export function searchIndexPort(start: (() => Worker) | undefined, timers: Timers): SearchIndexPort {
  return (hear, lost) => {
    let onPage: ((message: IndexMessage) => void) | null = null;
    const worker = start
      ? workerBeside<IndexAnswer>(start, hear, () => {
          onPage = null;
          lost();
        })
      : null;
    return (message) => {
      const target = worker?.();
      if (target) target.postMessage(message);
      else (onPage ??= searchIndexInbox(hear, (task) => void timers.setTimeout(task, 0)))(message);
    };
  };
}

/** How many code units of text go to the index in one task of the page; a longer text goes in pieces. */
export const HANDED_PER_TASK = 1 << 18;
/** A new version of a text at least this long goes to the index as its change from the last one sent. */
const CHANGE_ONLY_FROM = 1 << 16;

export interface DocumentSearchDeps {
  readonly list: Store<DocumentListState>;
  readonly index: SearchIndexPort;
  readonly timers: Timers;
}

export class DocumentSearchModel {
  readonly store = new Store<DocumentSearchState>({ query: '', results: null });
  private readonly post: (message: IndexMessage) => void;
  /** The record of each document as the index last received it. */
  private readonly sent = new Map<string, ListedDocument>();
  private syncing = false;
  private listChanged = false;

  constructor(private readonly deps: DocumentSearchDeps) {
    this.post = deps.index(
      (answer) => this.hear(answer),
      () => {
        this.sent.clear();
        this.post({ query: this.state.query });
        this.follow();
      },
    );
    deps.list.subscribe(() => this.follow());
    this.follow();
  }

  get state(): DocumentSearchState {
    return this.store.get();
  }

  setQuery(query: string): void {
    if (query === this.state.query) return;
    const standing = queryWords(query).length > 0;
    // The last matches stay on screen until this query's arrive, so typing does not make the list flash.
    this.store.update({ query, results: standing ? this.state.results : null });
    this.post({ query: standing ? query : '' });
  }

  /** The account's documents go with its session, and so does the query. */
  resetForSessionEnd(): void {
    this.setQuery('');
  }

  private hear(answer: IndexAnswer): void {
    if (answer.missing !== undefined) {
      this.sent.delete(answer.missing);
      this.follow();
      return;
    }
    if (answer.query !== this.state.query) return;
    this.store.update({ results: { query: answer.query, matches: new Map(answer.matches) } });
  }

  /** Brings the index up to the list; a change of the list while that runs brings it up again after. */
  private follow(): void {
    this.listChanged = true;
    if (this.syncing) return;
    this.syncing = true;
    void (async () => {
      try {
        while (this.listChanged) {
          this.listChanged = false;
          await this.handOver(this.deps.list.get().documents);
        }
      } finally {
        this.syncing = false;
      }
    })();
  }

  private async handOver(documents: readonly ListedDocument[]): Promise<void> {
    let handed = 0;
    const spend = async (length: number) => {
      handed += length;
      if (handed < HANDED_PER_TASK) return;
      handed = 0;
      await new Promise<void>((resolve) => this.deps.timers.setTimeout(resolve, 0));
    };
    const listed = new Set<string>();
    for (const record of documents) {
      listed.add(record.id);
      const held = this.sent.get(record.id);
      if (held === record) continue;
      const { id, title, type, content } = record;
      this.sent.set(id, record);
      if (held && held.content === content) {
        // A new title or type only: an empty change keeps the text the index holds.
        if (held.title !== title || held.type !== type) this.post({ change: { id, title, type }, text: { at: 0, removed: 0, inserted: '' } });
        continue;
      }
      if (held && content.length >= CHANGE_ONLY_FROM) {
        const change = textChange(held.content, content);
        this.post({ change: { id, title, type }, text: change });
        await spend(change.inserted.length);
        continue;
      }
      if (content.length <= HANDED_PER_TASK) {
        this.post({ put: { id, title, type }, content });
        await spend(content.length);
        continue;
      }
      for (let start = 0; start < content.length; start += HANDED_PER_TASK) {
        this.post({ piece: content.slice(start, start + HANDED_PER_TASK) });
        await spend(HANDED_PER_TASK);
      }
      this.post({ put: { id, title, type }, content: null });
    }
    for (const id of this.sent.keys()) {
      if (listed.has(id)) continue;
      this.sent.delete(id);
      this.post({ remove: id });
    }
  }
}
