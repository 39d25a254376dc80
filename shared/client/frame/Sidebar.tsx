import { memo, useEffect, useMemo, useRef, type CSSProperties, type ReactNode } from 'react';
import type { ListedDocument } from '../documents/documentList';
import { isSearching } from '../documents/documentSearch';
import type { SearchMatch } from '../documents/searchIndex';
import { hasUnsentEdits } from '../documents/editingSession';
import { isSupportedDocumentType } from '../editors/documentTypes';
import { TrashLink, type TrashLinkApp } from '../history/TrashPage';
import type { App } from './app';
import type { FrameModel } from './frameModel';
import { DocumentSearchField, DocumentSearchResults, type DocumentSearchApp } from './DocumentSearch';
import { formatShortDateTime } from '../ui/formatTime';
import { MarkedText } from '../ui/MarkedText';
import { Menu } from '../ui/Menu';
import { Chevron, ExitIcon, GearIcon, InfoIcon, Spinner } from './icons';
import { useStore, useStoreSelector } from '../ui/useStore';
import { useFileDrop } from '../transfer/TransferViews';

/**
 * Rows per block of the list. Only the blocks near the view are laid out and painted, and the browser keeps
 * a few dozen blocks rather than thousands of rows in step with the view: with 2,000 documents, bringing the
 * whole list back after a query costs a frame instead of several.
 */
const ROWS_PER_BLOCK = 50;

export type SidebarApp = Pick<App, 'documents' | 'editing' | 'feedback' | 'frame' | 'search' | 'session' | 'transfer' | 'update' | 'refreshDocuments'> &
  DocumentSearchApp &
  TrashLinkApp;

/** The list of the account's documents with its heading, and the account area below it. */
export function Sidebar({ app }: { app: SidebarApp }) {
  const { documents, documentsLoading } = useStore(app.documents.drawn);
  const openId = useStoreSelector(app.editing.store, (s) => s.openDocumentId);
  const searching = useStoreSelector(app.search.store, isSearching);
  // The same elements while only the search changes, so that starting or clearing a query passes the rows by.
  // Blocks are counted from the list's end and named by the rows after them: documents arriving at its top
  // (an import, or another device's) leave every block but the first as it was, and such a block is passed by.
  const rows = useMemo(() => {
    const blocks: ReactNode[] = [];
    const first = documents.length % ROWS_PER_BLOCK || ROWS_PER_BLOCK;
    for (let start = 0, end = first; start < documents.length; start = end, end += ROWS_PER_BLOCK) {
      const block = documents.slice(start, end);
      const activeId = block.some((document) => document.id === openId) ? openId : null;
      blocks.push(<DocumentBlock key={documents.length - end} documents={block} activeId={activeId} app={app} />);
    }
    return blocks;
  }, [documents, openId, app]);
  // Files dropped on the list come in as documents.
  const drop = useFileDrop((files) => void app.transfer.importFiles(files));
  const listClasses = ['document-list'];
  if (searching) listClasses.push('searching');
  if (drop.dropping) listClasses.push('drop-target');
  return (
    <aside className="sidebar">
      <div className="sidebar-top">
        <div className="logo">
          <img src="/logo.svg" alt="" />
          <span>Corvelle</span>
        </div>
        <button type="button" className="new-button" hidden={documentsLoading} onClick={() => app.frame.openCreateDialog()}>
          ＋ 新建文档
        </button>
        <DocumentSearchField app={app} />
      </div>
      <div className="list-heading">
        <span>我的文档</span>
        <button type="button" onClick={() => void app.refreshDocuments()}>
          刷新
        </button>
      </div>
      {/* While a query stands the list is hidden with its layout kept: laying out a long list again costs far more. */}
      <div className={listClasses.join(' ')} {...drop.handlers}>
        {documentsLoading ? (
          <div className="documents-loading">
            <Spinner />
            正在加载文档…
          </div>
        ) : (
          <>
            {searching && (
              <DocumentSearchResults
                app={app}
                row={(document, match) => (
                  <DocumentRow
                    key={document.id}
                    document={document}
                    match={match}
                    active={document.id === openId}
                    onOpen={app.editing.openDocument.bind(app.editing)}
                    onMenu={app.frame.openDocumentMenu.bind(app.frame)}
                  />
                )}
              />
            )}
            <div className="document-list-rows">
              {documents.length === 0 ? <p className="empty">还没有文档</p> : rows}
            </div>
          </>
        )}
      </div>
      <TrashLink app={app} />
      <AccountArea app={app} />
    </aside>
  );
}

