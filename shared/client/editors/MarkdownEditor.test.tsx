import { undo } from '@codemirror/commands';
import { EditorView } from '@codemirror/view';
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { AUTOSAVE_DELAY_MS } from '../documents/editingSession';
import { App } from '../frame/App';
import { at, doc, saves, signedIn } from '../test/documents';
import { fakeBridge, flush } from '../test/harness';
import { MarkdownEditor, markdownSourceField, PREVIEW_LIVE_UP_TO, PREVIEW_PAUSE_MS } from './MarkdownEditor';
import { markdownRenderer } from './markdownPreview';
import { replacement } from './textChanges';

// The editor's chunks are here before the first test, as they are a moment after start-up in the page.
beforeAll(() => Promise.all([markdownRenderer.load(), markdownSourceField.load()]));
// Finding scrolls the match into view, which measures text; jsdom lays nothing out.
beforeAll(() => {
  const empty = { length: 0, item: () => null, [Symbol.iterator]: [][Symbol.iterator] } as unknown as DOMRectList;
  Range.prototype.getClientRects ??= () => empty;
  Range.prototype.getBoundingClientRect ??= () => new DOMRect();
});

/** The source field's editor, found from its text box. */
const editorOf = (source: HTMLElement) => EditorView.findFromDOM(source.closest('.cm-editor') as HTMLElement)!;
const textOf = (source: HTMLElement) => editorOf(source).state.doc.toString();
/** The field's text becomes `text` as typing would make it. */
function typeInto(source: HTMLElement, text: string) {
  const editor = editorOf(source);
  const change = replacement(editor.state.doc.toString(), text);
  act(() => editor.dispatch({ changes: change ?? [], userEvent: 'input.type' }));
}

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

/** The editor under an owner that keeps the reported text as its value, as the editing session does. */
function show(initial: string, options: { minimal?: boolean; narrow?: boolean; openExternal?: (url: string) => Promise<void> } = {}) {
  const reports: string[] = [];
  const bridge = fakeBridge();
  if (options.openExternal) bridge.openExternal = vi.fn(options.openExternal);
  let setOutside: (text: string) => void = () => undefined;
  function Owner() {
    const [value, setValue] = useState(initial);
    setOutside = setValue;
    return (
      <MarkdownEditor
        documentId="m1"
        value={value}
        onChange={(text) => {
          reports.push(text);
          setValue(text);
        }}
        minimal={options.minimal}
        narrowAtStart={options.narrow ?? false}
        bridge={bridge}
      />
    );
  }
  const view = render(<Owner />);
  const source = screen.getByRole('textbox', { name: 'Markdown 正文' });
  const root = view.container.querySelector('.markdown-editor') as HTMLElement;
  const preview = view.container.querySelector('.markdown-preview') as HTMLElement;
  const editor = () => editorOf(source);
  const text = () => textOf(source);
  const select = (anchor: number, head = anchor) => act(() => editor().dispatch({ selection: { anchor, head } }));
  const selection = () => [editor().state.selection.main.from, editor().state.selection.main.to];
  const selected = () => text().slice(editor().state.selection.main.from, editor().state.selection.main.to);
  const type = (next: string) => typeInto(source, next);
  const outside = (text: string) => act(() => setOutside(text));
  return { ...view, reports, bridge, source, root, preview, editor, text, select, selection, selected, type, outside };
}

const tool = (title: string) => screen.getByRole('button', { name: title });

