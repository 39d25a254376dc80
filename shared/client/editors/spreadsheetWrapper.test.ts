import { describe, expect, it, vi } from 'vitest';
import { browserTimers } from '../base/environment';
import { useFakeTimers } from '../test/documents';
import { FakeSpreadsheetEngine } from '../test/fakeSpreadsheetEngine';
import { REPORT_DELAY_MS, SETTLE_MS, SpreadsheetWrapper } from './spreadsheetWrapper';
import { mergeWorkbook } from '../documents/merge/workbookMerge';
import { changedCells } from './workbookCells';
import { keepForeignResources, parseWorkbookContent } from './workbookContent';

useFakeTimers();

const STORED = JSON.stringify({
  id: 'wb',
  name: '预算',
  sheets: { s1: { name: 'Sheet1', cellData: {} } },
  resources: [{ name: 'OTHER_CLIENT_FILTER', data: '{"range":"A1:B2"}' }],
  custom: { by: 'another client' },
});

function open(value = STORED, options: { title?: string; engine?: FakeSpreadsheetEngine } = {}) {
  const engine = options.engine ?? new FakeSpreadsheetEngine();
  const reports: string[] = [];
  const madeOn: (string | undefined)[] = [];
  const warn = vi.fn();
  const settles = vi.fn();
  const wrapper = new SpreadsheetWrapper({
    engine,
    timers: browserTimers,
    documentId: 'd1',
    title: options.title ?? '预算',
    value,
    onChange: (content, basedOn) => {
      reports.push(content);
      madeOn.push(basedOn);
    },
    warn,
    onSettled: settles,
  });
  return { engine, wrapper, reports, madeOn, warn, settles };
}

/** Opens and lets the settle window pass. */
function settled(value = STORED, options: { title?: string; engine?: FakeSpreadsheetEngine } = {}) {
  const opened = open(value, options);
  vi.advanceTimersByTime(SETTLE_MS);
  return opened;
}

describe('parseWorkbookContent', () => {
  it.each([
    ['', '预算', { id: 'sheet-d1', name: '预算' }],
    [' \n\t', '', { id: 'sheet-d1', name: '无标题表格' }],
    ['{"id":"x","sheets":{},"extra":[1]}', '预算', { id: 'x', sheets: {}, extra: [1] }],
    ['{}', '预算', {}],
    // Text that is no workbook opens as a new one and keeps the text, so a first save does not destroy it.
    ['plain words', '预算', { id: 'sheet-d1', name: '预算', unreadableContent: 'plain words' }],
    ['{"id":', '', { id: 'sheet-d1', name: '无标题表格', unreadableContent: '{"id":' }],
    ['[1,2]', '预算', { id: 'sheet-d1', name: '预算', unreadableContent: '[1,2]' }],
    ['null', '预算', { id: 'sheet-d1', name: '预算', unreadableContent: 'null' }],
    ['42', '预算', { id: 'sheet-d1', name: '预算', unreadableContent: '42' }],
  ])('%j titled %j', (content, title, snapshot) => {
    expect(parseWorkbookContent(content, 'd1', title)).toEqual(snapshot);
  });

  it('keeps the extra data of features this engine lacks after its own, and replaces its own', () => {
    const opened = { resources: [{ name: 'A', data: 'old' }, { name: 'FOREIGN', data: 'f' }, 'odd'] };
    const saved = { id: 'x', resources: [{ name: 'A', data: 'new' }] };
    expect(keepForeignResources(saved, opened)).toEqual({
      id: 'x',
      resources: [{ name: 'A', data: 'new' }, { name: 'FOREIGN', data: 'f' }, 'odd'],
    });
    expect(keepForeignResources(saved, {})).toBe(saved);
  });
});

