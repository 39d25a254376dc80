import ExcelJS from 'exceljs';
import { describe, expect, it } from 'vitest';
import { renderMarkdown } from '../editors/markdownRenderer';
import { exportFile, type ExportSource } from './exportFormats';
import { fileStem, titleFromFileName, uniqueNames } from './fileNames';
import { shiftFormula } from './formulaShift';
import { taskListMarkdown } from './taskChecklist';
import { xlsxToWorkbook } from './workbookXlsx';

const text = (bytes: Uint8Array) => new TextDecoder('utf-8', { ignoreBOM: true }).decode(bytes);
const source = (overrides: Partial<ExportSource>): ExportSource => ({ id: 'd1', title: '笔记', type: 'text', content: '', ...overrides });

const tasks = JSON.stringify({
  version: 1,
  tasks: [
    { id: 'a', parentId: null, title: '买菜 *今天*', description: '西红柿\n鸡蛋', link: 'https://example.com/list', createdAt: '2026-01-01T08:00:00.000Z', completedAt: null },
    { id: 'b', parentId: 'a', title: '🥚 鸡蛋', description: '', link: '', createdAt: '2026-01-01T08:01:00.000Z', completedAt: '2026-01-02T08:00:00.000Z' },
    { id: 'c', parentId: null, title: '# 不是标题', description: '', link: '', createdAt: '2026-01-01T09:00:00.000Z', completedAt: '2026-01-03T08:00:00.000Z' },
  ],
});

const workbook = JSON.stringify({
  id: 'sheet-d1',
  name: '预算',
  sheetOrder: ['s2', 's1'],
  styles: { bold: { bl: 1, cl: { rgb: '#1e4b32' }, n: { pattern: '0.00' } } },
  sheets: {
    s1: { id: 's1', name: '明细', cellData: { 0: { 0: { v: 'x', t: 1 } } } },
    s2: {
      id: 's2',
      name: '汇总 📊',
      cellData: {
        0: { 0: { v: 1.5, t: 2, s: 'bold' }, 1: { v: 2, t: 2 }, 2: { f: '=SUM(A1:B1)', v: 3.5, si: 'F1' } },
        1: { 0: { v: 10, t: 2 }, 1: { v: 20, t: 2 }, 2: { si: 'F1', v: 30 } },
        2: { 0: { v: '中文，"引号"\n换行', t: 1 }, 3: { v: true, t: 3 } },
      },
      mergeData: [{ startRow: 3, endRow: 4, startColumn: 0, endColumn: 1 }],
      columnData: { 0: { w: 145 } },
    },
  },
});

