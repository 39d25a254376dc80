import type { Clock, TimerId, Timers } from '../base/environment';
import { StoreKeys, type LocalStore } from '../base/localStore';
import type { NativeBridge } from '../service/nativeBridge';
import type { ClipboardItem, UpdatePolicy } from '../service/records';
import type { RandomSource } from '../service/requestId';
import { failureText } from '../service/serviceClient';
import { batch, Store } from '../base/store';
import { clipboardTextProblem, getDeviceId, validateClipboardText } from './clipboardText';

export const AUTO_SYNC_INTERVAL_MS = 1200;

export const ClipboardMessages = {
  autoOn: '已开启；之后复制的纯文本会自动同步',
  autoOff: '已关闭自动同步',
  autoSynced: '已同步到其他设备',
  autoFailed: '自动同步剪贴板失败',
  received: '已收到并写入本机剪贴板',
  receivedWriteFailed: '收到内容，但写入本机剪贴板失败；请在设置中手动复制',
  sent: '已发送到同账号设备',
  sendFailed: '发送剪贴板失败',
  copied: '已复制到本机剪贴板，可以粘贴了',
  copyFailed: '写入本机剪贴板失败',
  expired: '这条剪贴板内容已过期',
} as const;

const MAX_TIMER_MS = 2 ** 31 - 1;

export interface ClipboardState {
  /** The newest item this client knows of. */
  readonly latestClipboardItem: ClipboardItem | null;
  /** The last message of any clipboard operation; stays until the next one replaces it. */
  readonly clipboardStatus: string;
  /** A manual send or copy is running. */
  readonly clipboardBusy: boolean;
  /** Automatic sync: a preference of this machine, kept across sign-outs. */
  readonly clipboardAutoEnabled: boolean;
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
  readonly publishClipboard: (content: string, sourceDeviceId: string) => Promise<ClipboardItem>;
  readonly session: {
    getToken(): string;
    tokenGuard(): () => boolean;
    onTokenChange(listener: () => void): () => void;
  };
  /** The policy in effect, and word of its changes. */
  readonly policy: () => UpdatePolicy;
  readonly onPolicyChange: (listener: () => void) => () => void;
  readonly bridge: Pick<NativeBridge, 'readClipboardText' | 'writeClipboardText'>;
  readonly localStore: LocalStore;
  readonly random?: RandomSource;
  readonly timers: Timers;
  readonly clock: Clock;
}

/** One run of the automatic loop, from a start to its stop; a stopped run's late results are dropped. */
interface AutoLoop {
  stopped: boolean;
  /** A tick is between its read and its end. */
  running: boolean;
  readonly interval: TimerId;
}

/**
 * Owner of the clipboard state: the latest item and its expiry, the status line, the manual send and copy,
 * received items, and the automatic loop that publishes what is copied on this machine.
 */
export class ClipboardModel {
  readonly store: Store<ClipboardState>;
  readonly deviceId: string;
  private expiry: TimerId | null = null;
  /** Bumped on every token or policy change, so a fetch begun before one is not applied after it. */
  private generation = 0;
  /** The text this client last published, received, copied or skipped; the loop publishes only others. */
  private lastSeenText: string | null = null;
  private baselineTaken = false;
  /**
   * Writes of this client's own to the local clipboard still running. The loop stays idle meanwhile, or it
   * could read the text half-way and publish it back before it is recorded as seen. Counted rather than
   * flagged so that the first of two overlapping writes to end does not let the loop in under the second.
   */
  private ownWrites = 0;
  private loop: AutoLoop | null = null;

  constructor(private readonly deps: ClipboardDeps) {
    this.deviceId = getDeviceId(deps.localStore, deps.random);
    this.store = new Store<ClipboardState>({
      latestClipboardItem: null,
      clipboardStatus: '',
      clipboardBusy: false,
      clipboardAutoEnabled: deps.localStore.get(StoreKeys.clipboardAutoEnabled) === 'true',
    });
  }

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

  /**
   * An item pushed by the service becomes the latest one, newer or not; with automatic sync on, one from
   * another machine is also put on this machine's clipboard.
   */
  receiveClipboardItem(item: ClipboardItem): void {
    this.setLatest(item);
    if (!this.state.clipboardAutoEnabled || item.sourceDeviceId === this.deviceId) return;
    const current = this.deps.session.tokenGuard();
    this.ownWrites++;
    this.deps.bridge.writeClipboardText(item.content).then(
      () => {
        this.lastSeenText = item.content;
        if (current()) this.setStatus(ClipboardMessages.received);
      },
      () => {
        if (current()) this.setStatus(ClipboardMessages.receivedWriteFailed);
      },
    ).finally(() => this.ownWrites--);
  }

