import { Prec } from '@codemirror/state';
import { EditorView, keymap, placeholder } from '@codemirror/view';
import type { RefObject } from 'react';
import type { EditorProps } from './editorContract';
import { applyMarkdownAction, shortcutAction, type MarkdownAction } from './markdownEditing';
import { changedStretches } from './textChanges';
import { TextField } from './TextField';
import './markdownSource.css';

// The Markdown source is the plain text editor's field with the Markdown keys on top: it takes another
// device's text the same way (the stretches that changed, outside the user's undo), and it stays quick in
// a source of megabytes, which a native text field is not.

const PLACEHOLDER = '# 开始写作\n\n支持 Markdown 标题、列表、链接、引用和代码块。';

/**
 * Makes a toolbar or shortcut edit as one edit of the user's: undone as one, the selection set as the action
 * says, the field focused (a hidden field still takes the edit).
 */
export function performMarkdownAction(view: EditorView, action: MarkdownAction): void {
  const text = view.state.doc.toString();
  const { from, to } = view.state.selection.main;
  const edit = applyMarkdownAction(action, text, from, to);
  view.dispatch({
    // As the stretches that changed (a wrap is two insertions), so undo takes back the markers alone, around
    // whatever another device has put between them since.
    changes: changedStretches(text, edit.text),
    selection: { anchor: edit.selectionStart, head: edit.selectionEnd },
    scrollIntoView: true,
    userEvent: 'input.format',
  });
  view.focus();
}

// Tab and the three shortcuts come before the field's own keys; a key that ends a composition is the input method's.
const markdownKeys = Prec.high(
  keymap.of([
    {
      any(view, event) {
        const action = event.isComposing ? null : shortcutAction(event);
        if (!action) return false;
        event.preventDefault();
        performMarkdownAction(view, action);
        return true;
      },
    },
  ]),
);

const markdownSource = [
  markdownKeys,
  placeholder(PLACEHOLDER),
  EditorView.contentAttributes.of({ 'aria-label': 'Markdown 正文', spellcheck: 'true' }),
];

export interface MarkdownSourceProps extends EditorProps {
  /** Holds the field's view for the toolbar. */
  readonly view: RefObject<EditorView | null>;
  /** Hidden in the preview, where the field keeps its text and selection for the toolbar to edit. */
  readonly hidden: boolean;
}

/** The source field of the Markdown editor. */
export function MarkdownSource(props: MarkdownSourceProps) {
  return <TextField className="markdown-source" extensions={markdownSource} {...props} />;
}
