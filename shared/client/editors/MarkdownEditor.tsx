import { useDeferredValue, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from 'react';
import { browserTimers } from '../service/environment';
import type { NativeBridge } from '../service/nativeBridge';
import type { EditorProps } from './editorContract';
import { findCommandOf } from './findCommands';
import {
  applyMarkdownAction,
  changedStretch,
  fieldText,
  lineBreaksOf,
  withLineBreaks,
  initialViewMode,
  mapPosition,
  MARKDOWN_TOOLS,
  shortcutAction,
  type LineBreaks,
  type MarkdownAction,
  type MarkdownViewMode,
  type SourceEdit,
} from './markdownEditing';
import { useLazyModule } from '../ui/lazyModule';
import { useStoreSelector } from '../ui/useStore';
import { escapeHtml, externalLinkTarget, isBlankSource, markdownRenderer } from './markdownPreview';
import { scrollToBoxes, textBoxes } from './textareaGeometry';
import { TextareaFind, textSearch, type FindSurface } from './textareaFind';
import { FindMatchMark, TextareaFindBar } from './TextareaFindBar';

export interface MarkdownEditorProps extends EditorProps {
  /** No toolbar and no view switch; the shortcuts still work. */
  readonly minimal?: boolean;
  /** Whether the window is narrow when the editor is created; decides the starting view only. */
  readonly narrowAtStart: boolean;
  readonly bridge: Pick<NativeBridge, 'openExternal'>;
}

const PLACEHOLDER = '# 开始写作\n\n支持 Markdown 标题、列表、链接、引用和代码块。';

const VIEW_BUTTONS: ReadonlyArray<{ mode: MarkdownViewMode; label: string }> = [
  { mode: 'edit', label: '编辑' },
  { mode: 'split', label: '分栏' },
  { mode: 'preview', label: '预览' },
];

/**
 * Replaces the changed stretch as typing would, so the edit joins the field's own undo history; its input
 * event reports the text. False when the field cannot take it that way (hidden, or no editing command).
 */
function insertAsTyped(field: HTMLTextAreaElement, text: string): boolean {
  if (document.activeElement !== field || typeof document.execCommand !== 'function') return false;
  const { from, to, insert } = changedStretch(field.value, text);
  field.setSelectionRange(from, to);
  // An empty insertion would not be applied by the command; deleting is its own command.
  const applied = insert === '' ? document.execCommand('delete') : document.execCommand('insertText', false, insert);
  return applied && field.value === text;
}

/** The source field as the find bar works on it; `edit` makes an edit as the toolbar does. */
function textareaSurface(source: { readonly current: HTMLTextAreaElement | null }, edit: (edit: SourceEdit) => void): FindSurface {
  return {
    text: () => source.current?.value ?? '',
    selection: () => ({ from: source.current?.selectionStart ?? 0, to: source.current?.selectionEnd ?? 0 }),
    select({ from, to }) {
      const field = source.current;
      if (!field) return;
      field.setSelectionRange(from, to);
      scrollToBoxes(field, textBoxes(field, from, to));
    },
    edit(change) {
      // The edit goes through the field, which takes the focus for it; the focus then goes back to the bar.
      const back = document.activeElement instanceof HTMLElement ? document.activeElement : null;
      edit(change);
      if (back && back !== source.current) back.focus();
    },
    focused: () => document.activeElement === source.current,
    focus: () => source.current?.focus(),
  };
}

/** Markdown source with its live preview, a formatting toolbar, three shortcuts, a find bar and a view switch. */
export function MarkdownEditor({ value = '', onChange, minimal = false, narrowAtStart, bridge }: MarkdownEditorProps) {
  const [mode, setMode] = useState<MarkdownViewMode>(() => initialViewMode(narrowAtStart));
  const source = useRef<HTMLTextAreaElement>(null);
  // The find bar edits as the toolbar does, through the latest `applyEdit` below.
  const edits = useRef<(edit: SourceEdit) => void>(() => undefined);
  const [find] = useState(() => new TextareaFind(textareaSurface(source, (edit) => edits.current(edit)), textSearch, browserTimers));
  useEffect(() => () => find.dispose(), [find]);
  const marked = useStoreSelector(find.store, (s) => s.marked);

  // The source's own line breaks, which the field reads as "\n" and every report writes back.
  const breaks = useRef<LineBreaks>('lf');
  const report = (text: string) => onChange(withLineBreaks(text, breaks.current));

  // The field holds its own text, so typing never waits on a redraw; a value from outside (another
  // device, another document) replaces it with the selection carried past the changed stretch.
  useLayoutEffect(() => {
    const field = source.current;
    const shown = fieldText(value);
    breaks.current = lineBreaksOf(value);
    if (!field || field.value === shown) return;
    const before = field.value;
    const focused = document.activeElement === field;
    const start = mapPosition(before, shown, field.selectionStart);
    const end = mapPosition(before, shown, field.selectionEnd);
    field.value = shown;
    if (focused) field.setSelectionRange(start, end);
    find.textChanged();
  }, [value, find]);

  // The field shows the edit before it is reported, so the selection can be set right after.
  const applyEdit = (edit: SourceEdit) => {
    const field = source.current;
    if (!field) return;
    field.focus();
    if (!insertAsTyped(field, edit.text)) {
      field.value = edit.text;
      find.textChanged();
      report(edit.text);
    }
    field.setSelectionRange(edit.selectionStart, edit.selectionEnd);
  };
  const perform = (action: MarkdownAction) => {
    const field = source.current;
    if (field) applyEdit(applyMarkdownAction(action, field.value, field.selectionStart, field.selectionEnd));
  };
  edits.current = applyEdit;
  useEffect(() => {
    const moved = () => {
      if (document.activeElement === source.current) find.selectionChanged();
    };
    document.addEventListener('selectionchange', moved);
    return () => document.removeEventListener('selectionchange', moved);
  }, [find]);

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    const command = event.nativeEvent.isComposing ? null : findCommandOf(event);
    if (command && find.command(command)) {
      event.preventDefault();
      return;
    }
    const action = shortcutAction(event);
    if (!action) return;
    event.preventDefault();
    perform(action);
  };

  const onPreviewClick = (event: MouseEvent<HTMLElement>) => {
    const target = event.target instanceof Element ? event.target : null;
    const link = target?.closest('a[href]');
    if (!link) return;
    const address = externalLinkTarget(link.getAttribute('href') ?? '', window.location.href);
    if (!address) return;
    event.preventDefault();
    const failed = () => console.error('Failed to open Markdown link');
    try {
      bridge.openExternal(address).catch(failed);
    } catch {
      failed();
    }
  };

  // The hidden preview is not rendered: the source alone costs nothing extra per keystroke. A shown
  // preview follows a step behind, so a keystroke is drawn before a long source is rendered again.
  const previewShown = mode !== 'edit';
  const previewSource = useDeferredValue(value);
  const blank = isBlankSource(previewSource);
  // Until the renderer arrives the preview stays empty; if it cannot be fetched the source shows as text.
  const { loaded: renderer } = useLazyModule(markdownRenderer, 'the Markdown renderer');
  const html = useMemo(() => {
    if (!previewShown || blank) return '';
    if (renderer.state === 'ready') return renderer.module.renderMarkdown(previewSource);
    return renderer.state === 'failed' ? `<pre>${escapeHtml(previewSource)}</pre>` : '';
  }, [previewSource, previewShown, blank, renderer]);

  const classes = ['markdown-editor', `markdown-mode-${mode}`];
  if (minimal) classes.push('markdown-minimal');

  return (
    <div className={classes.join(' ')}>
      {!minimal && (
        <div className="markdown-toolbar" role="toolbar" aria-label="Markdown 格式工具">
          <div className="markdown-tools">
            {MARKDOWN_TOOLS.map((tool, index) =>
              tool ? (
                <button
                  key={tool.title}
                  type="button"
                  className={tool.className}
                  title={tool.title}
                  aria-label={tool.title}
                  onClick={() => perform(tool.action)}
                >
                  {tool.face}
                </button>
              ) : (
                <span key={`separator-${index}`} className="markdown-tool-separator" role="separator" aria-orientation="vertical" />
              ),
            )}
          </div>
          <div className="markdown-view-switch" role="group" aria-label="编辑器视图">
            {VIEW_BUTTONS.map(({ mode: choice, label }) => (
              <button key={choice} type="button" className={mode === choice ? 'active' : undefined} aria-pressed={mode === choice} onClick={() => setMode(choice)}>
                {label}
              </button>
            ))}
          </div>
        </div>
      )}
      {mode !== 'preview' && <TextareaFindBar find={find} />}
      <div className="markdown-workspace">
        <textarea
          ref={source}
          className="markdown-source"
          defaultValue={fieldText(value)}
          spellCheck
          aria-label="Markdown 正文"
          placeholder={PLACEHOLDER}
          onChange={(event) => {
            find.textChanged();
            report(event.target.value);
          }}
          onKeyDown={onKeyDown}
        />
        {marked && mode !== 'preview' && <FindMatchMark field={source} range={marked} />}
        <article className="markdown-preview" aria-label="Markdown 预览" onClick={onPreviewClick}>
          {blank ? (
            <div className="markdown-preview-empty">预览会显示在这里</div>
          ) : (
            <div className="markdown-body" dangerouslySetInnerHTML={{ __html: html }} />
          )}
        </article>
      </div>
    </div>
  );
}
