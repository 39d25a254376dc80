// A small spreadsheet engine with the operations the wrapper uses: workbooks are plain snapshots, edits are
// functions over the active one, and every edit or view change is announced as a command of its kind.
import type { SpreadsheetEngine } from '../editors/spreadsheetWrapper';
import type { SheetCells } from '../editors/workbookCells';
import type { WorkbookSnapshot } from '../editors/workbookContent';

export class FakeSpreadsheetEngine implements SpreadsheetEngine {
  readonly workbooks = new Map<string, WorkbookSnapshot>();
  readonly created: WorkbookSnapshot[] = [];
  readonly calls: string[] = [];
  active = '';
  cell: { row: number; column: number } | null = null;
  ended = false;
  /** Snapshots for which `createWorkbook` throws, as an engine does with data it cannot read. */
  refuse: (snapshot: WorkbookSnapshot) => boolean = () => false;
  private listeners = new Set<(isMutation: boolean) => void>();

  constructor(readonly fullFeatures = false) {}

  createWorkbook(snapshot: WorkbookSnapshot): string {
    if (this.refuse(snapshot)) throw new Error('refused');
    const id = typeof snapshot.id === 'string' ? snapshot.id : `wb-${this.created.length}`;
    // Like a real engine, it fills in what the snapshot lacks and writes its own extra data.
    const data = structuredClone(snapshot);
    const sheets = data.sheets as Record<string, unknown> | undefined;
    this.workbooks.set(id, {
      ...data,
      id,
      appVersion: 'fake-1',
      sheets: sheets && Object.keys(sheets).length > 0 ? sheets : { s1: { name: 'Sheet1', cellData: {} } },
      resources: [{ name: 'FAKE_OWN', data: '' }],
    });
    this.created.push(snapshot);
    this.active = id;
    return id;
  }

  disposeWorkbook(id: string): void {
    this.calls.push(`dispose ${id}`);
    this.workbooks.delete(id);
    if (this.active === id) this.active = '';
  }

  activeSnapshot(): WorkbookSnapshot | null {
    const workbook = this.workbooks.get(this.active);
    return workbook ? structuredClone(workbook) : null;
  }

  /** Cells written as another device left them; like the real engine, each write is announced as a mutation. */
  setCells(changes: readonly SheetCells[]): void {
    this.calls.push(`set cells ${JSON.stringify(changes)}`);
    this.edit((wb) => {
      const sheets = structuredClone(wb.sheets) as Record<string, { cellData?: Record<string, Record<string, unknown>> }>;
      for (const { sheetId, cells } of changes) {
        const sheet = sheets[sheetId];
        if (!sheet) throw new Error(`no sheet ${sheetId}`);
        const rows = (sheet.cellData ??= {});
        for (const [row, columns] of Object.entries(cells)) {
          const cellsOfRow = (rows[row] ??= {});
          for (const [column, cell] of Object.entries(columns)) {
            if (cell === null) delete cellsOfRow[column];
            else cellsOfRow[column] = cell;
          }
          if (Object.keys(cellsOfRow).length === 0) delete rows[row];
        }
      }
      return { ...wb, sheets };
    });
  }

  /** The user writes a cell of a sheet. */
  setCell(sheetId: string, row: number, column: number, cell: Record<string, unknown>): void {
    this.edit((wb) => {
      const sheets = structuredClone(wb.sheets) as Record<string, { cellData?: Record<number, Record<number, unknown>> }>;
      ((sheets[sheetId]!.cellData ??= {})[row] ??= {})[column] = cell;
      return { ...wb, sheets };
    });
  }

  /** The cell the user is typing into, with what is typed so far: not in the workbook until committed. */
  cellEdit: { sheetId: string; row: number; column: number; cell: Record<string, unknown> } | null = null;

  /** Like the real engine, the typed value reaches the workbook a moment after the edit is ended. */
  endCellEdit(): Promise<void> | null {
    const edit = this.cellEdit;
    if (!edit) return null;
    this.cellEdit = null;
    this.calls.push('end cell edit');
    return Promise.resolve().then(() => {
      const sheets = this.workbooks.get(this.active)?.sheets as Record<string, unknown> | undefined;
      if (sheets?.[edit.sheetId]) this.setCell(edit.sheetId, edit.row, edit.column, edit.cell);
    });
  }

  onCommand(listener: (isMutation: boolean) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  get subscribed(): number {
    return this.listeners.size;
  }

  undo(): void {
    this.calls.push('undo');
  }

  redo(): void {
    this.calls.push('redo');
  }

  activeCell() {
    return this.cell;
  }

  insertRowBelow(row: number): void {
    this.calls.push(`row below ${row}`);
    this.edit((wb) => ({ ...wb, rows: ((wb.rows as number) ?? 0) + 1 }));
  }

  insertColumnRight(column: number): void {
    this.calls.push(`column right ${column}`);
    this.edit((wb) => ({ ...wb, columns: ((wb.columns as number) ?? 0) + 1 }));
  }

  end(): void {
    this.ended = true;
  }

  /** A mutation of the active workbook's data. */
  edit(change: (workbook: WorkbookSnapshot) => WorkbookSnapshot): void {
    const workbook = this.workbooks.get(this.active);
    if (workbook) this.workbooks.set(this.active, change(workbook));
    this.emit(true);
  }

  /** Writes a value into a cell of the active workbook's first sheet. */
  type(cell: string, value: string): void {
    this.edit((wb) => ({ ...wb, cells: { ...(wb.cells as object), [cell]: value } }));
  }

  /** A selection, scroll or view change: not a mutation. */
  view(): void {
    this.emit(false);
  }

  private emit(isMutation: boolean): void {
    for (const listener of [...this.listeners]) listener(isMutation);
  }
}
