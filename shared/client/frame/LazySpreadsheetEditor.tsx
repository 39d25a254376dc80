import { useEffect, useState } from 'react';
import { Spinner } from './icons';
import type { SpreadsheetEditorProps } from '../editors/SpreadsheetEditor';

type SpreadsheetModule = typeof import('../editors/SpreadsheetEditor');

let loading: Promise<SpreadsheetModule> | null = null;

/**
 * The engine is heavy, so its code and style sheet are fetched the first time a spreadsheet is shown. A
 * failed fetch is forgotten, so the next try asks again.
 */
export function loadSpreadsheetModule(): Promise<SpreadsheetModule> {
  loading ??= import('../editors/SpreadsheetEditor').catch((error: unknown) => {
    loading = null;
    throw error;
  });
  return loading;
}

type Loaded = { state: 'loading' } | { state: 'failed' } | { state: 'ready'; module: SpreadsheetModule };

/** The spreadsheet editor once its module is here; until then the loading row, and a note if it fails. */
export function LazySpreadsheetEditor(props: SpreadsheetEditorProps) {
  const [loaded, setLoaded] = useState<Loaded>({ state: 'loading' });
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    let current = true;
    loadSpreadsheetModule().then(
      (module) => current && setLoaded({ state: 'ready', module }),
      (error: unknown) => {
        console.error('Failed to load the spreadsheet editor', error);
        if (current) setLoaded({ state: 'failed' });
      },
    );
    return () => {
      current = false;
    };
  }, [attempt]);

  if (loaded.state === 'ready') return <loaded.module.SpreadsheetEditor {...props} />;
  if (loaded.state === 'failed') {
    // No editor exists, so nothing is reported and the document stays as it was stored.
    return (
      <div className="spreadsheet-loading spreadsheet-load-failed" role="alert">
        <p>表格编辑器加载失败，文档内容未受影响。</p>
        <button
          type="button"
          onClick={() => {
            setLoaded({ state: 'loading' });
            setAttempt((n) => n + 1);
          }}
        >
          重试
        </button>
      </div>
    );
  }
  return (
    <div className="spreadsheet-loading" role="status" aria-live="polite">
      <Spinner />
      正在加载表格编辑器…
    </div>
  );
}