describe('MarkdownEditor', () => {
  it('shows the source with its label, spell checking and placeholder, and the toolbar with its view switch', () => {
    const { source, root } = show('');
    expect(source).toHaveAttribute('spellcheck', 'true');
    expect(source).toHaveAttribute('aria-placeholder', '# 开始写作\n\n支持 Markdown 标题、列表、链接、引用和代码块。');
    expect(root.querySelector('.markdown-source .cm-placeholder')).toHaveTextContent('# 开始写作 支持 Markdown 标题、列表、链接、引用和代码块。', { normalizeWhitespace: true });
    const toolbar = screen.getByRole('toolbar', { name: 'Markdown 格式工具' });
    expect(within(toolbar).getAllByRole('button').slice(0, 13).map((b) => b.getAttribute('title'))).toEqual([
      '一级标题',
      '二级标题',
      '粗体 (⌘B)',
      '斜体 (⌘I)',
      '删除线',
      '行内代码',
      '链接 (⌘K)',
      '引用',
      '无序列表',
      '有序列表',
      '任务列表',
      '代码块',
      '分隔线',
    ]);
    expect(tool('粗体 (⌘B)')).toHaveClass('tool-bold');
    expect(tool('斜体 (⌘I)')).toHaveClass('tool-italic');
    expect(within(toolbar).getAllByRole('separator')).toHaveLength(2);
    const views = within(screen.getByRole('group', { name: '编辑器视图' })).getAllByRole('button');
    expect(views.map((b) => [b.textContent, b.getAttribute('aria-pressed'), b.className])).toEqual([
      ['编辑', 'false', ''],
      ['分栏', 'true', 'active'],
      ['预览', 'false', ''],
    ]);
    expect(root.className).toBe('markdown-editor markdown-mode-split');
  });

  it('reports every keystroke with the whole text and renders it in the preview', () => {
    const { type, reports, preview } = show('# 标题');
    type('# 标题\n\n**粗**');
    expect(reports).toEqual(['# 标题\n\n**粗**']);
    expect(within(preview).getByRole('heading', { level: 1 })).toHaveTextContent('标题');
    expect(preview.querySelector('strong')).toHaveTextContent('粗');
  });

  it.each([
    ['一级标题', '', 0, 0, '# ', '# '],
    ['粗体 (⌘B)', '', 0, 0, '**文本**', '文本'],
    ['粗体 (⌘B)', 'xabcy', 1, 4, 'x**abc**y', 'abc'],
    ['有序列表', 'a\n\nb', 0, 4, '1. a\n2. \n3. b', '1. a\n2. \n3. b'],
    ['链接 (⌘K)', '', 0, 0, '[链接文字](https://)', '链接文字'],
    ['分隔线', 'axyzb', 1, 4, 'a\n\n---\n\nb', ''],
  ])('%s on %j (%i–%i) reports %j and selects %j in the focused field', (title, text, start, end, reported, selection) => {
    const { source, reports, select, selected, text: shown } = show(text);
    select(start, end);
    fireEvent.click(tool(title));
    expect(reports).toEqual([reported]);
    expect(shown()).toBe(reported);
    expect(selected()).toBe(selection);
    expect(source).toHaveFocus();
  });

  it('puts the caret at the start of the line after the divider', () => {
    const { text, select, selection } = show('axyzb');
    select(1, 4);
    fireEvent.click(tool('分隔线'));
    expect(selection()).toEqual([8, 8]);
    expect(text().slice(8)).toBe('b');
  });

  it('pressing "B" twice adds a second pair around the still selected text', () => {
    const { reports, select, selected } = show('abc');
    select(0, 3);
    fireEvent.click(tool('粗体 (⌘B)'));
    fireEvent.click(tool('粗体 (⌘B)'));
    expect(reports).toEqual(['**abc**', '****abc****']);
    expect(selected()).toBe('abc');
  });

  it.each([
    [{ key: 'b', ctrlKey: true }, '**文本**'],
    [{ key: 'I', metaKey: true, shiftKey: true }, '*文本*'],
    [{ key: 'K', ctrlKey: true, shiftKey: true }, '[链接文字](https://)'],
  ])('the shortcut %j works in minimal mode too and reports %j', (keys, reported) => {
    const { source, reports } = show('', { minimal: true });
    const notPrevented = fireEvent.keyDown(source, keys);
    expect(notPrevented).toBe(false);
    expect(reports).toEqual([reported]);
  });

  it('Tab indents with two spaces, keeps the selection and the focus; other keys keep their default', () => {
    const { source, reports, select, selected } = show('xabc');
    source.focus();
    select(1, 4);
    expect(fireEvent.keyDown(source, { key: 'Tab', shiftKey: true })).toBe(false);
    expect(reports).toEqual(['x  abc']);
    expect(selected()).toBe('abc');
    expect(source).toHaveFocus();
    expect(fireEvent.keyDown(source, { key: 'b' })).toBe(true);
    expect(fireEvent.keyDown(source, { key: 'u', ctrlKey: true })).toBe(true);
    expect(reports).toHaveLength(1);
  });

  it('renders a long source again only once typing pauses, and a short one at each keystroke', () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const table = '| 列 |\n| --- |\n' + '| 格 |\n'.repeat(PREVIEW_LIVE_UP_TO / 6);
      const { type, preview, text } = show(`# 一\n\n${table}`);
      const heading = () => preview.querySelector('h1')?.textContent;
      expect(heading()).toBe('一');
      expect(preview.querySelectorAll('tbody tr').length).toBeGreaterThan(3000);
      type(text().replace('# 一', '# 一二'));
      act(() => vi.advanceTimersByTime(PREVIEW_PAUSE_MS - 1));
      type(text().replace('# 一二', '# 一二三'));
      act(() => vi.advanceTimersByTime(PREVIEW_PAUSE_MS - 1));
      expect(heading()).toBe('一');
      act(() => vi.advanceTimersByTime(1));
      expect(heading()).toBe('一二三');
      // Cut short, it follows each keystroke again, from its last preview on.
      type('# 短');
      expect(heading()).toBe('短');
      type('# 短文');
      expect(heading()).toBe('短文');
    } finally {
      vi.useRealTimers();
    }
    // Rendering a table of thousands of rows in jsdom takes a second alone and several on a loaded machine;
    // the test's own clock is fake, so only vitest's default 5 s timeout could fail it.
  }, 30_000);

  it('switches views; in preview the hidden source still takes the toolbar edits', () => {
    const { root, text, preview, reports } = show('');
    expect(preview).toHaveTextContent('预览会显示在这里');
    fireEvent.click(screen.getByRole('button', { name: '预览' }));
    expect(root).toHaveClass('markdown-mode-preview');
    expect(screen.getByRole('button', { name: '预览' })).toHaveAttribute('aria-pressed', 'true');
    fireEvent.click(tool('粗体 (⌘B)'));
    expect(reports).toEqual(['**文本**']);
    expect(text()).toBe('**文本**');
    expect(preview.querySelector('strong')).toHaveTextContent('文本');
    fireEvent.click(screen.getByRole('button', { name: '编辑' }));
    expect(root).toHaveClass('markdown-mode-edit');
  });

  it.each(['', '  \n\n\t '])('shows the empty line for the source %j', (text) => {
    const { preview } = show(text);
    expect(preview.querySelector('.markdown-preview-empty')).toHaveTextContent('预览会显示在这里');
  });

  it('keeps scripts out of the preview and lets a raw bold element in', () => {
    const { preview } = show('<script>window.ran = true</script><b>粗体</b>');
    expect(preview.querySelector('script')).toBeNull();
    expect(preview.querySelector('b')).toHaveTextContent('粗体');
  });

  it('opens an http link in the system browser once and leaves mail links alone', () => {
    const { preview, bridge, text } = show('[站点](https://example.com/a) [信](mailto:a@b.cn) <a href="x"><em>相对</em></a>');
    const click = (name: string) => fireEvent.click(within(preview).getByText(name));
    expect(click('站点')).toBe(false);
    expect(bridge.openExternal).toHaveBeenCalledTimes(1);
    expect(bridge.openExternal).toHaveBeenCalledWith('https://example.com/a');
    expect(click('信')).toBe(true);
    expect(bridge.openExternal).toHaveBeenCalledTimes(1);
    // A click on text inside a relative link opens the address resolved against the page's own.
    expect(click('相对')).toBe(false);
    expect(bridge.openExternal).toHaveBeenLastCalledWith(new URL('x', window.location.href).href);
    expect(text()).toContain('[站点]');
  });

  it('logs a failed link open and shows nothing', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { preview, container } = show('[站点](https://example.com)', { openExternal: () => Promise.reject(new Error('no browser')) });
    fireEvent.click(within(preview).getByText('站点'));
    await waitFor(() => expect(logged).toHaveBeenCalledWith('Failed to open Markdown link'));
    expect(container.querySelector('.markdown-editor')).toHaveTextContent('站点');
  });

  it('in minimal mode has no toolbar, and started narrow shows the source alone with no way to the preview', () => {
    const { root } = show('# x', { minimal: true, narrow: true });
    expect(screen.queryByRole('toolbar')).toBeNull();
    expect(screen.queryByRole('button')).toBeNull();
    expect(root.className).toBe('markdown-editor markdown-mode-edit markdown-minimal');
  });

  it('shows text written by another client without reporting it, and writes Windows line breaks back as they were', () => {
    const { text, type, reports, outside, select, selection } = show('# 别处\r\n写的');
    expect(text()).toBe('# 别处\n写的');
    expect(reports).toEqual([]);
    type('# 别处\n写的\n新行');
    expect(reports).toEqual(['# 别处\r\n写的\r\n新行']);
    // The owner's value (with "\r\n") is the field's text: the field is left alone, the caret too.
    select(3);
    outside('# 别处\r\n写的\r\n新行');
    expect(selection()).toEqual([3, 3]);
    select(0, 0);
    fireEvent.click(tool('一级标题'));
    expect(reports.at(-1)).toBe('# # 别处\r\n写的\r\n新行');
    outside('<script>x</script>\n其他');
    type('<script>x</script>\n其他\n');
    expect(reports.at(-1)).toBe('<script>x</script>\n其他\n');
  });

  it('takes a new value from outside with the caret carried past the changed part, reporting nothing', () => {
    const { text, reports, outside, select, selection } = show('hello world');
    select(8);
    outside('hello brave world');
    expect(text()).toBe('hello brave world');
    expect(selection()).toEqual([14, 14]);
    expect(reports).toEqual([]);
  });

  // The user has made "two" bold with the toolbar, which leaves it selected; then another device's changes
  // arrive. "[" and "]" mark the selection expected in the merged text, which keeps the user's edit.
  it.each([
    ['before the selection', 'one two three', 'zero one **[two]** three'],
    ['after it', 'one two three', 'one **[two]** three four'],
    ['on both sides of it', 'one two three', 'zero one **[two]** three four'],
    ['inside it', 'one two three', 'one **[t-wo]** three'],
    ['in a source with Windows line breaks', 'one\r\ntwo\r\nthree', '0\r\none\r\n**[two]**\r\nthree\r\n4'],
  ])('another device\'s change %s keeps the selection on the user\'s text, and undo takes back the bold only', (_name, initial, merged) => {
    const { text, reports, outside, select, selected, editor } = show(initial);
    const start = initial.replace(/\r\n/g, '\n').indexOf('two');
    select(start, start + 3);
    fireEvent.click(tool('粗体 (⌘B)'));
    expect(reports).toHaveLength(1);
    const theirs = merged.replace('[', '').replace(']', '');
    outside(theirs);
    expect(text()).toBe(theirs.replace(/\r\n/g, '\n'));
    const [from, to] = [merged.replace(/\r\n/g, '\n').indexOf('['), merged.replace(/\r\n/g, '\n').indexOf(']') - 1];
    expect(editor().state.selection.main).toMatchObject({ from, to });
    expect(selected()).toBe(merged.slice(merged.indexOf('[') + 1, merged.indexOf(']')));
    expect(reports).toHaveLength(1);
    act(() => void undo(editor()));
    expect(reports).toEqual([reports[0], theirs.replace('**', '').replace('**', '')]);
  });

  it('gives each document a field of its own, so undo never reaches into the one before', () => {
    const reports: string[] = [];
    const props = { onChange: (text: string) => reports.push(text), narrowAtStart: false, bridge: fakeBridge() };
    const { rerender } = render(<MarkdownEditor documentId="a" value="第一篇" {...props} />);
    typeInto(screen.getByRole('textbox', { name: 'Markdown 正文' }), '第一篇！');
    rerender(<MarkdownEditor documentId="b" value="第二篇" {...props} />);
    const source = screen.getByRole('textbox', { name: 'Markdown 正文' });
    act(() => void undo(editorOf(source)));
    expect(textOf(source)).toBe('第二篇');
    expect(reports).toEqual(['第一篇！']);
  });
});

