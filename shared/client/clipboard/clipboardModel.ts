import type { Clock, TimerId, Timers } from '../service/environment';
import type { ClipboardItem, UpdatePolicy } from '../service/records';
import { Store } from '../service/store';

const MAX_TIMER_MS = 2 ** 31 - 1;

export interface ClipboardState {
  /** The newest item this client knows of. */
  readonly latestClipboardItem: ClipboardItem | null;
  /** The last message of any clipboard operation; stays until the next one replaces it. */
  readonly clipboardStatus: string;
  /** A manual send or copy is running. */
  readonly clipboardBusy: boolean;
}

/**
 * The newer of the item held and one fetched from the service: the fetched one unless it is older than
 * the current one (time stamps compared as texts). A fetch that found nothing never clears an item.
 */
export function mergeLatestClipboard(current: ClipboardItem | null, fetched: ClipboardItem | null): ClipboardItem | null {
  if (!fetched) return current;
  if (!current || fetched.createdAt >= current.createdAt) return fetched;
  return current;
}

export interface ClipboardDeps {
  readonly latestClipboard: () => Promise<ClipboardItem | null>;
  readonly session: { getToken(): string; tokenGuard(): () => boolean };
  readonly policy: () => UpdatePolicy;
  readonly timers: Timers;
  readonly clock: Clock;
}

/** Owner of the clipboard state: the latest item, its expiry, and the status line. */
export class ClipboardModel {
  readonly store = new Store<ClipboardState>({ latestClipboardItem: null, clipboardStatus: '', clipboardBusy: false });
  private expiry: TimerId | null = null;
  /** Bumped on every token or policy change, so a fetch begun before one is not applied after it. */
  private generation = 0;

  constructor(private readonly deps: ClipboardDeps) {}

  get state(): ClipboardState {
    return this.store.get();
  }

  /** At start and whenever the token or the policy value changes. */
  loadLatestClipboard(): void {
    const generation = ++this.generation;
    if (!this.deps.session.getToken() || this.deps.policy() === 'required') {
      this.setLatest(null);
      return;
    }
    this.deps.latestClipboard().then(
      (item) => {
        if (generation === this.generation) this.mergeFetched(item);
      },
      () => undefined,
    );
  }

  /** A fetched item becomes the latest one only if it is not older than the one held. */
  mergeFetched(item: ClipboardItem | null): void {
    const merged = mergeLatestClipboard(this.state.latestClipboardItem, item);
    if (merged !== this.state.latestClipboardItem) this.setLatest(merged);
  }

  /** An item pushed by the service becomes the latest one, newer or not. */
  receiveClipboardItem(item: ClipboardItem): void {
    this.setLatest(item);
  }

  resetForSessionEnd(): void {
    this.generation++;
    this.setLatest(null);
    this.store.update({ clipboardStatus: '', clipboardBusy: false });
  }

  private setLatest(item: ClipboardItem | null): void {
    if (this.expiry !== null) this.deps.timers.clearTimeout(this.expiry);
    this.expiry = null;
    if (item) {
      const held = item;
      const left = Date.parse(held.expiresAt) - this.deps.clock.now();
      // An unreadable expiry counts as expired: nothing is offered that the service may already have dropped.
      if (!(left > 0)) item = null;
      else
        // Timers cap their delay near 24.8 days; a later expiry is simply armed again when this one fires.
        this.expiry = this.deps.timers.setTimeout(() => {
          this.expiry = null;
          if (this.state.latestClipboardItem?.id === held.id) this.setLatest(held);
        }, Math.min(left, MAX_TIMER_MS));
    }
    this.store.update({ latestClipboardItem: item });
  }
}
