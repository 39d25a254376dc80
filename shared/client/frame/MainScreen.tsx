import { useEffect } from 'react';
import type { App } from './app';
import { CreateDocumentDialog, DeleteDialog } from './DocumentDialogs';
import { EditorArea } from './EditorArea';
import { Sidebar } from './Sidebar';
import { useStore } from './useStore';

/** The main screen: the sidebar beside the editor area, with the dialogs and the error toast above them. */
export function MainScreen({ app }: { app: App }) {
  const { mobileEditorOpen, errorText, createDialogOpen, deleteDialogOpen, accountMenuOpen } = useStore(app.frame.store);
  const overlayOpen = createDialogOpen || deleteDialogOpen || accountMenuOpen;

  useEffect(() => {
    if (!overlayOpen) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') app.frame.escape();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [overlayOpen, app.frame]);

  return (
    <div className={mobileEditorOpen ? 'app-shell mobile-editor-open' : 'app-shell'}>
      <Sidebar app={app} />
      <EditorArea app={app} />
      {createDialogOpen && <CreateDocumentDialog app={app} />}
      {deleteDialogOpen && <DeleteDialog app={app} />}
      {errorText && (
        <button type="button" className="error-toast" onClick={() => app.frame.showError('')}>
          {errorText}
        </button>
      )}
    </div>
  );
}
