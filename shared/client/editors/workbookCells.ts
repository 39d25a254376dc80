// Another device's version of a workbook, taken in as the cells that changed when that is all that changed,
// so the open workbook (its selection, scroll and undo history) stays; anything else about it is structure,
// and a workbook whose structure changed is opened anew.
import type { WorkbookSnapshot } from './workbookContent';

/** A cell as a snapshot stores it (value, formula, style, rich text); null for a cell to clear. */
export type CellData = Record<string, unknown> | null;

/** The cells to write into one sheet, by row and then column index. */
export interface SheetCells {
  readonly sheetId: string;
  readonly cells: Record<number, Record<number, CellData>>;
}

/** A sheet's members that are one device's view of it, not its content: another device's never move this one's. */
const VIEW_MEMBERS = new Set(['scrollTop', 'scrollLeft', 'zoomRatio']);

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** The same JSON value, whatever the order of the members. */
function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (Array.isArray(a)) return Array.isArray(b) && a.length === b.length && a.every((item, index) => sameValue(item, b[index]));
  if (!isRecord(a) || !isRecord(b)) return false;
  const keys = Object.keys(a);
  return keys.length === Object.keys(b).length && keys.every((key) => key in b && sameValue(a[key], b[key]));
}

/** The members of two records other than `skipped` are the same. */
function sameApart(a: Record<string, unknown>, b: Record<string, unknown>, skipped: (key: string) => boolean): boolean {
  const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
  return [...keys].every((key) => skipped(key) || sameValue(a[key], b[key]));
}

/** The cell with its style as the style itself rather than a name in the workbook's table, so two workbooks' cells compare. */
function resolved(cell: unknown, styles: Record<string, unknown>): CellData {
  if (!isRecord(cell)) return null;
  return typeof cell.s === 'string' && isRecord(styles[cell.s]) ? { ...cell, s: styles[cell.s] } : cell;
}

const recordOf = (value: unknown): Record<string, unknown> => (isRecord(value) ? value : {});

/**
 * The cells that turn `shown` into `incoming`, sheet by sheet, when the two differ in nothing but cells of the
 * same sheets (values, formulas, styles); null when anything else differs: sheets, their order, names, sizes,
 * merges, row or column settings, or members of the workbook beside its sheets and style table.
 */
export function changedCells(shown: WorkbookSnapshot, incoming: WorkbookSnapshot): SheetCells[] | null {
  if (!sameApart(shown, incoming, (key) => key === 'sheets' || key === 'styles')) return null;
  const shownSheets = recordOf(shown.sheets);
  const incomingSheets = recordOf(incoming.sheets);
  if (!sameValue(Object.keys(shownSheets).sort(), Object.keys(incomingSheets).sort())) return null;
  const shownStyles = recordOf(shown.styles);
  const incomingStyles = recordOf(incoming.styles);
  const changes: SheetCells[] = [];
  for (const [sheetId, shownSheet] of Object.entries(shownSheets)) {
    const incomingSheet = incomingSheets[sheetId];
    if (!isRecord(shownSheet) || !isRecord(incomingSheet)) return null;
    if (!sameApart(shownSheet, incomingSheet, (key) => key === 'cellData' || VIEW_MEMBERS.has(key))) return null;
    const shownRows = recordOf(shownSheet.cellData);
    const incomingRows = recordOf(incomingSheet.cellData);
    const cells: Record<number, Record<number, CellData>> = {};
    let changed = false;
    for (const row of new Set([...Object.keys(shownRows), ...Object.keys(incomingRows)])) {
      const shownRow = recordOf(shownRows[row]);
      const incomingRow = recordOf(incomingRows[row]);
      for (const column of new Set([...Object.keys(shownRow), ...Object.keys(incomingRow)])) {
        const before = resolved(shownRow[column], shownStyles);
        const after = resolved(incomingRow[column], incomingStyles);
        if (sameValue(before, after)) continue;
        // Only whole-number positions are cells; anything else is no workbook this engine can patch.
        const [r, c] = [Number(row), Number(column)];
        if (!Number.isInteger(r) || !Number.isInteger(c) || r < 0 || c < 0) return null;
        (cells[r] ??= {})[c] = after;
        changed = true;
      }
    }
    if (changed) changes.push({ sheetId, cells });
  }
  return changes;
}
