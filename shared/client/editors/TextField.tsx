import {
  cursorCharLeft,
  cursorCharRight,
  cursorDocEnd,
  cursorDocStart,
  cursorGroupLeft,
  cursorGroupRight,
  cursorLineDown,
  cursorLineUp,
  cursorPageDown,
  cursorPageUp,
  deleteCharBackwardStrict,
  deleteCharForward,
  deleteGroupBackward,
  deleteGroupForward,
  history,
  insertNewline,
  redo,
  selectAll,
  selectCharLeft,
  selectCharRight,
  selectDocEnd,
  selectDocStart,
  selectGroupLeft,
  selectGroupRight,
  selectLineDown,
  selectLineUp,
  selectPageDown,
  selectPageUp,
  undo,
} from '@codemirror/commands';
import { Annotation, ChangeSet, EditorSelection, EditorState, Transaction, type Extension } from '@codemirror/state';
import { EditorView, keymap, type Command, type KeyBinding } from '@codemirror/view';
import { useEffect, useRef, type RefObject } from 'react';
import type { EditorProps } from './editorContract';
import { findAndReplace } from './findBar';
import { withPlainLineBreaks, withStoredLineBreaks } from './lineBreaks';
import { changedStretches } from './textChanges';

// A native textarea lays out its whole text on every keystroke, which makes a document of a few
// megabytes stall for a noticeable time per key. This field keeps the text in a rope and draws only
// the lines in view, so typing costs the same in a short note and in a 5 MB document. Joining the rope
// into one string for the report costs milliseconds in such a document, so there the report follows
// the frame that shows the keystroke instead of delaying it.

/** Texts longer than this are reported after the frame; shorter ones at once. */
export const REPORT_AFTER_FRAME_ABOVE = 200_000;

/** Marks a change that came from `value` rather than from the user, so it is not reported back. */
const fromOutside = Annotation.define<boolean>();

/** Runs `task` once the next frame has been drawn. */
function afterNextFrame(task: () => void): void {
  if (typeof requestAnimationFrame !== 'function') {
    setTimeout(task, 0);
    return;
  }
  requestAnimationFrame(() => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => task();
    channel.port2.postMessage(null);
  });
}

/** Home and End as a text field has them: to the start or end of the line as drawn, indentation or not. */
function toLineBoundary(forward: boolean, extend: boolean): Command {
  return (view) => {
    const { selection } = view.state;
    const ranges = selection.ranges.map((range) => {
      const moved = view.moveToLineBoundary(range, forward);
      return extend ? EditorSelection.range(range.anchor, moved.head) : moved;
    });
    view.dispatch({ selection: EditorSelection.create(ranges, selection.mainIndex), scrollIntoView: true, userEvent: 'select' });
    return true;
  };
}

/**
 * The keys of a plain text field and nothing more: the text is exactly what was typed. The editor's own
 * defaults would indent after Enter (deleting blanks at the caret), delete indentation in steps, and move,
 * copy or delete whole lines on shortcuts a text field does not have. Tab is not bound: it moves the focus.
 */
export const plainTextKeys: readonly KeyBinding[] = [
  { key: 'ArrowLeft', run: cursorCharLeft, shift: selectCharLeft, preventDefault: true },
  { key: 'ArrowRight', run: cursorCharRight, shift: selectCharRight, preventDefault: true },
  { key: 'Mod-ArrowLeft', mac: 'Alt-ArrowLeft', run: cursorGroupLeft, shift: selectGroupLeft, preventDefault: true },
  { key: 'Mod-ArrowRight', mac: 'Alt-ArrowRight', run: cursorGroupRight, shift: selectGroupRight, preventDefault: true },
  { key: 'ArrowUp', run: cursorLineUp, shift: selectLineUp, preventDefault: true },
  { key: 'ArrowDown', run: cursorLineDown, shift: selectLineDown, preventDefault: true },
  { key: 'PageUp', run: cursorPageUp, shift: selectPageUp },
  { key: 'PageDown', run: cursorPageDown, shift: selectPageDown },
  { key: 'Home', mac: 'Cmd-ArrowLeft', run: toLineBoundary(false, false), shift: toLineBoundary(false, true), preventDefault: true },
  { key: 'End', mac: 'Cmd-ArrowRight', run: toLineBoundary(true, false), shift: toLineBoundary(true, true), preventDefault: true },
  { key: 'Mod-Home', mac: 'Cmd-ArrowUp', run: cursorDocStart, shift: selectDocStart },
  { key: 'Mod-End', mac: 'Cmd-ArrowDown', run: cursorDocEnd, shift: selectDocEnd },
  { key: 'Enter', run: insertNewline, shift: insertNewline },
  { key: 'Mod-a', run: selectAll },
  { key: 'Backspace', run: deleteCharBackwardStrict, shift: deleteCharBackwardStrict, preventDefault: true },
  { key: 'Delete', run: deleteCharForward, preventDefault: true },
  { key: 'Mod-Backspace', mac: 'Alt-Backspace', run: deleteGroupBackward, preventDefault: true },
  { key: 'Mod-Delete', mac: 'Alt-Delete', run: deleteGroupForward, preventDefault: true },
  { key: 'Mod-z', run: undo, preventDefault: true },
  { key: 'Mod-Shift-z', run: redo, preventDefault: true },
  { win: 'Ctrl-y', run: redo, preventDefault: true },
];

