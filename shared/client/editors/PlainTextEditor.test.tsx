import { StateEffect } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { undo } from '@codemirror/commands';
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { PlainTextEditor, REPORT_AFTER_FRAME_ABOVE } from './PlainTextEditor';

afterEach(cleanup);

/** The text with its selection markers taken out, and where they stood. */
function unmarked(text: string): { text: string; anchor: number; head: number } {
  const caret = text.indexOf('|');
  if (caret !== -1) return { text: text.replace('|', ''), anchor: caret, head: caret };
  const plain = text.replace('[', '').replace(']', '');
  const [anchor, head] = [text.indexOf('['), text.indexOf(']')];
  return { text: plain, anchor: anchor < head ? anchor : anchor - 1, head: head < anchor ? head : head - 1 };
}

/** The editor's text with its selection marked as `unmarked` reads it. */
function marked(editor: EditorView): string {
  const text = editor.state.doc.toString();
  const { anchor, head } = editor.state.selection.main;
  if (anchor === head) return text.slice(0, head) + '|' + text.slice(head);
  const [from, to] = [Math.min(anchor, head), Math.max(anchor, head)];
  const [open, close] = anchor < head ? ['[', ']'] : [']', '['];
  return text.slice(0, from) + open + text.slice(from, to) + close + text.slice(to);
}

function show(value: string) {
  const onChange = vi.fn();
  const view = render(<PlainTextEditor value={value} onChange={onChange} />);
  const editor = () => EditorView.findFromDOM(view.container.querySelector('.cm-editor') as HTMLElement)!;
  return { ...view, onChange, editor };
}

