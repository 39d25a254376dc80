import { defaultKeymap, history, historyKeymap } from '@codemirror/commands';
import { Annotation, EditorState, Transaction, type Extension } from '@codemirror/state';
import { EditorView, keymap, placeholder } from '@codemirror/view';
import { useEffect, useRef } from 'react';
import type { EditorProps } from './editorContract';

// A native textarea lays out its whole text on every keystroke, which makes a document of a few
// megabytes stall for a noticeable time per key. This editor keeps the text in a rope and draws only
// the lines in view, so typing costs the same in a short note and in a 5 MB document. Joining the rope
// into one string for the report costs milliseconds in such a document, so there the report follows
// the frame that shows the keystroke instead of delaying it.

/** Texts longer than this are reported after the frame; shorter ones at once. */
export const REPORT_AFTER_FRAME_ABOVE = 200_000;

/** Marks a change that came from `value` rather than from the user, so it is not reported back. */
const fromOutside = Annotation.define<boolean>();

/** The smallest single change that turns `from` into `to`: the part between their common ends. */
export function replacement(from: string, to: string): { from: number; to: number; insert: string } | null {
  if (from === to) return null;
  const shorter = Math.min(from.length, to.length);
  let start = 0;
  while (start < shorter && from.charCodeAt(start) === to.charCodeAt(start)) start++;
  let end = 0;
  while (end < shorter - start && from.charCodeAt(from.length - 1 - end) === to.charCodeAt(to.length - 1 - end)) end++;
  return { from: start, to: from.length - end, insert: to.slice(start, to.length - end) };
}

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

function extensions(changed: (length: number) => void): Extension[] {
  return [
    history(),
    // The platform's editing keys only: Tab is not bound, so it keeps moving the focus.
    keymap.of([...defaultKeymap, ...historyKeymap]),
    EditorView.lineWrapping,
    placeholder('开始输入……'),
    EditorView.contentAttributes.of({ 'aria-label': '文档正文', spellcheck: 'false' }),
    EditorView.updateListener.of((update) => {
      if (update.docChanged && !update.transactions.some((t) => t.annotation(fromOutside))) changed(update.state.doc.length);
    }),
  ];
}

/**
 * A plain multi-line field: shows `value`, reports the whole text after every edit (for a long text right
 * after the frame that shows it, and at once when the field goes away or a new value arrives).
 */
export function PlainTextEditor({ value, onChange }: EditorProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  // The text the editor holds as far as the owner knows: what it was given or last reported.
  const known = useRef(value);
  const report = useRef(onChange);
  report.current = onChange;
  const unreported = useRef(false);

  const flush = useRef(() => {
    const current = view.current;
    if (!unreported.current || !current) return;
    unreported.current = false;
    known.current = current.state.doc.toString();
    report.current(known.current);
  }).current;

  useEffect(() => {
    const created = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: known.current,
        extensions: extensions((length) => {
          if (unreported.current) return;
          unreported.current = true;
          if (length > REPORT_AFTER_FRAME_ABOVE) afterNextFrame(flush);
          else flush();
        }),
      }),
    });
    view.current = created;
    return () => {
      flush();
      created.destroy();
      view.current = null;
    };
  }, [flush]);

  // A new value from outside (another device's version): only the changed part is replaced, so the
  // cursor stays where it was, and the change is not part of the user's undo history.
  useEffect(() => {
    const current = view.current;
    if (!current || value === known.current) return;
    // An edit not yet reported goes first: the owner then decides again with it in hand.
    if (unreported.current) {
      flush();
      return;
    }
    // Line breaks read as "\n", as a text field reads them; the text is only written back after an edit.
    const change = replacement(current.state.doc.toString(), value.replace(/\r\n?/g, '\n'));
    known.current = value;
    if (!change) return;
    current.dispatch({
      changes: change,
      annotations: [fromOutside.of(true), Transaction.addToHistory.of(false)],
    });
  }, [value, flush]);

  return <div className="editor" ref={host} />;
}
