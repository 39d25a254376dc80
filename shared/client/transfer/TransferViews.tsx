import { useId, useRef, useState, type DOMAttributes, type ReactNode, type Ref } from 'react';
import { carriesFiles } from './pageFiles';
import './transfer.css';
import { Backdrop, trapTab, useFocusOnOpen } from '../ui/Dialog';
import { useStore, useStoreSelector } from '../ui/useStore';
import { sheetNamesOf } from './sheetNames';
import type { TransferModel } from './transferModel';

/** What the progress line says: "正在导出 37 / 200", or that the files are still being read. */
export function progressText(action: 'export' | 'import', done: number | null, total: number): string {
  if (done === null) return '正在读取文件…';
  return `${action === 'export' ? '正在导出' : '正在导入'} ${done} / ${total}`;
}

/** The bar that shows while an export or import runs; the page stays usable beneath it. */
export function TransferProgressBar({ transfer }: { transfer: TransferModel }) {
  const progress = useStoreSelector(transfer.store, (s) => s.progress);
  if (!progress) return null;
  const { action, done, total } = progress;
  return (
    <div className="transfer-progress" role="status" aria-live="polite">
      <span className="transfer-progress-text">{progressText(action, done, total)}</span>
      <progress max={total} value={done ?? undefined} aria-label={action === 'export' ? '导出进度' : '导入进度'} />
    </div>
  );
}

function ChooserOption({ icon, name, description, onClick, first }: { icon: string; name: string; description: string; onClick: () => void; first?: Ref<HTMLButtonElement> }) {
  return (
    <button ref={first} type="button" className="document-type-option" onClick={onClick}>
      <span className="type-icon spreadsheet-icon" aria-hidden="true">
        {icon}
      </span>
      <span className="type-text">
        <strong>{name}</strong>
        <small>{description}</small>
      </span>
      <span className="type-chevron" aria-hidden="true">
        ›
      </span>
    </button>
  );
}

/** A modal box on the shared backdrop, labelled by its heading; Escape and a press beside it close it. */
function TransferDialog({ className, heading, onClose, children }: { className: string; heading: string; onClose: () => void; children: ReactNode }) {
  const id = useId();
  return (
    <Backdrop busy={false} onDismiss={onClose}>
      <section
        className={className}
        role="dialog"
        aria-modal="true"
        aria-labelledby={id}
        onKeyDown={(event) => {
          if (event.key === 'Escape') onClose();
          trapTab(event);
        }}
      >
        <h2 id={id}>{heading}</h2>
        {children}
      </section>
    </Backdrop>
  );
}

/** A spreadsheet leaves as a whole workbook, or one sheet as CSV. */
export function ExportChooser({ transfer }: { transfer: TransferModel }) {
  const target = useStoreSelector(transfer.store, (s) => s.exportTarget);
  const first = useRef<HTMLButtonElement>(null);
  useFocusOnOpen(first);
  if (!target) return null;
  const close = () => transfer.closeExportChooser();
  const sheets = sheetNamesOf(target.content);
  return (
    <TransferDialog className="create-document-dialog export-dialog" heading="导出表格" onClose={close}>
      <p>选择导出的格式</p>
      <div className="document-type-options">
        <ChooserOption first={first} icon="▦" name="Excel 工作簿（.xlsx）" description="所有工作表，含公式和格式" onClick={() => void transfer.exportAs(target, 'xlsx')} />
        {sheets.map((sheet, index) => (
          <ChooserOption
            key={index}
            icon="≡"
            name={`CSV（.csv）：${sheet}`}
            description="只含这张工作表的数值"
            onClick={() => void transfer.exportAs(target, 'csv', index)}
          />
        ))}
      </div>
      <button type="button" className="create-dialog-cancel" onClick={close}>
        取消
      </button>
    </TransferDialog>
  );
}