describe('PlainTextEditor', () => {
  it('is a text field labelled "文档正文" with the placeholder while empty', () => {
    const { container } = show('');
    expect(screen.getByRole('textbox', { name: '文档正文' })).toHaveAttribute('aria-multiline', 'true');
    expect(container.querySelector('.cm-placeholder')).toHaveTextContent('开始输入……');
  });

  it('reports the whole text after every edit', () => {
    const { editor, onChange } = show('第一行\n第二行');
    act(() => editor().dispatch({ changes: { from: 3, insert: '！' } }));
    act(() => editor().dispatch({ changes: { from: 0, to: 1, insert: '' } }));
    expect(onChange.mock.calls).toEqual([['第一行！\n第二行'], ['一行！\n第二行']]);
  });

  it.each([
    ['"\r\n"', '第一行\r\n第二行\r\n', '第一行！\r\n第二行\r\n'],
    ['mixed breaks', '一\r\n二\n三\r四', '一！\r\n二\n三\r四'],
  ])('keeps a text\'s own line breaks (%s) byte for byte where the user did not edit', (_case, stored, reported) => {
    const { editor, onChange } = show(stored);
    act(() => editor().dispatch({ changes: { from: stored.indexOf('\r'), insert: '！' } }));
    expect(onChange).toHaveBeenLastCalledWith(reported);
  });

  describe('a long text', () => {
    const long = 'x'.repeat(REPORT_AFTER_FRAME_ABOVE);

    it('is reported once per frame, after it', async () => {
      const { editor, onChange } = show(long);
      act(() => editor().dispatch({ changes: { from: 0, insert: 'a' } }));
      act(() => editor().dispatch({ changes: { from: 0, insert: 'b' } }));
      expect(onChange).not.toHaveBeenCalled();
      await waitFor(() => expect(onChange).toHaveBeenCalledTimes(1));
      expect(onChange).toHaveBeenCalledWith('ba' + long);
    });

    it('is reported at once when the field closes', () => {
      const { editor, onChange, unmount } = show(long);
      act(() => editor().dispatch({ changes: { from: 0, insert: 'd' } }));
      unmount();
      expect(onChange).toHaveBeenCalledWith('d' + long);
    });

    it('is reported with the value it was made on before a new value is taken, which then waits for its owner', () => {
      const onChange = vi.fn();
      const { rerender, container } = render(<PlainTextEditor value={long} onChange={onChange} />);
      const editor = EditorView.findFromDOM(container.querySelector('.cm-editor') as HTMLElement)!;
      act(() => editor.dispatch({ changes: { from: 0, insert: '!' } }));
      rerender(<PlainTextEditor value="theirs" onChange={onChange} />);
      expect(onChange).toHaveBeenCalledWith('!' + long, long);
      expect(editor.state.doc.length).toBe(long.length + 1);
    });
  });

  it('takes a new value from outside without reporting it back and keeps the cursor', () => {
    const onChange = vi.fn();
    const { rerender, container } = render(<PlainTextEditor value="hello world" onChange={onChange} />);
    const editor = EditorView.findFromDOM(container.querySelector('.cm-editor') as HTMLElement)!;
    act(() => editor.dispatch({ selection: { anchor: 8 } }));
    rerender(<PlainTextEditor value="oh, hello world" onChange={onChange} />);
    expect(editor.state.doc.toString()).toBe('oh, hello world');
    expect(editor.state.selection.main.head).toBe(12);
    expect(onChange).not.toHaveBeenCalled();
    // Its own report coming back as the value changes nothing.
    act(() => editor.dispatch({ changes: { from: 0, insert: '!' } }));
    expect(onChange).toHaveBeenCalledWith('!oh, hello world');
    rerender(<PlainTextEditor value="!oh, hello world" onChange={onChange} />);
    expect(editor.state.doc.toString()).toBe('!oh, hello world');
    expect(editor.state.selection.main.head).toBe(13);
    // The next value is compared with the text as edited, and its line breaks read as "\n".
    rerender(<PlainTextEditor value={'!oh, hello world\r\nbye\r'} onChange={onChange} />);
    expect(editor.state.doc.toString()).toBe('!oh, hello world\nbye\n');
    rerender(<PlainTextEditor value={'!oh, hello\r\nbye\r'} onChange={onChange} />);
    expect(editor.state.doc.toString()).toBe('!oh, hello\nbye\n');
    expect(onChange).toHaveBeenCalledTimes(1);
  });

  describe('another device\'s changes while the user works', () => {
    // "[" marks the anchor and "]" the head of the selection, "|" a caret. The user has typed "U" (their
    // own edit, the one undo takes back); the new value keeps it and adds the other device's changes.
    it.each([
      ['inserted before the caret', 'one twoU| three', 'zero one twoU| three'],
      ['removed before the caret', 'one twoU| three', 'twoU| three'],
      ['added after the caret', 'one twoU| three', 'one twoU| three four'],
      ['on both sides of the caret', 'one twoU| three', 'zero one twoU| three four'],
      ['replaced on both sides, near the caret', 'one twoU| three', 'ONE twoU| THREE'],
      ['inside a selection', 'one [twoU three] four', 'one [twoU and three] four'],
      ['inside a backward selection', 'one ]twoU three[ four', 'one ]twoU, three[ four'],
      ['around a selection', 'one [twoU three] four', 'zero one [twoU three] four five'],
      ['on separate lines', 'a\nb\ntwoU|\nc\nd', 'A\na\nb\ntwoU|\nc\nd\nD'],
    ])('%s: the selection stays on the user\'s text, undo takes back the user\'s edit only', (_name, mine, theirs) => {
      const onChange = vi.fn();
      const typed = unmarked(mine);
      const start = typed.text.replace('U', '');
      const { rerender, container } = render(<PlainTextEditor value={start} onChange={onChange} />);
      const editor = EditorView.findFromDOM(container.querySelector('.cm-editor') as HTMLElement)!;
      act(() => editor.dispatch({ changes: { from: typed.text.indexOf('U'), insert: 'U' }, userEvent: 'input.type' }));
      act(() => editor.dispatch({ selection: { anchor: typed.anchor, head: typed.head } }));
      expect(onChange).toHaveBeenLastCalledWith(typed.text);
      const merged = unmarked(theirs);
      rerender(<PlainTextEditor value={merged.text} onChange={onChange} />);
      expect(editor.state.doc.toString()).toBe(merged.text);
      expect(marked(editor)).toBe(theirs);
      expect(onChange).toHaveBeenCalledTimes(1);
      act(() => void undo(editor));
      expect(editor.state.doc.toString()).toBe(merged.text.replace('U', ''));
      expect(onChange).toHaveBeenLastCalledWith(merged.text.replace('U', ''));
    });

    it('takes a huge text\'s changes at both ends as two stretches, keeping the caret between them', () => {
      const onChange = vi.fn();
      const huge = 'line of text\n'.repeat(400_000);
      const { rerender, container } = render(<PlainTextEditor value={huge} onChange={onChange} />);
      const editor = EditorView.findFromDOM(container.querySelector('.cm-editor') as HTMLElement)!;
      act(() => editor.dispatch({ selection: { anchor: 2_600_000, head: 2_600_005 } }));
      const changes: number[] = [];
      const seen = EditorView.updateListener.of((update) => update.changes.iterChanges((from) => void changes.push(from)));
      act(() => editor.dispatch({ effects: StateEffect.appendConfig.of(seen) }));
      rerender(<PlainTextEditor value={`开头\n${huge}结尾`} onChange={onChange} />);
      expect(changes).toEqual([0, huge.length]);
      expect(editor.state.selection.main).toMatchObject({ anchor: 2_600_003, head: 2_600_008 });
      expect(onChange).not.toHaveBeenCalled();
    });
  });

  it('leaves Tab to the platform', () => {
    show('x');
    const content = screen.getByRole('textbox', { name: '文档正文' });
    const tab = new KeyboardEvent('keydown', { key: 'Tab', code: 'Tab', keyCode: 9, bubbles: true, cancelable: true });
    content.dispatchEvent(tab);
    expect(tab.defaultPrevented).toBe(false);
  });
});