/** One block of the list's rows; drawn again only when one of its records, or which of them is open, changed. */
const DocumentBlock = memo(function DocumentBlock({ documents, activeId, app }: { documents: readonly ListedDocument[]; activeId: string | null; app: SidebarApp }) {
  return (
    <div className="document-list-block" style={{ '--rows': documents.length } as CSSProperties}>
      {documents.map((document) => (
        <DocumentRow
          key={document.id}
          document={document}
          active={document.id === activeId}
          onOpen={app.editing.openDocument.bind(app.editing)}
          onMenu={app.frame.openDocumentMenu.bind(app.frame)}
        />
      ))}
    </div>
  );
}, (before, after) => before.activeId === after.activeId && before.documents.length === after.documents.length && before.documents.every((document, k) => document === after.documents[k]));

const BADGES: Record<string, { label: string; className: string }> = {
  markdown: { label: 'Markdown', className: 'document-badge' },
  spreadsheet: { label: 'Excel', className: 'document-badge spreadsheet-badge' },
  todo: { label: 'TODO', className: 'document-badge todo-badge' },
};
const UNSUPPORTED_BADGE = { label: '需要新版', className: 'document-badge unsupported-document-badge' };

function badgeOf(type: string) {
  if (!isSupportedDocumentType(type)) return UNSUPPORTED_BADGE;
  return BADGES[type] ?? null;
}

// Rows redraw only when their own record or highlight changes, not on every keystroke in the editor.
const DocumentRow = memo(function DocumentRow({
  document,
  match,
  active,
  onOpen,
  onMenu,
}: {
  document: ListedDocument;
  /** Where a standing search found the document: its words are marked, with a line of the text. */
  match?: SearchMatch;
  active: boolean;
  onOpen: (document: ListedDocument) => void;
  onMenu: FrameModel['openDocumentMenu'];
}) {
  const badge = badgeOf(document.type);
  return (
    <button
      type="button"
      className={active ? 'document-row active' : 'document-row'}
      onClick={() => onOpen(document)}
      onContextMenu={(event) => {
        event.preventDefault();
        event.stopPropagation();
        onMenu(document, { x: event.clientX, y: event.clientY }, { width: window.innerWidth, height: window.innerHeight });
      }}
      onKeyDown={(event) => {
        // The keyboard's way to the same menu, opened under the row rather than at a pointer.
        if (event.key !== 'ContextMenu' && !(event.key === 'F10' && event.shiftKey)) return;
        event.preventDefault();
        event.stopPropagation();
        const row = event.currentTarget.getBoundingClientRect();
        onMenu(document, { x: row.left + 12, y: row.bottom }, { width: window.innerWidth, height: window.innerHeight });
      }}
    >
      <span className="document-row-title">
        <strong>{match ? <MarkedText text={document.title} marks={match.title} /> : document.title}</strong>
        {badge && <span className={badge.className}>{badge.label}</span>}
      </span>
      {match?.snippet && (
        <span className="document-search-snippet">
          <MarkedText text={match.snippet.text} marks={match.snippet.marks} />
        </span>
      )}
      <time dateTime={document.updatedAt}>{formatShortDateTime(document.updatedAt)}</time>
    </button>
  );
}, (before, after) => before.document === after.document && before.match === after.match && before.active === after.active);

/** The last two characters of the phone number, or "我" when no user is known. */
export function avatarText(phone: string | undefined): string {
  return phone ? phone.slice(-2) : '我';
}