describe('loading and reporting', () => {
  it('reports nothing for opening, the engine settling, view changes and leaving', () => {
    const { engine, wrapper, reports } = open();
    // The engine's own loading changes, within the settle window, become the baseline.
    engine.type('Z9', 'computed');
    vi.advanceTimersByTime(SETTLE_MS);
    engine.view();
    engine.view();
    vi.advanceTimersByTime(1000);
    wrapper.teardown();
    vi.advanceTimersByTime(1000);
    expect(reports).toEqual([]);
    expect(engine.ended).toBe(true);
  });

  it('gives one report for a burst of edits, 220 ms after the last', () => {
    const { engine, reports } = settled();
    engine.type('A1', '1');
    vi.advanceTimersByTime(100);
    engine.type('B1', '2');
    vi.advanceTimersByTime(100);
    engine.type('C1', '3');
    engine.view();
    vi.advanceTimersByTime(219);
    expect(reports).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(reports).toHaveLength(1);
    expect(JSON.parse(reports[0]!)).toMatchObject({ id: 'wb', cells: { A1: '1', B1: '2', C1: '3' } });
  });

  it('skips a report when the edits changed nothing', () => {
    const { engine, reports } = settled();
    engine.edit((wb) => wb);
    vi.advanceTimersByTime(REPORT_DELAY_MS);
    expect(reports).toEqual([]);
  });

  it('passes every member it does not know through, and keeps extra data this engine cannot read', () => {
    const { engine, reports } = settled();
    engine.type('A1', 'x');
    vi.advanceTimersByTime(REPORT_DELAY_MS);
    const written = JSON.parse(reports[0]!);
    expect(written).toMatchObject({ name: '预算', custom: { by: 'another client' } });
    expect(written.resources).toEqual([
      { name: 'FAKE_OWN', data: '' },
      { name: 'OTHER_CLIENT_FILTER', data: '{"range":"A1:B2"}' },
    ]);
  });

  it('names a new workbook after the document, and reports nothing until it is edited', () => {
    const { engine, reports } = settled('', { title: '' });
    expect(engine.created).toEqual([{ id: 'sheet-d1', name: '无标题表格' }]);
    engine.type('A1', 'x');
    vi.advanceTimersByTime(REPORT_DELAY_MS);
    expect(JSON.parse(reports[0]!)).toMatchObject({ id: 'sheet-d1', name: '无标题表格', cells: { A1: 'x' } });
  });
});

describe('content the engine cannot read', () => {
  it.each([
    ['not JSON at all', 'Q1 budget: 1200', () => false],
    ['JSON the engine refuses', '{"sheets":"broken"}', (s: Record<string, unknown>) => s.sheets === 'broken'],
  ])('%s opens empty, is kept untouched, and rides along in the first real change', (_, content, refuse) => {
    const engine = new FakeSpreadsheetEngine();
    engine.refuse = refuse;
    const { reports } = settled(content, { engine });
    vi.advanceTimersByTime(5000);
    expect(reports).toEqual([]);
    engine.type('A1', 'new');
    vi.advanceTimersByTime(REPORT_DELAY_MS);
    expect(JSON.parse(reports[0]!)).toMatchObject({ id: 'sheet-d1', name: '预算', unreadableContent: content });
  });
});

describe('teardown', () => {
  it('reports a waiting edit at once through the change callback of its own document', () => {
    const { engine, wrapper, reports } = settled();
    engine.type('A1', 'late');
    vi.advanceTimersByTime(100);
    wrapper.teardown();
    expect(reports).toHaveLength(1);
    expect(JSON.parse(reports[0]!).cells).toEqual({ A1: 'late' });
    // The engine is forgotten at once and ends once the editor's elements are gone.
    expect(engine.subscribed).toBe(0);
    expect(engine.ended).toBe(false);
    vi.advanceTimersByTime(0);
    expect(engine.ended).toBe(true);
    vi.advanceTimersByTime(1000);
    expect(reports).toHaveLength(1);
  });

  it('reports nothing for an edit made while settling, and says once when it has settled', () => {
    const { engine, wrapper, reports, settles } = open();
    engine.type('A1', 'early');
    wrapper.teardown();
    vi.advanceTimersByTime(1000);
    expect(reports).toEqual([]);
    expect(settles).not.toHaveBeenCalled();

    const later = open();
    vi.advanceTimersByTime(SETTLE_MS - 1);
    expect(later.settles).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(later.settles).toHaveBeenCalledTimes(1);
    later.wrapper.receive('预算', STORED.replace('Sheet1', 'Sheet2'));
    vi.advanceTimersByTime(1000);
    expect(later.settles).toHaveBeenCalledTimes(1);
  });
});

