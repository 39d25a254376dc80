import './history.css';
import { isSupportedDocumentType, normalizeDocumentType } from '../editors/documentTypes';
import type { DeletedDocument } from '../service/records';
import { ConfirmDialog } from '../ui/Dialog';
import { formatShortDateTime } from '../ui/formatTime';
import { PanelPage } from '../ui/PanelPage';
import { useStore } from '../ui/useStore';
import type { TrashModel } from './trashModel';

const BADGES: Record<string, { label: string; className: string }> = {
  text: { label: '文本', className: 'document-badge text-badge' },
  markdown: { label: 'Markdown', className: 'document-badge' },
  spreadsheet: { label: 'Excel', className: 'document-badge spreadsheet-badge' },
  todo: { label: 'TODO', className: 'document-badge todo-badge' },
};

function badgeOf(type: unknown) {
  const normalized = normalizeDocumentType(type);
  if (!isSupportedDocumentType(normalized)) return { label: '需要新版', className: 'document-badge unsupported-document-badge' };
  return BADGES[normalized]!;
}

/** What "最近删除" uses of the window's models. */
export interface TrashPageApp {
  readonly trash: TrashModel;
  readonly frame: { closeTrash(): void };
}

/** "最近删除": the deleted documents the service still keeps, each brought back or removed for good. */
export function TrashPage({ app }: { app: TrashPageApp }) {
  const { items, loading, failure, keepDays, confirming, busy } = useStore(app.trash.store);
  const trash = app.trash;
  const action =
    items.length > 0 ? (
      <button type="button" className="trash-empty" disabled={busy.size > 0} onClick={() => trash.askPurge({ kind: 'all' })}>
        清空
      </button>
    ) : undefined;
  return (
    <PanelPage className="trash-page" title="最近删除" backLabel="返回" onBack={() => app.frame.closeTrash()} action={action}>
      <div className="trash-content">
        <p className="trash-intro">删除的文档会在这里保留 {keepDays} 天，之后彻底清除。</p>
        {failure ? (
          <p className="trash-note history-failure">{failure}</p>
        ) : loading && items.length === 0 ? (
          <p className="trash-note">正在加载…</p>
        ) : items.length === 0 ? (
          <p className="trash-note">没有最近删除的文档</p>
        ) : (
          <ul className="trash-list">
            {items.map((item) => (
              <TrashRow key={item.id} item={item} busy={busy.has(item.id) || busy.has('*all')} trash={trash} />
            ))}
          </ul>
        )}
      </div>
      {confirming && (
        <ConfirmDialog
          heading={confirming.kind === 'all' ? '清空最近删除？' : '彻底删除这篇文档？'}
          text={
            confirming.kind === 'all'
              ? `最近删除中的 ${items.length} 篇文档将被彻底删除，无法恢复。`
              : `“${confirming.document.title}”将被彻底删除，无法恢复。`
          }
          confirmLabel={confirming.kind === 'all' ? '清空' : '彻底删除'}
          busyLabel="正在删除…"
          busy={busy.size > 0}
          onCancel={() => trash.cancelPurge()}
          onConfirm={() => void trash.confirmPurge()}
        />
      )}
    </PanelPage>
  );
}

function TrashRow({ item, busy, trash }: { item: DeletedDocument; busy: boolean; trash: TrashModel }) {
  const badge = badgeOf(item.type);
  return (
    <li className="trash-row">
      <span className="trash-row-text">
        <span className="document-row-title">
          <strong>{item.title}</strong>
          <span className={badge.className}>{badge.label}</span>
        </span>
        <small>
          删除于 <time dateTime={item.deletedAt}>{formatShortDateTime(item.deletedAt)}</time> · {item.size} 个字符
        </small>
      </span>
      <button type="button" className="trash-restore" disabled={busy} onClick={() => void trash.restore(item.id)}>
        恢复
      </button>
      <button type="button" className="trash-purge" disabled={busy} onClick={() => trash.askPurge({ kind: 'one', document: item })}>
        彻底删除
      </button>
    </li>
  );
}

export interface TrashLinkApp {
  readonly frame: { openTrash(): void };
}

/** The sidebar's way to "最近删除", below the document list. */
export function TrashLink({ app }: { app: TrashLinkApp }) {
  return (
    <button type="button" className="trash-link" onClick={() => app.frame.openTrash()}>
      <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
        <path d="M3 4.5h10M6.5 4.5V3h3v1.5M4.5 4.5l.6 8.5h5.8l.6-8.5" fill="none" stroke="currentColor" strokeWidth="1.3" strokeLinecap="round" strokeLinejoin="round" />
      </svg>
      最近删除
    </button>
  );
}
