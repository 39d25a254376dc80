import type { TimerId, Timers } from '../base/environment';
import { changedCells, type SheetCells } from './workbookCells';
import {
  keepForeignResources,
  parseWorkbookContent,
  unreadableWorkbook,
  type WorkbookSnapshot,
} from './workbookContent';

/** Waiting after loading, so the engine's own loading changes become the baseline instead of a save. */
export const SETTLE_MS = 350;
/** A burst of edits gives one report this long after its last change. */
export const REPORT_DELAY_MS = 220;

/** The engine operations the wrapper relies on; the real engine and the tests' fake both provide them. */
export interface SpreadsheetEngine {
  /** Opens a workbook from a snapshot and makes it the active one; returns its id. May throw. */
  createWorkbook(snapshot: WorkbookSnapshot): string;
  disposeWorkbook(id: string): void;
  /** The active workbook's snapshot, or null when none is open. */
  activeSnapshot(): WorkbookSnapshot | null;
  /**
   * Writes cells into the active workbook's sheets as another device left them (null clears a cell), outside
   * the undo history and without moving the selection or the scroll. May throw.
   */
  setCells(changes: readonly SheetCells[]): void;
  /** Every executed command, told whether it changed the workbook's data. Returns the unsubscribe. */
  onCommand(listener: (isMutation: boolean) => void): () => void;
  undo(): void;
  redo(): void;
  /** Top row and left column (0-based) of the active range on the active sheet, or null. */
  activeCell(): { row: number; column: number } | null;
  /**
   * Ends an edit inside a cell, committing what was typed as the engine's own mutation; null when no cell
   * is being edited, else settles once the typed value is in the workbook.
   */
  endCellEdit(): Promise<void> | null;
  insertRowBelow(row: number): void;
  insertColumnRight(column: number): void;
  end(): void;
}

export interface SpreadsheetWrapperOptions {
  readonly engine: SpreadsheetEngine;
  readonly timers: Timers;
  readonly documentId: string;
  readonly title: string;
  readonly value: string;
  /** The change callback of the document this engine shows; a report made while closing still goes to it. */
  readonly onChange: (content: string, basedOn?: string) => void;
  /** Where an engine that refuses a content says why. */
  readonly warn?: (message: string, error: unknown) => void;
  /** Told once the engine's loading has settled: from then on a change is the user's. */
  readonly onSettled?: () => void;
}

/**
 * Binds one document's content to one running engine: loads it, decides when a change is worth reporting,
 * takes content from outside, and flushes a waiting change when it ends. One instance per document and
 * tool set; the engine is never reused for another document.
 */
export class SpreadsheetWrapper {
  private engine: SpreadsheetEngine | null;
  private readonly timers: Timers;
  private readonly documentId: string;
  private readonly onChange: (content: string, basedOn?: string) => void;
  private readonly warn: (message: string, error: unknown) => void;
  private workbookId = '';
  /** The snapshot the open workbook was made from, whose extra data of other engines is kept. */
  private opened: WorkbookSnapshot = {};
  /** The workbook as last reported or taken; none until the engine's loading has settled. */
  private lastSnapshot: string | null = null;
  private lastValue = '';
  private settling = true;
  /** While another device's cells are written in: the engine's mutations then are no edit of the user's. */
  private applying = false;
  private reportTimer: TimerId | null = null;
  /** The latest text from outside while a cell edit is being committed, taken once it is. */
  private waiting: { title: string; value: string } | null = null;
  private settleTimer: TimerId | null = null;
  private readonly unsubscribe: () => void;

  constructor(options: SpreadsheetWrapperOptions) {
    this.engine = options.engine;
    this.timers = options.timers;
    this.documentId = options.documentId;
    this.onChange = options.onChange;
    this.warn = options.warn ?? ((message, error) => console.warn(message, error));
    // No baseline yet: until the loading settles nothing is reported, and serialising a large workbook twice
    // while it opens would only hold up its first frame.
    this.open(options.value, options.title);
    this.lastValue = options.value;
    this.unsubscribe = options.engine.onCommand((isMutation) => this.commandSeen(isMutation));
    this.settleTimer = this.timers.setTimeout(() => {
      this.settleTimer = null;
      const settled = this.serializeActive();
      if (settled !== null) this.lastSnapshot = settled;
      this.settling = false;
      options.onSettled?.();
    }, SETTLE_MS);
  }

