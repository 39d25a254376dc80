import { PRODUCT_WEBSITE } from './config';
import type { PageEvents, Timers } from '../base/environment';
import type { NativeBridge } from './nativeBridge';
import { policyOf, type UpdateInfo, type UpdatePolicy } from './records';
import { Store } from '../base/store';

export const RECHECK_INTERVAL_MS = 600_000;

export interface UpdateState {
  /** The last record the service sent; none until one arrives. */
  readonly record: UpdateInfo | null;
  /** On while a start-up sequence's `bootstrap` is in flight. */
  readonly checkingUpdate: boolean;
}

/**
 * The record's `downloadUrl`, else the product web site. The address goes to the system's URL handler, so
 * only a web address is taken: any other scheme (a local file, a program's protocol, script) would have the
 * shell start something other than a download, and gives way to the web site.
 */
export function downloadAddress(record: UpdateInfo | null): string {
  const url = record?.downloadUrl;
  return url && isWebAddress(url) ? url : PRODUCT_WEBSITE;
}

function isWebAddress(text: string): boolean {
  try {
    const { protocol } = new URL(text);
    return protocol === 'https:' || protocol === 'http:';
  } catch {
    return false;
  }
}

export interface UpdateModelDeps {
  readonly bootstrap: () => Promise<unknown>;
  readonly bridge: NativeBridge;
  readonly timers: Timers;
  readonly pageEvents: PageEvents;
}

/** Owner of the update record. Every arrival replaces it whole; nothing compares versions. */
export class UpdateModel {
  readonly store = new Store<UpdateState>({ record: null, checkingUpdate: true });
  private readonly policyListeners = new Set<(policy: UpdatePolicy) => void>();
  private readonly policyValueListeners = new Set<() => void>();

  constructor(private readonly deps: UpdateModelDeps) {}

  get state(): UpdateState {
    return this.store.get();
  }

  policy(): UpdatePolicy {
    return policyOf(this.state.record);
  }

  /** Replaces the record; listeners hear of a change of the policy value only. */
  setRecord(record: UpdateInfo | null): void {
    const before = this.policy();
    const valueBefore = this.state.record?.policy;
    this.store.update({ record });
    const after = this.policy();
    if (after !== before) for (const listener of [...this.policyListeners]) listener(after);
    if (record?.policy !== valueBefore) for (const listener of [...this.policyValueListeners]) listener();
  }

  /**
   * Called when the record's `policy` text changes, no record counting as a value of its own: the first
   * record to arrive is a change even when it offers nothing. The realtime channel and the latest
   * clipboard item start afresh on it.
   */
  onPolicyValueChange(listener: () => void): () => void {
    this.policyValueListeners.add(listener);
    return () => this.policyValueListeners.delete(listener);
  }

  setChecking(checkingUpdate: boolean): void {
    this.store.update({ checkingUpdate });
  }

  /** Called when the policy in effect changes. */
  onPolicyChange(listener: (policy: UpdatePolicy) => void): () => void {
    this.policyListeners.add(listener);
    return () => this.policyListeners.delete(listener);
  }

  /** Opens the download address in the system browser; a failure to open changes nothing. */
  openDownload(): void {
    this.deps.bridge.openExternal(downloadAddress(this.state.record)).catch(() => undefined);
  }

  /**
   * Asks again every ten minutes from now, and whenever the window gains focus or the page turns visible.
   * The answers reach the record through the service client's `onUpdate`; failures are dropped.
   */
  startRechecks(): () => void {
    const { timers, pageEvents } = this.deps;
    const recheck = () => {
      this.deps.bootstrap().catch(() => undefined);
    };
    const interval = timers.setInterval(recheck, RECHECK_INTERVAL_MS);
    const offFocus = pageEvents.onFocus(recheck);
    const offVisible = pageEvents.onVisible(recheck);
    return () => {
      timers.clearInterval(interval);
      offFocus();
      offVisible();
    };
  }
}
