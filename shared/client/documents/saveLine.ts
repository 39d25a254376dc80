import type { Document } from '../service/records';

// One document's saves, in order. Each save names the revision it was built on, so the one after it must
// wait for its answer; the line also lets the page's closing send what waits at once.

/** What one save carried. */
export interface SentText {
  readonly seq: number;
  readonly title: string;
  readonly content: string;
}

export type Outcome =
  | { readonly ok: true; readonly document: Document; readonly sent: SentText }
  /** The document's text already was what the service holds: nothing went out. */
  | { readonly ok: true; readonly document: null; readonly sent: SentText }
  | { readonly ok: false; readonly error: unknown; readonly sent: SentText | null }
  | { readonly superseded: true };

export interface SaveJob {
  /** Carries the whole content, so it makes any earlier autosave of the same document pointless. */
  readonly carriesContent: boolean;
  /** May be skipped when a later job carrying content waits behind it. */
  readonly supersedable: boolean;
  /** `keepalive`: the page is closing, the request must outlive it. */
  send(keepalive: boolean): Promise<Outcome>;
  settle(outcome: Outcome): void;
}

/**
 * The saves of one document leave one at a time, in the order they were made: each names the revision it
 * was built on, and the one after it builds on its answer.
 */
export class SaveLine {
  private readonly jobs: SaveJob[] = [];
  private running = 0;
  private waiters: Array<() => void> = [];

  constructor(private readonly onIdle: () => void) {}

  get busy(): boolean {
    return this.running > 0 || this.jobs.length > 0;
  }

  /** True while a save is on its way: its answer tells which revision the next one builds on. */
  get sending(): boolean {
    return this.running > 0;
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
      outcome = await job.send(keepalive);
    } catch (error) {
      outcome = { ok: false, error, sent: null };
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
