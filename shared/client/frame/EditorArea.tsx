import { useCallback } from 'react';
import type { SyncState } from '../documents/editingSession';
import { chooseEditor } from '../editors/documentTypes';
import { FeedbackHistoryPage, FeedbackPage, type FeedbackPagesApp } from '../feedback/FeedbackPages';
import { HistoryPanel, type HistoryPanelApp } from '../history/HistoryPanel';
import { TrashPage, type TrashPageApp } from '../history/TrashPage';
import { MarkdownEditor } from '../editors/MarkdownEditor';
import { TodoEditor } from '../editors/TodoEditor';
import { UnsupportedDocumentView } from '../editors/UnsupportedDocumentView';
import { AboutPage, type AboutPageApp } from './AboutPage';
import type { App, AppEnvironment } from './app';
import { spreadsheetFullFeatures } from './featureSettings';
import { formatShortDateTime } from '../ui/formatTime';
import { NARROW_QUERY, type Panel } from './frameModel';
import { LazyPlainTextEditor, LazySpreadsheetEditor } from './LazyEditors';
import { Spinner } from './icons';
import { SettingsPage, type SettingsPageApp } from './SettingsPage';
import { useStore, useStoreSelector } from '../ui/useStore';

/** The editor area's own needs, and those of every panel that takes its place. */
export type EditorAreaApp = Pick<App, 'documents' | 'editing' | 'features' | 'frame' | 'transfer'> & {
  readonly env: Pick<AppEnvironment, 'bridge' | 'timers' | 'viewport'>;
} & SettingsPageApp &
  AboutPageApp &
  FeedbackPagesApp &
  HistoryPanelApp &
  TrashPageApp;

/**
 * The editor area shows the first that applies: loading, a panel, the unsupported view, the open document,
 * the welcome placeholder.
 */
export function EditorArea({ app }: { app: EditorAreaApp }) {
  const loading = useStoreSelector(app.documents.store, (s) => s.documentsLoading);
  const minimal = useStoreSelector(app.features.store, (s) => s.minimalModeEnabled);
  const panel = useStoreSelector(app.frame.store, (s) => s.panel);
  const openDocument = useStoreSelector(app.editing.store, (s) => s.openDocument);
  const classes = ['editor-area'];
  if (minimal) classes.push('editor-area-minimal');
  if (panel !== 'none') classes.push('settings-view');
  const back = () => app.frame.backToList();

  let body;
  if (loading) {
    body = (
      <div className="editor-loading" role="status" aria-live="polite">
        <Spinner />
        正在加载文档…
      </div>
    );
  } else if (panel !== 'none') {
    body = <PanelView app={app} panel={panel} />;
  } else if (openDocument && chooseEditor(openDocument.type) === 'unsupported') {
    body = <UnsupportedDocumentView title={openDocument.title} type={openDocument.type} bridge={app.env.bridge} onBack={back} />;
  } else if (openDocument) {
    body = <OpenDocument app={app} minimal={minimal} />;
  } else {
    body = (
      <div className="welcome-empty">
        <span className="welcome-mark" aria-hidden="true">
          ✦
        </span>
        <h2>选择一篇文档</h2>
        <p>或者新建一篇，开始记录。</p>
        <button type="button" onClick={() => app.frame.openCreateDialog()}>
          新建文档
        </button>
      </div>
    );
  }
  return <main className={classes.join(' ')}>{body}</main>;
}

/** The panel in the editor's place. */
function PanelView({ app, panel }: { app: EditorAreaApp; panel: Exclude<Panel, 'none'> }) {
  switch (panel) {
    case 'settings':
      return <SettingsPage app={app} />;
    case 'about':
      return <AboutPage app={app} />;
    case 'feedback':
      return <FeedbackPage app={app} />;
    case 'feedbackHistory':
      return <FeedbackHistoryPage app={app} />;
    case 'history':
      return <HistoryPanel app={app} />;
    case 'trash':
      return <TrashPage app={app} />;
  }
}

/** What the editor header says of the open document's sync state. */
export const SAVE_STATE_TEXT: Readonly<Record<SyncState, string>> = {
  synced: '已同步',
  waiting: '等待保存',
  saving: '正在保存',
  failed: '保存失败',
};

function OpenDocument({ app, minimal }: { app: EditorAreaApp; minimal: boolean }) {
  const { openDocument, openDocumentId, titleDraft, contentDraft, sync } = useStore(app.editing.store);
  const editing = app.editing;
  // A change belongs to the document its editor was created for; the plain editor's last report as it
  // closes comes after the next document opened (so does the spreadsheet editor's) and is saved to its own
  // document.
  const onChange = useCallback(
    (content: string, basedOn?: string) => editing.editContentOf(openDocumentId, content, basedOn),
    [editing, openDocumentId],
  );
  const fullFeatures = useStoreSelector(app.features.store, spreadsheetFullFeatures);
  if (!openDocument) return null;
  const back = () => app.frame.backToList();
  const choice = chooseEditor(openDocument.type);

  return (
    <>
      {minimal ? (
        <button type="button" className="mobile-back minimal-mobile-back" aria-label="返回文档列表" onClick={back}>
          ‹
        </button>
      ) : (
        <header className="editor-header">
          <button type="button" className="mobile-back" aria-label="返回文档列表" onClick={back}>
            ‹
          </button>
          <input
            className="title-input"
            aria-label="文档标题"
            value={titleDraft}
            onChange={(event) => editing.editTitle(event.target.value)}
          />
          <span className={sync === 'failed' ? 'save-state failed' : 'save-state'}>{SAVE_STATE_TEXT[sync]}</span>
          <button type="button" className="history-button" onClick={() => app.frame.openHistory()}>
            历史版本
          </button>
          <button type="button" className="history-button export-button" onClick={() => app.transfer.exportDocument(openDocument)}>
            导出
          </button>
          <button type="button" className="delete" onClick={() => app.frame.openDeleteDialog(openDocument)}>
            删除
          </button>
        </header>
      )}
      {choice === 'text' ? (
        <LazyPlainTextEditor key={openDocumentId} value={contentDraft} onChange={onChange} />
      ) : choice === 'markdown' ? (
        <MarkdownEditor documentId={openDocumentId} value={contentDraft} onChange={onChange} minimal={minimal} narrowAtStart={app.env.viewport.matches(NARROW_QUERY)} bridge={app.env.bridge} />
      ) : choice === 'todo' ? (
        <TodoEditor key={openDocumentId} value={contentDraft} onChange={onChange} bridge={app.env.bridge} />
      ) : (
        <LazySpreadsheetEditor
          documentId={openDocumentId}
          title={titleDraft}
          value={contentDraft}
          onChange={onChange}
          fullFeatures={fullFeatures}
          timers={app.env.timers}
        />
      )}
      <footer className="editor-footer">
        {footerTypePart(choice, contentDraft.length)} · 更新于 {formatShortDateTime(openDocument.updatedAt)}
      </footer>
    </>
  );
}

/** The footer's type part; the count is UTF-16 code units of the content draft. */
export function footerTypePart(type: string, characters: number): string {
  switch (type) {
    case 'spreadsheet':
      return 'Excel 表格 · 自动保存';
    case 'todo':
      return 'TODO 任务 · 自动保存';
    case 'markdown':
      return `Markdown · ${characters} 个字符`;
    default:
      return `${characters} 个字符`;
  }
}