describe('content from outside', () => {
  it('leaves the workbook alone when its own report or the text it opened comes back', () => {
    const { engine, wrapper, reports } = settled();
    wrapper.receive('预算', STORED);
    engine.type('A1', 'x');
    vi.advanceTimersByTime(REPORT_DELAY_MS);
    wrapper.receive('预算', reports[0]!);
    wrapper.receive('新标题', reports[0]!);
    expect(engine.created).toHaveLength(1);
    expect(engine.calls).not.toContain('dispose wb');
  });

  it('replaces the workbook with a different text at once, taking that text itself as the baseline', () => {
    const { engine, wrapper, reports } = settled();
    const other = JSON.stringify({ id: 'wb', name: '预算', sheets: { s1: { name: 'Sheet1' } }, cells: { A1: 'theirs' } });
    wrapper.receive('预算', other);
    expect(engine.calls).toContain('dispose wb');
    expect(engine.activeSnapshot()).toMatchObject({ cells: { A1: 'theirs' } });
    // The engine's changes while the replacement loads are no edit of the user's.
    engine.type('Z1', 'loading');
    vi.advanceTimersByTime(0);
    wrapper.receive('预算', other);
    expect(engine.created).toHaveLength(2);
    engine.type('B1', 'mine');
    vi.advanceTimersByTime(REPORT_DELAY_MS);
    expect(reports).toHaveLength(1);
    expect(JSON.parse(reports[0]!).cells).toEqual({ A1: 'theirs', Z1: 'loading', B1: 'mine' });
  });

  it('reports a waiting edit, with the text it was made on, instead of replacing it with another text', () => {
    const { engine, wrapper, reports, madeOn } = settled();
    engine.type('A1', 'mine');
    wrapper.receive('预算', JSON.stringify({ id: 'wb', cells: { A1: 'theirs' } }));
    expect(reports).toHaveLength(1);
    expect(JSON.parse(reports[0]!).cells).toEqual({ A1: 'mine' });
    // The session merges it with the newer text rather than taking it whole.
    expect(madeOn).toEqual([STORED]);
    expect(engine.created).toHaveLength(1);
    vi.advanceTimersByTime(REPORT_DELAY_MS);
    expect(reports).toHaveLength(1);
  });
});

