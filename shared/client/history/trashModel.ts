// "最近删除": the deleted documents the service still keeps, brought back or removed for good.
import type { DeletedDocument, Document } from '../service/records';
import { failureText } from '../service/serviceClient';
import { Store } from '../base/store';

export const TRASH_FAILED = '最近删除加载失败';
export const TRASH_RESTORE_FAILED = '恢复失败';
export const PURGE_FAILED = '彻底删除失败';
/** Until the service has said otherwise, its default. */
export const DEFAULT_KEEP_DAYS = 30;

/** A removal for good that waits for the user's confirmation: one document, or all of them. */
export type PurgeRequest = { readonly kind: 'one'; readonly document: DeletedDocument } | { readonly kind: 'all' };

export interface TrashState {
  readonly items: readonly DeletedDocument[];
  readonly loading: boolean;
  readonly failure: string;
  /** How many days the service keeps a deleted document. */
  readonly keepDays: number;
  readonly confirming: PurgeRequest | null;
  /** Ids whose restore or removal is on its way; "all" while the trash is being emptied. */
  readonly busy: ReadonlySet<string>;
}

export interface TrashDeps {
  readonly service: {
    listDeleted(): Promise<{ documents: DeletedDocument[]; keepDays: number | null }>;
    restoreDeleted(id: string): Promise<Document>;
    purgeDeleted(id: string): Promise<void>;
    emptyTrash(): Promise<void>;
  };
  /** A restored document joins the list as a creation from another device would. */
  readonly documentRestored: (record: Document) => void;
  readonly session: { tokenGuard(): () => boolean };
  readonly showError: (text: string) => void;
}

/** Owner of the trash page's state, and of the retention the delete confirmation tells of. */
export class TrashModel {
  readonly store = new Store<TrashState>({
    items: [],
    loading: false,
    failure: '',
    keepDays: DEFAULT_KEEP_DAYS,
    confirming: null,
    busy: new Set(),
  });
  private loads = 0;
  /** Ids that left the trash elsewhere since the running load began: its answer may still list them. */
  private goneSinceLoad = new Set<string>();

  constructor(private readonly deps: TrashDeps) {}

  get state(): TrashState {
    return this.store.get();
  }

  /** The retention as an answer carries it (the start-up answer, the trash list). */
  learnKeepDays(days: number | null): void {
    if (days !== null) this.store.update({ keepDays: days });
  }

  async load(): Promise<void> {
    const load = ++this.loads;
    this.goneSinceLoad = new Set();
    const stillCurrent = this.deps.session.tokenGuard();
    this.store.update({ loading: true, failure: '' });
    try {
      const { documents, keepDays } = await this.deps.service.listDeleted();
      if (load !== this.loads || !stillCurrent()) return;
      this.learnKeepDays(keepDays);
      this.store.update({ items: documents.filter((item) => !this.goneSinceLoad.has(item.id)), loading: false });
    } catch (error) {
      if (load !== this.loads || !stillCurrent()) return;
      this.store.update({ loading: false, failure: failureText(error, TRASH_FAILED) });
    }
  }

  async restore(id: string): Promise<void> {
    await this.act(id, TRASH_RESTORE_FAILED, async () => {
      const record = await this.deps.service.restoreDeleted(id);
      return () => this.deps.documentRestored(record);
    });
  }

  /** Asks before anything is removed for good. */
  askPurge(request: PurgeRequest): void {
    this.store.update({ confirming: request });
  }

  cancelPurge(): void {
    if (!this.state.busy.has(busyKey(this.state.confirming))) this.store.update({ confirming: null });
  }

  async confirmPurge(): Promise<void> {
    const request = this.state.confirming;
    if (!request) return;
    const key = busyKey(request);
    await this.act(key, PURGE_FAILED, async () => {
      if (request.kind === 'one') await this.deps.service.purgeDeleted(request.document.id);
      else await this.deps.service.emptyTrash();
      return () => undefined;
    });
    this.store.update({ confirming: null });
  }

  /**
   * Documents left the trash on another device (removed for good, or restored): their rows go at once, and a
   * confirmation still asked about one of them is withdrawn.
   */
  removeRows(ids: readonly string[]): void {
    const gone = new Set(ids);
    for (const id of ids) this.goneSinceLoad.add(id);
    const { items, confirming, busy } = this.state;
    const asked = confirming?.kind === 'one' && gone.has(confirming.document.id) && !busy.has(confirming.document.id);
    if (!asked && !items.some((item) => gone.has(item.id))) return;
    this.store.update({ items: items.filter((item) => !gone.has(item.id)), ...(asked ? { confirming: null } : {}) });
  }

  reset(): void {
    this.loads++;
    this.store.update({ items: [], loading: false, failure: '', confirming: null, busy: new Set() });
  }

  /** Runs one restore or removal; on success the rows it concerns leave the page. */
  private async act(key: string, fallback: string, run: () => Promise<() => void>): Promise<void> {
    if (this.state.busy.has(key)) return;
    const stillCurrent = this.deps.session.tokenGuard();
    this.store.update({ busy: new Set([...this.state.busy, key]) });
    try {
      const after = await run();
      if (!stillCurrent()) return;
      const items = key === ALL ? [] : this.state.items.filter((item) => item.id !== key);
      this.store.update({ items });
      after();
    } catch (error) {
      if (stillCurrent()) this.deps.showError(failureText(error, fallback));
    } finally {
      if (stillCurrent()) {
        const busy = new Set(this.state.busy);
        busy.delete(key);
        this.store.update({ busy });
      }
    }
  }
}

const ALL = '*all';

function busyKey(request: PurgeRequest | null): string {
  return request?.kind === 'one' ? request.document.id : ALL;
}
