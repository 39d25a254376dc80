import { describe, expect, it } from 'vitest';
import { mergeWorkbook } from './workbookMerge';

type Json = Record<string, unknown>;

/** Cell data from references: `{ A1: 1, B2: { v: 'x', s: 'bold' } }`; a bare value is `{ v }`. */
function cells(byReference: Record<string, unknown>): Json {
  const data: Record<number, Json> = {};
  for (const [reference, cell] of Object.entries(byReference)) {
    const column = reference.charCodeAt(0) - 65;
    const row = Number(reference.slice(1)) - 1;
    (data[row] ??= {})[column] = typeof cell === 'object' && cell !== null ? cell : { v: cell };
  }
  return data;
}

const sheet = (id: string, byReference: Record<string, unknown>, extra: Json = {}): Json => ({
  id,
  name: `表${id}`,
  rowCount: 10,
  columnCount: 6,
  cellData: cells(byReference),
  ...extra,
});

const book = (sheets: Json[], extra: Json = {}) =>
  JSON.stringify({
    id: 'sheet-doc',
    name: '预算',
    appVersion: '0.1',
    locale: 'zhCN',
    styles: {},
    sheetOrder: sheets.map((s) => s.id),
    sheets: Object.fromEntries(sheets.map((s) => [s.id, s])),
    resources: [],
    ...extra,
  });

const parse = (content: string | null) => {
  if (content === null) throw new Error('not merged');
  return JSON.parse(content) as Json & { sheets: Record<string, Json> };
};

/** The first sheet's cells by reference: the value, or the whole cell when it has more than a value. */
function shown(content: string | null): Record<string, unknown> {
  const workbook = parse(content) as Json & { sheetOrder: string[]; sheets: Record<string, { cellData: Record<string, Record<string, { v?: unknown }>> }> };
  const out: Record<string, unknown> = {};
  for (const [row, columns] of Object.entries(workbook.sheets[workbook.sheetOrder[0]!]!.cellData)) {
    for (const [column, cell] of Object.entries(columns)) {
      out[`${String.fromCharCode(65 + Number(column))}${Number(row) + 1}`] = Object.keys(cell).length === 1 && 'v' in cell ? cell.v : cell;
    }
  }
  return out;
}

