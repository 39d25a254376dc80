import { useEffect, useRef, type ReactNode } from 'react';
import type { App } from './app';
import { useStore, useStoreSelector } from './useStore';

/** Centres a dialog over the tinted backdrop; a press on the backdrop itself closes it unless `busy`. */
function Backdrop({ onDismiss, busy, children }: { onDismiss: () => void; busy: boolean; children: ReactNode }) {
  return (
    <div
      className="dialog-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget && !busy) onDismiss();
      }}
    >
      {children}
    </div>
  );
}

interface TypeOption {
  readonly type: string;
  readonly icon: string;
  readonly iconClass: string;
  readonly name: string;
  readonly description: string;
}

// Only types whose editor is part of this build are offered; the others join with their editors.
const TYPE_OPTIONS: readonly TypeOption[] = [
  { type: 'text', icon: 'T', iconClass: 'text-icon', name: '新建文本文档', description: '简单、快速的纯文本编辑' },
];

/** The new-document chooser. While a create is in flight nothing in it responds and it cannot close. */
export function CreateDocumentDialog({ app }: { app: App }) {
  const creating = useStoreSelector(app.frame.store, (s) => s.creatingDocument);
  const first = useRef<HTMLButtonElement>(null);
  useEffect(() => first.current?.focus(), []);
  return (
    <Backdrop busy={creating} onDismiss={() => app.frame.closeCreateDialog()}>
      <section className="create-document-dialog" role="dialog" aria-modal="true" aria-labelledby="create-document-heading">
        <h2 id="create-document-heading">新建文档</h2>
        <p>选择要创建的文档类型</p>
        <div className="document-type-options">
          {TYPE_OPTIONS.map((option, index) => (
            <button
              key={option.type}
              ref={index === 0 ? first : undefined}
              type="button"
              disabled={creating}
              onClick={() => void app.operations.newDocument(option.type)}
            >
              <span className={`type-icon ${option.iconClass}`} aria-hidden="true">
                {option.icon}
              </span>
              <span className="type-text">
                <strong>{option.name}</strong>
                <small>{option.description}</small>
              </span>
              <span className="type-chevron" aria-hidden="true">
                ›
              </span>
            </button>
          ))}
        </div>
        <button type="button" className="create-dialog-cancel" disabled={creating} onClick={() => app.frame.closeCreateDialog()}>
          取消
        </button>
      </section>
    </Backdrop>
  );
}

/** The delete confirmation for `deleteTarget`, or the open document when there is none. */
export function DeleteDialog({ app }: { app: App }) {
  const { deleteTarget, deleting } = useStore(app.frame.store);
  const openDocument = useStoreSelector(app.editing.store, (s) => s.openDocument);
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => cancel.current?.focus(), []);
  const target = deleteTarget ?? openDocument;
  if (!target) return null;
  return (
    <Backdrop busy={deleting} onDismiss={() => app.frame.closeDeleteDialog()}>
      <section
        className="delete-dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="delete-dialog-heading"
        aria-describedby="delete-dialog-text"
      >
        <div className="delete-dialog-icon" aria-hidden="true">
          !
        </div>
        <h2 id="delete-dialog-heading">删除这篇文档？</h2>
        <p id="delete-dialog-text">“{target.title}”删除后将无法恢复。</p>
        <div className="dialog-actions">
          <button ref={cancel} type="button" className="dialog-cancel" disabled={deleting} onClick={() => app.frame.closeDeleteDialog()}>
            取消
          </button>
          <button type="button" className="dialog-confirm" disabled={deleting} onClick={() => void app.operations.confirmDelete()}>
            {deleting ? '正在删除…' : '确认删除'}
          </button>
        </div>
      </section>
    </Backdrop>
  );
}