  /**
   * The document's title or content as the editing session now holds them. The wrapper's own report coming
   * back changes nothing; a text that differs from the open workbook in cells alone is written into it cell
   * by cell; any other text replaces the workbook. A change of the user's that still waits for its report
   * goes first: it is reported now and wins, as it would have had it been reported already.
   */
  receive(title: string, value: string): void {
    const engine = this.engine;
    if (!engine || value === this.lastValue || value === this.lastSnapshot) return;
    if (this.waiting) {
      this.waiting = { title, value };
      return;
    }
    if (this.reportTimer !== null && !this.settling) {
      this.cancelReport();
      // Made on the text before `value`: the session merges it with `value` rather than taking it whole.
      if (this.reportIfChanged(true)) return;
    }
    if (!this.settling && this.takeCells(title, value)) return;
    // A cell still being typed into would go with the workbook (its sheet may be gone from `value`): it is
    // committed first and reported as made on the text before, so the session merges it or keeps a copy.
    const ending = this.settling ? null : engine.endCellEdit();
    if (ending) {
      this.waiting = { title, value };
      void ending.then(() => this.takeWaiting(), () => this.takeWaiting());
      return;
    }
    this.settling = true;
    this.cancelReport();
    engine.disposeWorkbook(this.workbookId);
    this.open(value, title);
    // The received text itself is the baseline: re-serialising it would not give back the same characters.
    this.lastSnapshot = value;
    this.lastValue = value;
    this.timers.setTimeout(() => {
      this.settling = false;
    }, 0);
  }

  /** The light toolbar's buttons: the engine does the work, and its mutations are reported like any edit. */
  undo(): void {
    this.engine?.undo();
  }

  redo(): void {
    this.engine?.redo();
  }

  insertRow(): void {
    const engine = this.engine;
    if (engine) engine.insertRowBelow(engine.activeCell()?.row ?? 0);
  }

  insertColumn(): void {
    const engine = this.engine;
    if (engine) engine.insertColumnRight(engine.activeCell()?.column ?? 0);
  }

  /**
   * The editor closes or moves to another document: a waiting change is reported at once to the document it
   * was made in, and the engine ends once the editor's elements are gone.
   */
  teardown(): void {
    const engine = this.engine;
    if (!engine) return;
    if (this.reportTimer !== null && !this.settling) {
      this.cancelReport();
      this.reportIfChanged();
    }
    this.cancelReport();
    this.unsubscribe();
    if (this.settleTimer !== null) this.timers.clearTimeout(this.settleTimer);
    this.settleTimer = null;
    this.engine = null;
    this.timers.setTimeout(() => engine.end(), 0);
  }

  private takeWaiting(): void {
    const waiting = this.waiting;
    this.waiting = null;
    if (!waiting || !this.engine) return;
    this.cancelReport();
    if (this.reportIfChanged(true)) return;
    this.receive(waiting.title, waiting.value);
  }

  /** Writes in just the cells that differ, when nothing else does; says whether the text was taken so. */
  private takeCells(title: string, value: string): boolean {
    const engine = this.engine!;
    const active = engine.activeSnapshot();
    if (!active) return false;
    const changes = changedCells(keepForeignResources(active, this.opened), parseWorkbookContent(value, this.documentId, title));
    if (!changes) return false;
    this.applying = true;
    try {
      if (changes.length > 0) engine.setCells(changes);
    } catch (error) {
      this.warn('Spreadsheet cells refused by the engine', error);
      return false;
    } finally {
      this.applying = false;
    }
    this.lastValue = value;
    this.lastSnapshot = this.serializeActive() ?? value;
    return true;
  }

  private commandSeen(isMutation: boolean): void {
    if (this.settling || this.applying || !isMutation || !this.engine) return;
    this.cancelReport();
    this.reportTimer = this.timers.setTimeout(() => {
      this.reportTimer = null;
      this.reportIfChanged();
    }, REPORT_DELAY_MS);
  }

  /**
   * Reports the workbook when it differs from the last baseline; says whether it did. `newValueArrived`: a
   * newer text came in before the report, so the report names the text the change was made on.
   */
  private reportIfChanged(newValueArrived = false): boolean {
    const text = this.serializeActive();
    if (text === null || text === this.lastSnapshot) return false;
    const madeOn = this.lastValue;
    this.lastSnapshot = text;
    this.lastValue = text;
    if (newValueArrived) this.onChange(text, madeOn);
    else this.onChange(text);
    return true;
  }

  private cancelReport(): void {
    if (this.reportTimer !== null) this.timers.clearTimeout(this.reportTimer);
    this.reportTimer = null;
  }

  /** Opens the content; a snapshot the engine refuses opens as a new workbook that keeps the text. */
  private open(value: string, title: string): void {
    const engine = this.engine!;
    let snapshot = parseWorkbookContent(value, this.documentId, title);
    try {
      this.workbookId = engine.createWorkbook(snapshot);
    } catch (error) {
      this.warn('Spreadsheet content refused by the engine', error);
      snapshot = unreadableWorkbook(value, this.documentId, title);
      this.workbookId = engine.createWorkbook(snapshot);
    }
    this.opened = snapshot;
  }

  private serializeActive(): string | null {
    const snapshot = this.engine?.activeSnapshot();
    return snapshot ? JSON.stringify(keepForeignResources(snapshot, this.opened)) : null;
  }
}
