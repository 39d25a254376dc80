// The Markdown editor's rules as pure functions over the source text and its selection: the toolbar's
// and the shortcuts' edits and the view mode a new editor starts in. The component only reads the field's
// selection and applies the result.

export type MarkdownViewMode = 'edit' | 'split' | 'preview';

/** A narrow window starts on the source alone; the mode is chosen once, when the editor is created. */
export function initialViewMode(narrowWindow: boolean): MarkdownViewMode {
  return narrowWindow ? 'edit' : 'split';
}

/** A new source text and the selection to show in it (offsets in UTF-16 code units, as a text field counts). */
export interface SourceEdit {
  readonly text: string;
  readonly selectionStart: number;
  readonly selectionEnd: number;
}

export type MarkdownAction =
  | { readonly kind: 'wrap'; readonly before: string; readonly after: string; readonly placeholder?: string }
  | { readonly kind: 'prefix'; readonly prefix: string }
  | { readonly kind: 'numbered' }
  | { readonly kind: 'block'; readonly block: string };

const DEFAULT_PLACEHOLDER = '文本';

/** Wraps the selection (or the placeholder when nothing is selected) and selects what was wrapped. */
export function wrapSelection(text: string, start: number, end: number, before: string, after: string, placeholder = DEFAULT_PLACEHOLDER): SourceEdit {
  const inner = start === end ? placeholder : text.slice(start, end);
  const innerStart = start + before.length;
  return {
    text: text.slice(0, start) + before + inner + after + text.slice(end),
    selectionStart: innerStart,
    selectionEnd: innerStart + inner.length,
  };
}

/**
 * Puts a prefix in front of every line the selection touches (empty lines included) and selects the
 * prefixed block. A selection ending at the first column of a line takes that line in too.
 */
export function prefixLines(text: string, start: number, end: number, prefixFor: (index: number) => string): SourceEdit {
  // At 0 there is no line before: searching back from -1 would find a break that stands at 0.
  const blockStart = start === 0 ? 0 : text.lastIndexOf('\n', start - 1) + 1;
  const breakAfter = text.indexOf('\n', end);
  const blockEnd = breakAfter === -1 ? text.length : breakAfter;
  const block = text
    .slice(blockStart, blockEnd)
    .split('\n')
    .map((line, index) => prefixFor(index) + line)
    .join('\n');
  return {
    text: text.slice(0, blockStart) + block + text.slice(blockEnd),
    selectionStart: blockStart,
    selectionEnd: blockStart + block.length,
  };
}

/** Replaces the selection with a block on lines of its own; the caret follows the inserted text. */
export function insertBlock(text: string, start: number, end: number, block: string): SourceEdit {
  const before = text.slice(0, start);
  const after = text.slice(end);
  const inserted = (before !== '' && !before.endsWith('\n') ? '\n' : '') + block + (after !== '' && !after.startsWith('\n') ? '\n' : '');
  const caret = before.length + inserted.length;
  return { text: before + inserted + after, selectionStart: caret, selectionEnd: caret };
}

export function applyMarkdownAction(action: MarkdownAction, text: string, start: number, end: number): SourceEdit {
  // A selection given backwards or beyond the text still edits the text it covers.
  const from = Math.max(0, Math.min(start, end, text.length));
  const to = Math.max(from, Math.min(Math.max(start, end), text.length));
  switch (action.kind) {
    case 'wrap':
      return wrapSelection(text, from, to, action.before, action.after, action.placeholder);
    case 'prefix':
      return prefixLines(text, from, to, () => action.prefix);
    case 'numbered':
      return prefixLines(text, from, to, (index) => `${index + 1}. `);
    case 'block':
      return insertBlock(text, from, to, action.block);
  }
}

export const BOLD: MarkdownAction = { kind: 'wrap', before: '**', after: '**' };
export const ITALIC: MarkdownAction = { kind: 'wrap', before: '*', after: '*' };
export const LINK: MarkdownAction = { kind: 'wrap', before: '[', after: '](https://)', placeholder: '链接文字' };
/** Tab indents in place: two spaces before the selection, which stays selected. */
export const INDENT: MarkdownAction = { kind: 'wrap', before: '  ', after: '', placeholder: '' };

export interface MarkdownTool {
  readonly face: string;
  readonly title: string;
  readonly className?: string;
  readonly action: MarkdownAction;
}

/** The toolbar, left to right; `null` is a separator. */
export const MARKDOWN_TOOLS: ReadonlyArray<MarkdownTool | null> = [
  { face: 'H1', title: '一级标题', action: { kind: 'prefix', prefix: '# ' } },
  { face: 'H2', title: '二级标题', action: { kind: 'prefix', prefix: '## ' } },
  null,
  { face: 'B', title: '粗体 (⌘B)', className: 'tool-bold', action: BOLD },
  { face: 'I', title: '斜体 (⌘I)', className: 'tool-italic', action: ITALIC },
  { face: 'S', title: '删除线', action: { kind: 'wrap', before: '~~', after: '~~' } },
  { face: '</>', title: '行内代码', action: { kind: 'wrap', before: '`', after: '`' } },
  null,
  { face: '↗', title: '链接 (⌘K)', action: LINK },
  { face: '❯', title: '引用', action: { kind: 'prefix', prefix: '> ' } },
  { face: '•', title: '无序列表', action: { kind: 'prefix', prefix: '- ' } },
  { face: '1.', title: '有序列表', action: { kind: 'numbered' } },
  { face: '☐', title: '任务列表', action: { kind: 'prefix', prefix: '- [ ] ' } },
  { face: '{}', title: '代码块', action: { kind: 'wrap', before: '```\n', after: '\n```', placeholder: '代码' } },
  { face: '―', title: '分隔线', action: { kind: 'block', block: '\n---\n' } },
];

export interface KeyPress {
  readonly key: string;
  readonly ctrlKey: boolean;
  readonly metaKey: boolean;
  readonly altKey: boolean;
  readonly shiftKey: boolean;
}

/**
 * The edit a key in the source field stands for, or null for a key that keeps its default. Alt is left
 * out of the shortcuts because Ctrl+Alt is AltGr on Windows, which types characters on many layouts.
 */
export function shortcutAction(press: KeyPress): MarkdownAction | null {
  if (press.key === 'Tab') return INDENT;
  if (!(press.ctrlKey || press.metaKey) || press.altKey) return null;
  switch (press.key.toLowerCase()) {
    case 'b':
      return BOLD;
    case 'i':
      return ITALIC;
    case 'k':
      return LINK;
    default:
      return null;
  }
}