describe('exporting one document', () => {
  it.each([
    ['plain text keeps its bytes, CRLF and emoji included', source({ title: 'a/b:c*?', content: '第一行\r\n😀 second\n' }), 'a_b_c__.txt', '第一行\r\n😀 second\n'],
    ['an empty document is an empty file named after its title', source({ title: '', content: '' }), '无标题文档.txt', ''],
    ['Markdown is its source', source({ type: 'markdown', title: '  说明.  ', content: '# 标题\n\n- 项' }), '说明.md', '# 标题\n\n- 项'],
    ['a type this version cannot read is its content as stored', source({ type: 'slides', title: 'Deck', content: '{"slides":[1]}' }), 'Deck.json', '{"slides":[1]}'],
    ['a task list that is no task list leaves as stored', source({ type: 'todo', content: 'not json' }), '笔记.json', 'not json'],
    ['an unreadable workbook leaves as stored', source({ type: 'spreadsheet', content: 'Q1: 1200' }), '笔记.json', 'Q1: 1200'],
  ])('%s', async (_, document, name, body) => {
    const file = await exportFile(document);
    expect(file.name).toBe(name);
    expect(text(file.bytes)).toBe(body);
  });

  it('a task list is a checklist that the Markdown renderer reads back: nesting, checks, escaped markup, description and link', async () => {
    const file = await exportFile(source({ type: 'todo', title: '清单', content: tasks }));
    expect(file.name).toBe('清单.md');
    const markdown = text(file.bytes);
    expect(markdown).toBe(taskListMarkdown(tasks));
    const page = document.createElement('div');
    page.innerHTML = renderMarkdown(markdown);
    const items = [...page.querySelectorAll(':scope > ul > li')];
    expect(items).toHaveLength(2);
    // Newest first, as the editor shows them: the later top-level task leads.
    expect(items[0]!.textContent).toContain('# 不是标题');
    expect(page.querySelector('h1')).toBeNull();
    expect(items[0]!.querySelector('input[type=checkbox]')!.hasAttribute('checked')).toBe(true);
    const shopping = items[1]!;
    expect(shopping.querySelector('input')!.hasAttribute('checked')).toBe(false);
    expect(shopping.textContent).toContain('买菜 *今天*');
    expect(shopping.querySelector('em')).toBeNull();
    expect(shopping.textContent).toContain('西红柿');
    expect(shopping.querySelector('a')!.getAttribute('href')).toBe('https://example.com/list');
    const sub = shopping.querySelector('ul > li')!;
    expect(sub.textContent).toContain('🥚 鸡蛋');
    expect(sub.querySelector('input')!.hasAttribute('checked')).toBe(true);
  });

  it('an empty task list is an empty checklist', () => {
    expect(taskListMarkdown('')).toBe('');
  });

  it('a workbook is an .xlsx that the library reads back: sheets in tab order, values, formulas (shared ones written out), formats, merges', async () => {
    const file = await exportFile(source({ type: 'spreadsheet', title: '预算', content: workbook }));
    expect(file.name).toBe('预算.xlsx');
    const book = new ExcelJS.Workbook();
    await book.xlsx.load(file.bytes.buffer.slice(file.bytes.byteOffset, file.bytes.byteOffset + file.bytes.byteLength) as ArrayBuffer);
    expect(book.worksheets.map((sheet) => sheet.name)).toEqual(['汇总 📊', '明细']);
    const sheet = book.worksheets[0]!;
    expect(sheet.getCell('A1').value).toBe(1.5);
    expect(sheet.getCell('A1').font.bold).toBe(true);
    expect(sheet.getCell('A1').font.color).toEqual({ argb: 'FF1E4B32' });
    expect(sheet.getCell('A1').numFmt).toBe('0.00');
    expect(sheet.getCell('C1').value).toEqual({ formula: 'SUM(A1:B1)', result: 3.5 });
    expect(sheet.getCell('C2').value).toEqual({ formula: 'SUM(A2:B2)', result: 30 });
    expect(sheet.getCell('A3').value).toBe('中文，"引号"\n换行');
    expect(sheet.getCell('D3').value).toBe(true);
    expect(sheet.getCell('B4').isMerged).toBe(true);
    expect(sheet.getColumn(1).width).toBe(20);
    expect(book.worksheets[1]!.getCell('A1').value).toBe('x');
  });

  it('an .xlsx read back as a workbook keeps the values, formulas, formats and merges it was written with', async () => {
    const file = await exportFile(source({ type: 'spreadsheet', content: workbook }));
    const snapshot = await xlsxToWorkbook(file.bytes, 'sheet-x', '预算');
    const sheets = snapshot.sheets as Record<string, { name: string; cellData: Record<number, Record<number, Record<string, unknown>>>; mergeData: unknown[] }>;
    const first = sheets[(snapshot.sheetOrder as string[])[0]!]!;
    expect(first.name).toBe('汇总 📊');
    expect(first.cellData[0]![2]).toMatchObject({ f: '=SUM(A1:B1)', v: 3.5 });
    expect(first.cellData[1]![2]).toMatchObject({ f: '=SUM(A2:B2)', v: 30 });
    expect(first.cellData[2]![0]).toMatchObject({ v: '中文，"引号"\n换行', t: 1 });
    expect(first.mergeData).toEqual([{ startRow: 3, endRow: 4, startColumn: 0, endColumn: 1 }]);
    const styles = snapshot.styles as Record<string, unknown>;
    expect(styles[first.cellData[0]![0]!.s as string]).toEqual({ bl: 1, cl: { rgb: '#1e4b32' }, n: { pattern: '0.00' } });
  });

  it('one sheet as CSV: shown values, quoted where needed, with the byte order mark spreadsheet programs need', async () => {
    const file = await exportFile(source({ type: 'spreadsheet', title: '预算', content: workbook }), 'csv', 0);
    expect(file.name).toBe('预算.csv');
    expect(text(file.bytes)).toBe('\ufeff1.5,2,3.5,\r\n10,20,30,\r\n"中文，""引号""\n换行",,,true\r\n');
  });
});

describe('file names and titles', () => {
  it.each([
    ['  报告.  ', '报告'],
    ['a\\b/c:d*e?f"g<h>i|j', 'a_b_c_d_e_f_g_h_i_j'],
    ['con', 'con_'],
    ['...', '无标题文档'],
    ['😀'.repeat(130), '😀'.repeat(120)],
  ])('%j is saved as %j', (title, stem) => {
    expect(fileStem(title)).toBe(stem);
  });

  it('names within a folder are unique, case aside', () => {
    const unique = uniqueNames();
    expect(['a.txt', 'A.txt', 'a.txt', 'b.md'].map(unique)).toEqual(['a.txt', 'A (2).txt', 'a (3).txt', 'b.md']);
  });

  it.each([
    ['周报.txt', '周报'],
    ['folder/notes.final.md', 'notes.final'],
    ['  spaced .csv', 'spaced'],
    ['.hidden', '.hidden'],
  ])('%j comes in titled %j', (name, title) => {
    expect(titleFromFileName(name)).toBe(title);
  });
});

describe('shifting a shared formula', () => {
  it.each([
    ['SUM(A1:B1)', 1, 0, 'SUM(A2:B2)'],
    ['$A$1+A$1+$A1', 2, 3, '$A$1+D$1+$A3'],
    ['LOG10(A1)&"A1"', 1, 1, 'LOG10(B2)&"A1"'],
    ["'Sheet 1'!A1+Sheet2!B2", 1, 0, "'Sheet 1'!A2+Sheet2!B3"],
    ['A1-1', -1, 0, '#REF!-1'],
  ])('%s moved by %i rows, %i columns reads %s', (formula, rows, columns, shifted) => {
    expect(shiftFormula(formula, rows, columns)).toBe(shifted);
  });
});