describe('another device\'s cells', () => {
  const FILTER = { name: 'OTHER_CLIENT_FILTER', data: '{"range":"A1:B2"}' };
  // As the fake engine saves it, so that the open workbook and this text differ in nothing.
  const BASE = {
    id: 'wb',
    name: '预算',
    appVersion: 'fake-1',
    styles: { bold: { bl: 1 } } as Record<string, Record<string, number>>,
    sheetOrder: ['s1', 's2'],
    sheets: {
      s1: { id: 's1', name: '收入', rowCount: 100, columnCount: 20, cellData: { 0: { 0: { v: '月份' }, 1: { v: 1200, s: 'bold' } }, 1: { 0: { f: '=B1*2', v: 2400 } } } },
      s2: { id: 's2', name: '支出', rowCount: 100, columnCount: 20, cellData: {} },
    },
    resources: [{ name: 'FAKE_OWN', data: '' }, FILTER],
  };
  type Base = typeof BASE & Record<string, unknown>;
  /** The base workbook as another device changed it. */
  const theirs = (change: (workbook: Base) => void) => {
    const workbook = structuredClone(BASE) as Base;
    change(workbook);
    return JSON.stringify(workbook);
  };
  const s1 = (workbook: Base) => workbook.sheets.s1 as Record<string, unknown> & { cellData: Record<number, Record<number, unknown>> };

  it.each([
    ['a value', (wb: Base) => void (s1(wb).cellData[0]![0] = { v: '月' }), [{ sheetId: 's1', cells: { 0: { 0: { v: '月' } } } }]],
    ['a formula', (wb: Base) => void (s1(wb).cellData[1]![0] = { f: '=B1*3', v: 3600 }), [{ sheetId: 's1', cells: { 1: { 0: { f: '=B1*3', v: 3600 } } } }]],
    // A style is compared and written as itself, whatever its name in either workbook's table.
    ['a style', (wb: Base) => void (wb.styles.bold = { bl: 1, it: 1 }), [{ sheetId: 's1', cells: { 0: { 1: { v: 1200, s: { bl: 1, it: 1 } } } } }]],
    ['a style of another name only', (wb: Base) => {
      wb.styles = { b2: { bl: 1 } };
      s1(wb).cellData[0]![1] = { v: 1200, s: 'b2' };
    }, []],
    ['a cell cleared, and one added on another sheet', (wb: Base) => {
      delete s1(wb).cellData[0]![0];
      (wb.sheets.s2 as Record<string, unknown>).cellData = { 5: { 3: { v: '新' } } };
    }, [{ sheetId: 's1', cells: { 0: { 0: null } } }, { sheetId: 's2', cells: { 5: { 3: { v: '新' } } } }]],
    ['only where that device had scrolled to', (wb: Base) => void (s1(wb).scrollTop = 300), []],
  ])('%s: written into the open workbook, which keeps its selection, scroll and undo history', (_name, change, cells) => {
    const { engine, wrapper, reports } = settled(JSON.stringify(BASE));
    const text = theirs(change);
    wrapper.receive('预算', text);
    expect(engine.created).toHaveLength(1);
    expect(engine.calls.filter((call) => !call.startsWith('set cells'))).toEqual([]);
    expect(engine.calls.filter((call) => call.startsWith('set cells'))).toEqual(cells.length ? [`set cells ${JSON.stringify(cells)}`] : []);
    vi.advanceTimersByTime(REPORT_DELAY_MS);
    expect(reports).toEqual([]);
    // The same text again changes nothing; the user's next edit is reported with the other device's cells in it.
    wrapper.receive('预算', text);
    engine.setCell('s2', 0, 0, { v: '我的' });
    vi.advanceTimersByTime(REPORT_DELAY_MS);
    const written = JSON.parse(reports[0]!);
    expect(written.sheets.s2.cellData[0][0]).toEqual({ v: '我的' });
    delete written.sheets.s2.cellData[0];
    expect(changedCells(written, JSON.parse(text))).toEqual([]);
    expect(engine.created).toHaveLength(1);
  });

  it.each([
    ['a sheet added', (wb: Base) => void ((wb.sheets as Record<string, unknown>).s3 = { id: 's3', name: '新表', cellData: {} })],
    ['rows added', (wb: Base) => void (s1(wb).rowCount = 101)],
    ['a sheet renamed', (wb: Base) => void (s1(wb).name = '收入二')],
    ['the sheets reordered', (wb: Base) => void (wb.sheetOrder = ['s2', 's1'])],
    ['cells merged', (wb: Base) => void (s1(wb).mergeData = [{ startRow: 0, endRow: 0, startColumn: 0, endColumn: 1 }])],
    ['a column widened', (wb: Base) => void (s1(wb).columnData = { 0: { w: 200 } })],
    ['another client\'s extra data changed', (wb: Base) => void (wb.resources = [{ name: 'FAKE_OWN', data: '' }, { ...FILTER, data: '{}' }])],
    ['the workbook renamed', (wb: Base) => void (wb.name = '决算')],
  ])('%s: the workbook is opened anew', (_name, change) => {
    const { engine, wrapper } = settled(JSON.stringify(BASE));
    wrapper.receive('预算', theirs(change));
    expect(engine.calls).toEqual(['dispose wb']);
    expect(engine.created).toHaveLength(2);
  });

  it('an edit of the user\'s still waiting for its report wins over them, and is reported at once', () => {
    const { engine, wrapper, reports } = settled(JSON.stringify(BASE));
    engine.setCell('s1', 0, 0, { v: '我的' });
    wrapper.receive('预算', theirs((wb) => void (s1(wb).cellData[0]![0] = { v: '他们的' })));
    expect(reports.map((report) => JSON.parse(report).sheets.s1.cellData[0][0])).toEqual([{ v: '我的' }]);
    expect(engine.calls).toEqual([]);
  });

  // Another device's version that replaces the workbook (here its sheet is gone) while a cell is being typed
  // into: the cell is committed and reported as made on the text before, never dropped with the workbook.
  it.each([
    ['its sheet deleted there', (wb: Base) => {
      delete (wb.sheets as Record<string, unknown>).s2;
      wb.sheetOrder = ['s1'];
    }, false],
    ['a sheet added there', (wb: Base) => void ((wb.sheets as Record<string, unknown>).s3 = { id: 's3', name: '新表', cellData: {} }), true],
  ])('a cell being typed into when the workbook is replaced (%s) is committed and reported first', async (_name, change, merged) => {
    const { engine, wrapper, reports, madeOn } = settled(JSON.stringify(BASE));
    engine.cellEdit = { sheetId: 's2', row: 3, column: 1, cell: { v: '正在输入' } };
    const text = theirs(change);
    wrapper.receive('预算', text);
    expect(engine.calls).toEqual(['end cell edit']);
    // Another version arriving meanwhile is the one taken after the report.
    wrapper.receive('预算', text);
    await vi.advanceTimersByTimeAsync(0);
    expect(reports.map((report) => JSON.parse(report).sheets.s2.cellData[3][1])).toEqual([{ v: '正在输入' }]);
    expect(madeOn).toEqual([JSON.stringify(BASE)]);
    expect(engine.created).toHaveLength(1);
    // Merged with the other side, the cell is in the result; where that cannot be, the session keeps a copy.
    const result = mergeWorkbook(madeOn[0]!, reports[0]!, text);
    if (merged) expect(JSON.parse(result!).sheets.s2.cellData[3][1]).toEqual({ v: '正在输入' });
    else expect(result).toBeNull();
    // The session merges that report with the newer text and hands back the result, which is then taken.
    wrapper.receive('预算', text);
    expect(engine.calls).toEqual(['end cell edit', 'dispose wb']);
    vi.advanceTimersByTime(REPORT_DELAY_MS);
    expect(reports).toHaveLength(1);
  });

  it('cells the engine refuses open the workbook anew instead, and say why', () => {
    const { engine, wrapper, warn } = settled(JSON.stringify(BASE));
    engine.setCells = () => {
      throw new Error('refused');
    };
    wrapper.receive('预算', theirs((wb) => void (s1(wb).cellData[0]![0] = { v: '月' })));
    expect(warn).toHaveBeenCalledWith('Spreadsheet cells refused by the engine', expect.any(Error));
    expect(engine.calls).toEqual(['dispose wb']);
    expect(engine.activeSnapshot()).toMatchObject({ sheets: { s1: { cellData: { 0: { 0: { v: '月' } } } } } });
  });
});

describe('light toolbar', () => {
  it.each([
    ['C5 selected', { row: 4, column: 2 }, ['row below 4', 'column right 2']],
    ['nothing selected', null, ['row below 0', 'column right 0']],
  ])('inserts beside the active range: %s', (_, cell, calls) => {
    const { engine, wrapper, reports } = settled();
    engine.cell = cell;
    wrapper.insertRow();
    wrapper.insertColumn();
    wrapper.undo();
    wrapper.redo();
    expect(engine.calls).toEqual([...calls, 'undo', 'redo']);
    // The insertions are mutations, reported like any edit.
    vi.advanceTimersByTime(REPORT_DELAY_MS);
    expect(JSON.parse(reports[0]!)).toMatchObject({ rows: 1, columns: 1 });
  });
});