  /** Sends what is on the clipboard now, whether or not automatic sync is on. */
  async sendClipboard(): Promise<void> {
    if (this.state.clipboardBusy) return;
    const current = this.deps.session.tokenGuard();
    this.store.update({ clipboardBusy: true, clipboardStatus: '' });
    try {
      const text = validateClipboardText(await this.deps.bridge.readClipboardText());
      const item = await this.deps.publishClipboard(text, this.deviceId);
      if (!current()) return;
      this.lastSeenText = text;
      batch(() => {
        this.setLatest(item);
        this.setStatus(ClipboardMessages.sent);
      });
    } catch (error) {
      if (current()) this.setStatus(failureText(error, ClipboardMessages.sendFailed));
    } finally {
      // After a session end the reset has already freed the buttons, perhaps for a send of the next account.
      if (current()) this.store.update({ clipboardBusy: false });
    }
  }

  /** Puts the latest item on this machine's clipboard, unless it has run out meanwhile. */
  async copyLatestToClipboard(): Promise<void> {
    const item = this.state.latestClipboardItem;
    if (this.state.clipboardBusy || !item) return;
    if (!(Date.parse(item.expiresAt) > this.deps.clock.now())) {
      batch(() => {
        this.setLatest(null);
        this.setStatus(ClipboardMessages.expired);
      });
      return;
    }
    const current = this.deps.session.tokenGuard();
    this.store.update({ clipboardBusy: true, clipboardStatus: '' });
    // The loop waits for this write too: otherwise it could publish the copied text back to every machine.
    this.ownWrites++;
    try {
      await this.deps.bridge.writeClipboardText(item.content);
      this.lastSeenText = item.content;
      if (current()) this.setStatus(ClipboardMessages.copied);
    } catch (error) {
      if (current()) this.setStatus(failureText(error, ClipboardMessages.copyFailed));
    } finally {
      this.ownWrites--;
      if (current()) this.store.update({ clipboardBusy: false });
    }
  }

  toggleClipboardAuto(): void {
    const on = !this.state.clipboardAutoEnabled;
    this.deps.localStore.set(StoreKeys.clipboardAutoEnabled, on ? 'true' : 'false');
    batch(() => {
      this.store.update({ clipboardAutoEnabled: on });
      this.setStatus(on ? ClipboardMessages.autoOn : ClipboardMessages.autoOff);
    });
    this.followConditions();
  }

  /**
   * Runs the automatic loop while a token is held, the switch is on and no update is required; a new
   * token always means a new run with a new baseline. Returns the stop.
   */
  startAutoSync(): () => void {
    const stops = [
      this.deps.session.onTokenChange(() => {
        this.stopLoop();
        this.followConditions();
      }),
      this.deps.onPolicyChange(() => this.followConditions()),
    ];
    this.followConditions();
    return () => {
      for (const stop of stops) stop();
      this.stopLoop();
    };
  }

  resetForSessionEnd(): void {
    this.generation++;
    this.setLatest(null);
    this.store.update({ clipboardStatus: '', clipboardBusy: false });
  }

  private followConditions(): void {
    const shouldRun =
      this.state.clipboardAutoEnabled && this.deps.session.getToken() !== '' && this.deps.policy() !== 'required';
    if (!shouldRun) this.stopLoop();
    else if (!this.loop) {
      const loop: AutoLoop = {
        stopped: false,
        running: false,
        interval: this.deps.timers.setInterval(() => void this.autoSyncTick(loop), AUTO_SYNC_INTERVAL_MS),
      };
      this.loop = loop;
      void this.autoSyncTick(loop);
    }
  }

  private stopLoop(): void {
    const loop = this.loop;
    if (!loop) return;
    loop.stopped = true;
    this.deps.timers.clearInterval(loop.interval);
    this.loop = null;
    this.baselineTaken = false;
  }

  private async autoSyncTick(loop: AutoLoop): Promise<void> {
    if (loop.running || loop.stopped || this.ownWrites > 0) return;
    loop.running = true;
    try {
      const text = await this.deps.bridge.readClipboardText();
      if (loop.stopped || this.ownWrites > 0) return;
      if (!this.baselineTaken) {
        // What is on the clipboard when the loop starts was copied before the user asked for syncing.
        this.lastSeenText = text;
        this.baselineTaken = true;
        return;
      }
      if (text === this.lastSeenText) return;
      if (clipboardTextProblem(text) !== null) {
        this.lastSeenText = text;
        return;
      }
      const item = await this.deps.publishClipboard(text, this.deviceId);
      if (loop.stopped) return;
      this.lastSeenText = text;
      batch(() => {
        this.setLatest(item);
        this.setStatus(ClipboardMessages.autoSynced);
      });
    } catch (error) {
      // The text stays unseen, so the next tick tries it again.
      if (!loop.stopped) this.setStatus(failureText(error, ClipboardMessages.autoFailed));
    } finally {
      loop.running = false;
    }
  }

  private setStatus(clipboardStatus: string): void {
    this.store.update({ clipboardStatus });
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
