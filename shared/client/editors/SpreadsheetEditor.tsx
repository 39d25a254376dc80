import { useEffect, useRef, useState, type MouseEvent } from 'react';
import type { Timers } from '../base/environment';
import type { EditorProps } from './editorContract';
import { SpreadsheetWrapper, type SpreadsheetEngine } from './spreadsheetWrapper';
import { startUniverEngine } from './univerEngine';
import './spreadsheet.css';

export interface SpreadsheetEditorProps extends EditorProps {
  readonly documentId: string;
  /** The title draft: a new workbook is named after it. */
  readonly title: string;
  /** The engine's own header, toolbar and footer tools instead of the light toolbar. */
  readonly fullFeatures: boolean;
  readonly timers: Timers;
  /** Starts an engine in the given element; the real engine unless a test gives another. */
  readonly startEngine?: (parent: HTMLElement, fullFeatures: boolean) => SpreadsheetEngine;
}

// The grid keeps the keyboard while a toolbar button is pressed, so typing goes on where it was.
const keepGridFocus = (event: MouseEvent) => event.preventDefault();

/**
 * A workbook document in the spreadsheet engine. The same instance follows from one spreadsheet to the
 * next, but every document (and every change of tool set) gets an engine of its own.
 */
export function SpreadsheetEditor({
  documentId,
  title,
  value,
  onChange,
  fullFeatures,
  timers,
  startEngine = startUniverEngine,
}: SpreadsheetEditorProps) {
  const canvas = useRef<HTMLDivElement>(null);
  const wrapper = useRef<SpreadsheetWrapper | null>(null);
  // What the engine starts from is the document as it stands when it starts, not as it was first rendered.
  const latest = useRef({ title, value, onChange });
  latest.current = { title, value, onChange };
  // The sheet is busy until its engine's own loading changes have settled: edits before then are not kept.
  const engineKey = `${documentId} ${fullFeatures}`;
  const [settledEngine, setSettledEngine] = useState('');

  useEffect(() => {
    const started = new SpreadsheetWrapper({
      engine: startEngine(canvas.current!, fullFeatures),
      timers,
      documentId,
      ...latest.current,
      onSettled: () => setSettledEngine(`${documentId} ${fullFeatures}`),
    });
    wrapper.current = started;
    return () => {
      wrapper.current = null;
      started.teardown();
    };
  }, [documentId, fullFeatures, timers, startEngine]);

  useEffect(() => {
    wrapper.current?.receive(title, value);
  }, [title, value]);

  return (
    <div
      className={`spreadsheet-editor ${fullFeatures ? 'spreadsheet-full' : 'spreadsheet-light'}`}
      aria-busy={settledEngine !== engineKey}
    >
      {!fullFeatures && (
        <div className="spreadsheet-light-toolbar" role="toolbar" aria-label="表格快捷工具">
          <button type="button" title="撤销" onMouseDown={keepGridFocus} onClick={() => wrapper.current?.undo()}>
            ↶ <span className="spreadsheet-tool-word">撤销</span>
          </button>
          <button type="button" title="重做" onMouseDown={keepGridFocus} onClick={() => wrapper.current?.redo()}>
            ↷ <span className="spreadsheet-tool-word">重做</span>
          </button>
          <span className="spreadsheet-tool-separator" aria-hidden="true" />
          <button type="button" onMouseDown={keepGridFocus} onClick={() => wrapper.current?.insertRow()}>
            ＋ 行
          </button>
          <button type="button" onMouseDown={keepGridFocus} onClick={() => wrapper.current?.insertColumn()}>
            ＋ 列
          </button>
          <span className="spreadsheet-hint">双击单元格编辑，输入 = 可使用公式</span>
        </div>
      )}
      <div className="spreadsheet-canvas" ref={canvas} />
    </div>
  );
}
