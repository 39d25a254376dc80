import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { AUTOSAVE_DELAY_MS } from '../documents/editingSession';
import { App } from '../frame/App';
import { SETTLE_MS } from './spreadsheetWrapper';
import { at, doc, saves, signedIn } from '../test/documents';
import { FakeSpreadsheetEngine } from '../test/fakeSpreadsheetEngine';
import { flush } from '../test/harness';

// The real engine needs a canvas; these tests look at the editor area around it.
const engines: FakeSpreadsheetEngine[] = [];
vi.mock('./univerEngine', () => ({
  startUniverEngine: (_parent: HTMLElement, fullFeatures: boolean) => {
    const engine = new FakeSpreadsheetEngine(fullFeatures);
    engines.push(engine);
    return engine;
  },
}));

afterEach(() => {
  cleanup();
  engines.length = 0;
  vi.useRealTimers();
});

const sheet = (cell: string) => JSON.stringify({ id: 'wb', name: 'x', sheets: { s1: { name: 'Sheet1' } }, cells: { A1: cell } });
const A = doc('a', { title: '预算', type: 'spreadsheet', content: sheet('a'), updatedAt: at(20) });
const B = doc('b', { title: '名单', type: 'spreadsheet', content: sheet('b'), updatedAt: at(10) });

async function showSpreadsheets(stored: Record<string, string> = {}) {
  const h = await signedIn([A, B], stored);
  const view = render(<App app={h.app} />);
  await waitFor(() => expect(engines).toHaveLength(1));
  return { h, ...view };
}

const rowOf = (container: HTMLElement, title: string) =>
  [...container.querySelectorAll<HTMLElement>('.document-row')].find((row) => row.textContent?.includes(title))!;

describe('a spreadsheet in the editor area', () => {
  it('shows the loading row until the editor is here, then the light tool set', async () => {
    const h = await signedIn([A]);
    const { container } = render(<App app={h.app} />);
    expect(container.querySelector('.spreadsheet-loading')).toHaveTextContent('正在加载表格编辑器…');
    await waitFor(() => expect(container.querySelector('.spreadsheet-editor')).toHaveClass('spreadsheet-light'));
    // Busy until the engine's loading has settled.
    await waitFor(() => expect(container.querySelector('.spreadsheet-editor')).toHaveAttribute('aria-busy', 'false'));
    const toolbar = screen.getByRole('toolbar', { name: '表格快捷工具' });
    expect([...toolbar.querySelectorAll('button')].map((b) => [b.textContent, b.title])).toEqual([
      ['↶ 撤销', '撤销'],
      ['↷ 重做', '重做'],
      ['＋ 行', ''],
      ['＋ 列', ''],
    ]);
    expect(toolbar).toHaveTextContent('双击单元格编辑，输入 = 可使用公式');
    expect(container.querySelector('.spreadsheet-canvas')).not.toBeNull();
    expect(container.querySelector('.editor-footer')).toHaveTextContent('Excel 表格 · 自动保存');
    await waitFor(() => expect(engines.map((e) => e.fullFeatures)).toEqual([false]));
  });

  it.each([
    ['minimal mode on', { 'quillet-spreadsheet-enabled': 'true', 'quillet-spreadsheet-full-enabled': 'true' }, false],
    ['full switch off', { 'quillet-editor-minimal-enabled': 'false' }, false],
    [
      'full switch on, minimal off',
      { 'quillet-editor-minimal-enabled': 'false', 'quillet-spreadsheet-enabled': 'true', 'quillet-spreadsheet-full-enabled': 'true' },
      true,
    ],
  ])('gives the full tool set only with the full switch on and minimal mode off: %s', async (_, stored, full) => {
    const { container } = await showSpreadsheets(stored);
    expect(container.querySelector('.spreadsheet-editor')).toHaveClass(full ? 'spreadsheet-full' : 'spreadsheet-light');
    expect(screen.queryByRole('toolbar', { name: '表格快捷工具' }) !== null).toBe(!full);
    expect(engines.at(-1)!.fullFeatures).toBe(full);
  });

  it('saves an edit made just before another spreadsheet opens to the one it was made in', async () => {
    // The engine's settling and the autosave pause run on fake timers; the engine's module still loads for real.
    vi.useFakeTimers();
    const h = await signedIn([A, B]);
    const { container } = render(<App app={h.app} />);
    await act(() => vi.waitFor(() => expect(engines).toHaveLength(1)));
    // Past the engine's settling after the load, an edit is the user's.
    act(() => vi.advanceTimersByTime(SETTLE_MS));
    expect(container.querySelector('.spreadsheet-editor')).toHaveAttribute('aria-busy', 'false');
    const first = engines.at(-1)!;
    act(() => first.type('B2', 'late'));
    await act(async () => {
      fireEvent.click(rowOf(container, '名单'));
      await flush();
    });
    // A new engine shows the second document; the first one's edit went to its own document at once.
    expect(h.app.editing.state.openDocumentId).toBe('b');
    const second = engines.at(-1)!;
    expect(second).not.toBe(first);
    expect(second.activeSnapshot()).toMatchObject({ cells: { A1: 'b' } });
    expect(saves(h, 'a')).toHaveLength(1);
    const body = JSON.parse(saves(h, 'a')[0]!.body!);
    expect(body.title).toBe('预算');
    expect(JSON.parse(body.content).cells).toEqual({ A1: 'a', B2: 'late' });
    // Well past the autosave pause: the second document, only loaded, is not written.
    await act(async () => {
      vi.advanceTimersByTime(AUTOSAVE_DELAY_MS * 3);
      await flush();
    });
    expect(first.ended).toBe(true);
    expect(saves(h, 'b')).toHaveLength(0);
    expect(h.app.editing.state.contentDraft).toBe(B.content);
  });

  it('takes another device\'s version of the open spreadsheet at once', async () => {
    const { h } = await showSpreadsheets();
    const engine = engines.at(-1)!;
    await act(async () => {
      h.sockets.last.send({ type: 'document.updated', document: { ...A, content: sheet('theirs'), updatedAt: at(30) } });
      await flush();
    });
    expect(engine.created).toHaveLength(2);
    expect(engine.activeSnapshot()).toMatchObject({ cells: { A1: 'theirs' } });
  });
});
