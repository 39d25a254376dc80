import { describe, expect, it, vi } from 'vitest';
import { browserTimers } from '../service/environment';
import { useFakeTimers } from '../test/documents';
import { FakeSpreadsheetEngine } from '../test/fakeSpreadsheetEngine';
import { REPORT_DELAY_MS, SETTLE_MS, SpreadsheetWrapper } from './spreadsheetWrapper';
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
  const warn = vi.fn();
  const settles = vi.fn();
  const wrapper = new SpreadsheetWrapper({
    engine,
    timers: browserTimers,
    documentId: 'd1',
    title: options.title ?? '预算',
    value,
    onChange: (content) => reports.push(content),
    warn,
    onSettled: settles,
  });
  return { engine, wrapper, reports, warn, settles };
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

  it('reports a waiting edit instead of replacing it with another text', () => {
    const { engine, wrapper, reports } = settled();
    engine.type('A1', 'mine');
    wrapper.receive('预算', JSON.stringify({ id: 'wb', cells: { A1: 'theirs' } }));
    expect(reports).toHaveLength(1);
    expect(JSON.parse(reports[0]!).cells).toEqual({ A1: 'mine' });
    expect(engine.created).toHaveLength(1);
    vi.advanceTimersByTime(REPORT_DELAY_MS);
    expect(reports).toHaveLength(1);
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
