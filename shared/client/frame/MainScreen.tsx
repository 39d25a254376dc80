import { useEffect } from 'react';
import { CreateDocumentDialog, DeleteDialog, DocumentContextMenu, RenameDialog, type DocumentDialogsApp } from './DocumentDialogs';
import { EditorArea, type EditorAreaApp } from './EditorArea';
import { Chevron } from './icons';
import { Sidebar, type SidebarApp } from './Sidebar';
import { ExportChooser, ImportReportDialog, TransferProgressBar } from '../transfer/TransferViews';
import { useStore, useStoreSelector } from '../ui/useStore';

export type MainScreenApp = SidebarApp & EditorAreaApp & DocumentDialogsApp;

/** The main screen: the sidebar beside the editor area, with the menus, dialogs and the error toast above them. */
export function MainScreen({ app }: { app: MainScreenApp }) {
  const state = useStore(app.frame.store);
  // Not the progress: the bar follows that by itself, and the whole screen need not redraw with it.
  const exportTarget = useStoreSelector(app.transfer.store, (s) => s.exportTarget);
  const report = useStoreSelector(app.transfer.store, (s) => s.report);
  const { mobileEditorOpen, sidebarCollapsed, errorText, createDialogOpen, deleteDialogOpen, accountMenuOpen, contextMenu, renameTarget } =
    state;
  const overlayOpen = createDialogOpen || deleteDialogOpen || accountMenuOpen || contextMenu !== null || renameTarget !== null;

  useEffect(() => {
    if (!overlayOpen) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') app.frame.escape();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [overlayOpen, app.frame]);

  const classes = ['app-shell'];
  if (mobileEditorOpen) classes.push('mobile-editor-open');
  if (sidebarCollapsed) classes.push('sidebar-collapsed');
  const toggleLabel = sidebarCollapsed ? '展开左侧菜单' : '收起左侧菜单';
  return (
    <div className={classes.join(' ')}>
      <Sidebar app={app} />
      <button type="button" className="sidebar-toggle" aria-label={toggleLabel} title={toggleLabel} onClick={() => app.frame.toggleSidebar()}>
        <Chevron direction={sidebarCollapsed ? 'right' : 'left'} />
      </button>
      <EditorArea app={app} />
      {createDialogOpen && <CreateDocumentDialog app={app} />}
      {renameTarget && <RenameDialog app={app} />}
      {deleteDialogOpen && <DeleteDialog app={app} />}
      {contextMenu && <DocumentContextMenu key={`${contextMenu.document.id}:${contextMenu.x}:${contextMenu.y}`} app={app} />}
      {exportTarget && <ExportChooser transfer={app.transfer} />}
      {report && <ImportReportDialog transfer={app.transfer} />}
      <TransferProgressBar transfer={app.transfer} />
      {errorText && (
        <button type="button" className="error-toast" onClick={() => app.frame.showError('')}>
          {errorText}
        </button>
      )}
    </div>
  );
}
