import type { ReactNode } from 'react';
import type { EditorProps } from '../editors/editorContract';
import { markdownSourceField } from '../editors/MarkdownEditor';
import { markdownRenderer } from '../editors/markdownPreview';
import type { SpreadsheetEditorProps } from '../editors/SpreadsheetEditor';
import spreadsheetEditorFiles from 'virtual:chunk-files/editors/SpreadsheetEditor.tsx';
import { lazyModule, preloadChunk, useLazyModule } from '../ui/lazyModule';
import { Spinner } from './icons';

// The editors' engines are most of the page's code and the first screen needs none of them: each is its
// own chunk, fetched when a document of its kind is first shown (the text editors' ones a moment after
// start-up, so opening a note never waits; the spreadsheet engine's is fetched ahead when the list shows a
// spreadsheet, see spreadsheetPreload.ts).
export const plainTextEditorModule = lazyModule(() => import('../editors/PlainTextEditor'));
export const spreadsheetEditorModule = lazyModule(
  () => import('../editors/SpreadsheetEditor'),
  (whenIdle) => preloadChunk(spreadsheetEditorFiles, whenIdle),
);

/** Fetches the text editors' chunks while the page is idle. */
export function prefetchTextEditors(): void {
  const quiet = () => undefined;
  plainTextEditorModule.load().catch(quiet);
  markdownRenderer.load().catch(quiet);
  markdownSourceField.load().catch(quiet);
}

/** A failed fetch wrote nothing, so the document is as it was stored. */
function LoadFailed({ what, retry }: { what: string; retry: () => void }) {
  return (
    <div className="editor-load-failed" role="alert">
      <p>{what}加载失败，文档内容未受影响。</p>
      <button type="button" onClick={retry}>
        重试
      </button>
    </div>
  );
}

export function LazyPlainTextEditor(props: EditorProps): ReactNode {
  const { loaded, retry } = useLazyModule(plainTextEditorModule, 'the text editor');
  if (loaded.state === 'ready') return <loaded.module.PlainTextEditor {...props} />;
  if (loaded.state === 'failed') return <LoadFailed what="编辑器" retry={retry} />;
  return <div className="editor-loading" role="status" aria-busy="true" />;
}

/** The spreadsheet editor once its module is here; until then the loading row, and a note if it fails. */
export function LazySpreadsheetEditor(props: SpreadsheetEditorProps): ReactNode {
  const { loaded, retry } = useLazyModule(spreadsheetEditorModule, 'the spreadsheet editor');
  if (loaded.state === 'ready') return <loaded.module.SpreadsheetEditor {...props} />;
  if (loaded.state === 'failed') return <LoadFailed what="表格编辑器" retry={retry} />;
  return (
    <div className="spreadsheet-loading" role="status" aria-live="polite">
      <Spinner />
      正在加载表格编辑器…
    </div>
  );
}
