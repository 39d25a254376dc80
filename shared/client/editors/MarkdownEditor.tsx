import { useDeferredValue, useEffect, useMemo, useRef, useState, type MouseEvent } from 'react';
import type { EditorView } from '@codemirror/view';
import type { NativeBridge } from '../service/nativeBridge';
import type { EditorProps } from './editorContract';
import { initialViewMode, MARKDOWN_TOOLS, type MarkdownAction, type MarkdownViewMode } from './markdownEditing';
import { lazyModule, useLazyModule } from '../ui/lazyModule';
import { escapeHtml } from './escapeHtml';
import { externalLinkTarget, isBlankSource, markdownRenderer } from './markdownPreview';

export interface MarkdownEditorProps extends EditorProps {
  /** The open document: each one gets a source field of its own, so that undo never reaches into another. */
  readonly documentId: string;
  /** No toolbar and no view switch; the shortcuts still work. */
  readonly minimal?: boolean;
  /** Whether the window is narrow when the editor is created; decides the starting view only. */
  readonly narrowAtStart: boolean;
  readonly bridge: Pick<NativeBridge, 'openExternal'>;
}

/** Up to this length the shown preview follows each keystroke; a longer source is rendered once typing pauses. */
export const PREVIEW_LIVE_UP_TO = 20_000;
/** The pause in typing after which a long source's preview is rendered again. */
export const PREVIEW_PAUSE_MS = 300;

/**
 * The source the preview shows. A long one is rendered (parsed, cleaned, laid out) in hundreds of
 * milliseconds, which no keystroke may wait for, so it follows once typing pauses; another document's
 * source is shown at once.
 */
function usePreviewSource(documentId: string, value: string): string {
  const waits = value.length > PREVIEW_LIVE_UP_TO;
  // What a long source's preview shows while typing goes on: kept current while the source is short, so
  // a source that grows long keeps its last preview rather than an older one.
  const [settled, setSettled] = useState({ documentId, value });
  if (settled.documentId !== documentId || (!waits && settled.value !== value)) setSettled({ documentId, value });
  useEffect(() => {
    if (!waits) return;
    const timer = setTimeout(() => setSettled({ documentId, value }), PREVIEW_PAUSE_MS);
    return () => clearTimeout(timer);
  }, [waits, documentId, value]);
  // A short source still follows a step behind, so a keystroke is drawn before it is rendered again.
  return useDeferredValue(waits ? settled.value : value);
}

/** The source field: the text editor's, fetched with its code (a moment after start-up, or when first shown). */
export const markdownSourceField = lazyModule(() => import('./MarkdownSource'));

const VIEW_BUTTONS: ReadonlyArray<{ mode: MarkdownViewMode; label: string }> = [
  { mode: 'edit', label: '编辑' },
  { mode: 'split', label: '分栏' },
  { mode: 'preview', label: '预览' },
];

/** Markdown source with its live preview, a formatting toolbar, three shortcuts, a find bar and a view switch. */
export function MarkdownEditor({ documentId, value = '', onChange, minimal = false, narrowAtStart, bridge }: MarkdownEditorProps) {
  const [mode, setMode] = useState<MarkdownViewMode>(() => initialViewMode(narrowAtStart));
  const source = useRef<EditorView | null>(null);
  const { loaded: field, retry } = useLazyModule(markdownSourceField, 'the Markdown source field');

  const perform = (action: MarkdownAction) => {
    if (field.state === 'ready' && source.current) field.module.performMarkdownAction(source.current, action);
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

  // The hidden preview is not rendered: the source alone costs nothing extra per keystroke.
  const previewShown = mode !== 'edit';
  const previewSource = usePreviewSource(documentId, value);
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
      <div className="markdown-workspace">
        {field.state === 'ready' ? (
          <field.module.MarkdownSource key={documentId} value={value} onChange={onChange} view={source} hidden={mode === 'preview'} />
        ) : field.state === 'failed' ? (
          <div className="markdown-source editor-load-failed" role="alert" hidden={mode === 'preview'}>
            <p>编辑器加载失败，文档内容未受影响。</p>
            <button type="button" onClick={retry}>
              重试
            </button>
          </div>
        ) : (
          <div className="markdown-source editor-loading" role="status" aria-busy="true" hidden={mode === 'preview'} />
        )}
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
