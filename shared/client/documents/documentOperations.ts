// Creating, renaming and deleting: the list's operations, run from the chooser and the dialogs. Each one is
// single-shot while its request is in flight and reports its failure through the shared error text, unless
// the account signed out meanwhile: a refused request has then spoken through the session's own message.
import type { Document } from '../service/records';
import { failureText } from '../service/serviceClient';
import { batch } from '../base/store';
import type { DocumentListModel, ListedDocument } from './documentList';
import { hasUnsavedText, type EditingSessionModel } from './editingSession';

export const CREATE_FAILED = '创建失败';
export const RENAME_FAILED = '重命名失败';
export const DELETE_FAILED = '删除失败';

/** The document dialogs' state: the frame holds it, these operations move it along. */
export interface DocumentDialogsState {
  readonly createDialogOpen: boolean;
  /** A create request is in flight; the chooser cannot close meanwhile. */
  readonly creatingDocument: boolean;
  /** The rename dialog shows while this is set. */
  readonly renameTarget: ListedDocument | null;
  readonly renameDraft: string;
  readonly renaming: boolean;
  readonly deleteDialogOpen: boolean;
  /** Empty means the open document. */
  readonly deleteTarget: ListedDocument | null;
  readonly deleting: boolean;
}

/** What the operations ask of the frame. */
export interface OperationsFrame {
  readonly state: DocumentDialogsState;
  update(patch: Partial<DocumentDialogsState>): void;
  showError(text: string): void;
  closeDocumentMenu(): void;
  openHistory(): void;
  backToList(): void;
}

export interface DocumentOperationsDeps {
  readonly service: {
    createDocument(type: string): Promise<Document>;
    deleteDocument(id: string): Promise<void>;
  };
  readonly list: DocumentListModel;
  readonly editing: EditingSessionModel;
  readonly frame: OperationsFrame;
  readonly session: { tokenGuard(): () => boolean };
}

export class DocumentOperations {
  constructor(private readonly deps: DocumentOperationsDeps) {}

  /** Creates a document of that type and opens it, exactly as if the user had clicked it. */
  async newDocument(type: string): Promise<void> {
    const { frame, list, editing, session } = this.deps;
    if (frame.state.creatingDocument) return;
    const stillCurrent = session.tokenGuard();
    frame.update({ creatingDocument: true });
    try {
      const created = await this.deps.service.createDocument(type);
      if (!stillCurrent()) return;
      batch(() => {
        list.mergeDocument(created);
        frame.update({ createDialogOpen: false, creatingDocument: false });
        editing.openDocument(created);
      });
    } catch (error) {
      if (stillCurrent()) frame.showError(failureText(error, CREATE_FAILED));
    } finally {
      if (stillCurrent()) frame.update({ creatingDocument: false });
    }
  }

  /** Opens that document (as a click on its row would) and its history in the editor's place. */
  openHistory(document: Document): void {
    batch(() => {
      this.deps.frame.closeDocumentMenu();
      this.deps.editing.openDocument(document);
      this.deps.frame.openHistory();
    });
  }

  /** Renames `renameTarget` to the trimmed draft; a blank draft sends nothing. */
  async submitRename(): Promise<void> {
    const { frame, list, editing, session } = this.deps;
    const { renameTarget: target, renaming, renameDraft } = frame.state;
    if (!target || renaming) return;
    const title = renameDraft.trim();
    if (!title) return;
    const stillCurrent = session.tokenGuard();
    const isOpen = target.id === editing.state.openDocumentId;
    const hadEdits = isOpen && hasUnsavedText(editing.state);
    frame.update({ renaming: true });
    try {
      // The open document's rename carries the current content too, so waiting edits travel with it.
      const renamed = isOpen
        ? await editing.renameOpenDocument(title)
        : await editing.renameDocumentTitle(target.id, title);
      if (!stillCurrent()) return;
      batch(() => {
        list.mergeDocument(renamed);
        frame.update({ renameTarget: null, renaming: false });
      });
    } catch (error) {
      if (stillCurrent()) frame.showError(failureText(error, RENAME_FAILED));
      // Only an edit that was waiting when the rename took it along is sent again.
      if (hadEdits && stillCurrent()) editing.resumeEdits(target.id);
    } finally {
      if (stillCurrent()) frame.update({ renaming: false });
    }
  }

  /** Deletes `deleteTarget`, or the open document when there is no target. There is no undo. */
  async confirmDelete(): Promise<void> {
    const { frame, list, editing, session } = this.deps;
    const target = frame.state.deleteTarget ?? editing.state.openDocument;
    if (!target || frame.state.deleting) return;
    const stillCurrent = session.tokenGuard();
    const isOpen = target.id === editing.state.openDocumentId;
    frame.update({ deleting: true });
    // Deleting another document leaves the open one: its waiting edit goes out first.
    if (!isOpen) editing.flushWaitingEdit();
    const hadEdits = isOpen && editing.abandonEdits();
    try {
      await this.deps.service.deleteDocument(target.id);
      if (!stillCurrent()) return;
      batch(() => {
        list.removeDocument(target.id);
        frame.update({ deleteDialogOpen: false, deleteTarget: null, deleting: false });
        editing.documentDeleted(target.id, true);
        if (isOpen) frame.backToList();
      });
    } catch (error) {
      if (stillCurrent()) {
        frame.update({ deleteDialogOpen: false });
        if (hadEdits) editing.resumeEdits(target.id);
        frame.showError(failureText(error, DELETE_FAILED));
      }
    } finally {
      if (stillCurrent()) frame.update({ deleting: false });
    }
  }
}
