import { describe, expect, it } from 'vitest';
import {
  applyMarkdownAction,
  initialViewMode,
  MARKDOWN_TOOLS,
  shortcutAction,
  type MarkdownAction,
  type SourceEdit,
} from './markdownEditing';

/** The tool whose title is `title`. */
function tool(title: string): MarkdownAction {
  const found = MARKDOWN_TOOLS.find((t) => t?.title === title);
  if (!found) throw new Error(`no tool ${title}`);
  return found.action;
}

/** Text with the selection marked as [ and ] (one | for a caret), so a row reads as the user sees it. */
function parse(marked: string): { text: string; start: number; end: number } {
  const caret = marked.indexOf('|');
  if (caret !== -1) return { text: marked.replace('|', ''), start: caret, end: caret };
  const start = marked.indexOf('[');
  const end = marked.indexOf(']') - 1;
  return { text: marked.replace('[', '').replace(']', ''), start, end };
}

function show(edit: SourceEdit): string {
  const { text, selectionStart: s, selectionEnd: e } = edit;
  return s === e ? text.slice(0, s) + '|' + text.slice(s) : text.slice(0, s) + '[' + text.slice(s, e) + ']' + text.slice(e);
}

const run = (title: string, marked: string) => {
  const { text, start, end } = parse(marked);
  return show(applyMarkdownAction(tool(title), text, start, end));
};

describe('toolbar edits', () => {
  // Markers and selection in the rows use [ ] and |, so rows use no brackets of their own.
  it.each([
    // wrap: the inner text, or the placeholder, stays selected; markers are never toggled off
    ['粗体 (⌘B)', '|', '**[文本]**'],
    ['粗体 (⌘B)', 'x[abc]y', 'x**[abc]**y'],
    ['粗体 (⌘B)', 'x**[abc]**y', 'x****[abc]****y'],
    ['斜体 (⌘I)', 'a|b', 'a*[文本]*b'],
    ['删除线', '[gone]', '~~[gone]~~'],
    ['行内代码', 'run [ls] now', 'run `[ls]` now'],
    ['代码块', '|', '```\n[代码]\n```'],
    ['代码块', 'a\n[x = 1]\nb', 'a\n```\n[x = 1]\n```\nb'],
    // prefix: from the start of the first line to the next line break at or after the selection end
    ['一级标题', '|', '[# ]'],
    ['一级标题', 'ab|c\nnext', '[# abc]\nnext'],
    ['一级标题', '# title|', '[# # title]'],
    ['二级标题', 'one\ntw|o\nthree', 'one\n[## two]\nthree'],
    ['引用', 'l1\nli[ne2\nline3\nl]ine4', 'l1\n[> line2\n> line3\n> line4]'],
    ['无序列表', 'a[b\n]c', '[- ab\n- c]'],
    ['任务列表', 'todo|', '[- [ ] todo]'],
    ['有序列表', '[a\n\nb]', '[1. a\n2. \n3. b]'],
    ['有序列表', 'x\ny|', 'x\n[1. y]'],
    // at position 0 of a text that starts with a line break, the first line is the empty one before it
    ['一级标题', '|\nabc', '[# ]\nabc'],
    ['二级标题', '[\na]bc', '[## \n## abc]'],
    ['引用', '|\n\nx', '[> ]\n\nx'],
    ['无序列表', '[\n]x', '[- \n- x]'],
    ['有序列表', '|\nb', '[1. ]\nb'],
    ['有序列表', '[\n\nb]', '[1. \n2. \n3. b]'],
    ['任务列表', '|\n', '[- [ ] ]\n'],
    // the divider on a line of its own, the caret after it
    ['分隔线', '|', '\n---\n|'],
    ['分隔线', 'a[xyz]b', 'a\n\n---\n\n|b'],
    ['分隔线', 'abc|def', 'abc\n\n---\n\n|def'],
    ['分隔线', 'abc\n|', 'abc\n\n---\n|'],
    ['分隔线', '|\nabc', '\n---\n|\nabc'],
  ])('%s on %j gives %j', (title, before, after) => {
    expect(run(title, before)).toBe(after);
  });

  it('a link wraps with its own placeholder', () => {
    const edit = applyMarkdownAction(tool('链接 (⌘K)'), 'see ', 4, 4);
    expect(edit).toEqual({ text: 'see [链接文字](https://)', selectionStart: 5, selectionEnd: 9 });
  });

  it('a selection given backwards or past the end edits what it covers', () => {
    expect(applyMarkdownAction(tool('粗体 (⌘B)'), 'abc', 3, 1)).toEqual({ text: 'a**bc**', selectionStart: 3, selectionEnd: 5 });
    expect(applyMarkdownAction(tool('粗体 (⌘B)'), 'abc', 1, 99)).toEqual({ text: 'a**bc**', selectionStart: 3, selectionEnd: 5 });
  });

  it('has the thirteen buttons in order with two separators', () => {
    expect(MARKDOWN_TOOLS.map((t) => (t ? t.face : '|')).join(' ')).toBe('H1 H2 | B I S </> | ↗ ❯ • 1. ☐ {} ―');
  });
});

describe('keys in the source field', () => {
  const press = (key: string, mods: Partial<{ ctrlKey: boolean; metaKey: boolean; altKey: boolean; shiftKey: boolean }> = {}) =>
    shortcutAction({ key, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods });

  it.each([
    ['b', { ctrlKey: true }, '**'],
    ['B', { ctrlKey: true, shiftKey: true }, '**'],
    ['i', { metaKey: true }, '*'],
    ['I', { metaKey: true, shiftKey: true }, '*'],
    ['k', { ctrlKey: true }, '['],
    ['K', { ctrlKey: true, shiftKey: true }, '['],
    ['Tab', {}, '  '],
    ['Tab', { shiftKey: true }, '  '],
    ['Tab', { ctrlKey: true }, '  '],
  ])('%s with %j wraps with %j', (key, mods, before) => {
    const action = press(key, mods);
    expect(action).toMatchObject({ kind: 'wrap', before });
  });

  it.each([
    ['b', {}],
    ['k', { shiftKey: true }],
    ['u', { ctrlKey: true }],
    ['b', { ctrlKey: true, altKey: true }],
    ['Enter', { ctrlKey: true }],
  ])('%s with %j keeps its default', (key, mods) => {
    expect(press(key, mods)).toBeNull();
  });

  it('Tab puts two spaces before the selection, which stays selected; with none, just the spaces', () => {
    const tab = press('Tab')!;
    expect(show(applyMarkdownAction(tab, 'xabc', 1, 4))).toBe('x  [abc]');
    expect(show(applyMarkdownAction(tab, 'ab', 1, 1))).toBe('a  |b');
  });
});

describe('view mode', () => {
  it('starts on the source alone in a narrow window, split otherwise', () => {
    expect(initialViewMode(true)).toBe('edit');
    expect(initialViewMode(false)).toBe('split');
  });
});