/** Copy and cut with nothing selected do nothing, as in a text field (the editor would take the whole line). */
const noLineWiseClipboard = EditorView.domEventHandlers({
  copy: (_event, view) => view.state.selection.ranges.every((range) => range.empty),
  cut: (_event, view) => view.state.selection.ranges.every((range) => range.empty),
});

/** `changed` hears every edit of the user's (never one from `value`), with its changes and the new length. */
function sharedExtensions(changed: (changes: ChangeSet, length: number) => void): Extension[] {
  return [
    history(),
    keymap.of(plainTextKeys),
    findAndReplace(),
    noLineWiseClipboard,
    EditorView.lineWrapping,
    EditorView.updateListener.of((update) => {
      if (update.docChanged && !update.transactions.some((t) => t.annotation(fromOutside))) changed(update.changes, update.state.doc.length);
    }),
  ];
}

export interface TextFieldProps extends EditorProps {
  /** The class of the element the field is drawn in. */
  readonly className: string;
  /** What this field adds to the shared ones (its label, placeholder, own keys); read once, when it is made. */
  readonly extensions: Extension;
  /** Holds the field's view while it is shown, for an owner that edits the text itself (a toolbar). */
  readonly view?: RefObject<EditorView | null>;
  readonly hidden?: boolean;
}

/**
 * A multi-line text field: shows `value`, reports the whole text after every edit (for a long text right
 * after the frame that shows it, and at once when the field goes away or a new value arrives). A new value
 * from outside comes in as the stretches that changed, outside the undo history, without scrolling.
 */
export function TextField({ value, onChange, className, extensions, view: viewHolder, hidden }: TextFieldProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  // The text the field holds as far as the owner knows: what it was given or last reported.
  const known = useRef(value);
  // The field's text as one string while no edit is unreported, so that a new value is compared with it
  // without joining the field's text again.
  const shown = useRef(withPlainLineBreaks(value));
  const latest = useRef(onChange);
  latest.current = onChange;
  // The user's edits since the last report, in the coordinates of `shown`: applied to `known`, so the
  // text's own line breaks stay where the user did not edit.
  const unreported = useRef<ChangeSet | null>(null);
  const made = useRef(extensions);

  // `newValueArrived`: the owner's value moved on before this edit was reported, so the report names the
  // value the edit was made on, for the owner to merge rather than take it whole.
  const flush = useRef((newValueArrived = false) => {
    const current = view.current;
    const changes = unreported.current;
    if (!changes || !current) return;
    unreported.current = null;
    const basedOn = known.current;
    shown.current = current.state.doc.toString();
    known.current = basedOn.includes('\r') ? withStoredLineBreaks(basedOn, changes) : shown.current;
    if (newValueArrived) latest.current(known.current, basedOn);
    else latest.current(known.current);
  }).current;

  useEffect(() => {
    const created = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: shown.current,
        extensions: [
          sharedExtensions((changes, length) => {
            const waiting = unreported.current;
            unreported.current = waiting ? waiting.compose(changes) : changes;
            if (waiting) return;
            if (length > REPORT_AFTER_FRAME_ABOVE) afterNextFrame(() => flush());
            else flush();
          }),
          made.current,
        ],
      }),
    });
    view.current = created;
    if (viewHolder) viewHolder.current = created;
    return () => {
      flush();
      created.destroy();
      view.current = null;
      if (viewHolder) viewHolder.current = null;
    };
  }, [flush, viewHolder]);

  // Only the stretches that differ are replaced, so the caret and a selection stay on the user's own text,
  // the lines in view stay where they are, and undo keeps to the user's own edits.
  useEffect(() => {
    const current = view.current;
    if (!current || value === known.current) return;
    // An edit not yet reported goes first: the owner then decides again with it in hand.
    if (unreported.current) {
      flush(true);
      return;
    }
    const next = withPlainLineBreaks(value);
    const changes = changedStretches(shown.current, next);
    known.current = value;
    shown.current = next;
    if (changes.length === 0) return;
    current.dispatch({
      changes,
      annotations: [fromOutside.of(true), Transaction.addToHistory.of(false)],
    });
  }, [value, flush]);

  return <div className={className} ref={host} hidden={hidden} />;
}
