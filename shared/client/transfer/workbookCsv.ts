// One sheet as CSV text and CSV text as a one-sheet workbook, through Papa Parse (quoting, line breaks
// inside cells, the separator a file uses).
import Papa from 'papaparse';
import { workbookValues, type WorkbookSnapshot } from '../editors/workbookContent';

/** The shown values of the sheet at `index` (in tab order) as CSV, rows ending in CRLF as the format has it. */
export function sheetCsv(content: string, index: number): string {
  const sheet = (workbookValues(content) ?? [])[index];
  const rows = (sheet?.rows ?? []).map((row) => [...row]);
  const width = Math.max(0, ...rows.map((row) => row.length));
  // Every row as wide as the widest: a reader takes a short row for a broken file.
  for (const row of rows) while (row.length < width) row.push('');
  return rows.length === 0 ? '' : `${Papa.unparse(rows, { newline: '\r\n', escapeFormulae: false })}\r\n`;
}

// A number as a person types it: no leading zeros (an id such as 007 stays text), no thousands separators.
const PLAIN_NUMBER = /^-?(0|[1-9]\d{0,14})(\.\d+)?$/;

/** A CSV text as a workbook of one sheet; cells that read as numbers are numbers, everything else text. */
export function csvToWorkbook(text: string, id: string, name: string): WorkbookSnapshot {
  const parsed = Papa.parse<string[]>(text.replace(/^\ufeff/, ''), { skipEmptyLines: false, dynamicTyping: false });
  const rows = parsed.data;
  // A file that ends in a line break reads as one empty row more.
  while (rows.length > 0 && rows[rows.length - 1]!.every((cell) => cell === '')) rows.pop();
  const cellData: Record<number, Record<number, { v: string | number; t: number }>> = {};
  let width = 0;
  rows.forEach((row, r) => {
    row.forEach((cell, c) => {
      if (cell === '') return;
      // A text that starts with "=" stays text: a file from elsewhere never runs as a formula.
      (cellData[r] ??= {})[c] = PLAIN_NUMBER.test(cell) ? { v: Number(cell), t: 2 } : { v: cell, t: 1 };
      width = Math.max(width, c + 1);
    });
  });
  return {
    id,
    name,
    sheetOrder: ['sheet-1'],
    sheets: {
      'sheet-1': { id: 'sheet-1', name: 'Sheet1', rowCount: Math.max(100, rows.length + 20), columnCount: Math.max(20, width + 5), cellData },
    },
  };
}
