// A formula copied to another cell, its relative references moved with it: how a sheet's shared formula
// reads in each cell that shares it.

// A cell reference outside quotes: optional "$" before the column and the row. Not part of a longer name
// (LOG10, a defined name), not a function's name, not a sheet's name in front of "!".
const REFERENCE = /(^|[^A-Za-z0-9_.$])(\$?)([A-Za-z]{1,3})(\$?)([0-9]{1,7})(?![A-Za-z0-9_(!])/g;
// A string literal, with "" standing for a quote inside it; a quoted sheet name.
const QUOTED = /"(?:[^"]|"")*"|'(?:[^']|'')*'/g;

function columnNumber(letters: string): number {
  let n = 0;
  for (const letter of letters.toUpperCase()) n = n * 26 + (letter.charCodeAt(0) - 64);
  return n;
}

function columnLetters(n: number): string {
  let letters = '';
  for (let rest = n; rest > 0; rest = Math.floor((rest - 1) / 26)) letters = String.fromCharCode(65 + ((rest - 1) % 26)) + letters;
  return letters;
}

/**
 * `formula` as it reads `rows` rows down and `columns` columns right of where it was written. A reference
 * moved off the sheet's top or left edge becomes #REF!, as a spreadsheet shows it.
 */
export function shiftFormula(formula: string, rows: number, columns: number): string {
  if (rows === 0 && columns === 0) return formula;
  const shiftPart = (part: string) =>
    part.replace(REFERENCE, (whole, before: string, fixColumn: string, letters: string, fixRow: string, digits: string) => {
      const column = fixColumn ? columnNumber(letters) : columnNumber(letters) + columns;
      const row = fixRow ? Number(digits) : Number(digits) + rows;
      if (column < 1 || row < 1) return `${before}#REF!`;
      if (columnNumber(letters) > 16_384) return whole;
      return `${before}${fixColumn}${columnLetters(column)}${fixRow}${row}`;
    });
  let out = '';
  let last = 0;
  for (const quoted of formula.matchAll(QUOTED)) {
    out += shiftPart(formula.slice(last, quoted.index)) + quoted[0];
    last = quoted.index + quoted[0].length;
  }
  return out + shiftPart(formula.slice(last));
}

/** The A1 address of a 0-based row and column. */
export function cellAddress(row: number, column: number): string {
  return `${columnLetters(column + 1)}${row + 1}`;
}

/** The 0-based row and column of an A1 address, "$" allowed; null for anything else. */
export function parseCellAddress(address: string): { row: number; column: number } | null {
  const match = /^\$?([A-Za-z]{1,3})\$?([0-9]{1,7})$/.exec(address.trim());
  return match ? { row: Number(match[2]) - 1, column: columnNumber(match[1]!) - 1 } : null;
}