describe('find and replace in the source', () => {
  const bar = () => screen.getByRole('search');
  const field = (name: '查找' | '替换') => within(bar()).getByRole('textbox', { name });
  const button = (name: string) => within(bar()).getByRole('button', { name });
  const key = (target: Element, init: KeyboardEventInit) => fireEvent.keyDown(target, init);
  const type = (name: '查找' | '替换', text: string) => fireEvent.input(field(name), { target: { value: text } });

  it('Ctrl+F opens the bar in Chinese; Enter, F3 and the buttons walk the matches with their count; Escape closes it', async () => {
    const { source, selected, selection, select } = show('Apple apple APPLE pear');
    source.focus();
    expect(key(source, { key: 'f', ctrlKey: true })).toBe(false);
    expect(field('查找')).toHaveFocus();
    expect(within(bar()).getAllByRole('button').map((b) => [b.textContent, b.getAttribute('aria-pressed')])).toEqual([
      ['上一个', null],
      ['下一个', null],
      ['区分大小写', 'false'],
      ['正则表达式', 'false'],
      ['整词', 'false'],
      ['替换', 'false'],
      ['关闭', null],
    ]);
    type('查找', 'apple');
    await waitFor(() => expect(bar()).toHaveTextContent('共 3 个'));
    expect(key(field('查找'), { key: 'Enter' })).toBe(false);
    expect(selection()).toEqual([0, 5]);
    // The query is left selected, to be typed over.
    const query = field('查找') as HTMLInputElement;
    expect([query.selectionStart, query.selectionEnd]).toEqual([0, 5]);
    key(field('查找'), { key: 'F3' });
    expect(selected()).toBe('apple');
    await waitFor(() => expect(bar()).toHaveTextContent('第 2 / 3 个'));
    // The field keeps the focus, so the match is marked over the text.
    expect(field('查找')).toHaveFocus();
    key(field('查找'), { key: 'Enter', shiftKey: true });
    expect(selection()).toEqual([0, 5]);
    fireEvent.click(button('上一个'));
    expect(selected()).toBe('APPLE');
    fireEvent.click(button('区分大小写'));
    expect(button('区分大小写')).toHaveAttribute('aria-pressed', 'true');
    fireEvent.click(button('下一个'));
    expect(selection()).toEqual([6, 11]);
    await waitFor(() => expect(bar()).toHaveTextContent('第 1 / 1 个'));
    type('查找', 'kiwi');
    await waitFor(() => expect(bar()).toHaveTextContent('无结果'));
    key(field('查找'), { key: 'Escape' });
    expect(screen.queryByRole('search')).toBeNull();
    expect(source).toHaveFocus();
    // The query stays: F3 in the text goes on with it, and Ctrl+F with nothing selected brings it back.
    expect(key(source, { key: 'F3' })).toBe(false);
    expect(screen.queryByRole('search')).toBeNull();
    select(0);
    key(source, { key: 'f', ctrlKey: true });
    expect(field('查找')).toHaveValue('kiwi');
  });

  it('opens with the selected text as the query; F3 with no query opens the bar; other keys stay the editor\'s', () => {
    const { source, select, reports } = show('find the word here');
    source.focus();
    expect(key(source, { key: 'F3' })).toBe(false);
    expect(field('查找')).toHaveValue('');
    key(field('查找'), { key: 'Escape' });
    select(9, 13);
    key(source, { key: 'f', ctrlKey: true });
    expect(field('查找')).toHaveValue('word');
    key(field('查找'), { key: 'Escape' });
    // Escape with the bar closed, Ctrl+Shift+F (the document search) and the toolbar's keys are not the bar's.
    expect(key(source, { key: 'Escape' })).toBe(true);
    expect(key(source, { key: 'F', ctrlKey: true, shiftKey: true })).toBe(true);
    expect(screen.queryByRole('search')).toBeNull();
    select(0, 4);
    expect(key(source, { key: 'b', ctrlKey: true })).toBe(false);
    expect(reports).toEqual(['**find** the word here']);
  });

  it('Ctrl+H replaces one match at a time and all at once, each an edit reported like typing', async () => {
    const { source, reports, selection, text } = show('a.b a.b axb');
    source.focus();
    key(source, { key: 'h', ctrlKey: true });
    expect(field('替换')).toBeVisible();
    expect(field('查找')).toHaveFocus();
    type('查找', 'a.b');
    type('替换', '$&!');
    // The first press selects the match to replace, the next replaces it and selects the one after.
    key(field('替换'), { key: 'Enter' });
    expect(reports).toEqual([]);
    expect(selection()).toEqual([0, 3]);
    fireEvent.click(within(bar()).getAllByRole('button', { name: '替换' })[1]!);
    expect(reports).toEqual(['$&! a.b axb']);
    expect(selection()).toEqual([4, 7]);
    await waitFor(() => expect(bar()).toHaveTextContent('第 1 / 1 个'));
    fireEvent.click(button('全部替换'));
    expect(reports).toEqual(['$&! a.b axb', '$&! $&! axb']);
    expect(text()).toBe('$&! $&! axb');
    await waitFor(() => expect(bar()).toHaveTextContent('无结果'));
    // A regular expression's groups.
    fireEvent.click(button('正则表达式'));
    type('查找', 'a(.)b');
    type('替换', '[$1]');
    fireEvent.click(button('全部替换'));
    expect(reports.at(-1)).toBe('$&! $&! [x]');
    // The edit went through the text, and the focus back to the bar.
    expect(field('查找')).toHaveFocus();
  });

  it('writes a Windows source back with its own line breaks', () => {
    const { source, reports } = show('一\r\n二\r\n一');
    source.focus();
    key(source, { key: 'h', ctrlKey: true });
    type('查找', '一');
    type('替换', '三');
    fireEvent.click(button('全部替换'));
    expect(reports).toEqual(['三\r\n二\r\n三']);
    // All of it is one edit, taken back by one undo.
    act(() => void undo(editorOf(source)));
    expect(reports).toEqual(['三\r\n二\r\n三', '一\r\n二\r\n一']);
  });

  it('has no bar in the preview, where there is no source to find in', () => {
    const { source } = show('text');
    source.focus();
    key(source, { key: 'f', ctrlKey: true });
    expect(bar()).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: '预览' }));
    expect(screen.queryByRole('search')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '编辑' }));
    expect(bar()).toBeInTheDocument();
  });
});