describe('mergeWorkbook', () => {
  it.each([
    {
      rule: 'edits of different cells both apply',
      base: [sheet('s1', { A1: 1 })],
      mine: [sheet('s1', { A1: 1, B1: '甲' })],
      theirs: [sheet('s1', { A1: 2 })],
      expected: { A1: 2, B1: '甲' },
    },
    {
      rule: 'one cell: fields changed on different sides both apply, a field changed on both takes mine',
      base: [sheet('s1', { A1: { v: 1 }, A2: { v: 'x' } })],
      mine: [sheet('s1', { A1: { v: 1, s: 'bold' }, A2: { v: '我的' } })],
      theirs: [sheet('s1', { A1: { v: 5 }, A2: { v: '他的' } })],
      expected: { A1: { v: 5, s: 'bold' }, A2: '我的' },
    },
    {
      rule: 'a cell cleared on one side and left on the other is cleared',
      base: [sheet('s1', { A1: 1, B1: 2 })],
      mine: [sheet('s1', { B1: 2 })],
      theirs: [sheet('s1', { A1: 1, B1: 3 })],
      expected: { B1: 3 },
    },
    {
      rule: 'rows theirs inserted above move mine\'s edit below them with its cell',
      base: [sheet('s1', { A1: '表头', A2: '一', A3: '二' })],
      mine: [sheet('s1', { A1: '表头', A2: '一', A3: '二改' })],
      theirs: [sheet('s1', { A1: '表头', A3: '一', A4: '二' }, { rowCount: 11 })],
      expected: { A1: '表头', A3: '一', A4: '二改' },
    },
    {
      rule: 'a column mine inserted moves theirs\' edit to its right with its cell',
      base: [sheet('s1', { A1: 'a', B1: 'b', C1: 'c' })],
      mine: [sheet('s1', { A1: 'a', C1: 'b', D1: 'c' }, { columnCount: 7 })],
      theirs: [sheet('s1', { A1: 'a', B1: 'b', C1: 'c改', A5: '新' })],
      expected: { A1: 'a', C1: 'b', D1: 'c改', A5: '新' },
    },
    {
      rule: 'a row theirs deleted, with mine\'s edits in rows it left in place',
      base: [sheet('s1', { A1: '一', A2: '二', A3: '三' })],
      mine: [sheet('s1', { A1: '一改', A2: '二', A3: '三' })],
      theirs: [sheet('s1', { A1: '一', A2: '三' }, { rowCount: 9 })],
      expected: { A1: '一改', A2: '三' },
    },
  ])('$rule', ({ base, mine, theirs, expected }) => {
    expect(shown(mergeWorkbook(book(base), book(mine), book(theirs)))).toEqual(expected);
  });

  it('merges the other maps per key: row heights, column widths, styles, merged ranges, extra data', () => {
    const base = book([sheet('s1', {}, { rowData: { 1: { h: 30 } }, columnData: {}, mergeData: [] })], {
      styles: { old: { bl: 1 } },
      resources: [{ name: 'A', data: '1' }, { name: 'B', data: '1' }],
    });
    const range = (row: number) => ({ startRow: row, endRow: row, startColumn: 0, endColumn: 1 });
    const mine = book([sheet('s1', {}, { rowData: { 1: { h: 40 }, 3: { h: 50 } }, columnData: { 2: { w: 120 } }, mergeData: [range(0)] })], {
      styles: { old: { bl: 1 }, mine: { it: 1 } },
      resources: [{ name: 'A', data: '2' }, { name: 'B', data: '1' }],
    });
    const theirs = book([sheet('s1', {}, { rowData: { 1: { h: 35, hd: 0 } }, columnData: {}, mergeData: [range(4)] })], {
      styles: { old: { bl: 1 }, theirs: { cl: { rgb: '#f00' } } },
      resources: [{ name: 'B', data: '3' }, { name: 'C', data: '1' }],
    });
    const merged = parse(mergeWorkbook(base, mine, theirs));
    expect(merged.sheets.s1).toMatchObject({
      rowData: { 1: { h: 40, hd: 0 }, 3: { h: 50 } },
      columnData: { 2: { w: 120 } },
      mergeData: [range(4), range(0)],
    });
    expect(merged.styles).toEqual({ old: { bl: 1 }, theirs: { cl: { rgb: '#f00' } }, mine: { it: 1 } });
    // A: removed by theirs, changed by mine, so mine; B and C: theirs.
    expect(merged.resources).toEqual([{ name: 'B', data: '3' }, { name: 'C', data: '1' }, { name: 'A', data: '2' }]);
  });

  it('keeps theirs\' workbook id and merges its name and other members three-way', () => {
    const base = book([sheet('s1', {})], { futureMember: 1, locale: 'zhCN' });
    const mine = JSON.parse(book([sheet('s1', { A1: 1 })], { futureMember: 2, name: '我的名字' })) as Json;
    const theirs = JSON.parse(book([sheet('s1', {})], { id: 'sheet-other', futureMember: 3, locale: 'enUS' })) as Json;
    expect(parse(mergeWorkbook(base, JSON.stringify({ ...mine, id: 'sheet-mine' }), JSON.stringify(theirs)))).toMatchObject({
      id: 'sheet-other',
      name: '我的名字',
      futureMember: 2,
      locale: 'enUS',
    });
  });

  it('takes a sheet added on one side, and a sheet removed on one side that the other left alone goes', () => {
    const base = book([sheet('s1', { A1: 1 }), sheet('s2', { A1: 2 })]);
    const mine = book([sheet('s1', { A1: 1, B1: '甲' }), sheet('s2', { A1: 2 })]);
    const theirs = book([sheet('s1', { A1: 1 }), sheet('s3', { A1: 3 })]);
    const merged = parse(mergeWorkbook(base, mine, theirs));
    expect(merged.sheetOrder).toEqual(['s1', 's3']);
    expect(Object.keys(merged.sheets)).toEqual(['s1', 's3']);
    expect(shown(JSON.stringify(merged))).toEqual({ A1: 1, B1: '甲' });
  });

  it.each([
    ['sheets added on both sides', [sheet('s1', {})], [sheet('s1', {}), sheet('s2', {})], [sheet('s1', {}), sheet('s3', {})]],
    ['sheets reordered on one side and added on the other', [sheet('s1', {}), sheet('s2', {})], [sheet('s2', {}), sheet('s1', {})], [sheet('s1', {}), sheet('s2', {}), sheet('s3', {})]],
    ['a sheet removed on one side and edited on the other', [sheet('s1', {}), sheet('s2', {})], [sheet('s1', {})], [sheet('s1', {}), sheet('s2', { A1: 1 })]],
    ['rows inserted on both sides', [sheet('s1', { A1: 1 })], [sheet('s1', { A2: 1 }, { rowCount: 11 })], [sheet('s1', { A3: 1 }, { rowCount: 12 })]],
    ['rows inserted on one side, columns on the other', [sheet('s1', { A1: 1 })], [sheet('s1', { A2: 1 }, { rowCount: 11 })], [sheet('s1', { B1: 1 }, { columnCount: 7 })]],
    ['a row inserted among empty rows, where the other side typed into one', [sheet('s1', { A1: 'x' })], [sheet('s1', { A1: 'x', A5: '我' })], [sheet('s1', { A1: 'x' }, { rowCount: 11 })]],
    ['a row edited on one side that the other side removed', [sheet('s1', { A1: '一', A2: '二' })], [sheet('s1', { A1: '一', A2: '二改' })], [sheet('s1', { A1: '一' }, { rowCount: 9 })]],
    ['merged ranges changed on one side while the other moved rows', [sheet('s1', { A1: 1 })], [sheet('s1', { A1: 1 }, { mergeData: [{ startRow: 0, endRow: 1, startColumn: 0, endColumn: 0 }] })], [sheet('s1', { A2: 1 }, { rowCount: 11 })]],
    ['merged ranges added on both sides that overlap', [sheet('s1', {})], [sheet('s1', {}, { mergeData: [{ startRow: 0, endRow: 1, startColumn: 0, endColumn: 1 }] })], [sheet('s1', {}, { mergeData: [{ startRow: 1, endRow: 2, startColumn: 1, endColumn: 2 }] })]],
  ])('leaves cells that cannot be matched to a copy: %s', (_, base, mine, theirs) => {
    expect(mergeWorkbook(book(base), book(mine), book(theirs))).toBeNull();
    expect(mergeWorkbook(book(base), book(theirs), book(mine))).toBeNull();
  });

  it.each([
    ['base', 'Q1: 1200', book([sheet('s1', {})]), book([sheet('s1', {})])],
    ['mine', book([sheet('s1', {})]), '[1]', book([sheet('s1', {})])],
    ['theirs', book([sheet('s1', {})]), book([sheet('s1', {})]), '{"id":'],
  ])('does not merge when %s is no snapshot', (_, base, mine, theirs) => {
    expect(mergeWorkbook(base, mine, theirs)).toBeNull();
  });

  it('takes a blank base as a workbook not written yet', () => {
    expect(shown(mergeWorkbook('', book([sheet('s1', { A1: 1 })]), book([sheet('s1', { A1: 1 })], { name: '改名' })))).toEqual({ A1: 1 });
  });
});