describe('find and replace', () => {
  // Finding scrolls the match into view, which measures text; jsdom lays nothing out.
  beforeAll(() => {
    const empty = { length: 0, item: () => null, [Symbol.iterator]: [][Symbol.iterator] } as unknown as DOMRectList;
    Range.prototype.getClientRects ??= () => empty;
    Range.prototype.getBoundingClientRect ??= () => new DOMRect();
  });
  const key = (target: Element, init: KeyboardEventInit) => {
    const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
    act(() => void target.dispatchEvent(event));
    return event;
  };
  const content = () => screen.getByRole('textbox', { name: '文档正文' });
  const bar = () => screen.getByRole('search');

  it('Ctrl+F opens the bar in Chinese; Enter and F3 walk the matches with their count; Escape closes it', async () => {
    const { editor } = show('Apple apple APPLE pear');
    expect(key(content(), { key: 'f', ctrlKey: true }).defaultPrevented).toBe(true);
    const query = within(bar()).getByRole('textbox', { name: '查找' });
    expect(query).toHaveFocus();
    expect(within(bar()).getAllByRole('button').map((b) => b.textContent)).toEqual(['上一个', '下一个', '区分大小写', '正则表达式', '整词', '替换', '关闭']);
    fireEvent.input(query, { target: { value: 'apple' } });
    key(query, { key: 'Enter' });
    expect(editor().state.selection.main).toMatchObject({ from: 0, to: 5 });
    key(query, { key: 'F3' });
    expect(editor().state.selection.main).toMatchObject({ from: 6, to: 11 });
    await waitFor(() => expect(bar()).toHaveTextContent('第 2 / 3 个'));
    key(query, { key: 'Enter', shiftKey: true });
    expect(editor().state.selection.main).toMatchObject({ from: 0, to: 5 });
    fireEvent.click(within(bar()).getByRole('button', { name: '区分大小写' }));
    await waitFor(() => expect(bar()).toHaveTextContent('共 1 个'));
    fireEvent.input(query, { target: { value: 'kiwi' } });
    await waitFor(() => expect(bar()).toHaveTextContent('无结果'));
    key(query, { key: 'Escape' });
    expect(screen.queryByRole('search')).toBeNull();
    expect(content()).toHaveFocus();
  });

  it('Ctrl+H replaces as an ordinary edit: reported, and undone by undo', () => {
    const { editor, onChange } = show('a.b a.b axb');
    key(content(), { key: 'h', ctrlKey: true });
    const find = within(bar()).getByRole('textbox', { name: '查找' });
    fireEvent.input(find, { target: { value: 'a.b' } });
    fireEvent.input(within(bar()).getByRole('textbox', { name: '替换' }), { target: { value: '$&!' } });
    // The query is taken as written: no pattern, and no escapes unless regular expressions are asked for.
    fireEvent.click(within(bar()).getByRole('button', { name: '全部替换' }));
    expect(onChange).toHaveBeenLastCalledWith('$&! $&! axb');
    act(() => void undo(editor()));
    expect(onChange).toHaveBeenLastCalledWith('a.b a.b axb');
  });

  it('brings back none of the editor\'s other keys', () => {
    const { editor } = show('word word word');
    act(() => editor().dispatch({ selection: { anchor: 0, head: 4 } }));
    for (const init of [
      { key: 'd', ctrlKey: true },
      { key: 'L', ctrlKey: true, shiftKey: true },
      { key: 'g', ctrlKey: true, altKey: true },
      { key: 'g', ctrlKey: true },
    ]) {
      expect(key(content(), init).defaultPrevented).toBe(false);
    }
    expect(editor().state.selection.ranges).toHaveLength(1);
    expect(screen.queryByRole('search')).toBeNull();
  });
});