describe('MarkdownEditor in the editor area', () => {
  const notes = [
    doc('m1', { title: '笔记一', type: 'markdown', content: '# 一', updatedAt: at(30) }),
    doc('m2', { title: '笔记二', type: 'markdown', content: '# 二', updatedAt: at(20) }),
    doc('t', { title: '文本', type: 'text', content: 'plain', updatedAt: at(10) }),
  ];
  const rows = (container: HTMLElement) => [...container.querySelectorAll('.document-row')] as HTMLElement[];

  it('saves an edit after the pause with the footer counting it', async () => {
    const h = await signedIn(notes);
    const { container } = render(<App app={h.app} />);
    const source = screen.getByRole('textbox', { name: 'Markdown 正文' });
    expect(textOf(source)).toBe('# 一');
    // Minimal mode is on by default: no toolbar.
    expect(container.querySelector('.markdown-editor')).toHaveClass('markdown-minimal');
    typeInto(source, '# 一\n- 项');
    expect(container.querySelector('.editor-footer')).toHaveTextContent('Markdown · 7 个字符');
    await waitFor(() => expect(saves(h, 'm1')).toHaveLength(1), { timeout: AUTOSAVE_DELAY_MS * 3 });
    expect(JSON.parse(saves(h, 'm1')[0]!.body!)).toEqual({ title: '笔记一', content: '# 一\n- 项' });
  });

  it('keeps the same editor and its view from one Markdown document to the next, not across another type', async () => {
    const h = await signedIn(notes, { 'quillet-editor-minimal-enabled': 'false' });
    const { container } = render(<App app={h.app} />);
    fireEvent.click(screen.getByRole('button', { name: '预览' }));
    const first = container.querySelector('.markdown-editor');
    await act(async () => {
      fireEvent.click(rows(container)[1]!);
      await flush();
    });
    expect(container.querySelector('.markdown-editor')).toBe(first);
    expect(first).toHaveClass('markdown-mode-preview');
    expect(textOf(screen.getByRole('textbox', { name: 'Markdown 正文', hidden: true }))).toBe('# 二');
    expect(within(container.querySelector('.markdown-preview') as HTMLElement).getByRole('heading')).toHaveTextContent('二');
    // An edit now belongs to the second document.
    typeInto(screen.getByRole('textbox', { name: 'Markdown 正文', hidden: true }), '# 二!');
    await waitFor(() => expect(saves(h, 'm2')).toHaveLength(1), { timeout: AUTOSAVE_DELAY_MS * 3 });
    expect(saves(h, 'm1')).toHaveLength(0);

    await act(async () => {
      fireEvent.click(rows(container)[2]!);
      await flush();
    });
    expect(container.querySelector('.markdown-editor')).toBeNull();
    await act(async () => {
      fireEvent.click(rows(container).find((r) => r.textContent?.includes('笔记一'))!);
      await flush();
    });
    expect(container.querySelector('.markdown-editor')).toHaveClass('markdown-mode-split');
  });

  it('closes the find bar when another document opens, in the Markdown editor as in the plain text one', async () => {
    const h = await signedIn(notes);
    const { container } = render(<App app={h.app} />);
    const open = async (title: string) => {
      await act(async () => {
        fireEvent.click(rows(container).find((r) => r.textContent?.includes(title))!);
        await flush();
      });
    };
    for (const [from, to] of [['笔记一', '笔记二'], ['笔记二', '文本'], ['文本', '笔记一']]) {
      await open(from!);
      // The plain text editor's chunk comes on demand.
      // waitFor retries only what throws: a field not there yet must throw, not be handed on as null.
      const field = await waitFor(() => {
        const found = container.querySelector<HTMLElement>('.cm-content');
        if (!found) throw new Error('the editor field is not there yet');
        return found;
      });
      field.focus();
      fireEvent.keyDown(field, { key: 'f', ctrlKey: true });
      expect(container.querySelector('.cm-find-bar')).toBeInTheDocument();
      await open(to!);
      expect(container.querySelector('.cm-find-bar')).toBeNull();
    }
  });
});
