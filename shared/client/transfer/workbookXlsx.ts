// A workbook snapshot as an .xlsx file and back, through ExcelJS: every sheet in tab order, cell values,
// formulas (shared ones written out in each cell), and the formats a snapshot holds — fonts, fills,
// alignment, wrapping, borders, number formats, merges, column widths, row heights, frozen panes.
import ExcelJS from 'exceljs';
import type { WorkbookSnapshot } from '../editors/workbookContent';
import { cellAddress, parseCellAddress, shiftFormula } from './formulaShift';

type Json = Record<string, unknown>;

const isRecord = (value: unknown): value is Json => typeof value === 'object' && value !== null && !Array.isArray(value);
const recordOf = (value: unknown): Json => (isRecord(value) ? value : {});

/** The members keyed by whole numbers (rows, columns) with their numbers. */
function indexed(object: Json): Array<[number, unknown]> {
  return Object.entries(object)
    .map(([key, value]) => [Number(key), value] as [number, unknown])
    .filter(([index]) => Number.isInteger(index) && index >= 0 && index < 1_048_576);
}

// ---- colours, borders, alignment: the engine's codes beside the file's names -------------------------

/** "#1e4b32", "#fff" or "rgb(30, 75, 50)" as the file's "FF1E4B32"; null for anything else. */
function argbOf(color: unknown): string | null {
  const text = typeof color === 'string' ? color.trim() : isRecord(color) && typeof color.rgb === 'string' ? color.rgb.trim() : '';
  let match = /^#?([0-9a-f]{6})$/i.exec(text);
  if (match) return `FF${match[1]!.toUpperCase()}`;
  match = /^#([0-9a-f])([0-9a-f])([0-9a-f])$/i.exec(text);
  if (match) return `FF${match.slice(1).map((digit) => digit + digit).join('').toUpperCase()}`;
  const rgb = /^rgba?\(\s*(\d{1,3})\s*,\s*(\d{1,3})\s*,\s*(\d{1,3})/i.exec(text);
  if (rgb) return `FF${rgb.slice(1, 4).map((part) => Math.min(255, Number(part)).toString(16).padStart(2, '0')).join('').toUpperCase()}`;
  return null;
}

function rgbOf(color: Partial<ExcelJS.Color> | undefined): { rgb: string } | null {
  const argb = color?.argb;
  return typeof argb === 'string' && /^[0-9a-f]{8}$/i.test(argb) ? { rgb: `#${argb.slice(2).toLowerCase()}` } : null;
}

// The engine numbers border styles 1 to 13 in this order; 0 is none.
const BORDER_STYLES: ExcelJS.BorderStyle[] = [
  'thin', 'hair', 'dotted', 'dashed', 'dashDot', 'dashDotDot', 'double', 'medium', 'mediumDashed', 'mediumDashDot',
  'mediumDashDotDot', 'slantDashDot', 'thick',
];
const HORIZONTAL: Record<number, ExcelJS.Alignment['horizontal']> = { 1: 'left', 2: 'center', 3: 'right', 4: 'justify', 5: 'justify', 6: 'distributed' };
const VERTICAL: Record<number, ExcelJS.Alignment['vertical']> = { 1: 'top', 2: 'middle', 3: 'bottom' };
const WRAP = 3;
const BORDER_SIDES = [['t', 'top'], ['b', 'bottom'], ['l', 'left'], ['r', 'right']] as const;

const codeOf = <T>(table: Record<number, T>, value: T | undefined): number | undefined => {
  const found = Object.entries(table).find(([, name]) => name === value);
  return found ? Number(found[0]) : undefined;
};

/** The engine's style of a cell as the file's. */
function fileStyle(style: Json): Partial<ExcelJS.Style> {
  const out: Partial<ExcelJS.Style> = {};
  const font: Partial<ExcelJS.Font> = {};
  if (style.bl === 1) font.bold = true;
  if (style.it === 1) font.italic = true;
  if (isRecord(style.ul) && style.ul.s === 1) font.underline = true;
  if (isRecord(style.st) && style.st.s === 1) font.strike = true;
  if (typeof style.fs === 'number' && style.fs > 0) font.size = style.fs;
  if (typeof style.ff === 'string' && style.ff) font.name = style.ff;
  const color = argbOf(style.cl);
  if (color) font.color = { argb: color };
  if (Object.keys(font).length > 0) out.font = font;
  const fill = argbOf(style.bg);
  if (fill) out.fill = { type: 'pattern', pattern: 'solid', fgColor: { argb: fill } };
  const alignment: Partial<ExcelJS.Alignment> = {};
  if (typeof style.ht === 'number' && HORIZONTAL[style.ht]) alignment.horizontal = HORIZONTAL[style.ht]!;
  if (typeof style.vt === 'number' && VERTICAL[style.vt]) alignment.vertical = VERTICAL[style.vt]!;
  if (style.tb === WRAP) alignment.wrapText = true;
  if (Object.keys(alignment).length > 0) out.alignment = alignment;
  if (isRecord(style.n) && typeof style.n.pattern === 'string' && style.n.pattern) out.numFmt = style.n.pattern;
  const border: Partial<ExcelJS.Borders> = {};
  for (const [code, side] of BORDER_SIDES) {
    const line = recordOf(recordOf(style.bd)[code]);
    const kind = typeof line.s === 'number' ? BORDER_STYLES[line.s - 1] : undefined;
    if (!kind) continue;
    const lineColor = argbOf(line.cl);
    border[side] = lineColor ? { style: kind, color: { argb: lineColor } } : { style: kind };
  }
  if (Object.keys(border).length > 0) out.border = border;
  return out;
}

/** The file's style of a cell as the engine's; empty when it has nothing the engine shows. */
function engineStyle(style: Partial<ExcelJS.Style>): Json {
  const out: Json = {};
  const font = style.font ?? {};
  if (font.bold) out.bl = 1;
  if (font.italic) out.it = 1;
  if (font.underline) out.ul = { s: 1 };
  if (font.strike) out.st = { s: 1 };
  if (typeof font.size === 'number') out.fs = font.size;
  if (font.name) out.ff = font.name;
  const color = rgbOf(font.color);
  if (color) out.cl = color;
  const fill = style.fill?.type === 'pattern' && style.fill.pattern === 'solid' ? rgbOf(style.fill.fgColor) : null;
  if (fill) out.bg = fill;
  const horizontal = codeOf(HORIZONTAL, style.alignment?.horizontal);
  if (horizontal) out.ht = horizontal;
  const vertical = codeOf(VERTICAL, style.alignment?.vertical);
  if (vertical) out.vt = vertical;
  if (style.alignment?.wrapText) out.tb = WRAP;
  if (style.numFmt && style.numFmt !== 'General') out.n = { pattern: style.numFmt };
  const bd: Json = {};
  for (const [code, side] of BORDER_SIDES) {
    const line = style.border?.[side];
    const kind = line?.style ? BORDER_STYLES.indexOf(line.style) + 1 : 0;
    if (kind > 0) bd[code] = { s: kind, cl: rgbOf(line?.color) ?? { rgb: '#000000' } };
  }
  if (Object.keys(bd).length > 0) out.bd = bd;
  return out;
}

// ---- snapshot → file ------------------------------------------------------------------------------

/** The sheets in tab order, then any the order leaves out. */
export function sheetsInOrder(snapshot: WorkbookSnapshot): Array<[string, Json]> {
  const sheets = recordOf(snapshot.sheets);
  const order = Array.isArray(snapshot.sheetOrder) ? snapshot.sheetOrder.filter((id): id is string => typeof id === 'string' && id in sheets) : [];
  return [...new Set([...order, ...Object.keys(sheets)])].map((id) => [id, recordOf(sheets[id])]);
}

/** A cell's text when it holds rich text. */
function richText(cell: Json): string | null {
  const body = recordOf(recordOf(cell.p).body);
  return typeof body.dataStream === 'string' ? body.dataStream.replace(/\r?\n$/, '').replace(/\r\n?/g, '\n') : null;
}

/** A cell's plain value as the file holds it. */
function plainValue(cell: Json): ExcelJS.CellValue {
  const text = richText(cell);
  if (text !== null) return text;
  const { v, t } = cell;
  if (v === null || v === undefined) return null;
  if (t === 1 || t === 4) return String(v);
  if (t === 3) return v === true || v === 1 || v === '1' || (typeof v === 'string' && v.toUpperCase() === 'TRUE');
  if (t === 2 && typeof v === 'string' && v.trim() !== '' && Number.isFinite(Number(v))) return Number(v);
  return typeof v === 'number' || typeof v === 'boolean' || typeof v === 'string' ? v : null;
}

/** Each shared formula's written form and where it stands, by its id, for the cells that only name it. */
function sharedFormulas(cellData: Json): Map<string, { formula: string; row: number; column: number }> {
  const origins = new Map<string, { formula: string; row: number; column: number }>();
  for (const [row, cells] of indexed(cellData)) {
    for (const [column, cell] of indexed(recordOf(cells))) {
      if (isRecord(cell) && typeof cell.si === 'string' && typeof cell.f === 'string' && !origins.has(cell.si)) {
        origins.set(cell.si, { formula: cell.f, row, column });
      }
    }
  }
  return origins;
}

/** The formula a cell shows, without its "=": its own, or the shared one it names moved to where it stands. */
function formulaOf(cell: Json, row: number, column: number, shared: ReturnType<typeof sharedFormulas>): string | null {
  let formula = typeof cell.f === 'string' ? cell.f : null;
  if (formula === null && typeof cell.si === 'string') {
    const origin = shared.get(cell.si);
    if (origin) formula = shiftFormula(origin.formula, row - origin.row, column - origin.column);
  }
  if (formula === null) return null;
  const body = formula.trim().replace(/^=/, '');
  return body === '' ? null : body;
}

/** Engine pixels and the file's units: column widths in characters, row heights in points. */
const widthFromPixels = (pixels: number) => Math.max(0, Math.round(((pixels - 5) / 7) * 100) / 100);
const pixelsFromWidth = (width: number) => Math.round(width * 7 + 5);
const pointsFromPixels = (pixels: number) => Math.round(pixels * 0.75 * 100) / 100;
const pixelsFromPoints = (points: number) => Math.round(points / 0.75);

/** A name the file takes for a sheet: at most 31 characters, none of []:*?/\, unique. */
function sheetName(name: unknown, index: number, taken: Set<string>): string {
  const base = (typeof name === 'string' ? name : '').replace(/[[\]:*?/\\]/g, '_').replace(/^'+|'+$/g, '').slice(0, 31) || `Sheet${index + 1}`;
  let candidate = base;
  for (let n = 2; taken.has(candidate.toLowerCase()); n++) candidate = `${base.slice(0, 31 - String(n).length - 1)}_${n}`;
  taken.add(candidate.toLowerCase());
  return candidate;
}

/** The workbook as an .xlsx file. */
export async function workbookToXlsx(snapshot: WorkbookSnapshot): Promise<Uint8Array> {
  const book = new ExcelJS.Workbook();
  const styles = recordOf(snapshot.styles);
  const styleOf = (s: unknown): Json => (typeof s === 'string' ? recordOf(styles[s]) : recordOf(s));
  const names = new Set<string>();
  const sheets = sheetsInOrder(snapshot);
  if (sheets.length === 0) sheets.push(['sheet-1', { name: 'Sheet1' }]);
  sheets.forEach(([, sheet], index) => {
    const freeze = recordOf(sheet.freeze);
    const [xSplit, ySplit] = [Number(freeze.xSplit) || 0, Number(freeze.ySplit) || 0];
    const worksheet = book.addWorksheet(sheetName(sheet.name, index, names), {
      ...(xSplit > 0 || ySplit > 0 ? { views: [{ state: 'frozen', xSplit, ySplit }] } : {}),
      ...(sheet.hidden === 1 ? { state: 'hidden' } : {}),
      properties: {
        ...(typeof sheet.defaultRowHeight === 'number' ? { defaultRowHeight: pointsFromPixels(sheet.defaultRowHeight) } : {}),
        ...(typeof sheet.defaultColumnWidth === 'number' ? { defaultColWidth: widthFromPixels(sheet.defaultColumnWidth) } : {}),
      },
    });
    for (const [column, data] of indexed(recordOf(sheet.columnData))) {
      const { w, hd } = recordOf(data);
      const target = worksheet.getColumn(column + 1);
      if (typeof w === 'number' && w > 0) target.width = widthFromPixels(w);
      if (hd === 1) target.hidden = true;
    }
    for (const [row, data] of indexed(recordOf(sheet.rowData))) {
      const { h, hd } = recordOf(data);
      const target = worksheet.getRow(row + 1);
      if (typeof h === 'number' && h > 0) target.height = pointsFromPixels(h);
      if (hd === 1) target.hidden = true;
    }
    const cellData = recordOf(sheet.cellData);
    const shared = sharedFormulas(cellData);
    for (const [row, cells] of indexed(cellData)) {
      for (const [column, raw] of indexed(recordOf(cells))) {
        if (!isRecord(raw)) continue;
        const cell = worksheet.getCell(row + 1, column + 1);
        const formula = formulaOf(raw, row, column, shared);
        const value = plainValue(raw);
        if (formula !== null) {
          cell.value = value === null || value instanceof Date || typeof value === 'object' ? { formula } : { formula, result: value };
        } else if (value !== null) {
          cell.value = value;
        }
        const style = fileStyle(styleOf(raw.s));
        if (Object.keys(style).length > 0) cell.style = style;
      }
    }
    for (const range of Array.isArray(sheet.mergeData) ? sheet.mergeData : []) {
      const { startRow, endRow, startColumn, endColumn } = recordOf(range);
      if ([startRow, endRow, startColumn, endColumn].every((n) => Number.isInteger(n) && (n as number) >= 0)) {
        try {
          worksheet.mergeCells(`${cellAddress(startRow as number, startColumn as number)}:${cellAddress(endRow as number, endColumn as number)}`);
        } catch {
          // Two merges over one cell: the file cannot hold the second, the cells stay apart.
        }
      }
    }
  });
  return new Uint8Array(await book.xlsx.writeBuffer());
}

// ---- file → snapshot ------------------------------------------------------------------------------

const EXCEL_EPOCH = Date.UTC(1899, 11, 30);
const DAY = 86_400_000;

/** A cell's value as the engine stores it: the value and its kind. */
function engineValue(value: ExcelJS.CellValue): { v: string | number | boolean; t: number } | null {
  if (value === null || value === undefined) return null;
  if (typeof value === 'number') return { v: value, t: 2 };
  if (typeof value === 'string') return { v: value, t: 1 };
  if (typeof value === 'boolean') return { v: value, t: 3 };
  if (value instanceof Date) return { v: (value.getTime() - EXCEL_EPOCH) / DAY, t: 2 };
  if ('richText' in value) return { v: value.richText.map((run) => run.text).join(''), t: 1 };
  if ('error' in value) return { v: value.error, t: 1 };
  if ('hyperlink' in value) return engineValue(value.text as ExcelJS.CellValue);
  if ('result' in value) return engineValue((value.result ?? null) as ExcelJS.CellValue);
  return null;
}

/** The engine's snapshot of an .xlsx file; throws when the file is no workbook. */
export async function xlsxToWorkbook(bytes: Uint8Array, id: string, name: string): Promise<WorkbookSnapshot> {
  const book = new ExcelJS.Workbook();
  await book.xlsx.load(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer);
  const styles: Json = {};
  const styleIds = new Map<string, string>();
  const styleId = (style: Json): string | null => {
    if (Object.keys(style).length === 0) return null;
    const key = JSON.stringify(style);
    let found = styleIds.get(key);
    if (!found) {
      found = `s${styleIds.size + 1}`;
      styleIds.set(key, found);
      styles[found] = style;
    }
    return found;
  };
  const sheets: Json = {};
  const sheetOrder: string[] = [];
  book.worksheets.forEach((worksheet, index) => {
    const sheetId = `sheet-${index + 1}`;
    const cellData: Record<number, Record<number, Json>> = {};
    const rowData: Record<number, Json> = {};
    const columnData: Record<number, Json> = {};
    let lastRow = 0;
    let lastColumn = 0;
    worksheet.eachRow({ includeEmpty: false }, (row, rowNumber) => {
      if (row.height) rowData[rowNumber - 1] = { h: pixelsFromPoints(row.height) };
      if (row.hidden) rowData[rowNumber - 1] = { ...rowData[rowNumber - 1], hd: 1 };
      row.eachCell({ includeEmpty: false }, (cell, columnNumber) => {
        const out: Json = {};
        const value = engineValue(cell.value);
        if (value) Object.assign(out, value);
        const formula = cell.type === ExcelJS.ValueType.Formula ? cell.formula : undefined;
        if (formula) out.f = `=${formula}`;
        const s = styleId(engineStyle(cell.style));
        if (s) out.s = s;
        if (Object.keys(out).length === 0) return;
        (cellData[rowNumber - 1] ??= {})[columnNumber - 1] = out;
        lastRow = Math.max(lastRow, rowNumber);
        lastColumn = Math.max(lastColumn, columnNumber);
      });
    });
    (worksheet.columns ?? []).forEach((column, columnIndex) => {
      const data: Json = {};
      if (column.width) data.w = pixelsFromWidth(column.width);
      if (column.hidden) data.hd = 1;
      if (Object.keys(data).length > 0) columnData[columnIndex] = data;
    });
    const mergeData = (worksheet.model.merges ?? []).flatMap((range) => {
      const [from, to] = range.split(':').map((address) => parseCellAddress(address));
      return from && to ? [{ startRow: from.row, endRow: to.row, startColumn: from.column, endColumn: to.column }] : [];
    });
    const view = worksheet.views?.[0];
    const frozen = view?.state === 'frozen' ? { xSplit: view.xSplit ?? 0, ySplit: view.ySplit ?? 0 } : null;
    sheets[sheetId] = {
      id: sheetId,
      name: worksheet.name,
      rowCount: Math.max(100, lastRow + 20),
      columnCount: Math.max(20, lastColumn + 5),
      cellData,
      rowData,
      columnData,
      mergeData,
      ...(frozen && (frozen.xSplit > 0 || frozen.ySplit > 0)
        ? { freeze: { xSplit: frozen.xSplit, ySplit: frozen.ySplit, startRow: frozen.ySplit, startColumn: frozen.xSplit } }
        : {}),
      ...(worksheet.state === 'hidden' ? { hidden: 1 } : {}),
    };
    sheetOrder.push(sheetId);
  });
  if (sheetOrder.length === 0) throw new Error('the file holds no sheet');
  return { id, name, sheetOrder, sheets, styles };
}
