// Where a stretch of a text field's text is drawn. A field tells its selection but not where it stands, so a
// hidden copy of the field's box, with its text and type, lays the text out as the field does and is measured.

/** A rectangle in the field's content, from the top left of its padding box with nothing scrolled. */
export interface TextBox {
  readonly top: number;
  readonly left: number;
  readonly width: number;
  readonly height: number;
}

/** What decides where the field's text wraps and how tall its lines are. */
const LAID_OUT_BY = [
  'fontFamily',
  'fontSize',
  'fontStyle',
  'fontVariant',
  'fontWeight',
  'fontStretch',
  'fontFeatureSettings',
  'fontKerning',
  'lineHeight',
  'letterSpacing',
  'wordSpacing',
  'textIndent',
  'textTransform',
  'tabSize',
  'whiteSpace',
  'overflowWrap',
  'wordBreak',
  'direction',
  'textAlign',
  'paddingTop',
  'paddingRight',
  'paddingBottom',
  'paddingLeft',
] as const;

let last: { text: string; from: number; to: number; width: number; boxes: readonly TextBox[] } | null = null;

/**
 * The boxes the text from `from` to `to` fills, one per line it spans. Laying out the text before it costs
 * time in a long text, so the last answer is kept for the same text, stretch and width.
 */
export function textBoxes(field: HTMLTextAreaElement, from: number, to: number): readonly TextBox[] {
  const text = field.value;
  const width = field.clientWidth;
  if (last && last.text === text && last.from === from && last.to === to && last.width === width) return last.boxes;
  const style = getComputedStyle(field);
  const copy = document.createElement('div');
  for (const property of LAID_OUT_BY) copy.style[property] = style[property];
  Object.assign(copy.style, { position: 'absolute', top: '0', left: '-100000px', visibility: 'hidden', boxSizing: 'border-box', width: `${width}px`, border: '0' });
  // The rest of the last line decides where its words wrap; the lines after it change nothing.
  const lineEnd = text.indexOf('\n', to);
  const stretch = document.createElement('span');
  // An empty match still has a place: a mark as wide as the caret.
  stretch.textContent = from < to ? text.slice(from, to) : '\u200b';
  copy.append(text.slice(0, from), stretch, text.slice(to, lineEnd === -1 ? text.length : lineEnd));
  document.body.append(copy);
  try {
    const origin = copy.getBoundingClientRect();
    const boxes = [...stretch.getClientRects()].map((rect) => ({ top: rect.top - origin.top, left: rect.left - origin.left, width: rect.width, height: rect.height }));
    last = { text, from, to, width, boxes };
    return boxes;
  } finally {
    copy.remove();
  }
}

/** Scrolls the field so that the boxes are in view, a third of the way down, unless they already are. */
export function scrollToBoxes(field: HTMLTextAreaElement, boxes: readonly TextBox[]): void {
  const first = boxes[0];
  const final = boxes[boxes.length - 1];
  if (!first || !final) return;
  const top = first.top;
  const bottom = final.top + final.height;
  if (top >= field.scrollTop && bottom <= field.scrollTop + field.clientHeight) return;
  field.scrollTop = Math.max(0, top - field.clientHeight / 3);
}