/** After an import that left anything out: what came in, and each file that did not with its reason. */
export function ImportReportDialog({ transfer }: { transfer: TransferModel }) {
  const report = useStoreSelector(transfer.store, (s) => s.report);
  const ok = useRef<HTMLButtonElement>(null);
  useFocusOnOpen(ok);
  if (!report) return null;
  const close = () => transfer.closeReport();
  return (
    <TransferDialog className="rename-dialog import-report" heading="导入完成" onClose={close}>
      <p>
        已导入 {report.imported} 个文档，{report.refused.length} 个未导入：
      </p>
      <ul className="import-refusals">
        {report.refused.map((refusal, index) => (
          <li key={index}>
            <strong>{refusal.name}</strong>
            <span>{refusal.reason}</span>
          </li>
        ))}
      </ul>
      <div className="dialog-actions">
        <button ref={ok} type="button" className="rename-confirm" onClick={close}>
          知道了
        </button>
      </div>
    </TransferDialog>
  );
}

/** The file types the import takes, for the system's open dialog. */
export const IMPORT_ACCEPT = '.txt,.text,.md,.markdown,.csv,.xlsx,.zip';

/** A hidden file input and whatever opens it; the chosen files go to the import. */
export function ImportFilesButton({
  transfer,
  onChosen,
  children,
}: {
  transfer: TransferModel;
  /** The files are chosen and their import starts. */
  onChosen?: () => void;
  children: (open: () => void, busy: boolean) => ReactNode;
}) {
  const input = useRef<HTMLInputElement>(null);
  const busy = useStoreSelector(transfer.store, (s) => s.progress !== null);
  return (
    <>
      <input
        ref={input}
        type="file"
        multiple
        accept={IMPORT_ACCEPT}
        hidden
        aria-label="导入文件"
        onChange={(event) => {
          const files = [...(event.target.files ?? [])];
          event.target.value = '';
          if (files.length === 0) return;
          onChosen?.();
          void transfer.importFiles(files);
        }}
      />
      {children(() => input.current?.click(), busy)}
    </>
  );
}

/** The settings card that saves every document in one zip. */
export function ExportAllCard({ transfer }: { transfer: TransferModel }) {
  const { progress } = useStore(transfer.store);
  const exporting = progress?.action === 'export';
  return (
    <section className="settings-card" aria-labelledby="export-all-title">
      <div className="settings-card-text">
        <h3 id="export-all-title">导出全部文档</h3>
        <p>
          {exporting
            ? progressText('export', progress.done, progress.total)
            : '把所有文档打包成一个 zip：每篇按类型存为常用格式（.txt、.md、.xlsx），另附 documents.json，可原样导入。'}
        </p>
      </div>
      <button type="button" className="settings-open export-all-open" disabled={progress !== null} onClick={() => void transfer.exportAll()}>
        导出 ›
      </button>
    </section>
  );
}

/**
 * What makes an element take dropped files: the handlers and whether files are being dragged over it now.
 * A drag of anything else passes by untouched.
 */
export function useFileDrop(onFiles: (files: File[]) => void): { dropping: boolean; handlers: DropHandlers } {
  const [dropping, setDropping] = useState(false);
  // Entering a child leaves the parent first: only the last leave ends the drag over the element.
  const depth = useRef(0);
  const handlers: DropHandlers = {
    onDragEnter: (event) => {
      if (!carriesFiles(event)) return;
      depth.current += 1;
      setDropping(true);
    },
    onDragOver: (event) => {
      if (!carriesFiles(event)) return;
      event.preventDefault();
      event.dataTransfer.dropEffect = 'copy';
    },
    onDragLeave: (event) => {
      if (!carriesFiles(event)) return;
      depth.current = Math.max(0, depth.current - 1);
      if (depth.current === 0) setDropping(false);
    },
    onDrop: (event) => {
      if (!carriesFiles(event)) return;
      event.preventDefault();
      depth.current = 0;
      setDropping(false);
      onFiles([...event.dataTransfer.files]);
    },
  };
  return { dropping, handlers };
}

type DropHandlers = Required<Pick<DOMAttributes<HTMLElement>, 'onDragEnter' | 'onDragOver' | 'onDragLeave' | 'onDrop'>>;
