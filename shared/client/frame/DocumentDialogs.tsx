import { useEffect, useRef } from 'react';
import type { App } from './app';
import { documentTypeOptions } from './documentTypeOptions';
import { ImportFilesButton } from '../transfer/TransferViews';
import { Backdrop, ConfirmDialog, trapTab, useFocusOnOpen, useHoldFocusWhileBusy } from '../ui/Dialog';
import { Menu } from '../ui/Menu';
import { useStore, useStoreSelector } from '../ui/useStore';

export type DocumentDialogsApp = Pick<App, 'editing' | 'features' | 'frame' | 'operations' | 'transfer' | 'trash'>;

/** The new-document chooser. While a create is in flight nothing in it responds and it cannot close. */
export function CreateDocumentDialog({ app }: { app: DocumentDialogsApp }) {
  const creating = useStoreSelector(app.frame.store, (s) => s.creatingDocument);
  const settings = useStore(app.features.store);
  const first = useRef<HTMLButtonElement>(null);
  const box = useRef<HTMLElement>(null);
  useFocusOnOpen(first);
  useHoldFocusWhileBusy(box, creating);
  return (
    <Backdrop busy={creating} onDismiss={() => app.frame.closeCreateDialog()}>
      <section
        ref={box}
        tabIndex={-1}
        className="create-document-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="create-document-heading"
        onKeyDown={trapTab}
      >
        <h2 id="create-document-heading">新建文档</h2>
        <p>选择要创建的文档类型</p>
        <div className="document-type-options">
          {documentTypeOptions(settings).map((option, index) => (
            <button
              key={option.type}
              ref={index === 0 ? first : undefined}
              type="button"
              className={`document-type-option ${option.type}-option`}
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
          <ImportFilesButton transfer={app.transfer} onChosen={() => app.frame.closeCreateDialog()}>
            {(open, importing) => (
              <button type="button" className="document-type-option import-option" disabled={creating || importing} onClick={open}>
                <span className="type-icon import-icon" aria-hidden="true">
                  ↧
                </span>
                <span className="type-text">
                  <strong>导入文件</strong>
                  <small>.txt、.md、.csv、.xlsx 或导出的备份 .zip</small>
                </span>
                <span className="type-chevron" aria-hidden="true">
                  ›
                </span>
              </button>
            )}
          </ImportFilesButton>
        </div>
        <button type="button" className="create-dialog-cancel" disabled={creating} onClick={() => app.frame.closeCreateDialog()}>
          取消
        </button>
      </section>
    </Backdrop>
  );
}

/**
 * Renames `renameTarget`; Enter in the input submits, a blank draft cannot be saved. The input has no
 * `maxLength`, which counts UTF-16 units: the draft's owner holds it to the limit in characters.
 */
export function RenameDialog({ app }: { app: DocumentDialogsApp }) {
  const { renameDraft, renaming } = useStore(app.frame.store);
  const input = useRef<HTMLInputElement>(null);
  useFocusOnOpen(input, true);
  const blank = renameDraft.trim() === '';
  return (
    <Backdrop busy={renaming} onDismiss={() => app.frame.closeRenameDialog()}>
      <section className="rename-dialog" role="dialog" aria-modal="true" aria-labelledby="rename-dialog-heading" onKeyDown={trapTab}>
        <form
          onSubmit={(event) => {
            event.preventDefault();
            void app.operations.submitRename();
          }}
        >
          <h2 id="rename-dialog-heading">重命名文档</h2>
          <input
            ref={input}
            className="rename-input"
            aria-label="新的文档名称"
            value={renameDraft}
            onChange={(event) => app.frame.setRenameDraft(event.target.value)}
          />
          <div className="dialog-actions">
            <button type="button" className="dialog-cancel" disabled={renaming} onClick={() => app.frame.closeRenameDialog()}>
              取消
            </button>
            <button type="submit" className="rename-confirm" disabled={renaming || blank}>
              {renaming ? '正在保存…' : '保存'}
            </button>
          </div>
        </form>
      </section>
    </Backdrop>
  );
}

/** The delete confirmation for `deleteTarget`, or the open document when there is none. */
export function DeleteDialog({ app }: { app: DocumentDialogsApp }) {
  const { deleteTarget, deleting } = useStore(app.frame.store);
  const openDocument = useStoreSelector(app.editing.store, (s) => s.openDocument);
  const keepDays = useStoreSelector(app.trash.store, (s) => s.keepDays);
  const target = deleteTarget ?? openDocument;
  if (!target) return null;
  return (
    <ConfirmDialog
      heading="删除这篇文档？"
      text={`“${target.title}”删除后可在“最近删除”中找回，${keepDays} 天后彻底清除。`}
      confirmLabel="确认删除"
      busyLabel="正在删除…"
      busy={deleting}
      onCancel={() => app.frame.closeDeleteDialog()}
      onConfirm={() => void app.operations.confirmDelete()}
    />
  );
}

/**
 * The document menu at its stored position. It closes on a press outside it, when the window loses focus
 * and when the window is resized; its items close it by their own action.
 */
export function DocumentContextMenu({ app }: { app: DocumentDialogsApp }) {
  const menu = useStoreSelector(app.frame.store, (s) => s.contextMenu);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const close = () => app.frame.closeDocumentMenu();
    const onPress = (event: PointerEvent) => {
      if (!box.current?.contains(event.target as Node)) close();
    };
    document.addEventListener('pointerdown', onPress, true);
    window.addEventListener('blur', close);
    window.addEventListener('resize', close);
    return () => {
      document.removeEventListener('pointerdown', onPress, true);
      window.removeEventListener('blur', close);
      window.removeEventListener('resize', close);
    };
  }, [app.frame]);

  if (!menu) return null;
  return (
    <Menu
      ref={box}
      className="document-context-menu"
      aria-label={menu.document.title}
      style={{ left: menu.x, top: menu.y }}
      onClose={() => app.frame.closeDocumentMenu()}
      onContextMenu={(event) => event.preventDefault()}
    >
      <button type="button" role="menuitem" onClick={() => app.frame.openRenameDialog(menu.document)}>
        重命名
      </button>
      <button type="button" role="menuitem" onClick={() => app.operations.openHistory(menu.document)}>
        历史版本
      </button>
      <button
        type="button"
        role="menuitem"
        onClick={() => {
          app.frame.closeDocumentMenu();
          app.transfer.exportDocument(menu.document);
        }}
      >
        导出
      </button>
      <button type="button" role="menuitem" className="danger" onClick={() => app.frame.openDeleteDialog(menu.document)}>
        删除
      </button>
    </Menu>
  );
}