function AccountArea({ app }: { app: SidebarApp }) {
  const { user, connected } = useStore(app.session.store);
  const unsent = useStoreSelector(app.editing.store, hasUnsentEdits);
  const open = useStoreSelector(app.frame.store, (s) => s.accountMenuOpen);
  const recommended = useStoreSelector(app.update.store, (s) => s.record?.policy === 'recommended');
  const wrap = useRef<HTMLDivElement>(null);

  // A press anywhere outside the trigger and the menu closes the menu.
  useEffect(() => {
    if (!open) return;
    const onPress = (event: PointerEvent) => {
      if (wrap.current && !wrap.current.contains(event.target as Node)) app.frame.closeAccountMenu();
    };
    document.addEventListener('pointerdown', onPress);
    return () => document.removeEventListener('pointerdown', onPress);
  }, [open, app.frame]);

  const phone = user?.phone ?? '';
  const avatar = <span className="account-avatar">{avatarText(user?.phone)}</span>;
  const unread = useStoreSelector(app.feedback.store, (s) => s.unreadFeedbackCount > 0);
  const notice = recommended || unread;
  const dot = notice ? <span className="notification-dot" role="img" aria-label="有未读信息" /> : null;
  return (
    <div className="account-menu-wrap" ref={wrap}>
      {open && (
        <AccountMenu app={app} avatar={avatar} phone={phone} connected={connected} unsent={unsent} dot={dot} />
      )}
      <button
        type="button"
        id="account-trigger"
        className="account-trigger"
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? 'account-menu' : undefined}
        onClick={() => app.frame.toggleAccountMenu()}
      >
        {avatar}
        <span className="account-text">
          <span className="account-phone">
            {phone}
            {dot}
          </span>
          <span className={connected && !unsent ? 'account-status online' : 'account-status'}>
            <span className="status-dot" />
            {!connected ? '离线' : unsent ? UNSENT_TEXT : '已同步'}
          </span>
        </span>
        <Chevron direction={open ? 'up' : 'down'} className="account-chevron" />
      </button>
    </div>
  );
}

/** The open account menu: the profile line above the menu proper, which holds only its three items. */
/** The connection line while a document's edit has not reached the service: a failed save, or one still on its way. */
const UNSENT_TEXT = '有未同步的修改';

function AccountMenu({
  app,
  avatar,
  phone,
  connected,
  unsent,
  dot,
}: {
  app: SidebarApp;
  avatar: ReactNode;
  phone: string;
  connected: boolean;
  unsent: boolean;
  dot: ReactNode;
}) {
  const items = useRef<HTMLDivElement>(null);
  return (
    <div className="account-menu">
      <div className="account-profile">
        {avatar}
        <span>
          <strong>{phone}</strong>
          <small>{!connected ? '当前处于离线状态' : unsent ? UNSENT_TEXT : '所有文档已同步'}</small>
        </span>
      </div>
      <hr />
      <Menu ref={items} id="account-menu" className="account-menu-items" aria-labelledby="account-trigger" onClose={() => app.frame.closeAccountMenu()}>
        <button type="button" role="menuitem" className="account-menu-item" onClick={() => app.frame.openSettings()}>
          <GearIcon className="menu-icon" />
          <span className="menu-label">设置</span>
          <span className="menu-chevron" aria-hidden="true">
            ›
          </span>
        </button>
        <button type="button" role="menuitem" className="account-menu-item" onClick={() => app.frame.openAbout()}>
          <InfoIcon className="menu-icon" />
          <span className="menu-label">
            关于
            {dot}
          </span>
          <span className="menu-chevron" aria-hidden="true">
            ›
          </span>
        </button>
        <button type="button" role="menuitem" className="account-menu-item signout" onClick={() => app.session.signOut()}>
          <ExitIcon className="menu-icon" />
          <span>退出账号</span>
        </button>
      </Menu>
    </div>
  );
}
