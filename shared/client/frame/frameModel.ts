import type { ListedDocument } from '../documents/documentList';
import type { DocumentDialogsState } from '../documents/documentOperations';
import type { UpdatePolicy } from '../service/records';
import { StoreKeys, type LocalStore } from '../base/localStore';
import { Store } from '../base/store';

export type Panel = 'none' | 'settings' | 'about' | 'feedback' | 'feedbackHistory' | 'history' | 'trash';

/** The document menu: shown for that document with its top left corner at (x, y) in the viewport. */
export interface ContextMenu {
  readonly document: ListedDocument;
  readonly x: number;
  readonly y: number;
}

export interface FrameState extends DocumentDialogsState {
  /** The shared error text: the toast on the main screen, the error box on the sign-in screen. */
  readonly errorText: string;
  /** Which panel replaces the editor. */
  readonly panel: Panel;
  /** Narrow layout: the editor area shows instead of the sidebar. Elsewhere it only decides history pushes. */
  readonly mobileEditorOpen: boolean;
  /** Folded away in the wide layouts; stored, and kept through sign-outs. */
  readonly sidebarCollapsed: boolean;
  readonly accountMenuOpen: boolean;
  readonly contextMenu: ContextMenu | null;
}

/** The page's viewport width tests, made at the moment of an action. */
export interface Viewport {
  matches(mediaQuery: string): boolean;
}

/** The page's session history, for the back gesture in narrow windows. */
export interface PageHistory {
  state(): unknown;
  push(state: Record<string, unknown>): void;
  back(): void;
  onPop(listener: (state: unknown) => void): () => void;
}

/** Opening a document adds a history entry up to this width. */
export const EDITOR_HISTORY_QUERY = '(max-width: 760px)';
/** The narrow layout: one pane at a time; opening a panel adds a history entry. */
export const NARROW_QUERY = '(max-width: 650px)';

/** A title's limit in characters (code points), as the service counts them: an emoji is one. */
export const RENAME_MAX_LENGTH = 100;

/** The first `count` characters of `text`, a pair of UTF-16 halves never split. */
function firstCharacters(text: string, count: number): string {
  const characters = Array.from(text);
  return characters.length > count ? characters.slice(0, count).join('') : text;
}

const closedOverlays = {
  panel: 'none',
  mobileEditorOpen: false,
  accountMenuOpen: false,
  contextMenu: null,
  createDialogOpen: false,
  creatingDocument: false,
  renameTarget: null,
  renameDraft: '',
  renaming: false,
  deleteDialogOpen: false,
  deleteTarget: null,
  deleting: false,
} as const satisfies Omit<FrameState, 'errorText' | 'sidebarCollapsed'>;

// Room the menu needs: 164 px wide plus a margin, four items high plus a margin.
const MENU_CLEARANCE_X = 174;
const MENU_CLEARANCE_Y = 172;
const MENU_EDGE = 8;

/**
 * Where the document menu opens for a pointer at (x, y): never nearer than 8 px to the top or left edge,
 * nor nearer than its own size to the right or bottom edge while the viewport has room for both.
 */
export function placeDocumentMenu(
  pointer: { x: number; y: number },
  viewport: { width: number; height: number },
): { x: number; y: number } {
  return {
    x: Math.max(MENU_EDGE, Math.min(pointer.x, viewport.width - MENU_CLEARANCE_X)),
    y: Math.max(MENU_EDGE, Math.min(pointer.y, viewport.height - MENU_CLEARANCE_Y)),
  };
}

/** One Escape press: every menu closes, and every dialog whose request is not in flight. */
export function escapePatch(state: FrameState): Partial<FrameState> {
  return {
    accountMenuOpen: false,
    contextMenu: null,
    ...(state.deleting ? {} : { deleteDialogOpen: false, deleteTarget: null }),
    ...(state.creatingDocument ? {} : { createDialogOpen: false }),
    ...(state.renaming ? {} : { renameTarget: null }),
  };
}

/** Which panel a history entry stands for, the most specific first. */
const PANEL_ENTRIES: ReadonlyArray<readonly [string, Panel]> = [
  ['quilletTrash', 'trash'],
  ['quilletHistory', 'history'],
  ['quilletFeedbackHistory', 'feedbackHistory'],
  ['quilletFeedback', 'feedback'],
  ['quilletSettings', 'settings'],
  ['quilletAbout', 'about'],
];

/** The view a history entry brings back; the open document is never read back from it. */
export function viewOfHistoryEntry(state: unknown, documentOpen: boolean): Pick<FrameState, 'panel' | 'mobileEditorOpen'> {
  const entry = historyState(state);
  const match = PANEL_ENTRIES.find(([key]) => entry[key]);
  if (match) return { panel: match[1], mobileEditorOpen: true };
  return { panel: 'none', mobileEditorOpen: Boolean(entry.quilletEditor) && documentOpen };
}

export interface FrameDeps {
  readonly viewport: Viewport;
  readonly history: PageHistory;
  readonly localStore: LocalStore;
}

function historyState(value: unknown): Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

/** Hooks the feedback pages attach to their openings. */
export interface PanelHooks {
  /** Opening the Feedback page clears its success note. */
  feedbackOpened(): void;
  /** Opening the feedback history starts loading it. */
  feedbackHistoryOpened(): void;
  /** Opening a document's history starts loading it. */
  historyOpened(): void;
  /** Opening "最近删除" starts loading it. */
  trashOpened(): void;
}

/** Owner of the frame's interface state and its navigation. */
export class FrameModel {
  readonly store: Store<FrameState>;
  readonly panelHooks: PanelHooks = {
    feedbackOpened: () => undefined,
    feedbackHistoryOpened: () => undefined,
    historyOpened: () => undefined,
    trashOpened: () => undefined,
  };
  /** Where "最近删除" goes back to: the settings page when it was opened from there. */
  private trashReturn: Panel = 'none';

  constructor(private readonly deps: FrameDeps) {
    this.store = new Store<FrameState>({
      errorText: '',
      sidebarCollapsed: deps.localStore.get(StoreKeys.sidebarCollapsed) === 'true',
      ...closedOverlays,
    });
  }

  get state(): FrameState {
    return this.store.get();
  }

  /** An empty text clears the error. */
  showError(text: string): void {
    this.store.update({ errorText: text });
  }

  update(patch: Partial<FrameState>): void {
    this.store.update(patch);
  }

  toggleSidebar(): void {
    const sidebarCollapsed = !this.state.sidebarCollapsed;
    this.deps.localStore.set(StoreKeys.sidebarCollapsed, sidebarCollapsed ? 'true' : 'false');
    this.store.update({ sidebarCollapsed });
  }

  // --- navigation ---------------------------------------------------------------------------------

  /** The frame's part of opening a document: panels close, and narrow windows get a history entry to go back by. */
  documentOpened(documentId: string): void {
    this.store.update({ panel: 'none' });
    if (this.deps.viewport.matches(EDITOR_HISTORY_QUERY) && !this.state.mobileEditorOpen) {
      this.deps.history.push({ ...this.currentEntry(), quilletEditor: true, documentId });
    }
    this.store.update({ mobileEditorOpen: true });
  }

  /** Leaves the editor in a narrow window; the document stays open. No width test: the history decides. */
  backToList(): void {
    if (this.currentEntry().quilletEditor) this.deps.history.back();
    else this.store.update({ mobileEditorOpen: false });
  }

  openSettings(): void {
    this.openFromAccountMenu('settings', 'quilletSettings');
  }

  closeSettings(): void {
    this.closePanel('quilletSettings', 'none');
  }

  openAbout(): void {
    this.openFromAccountMenu('about', 'quilletAbout');
  }

  closeAbout(): void {
    this.closePanel('quilletAbout', 'none');
  }

  /** From the About page. Its entry carries nothing over: the back step always lands on About. */
  openFeedback(): void {
    this.store.update({ panel: 'feedback' });
    this.panelHooks.feedbackOpened();
    if (this.narrow()) this.deps.history.push({ quilletFeedback: true });
  }

  closeFeedback(): void {
    this.closePanel('quilletFeedback', 'about');
  }

  /** From the Feedback page. */
  openFeedbackHistory(): void {
    this.store.update({ panel: 'feedbackHistory' });
    this.panelHooks.feedbackHistoryOpened();
    if (this.narrow()) this.deps.history.push({ quilletFeedbackHistory: true });
  }

  closeFeedbackHistory(): void {
    this.closePanel('quilletFeedbackHistory', 'feedback');
  }

  /** The open document's history, in the editor's place; back returns to the document. */
  openHistory(): void {
    this.store.update({ contextMenu: null, panel: 'history' });
    this.panelHooks.historyOpened();
    if (this.narrow()) {
      this.deps.history.push({ ...this.currentEntry(), quilletHistory: true });
      this.store.update({ mobileEditorOpen: true });
    }
  }

  closeHistory(): void {
    this.closePanel('quilletHistory', 'none');
  }

  /** From the sidebar or the settings page; back returns to where it was opened from. */
  openTrash(): void {
    const from = this.state.panel;
    this.trashReturn = from === 'settings' ? 'settings' : 'none';
    this.store.update({ accountMenuOpen: false, panel: 'trash' });
    this.panelHooks.trashOpened();
    if (this.narrow()) {
      this.deps.history.push({ ...(from === 'settings' ? {} : this.currentEntry()), quilletTrash: true });
      this.store.update({ mobileEditorOpen: true });
    }
  }

  closeTrash(): void {
    this.closePanel('quilletTrash', this.trashReturn);
  }

  /** On every history pop: the entry now current decides the view; the open document never changes. */
  restoreFromHistory(state: unknown, documentOpen: boolean): void {
    this.store.update(viewOfHistoryEntry(state, documentOpen));
  }

  /** Starts following the history's pops; returns the function that stops. */
  followHistory(documentOpen: () => boolean): () => void {
    return this.deps.history.onPop((state) => this.restoreFromHistory(state, documentOpen()));
  }

  private openFromAccountMenu(panel: Panel, entryKey: string): void {
    this.store.update({ accountMenuOpen: false, panel });
    if (this.narrow() && !this.state.mobileEditorOpen) {
      this.deps.history.push({ ...this.currentEntry(), [entryKey]: true });
      this.store.update({ mobileEditorOpen: true });
    }
  }

  /** With its own history entry current the panel is left by going back; otherwise it gives way to `fallback`. */
  private closePanel(entryKey: string, fallback: Panel): void {
    if (this.narrow() && this.currentEntry()[entryKey]) this.deps.history.back();
    else this.store.update({ panel: fallback });
  }

  private narrow(): boolean {
    return this.deps.viewport.matches(NARROW_QUERY);
  }

  private currentEntry(): Record<string, unknown> {
    return historyState(this.deps.history.state());
  }

  // --- menus and dialogs --------------------------------------------------------------------------

  toggleAccountMenu(): void {
    this.store.update({ accountMenuOpen: !this.state.accountMenuOpen });
  }

  closeAccountMenu(): void {
    this.store.update({ accountMenuOpen: false });
  }

  /** A row's secondary click: the account menu gives way to the document menu at the pointer. */
  openDocumentMenu(document: ListedDocument, pointer: { x: number; y: number }, viewport: { width: number; height: number }): void {
    this.store.update({ accountMenuOpen: false, contextMenu: { document, ...placeDocumentMenu(pointer, viewport) } });
  }

  closeDocumentMenu(): void {
    this.store.update({ contextMenu: null });
  }

  openCreateDialog(): void {
    this.store.update({ createDialogOpen: true });
  }

  /** The chooser cannot be closed while its create is in flight. */
  closeCreateDialog(): void {
    if (!this.state.creatingDocument) this.store.update({ createDialogOpen: false });
  }

  openRenameDialog(document: ListedDocument): void {
    this.store.update({ contextMenu: null, renameTarget: document, renameDraft: document.title });
  }

  /**
   * The draft takes no more than the limit, however the text arrives. A longer title written elsewhere is
   * kept whole until the user shortens it, so merely opening the dialog never cuts it.
   */
  setRenameDraft(text: string): void {
    const limit = Math.max(RENAME_MAX_LENGTH, Array.from(this.state.renameDraft).length);
    this.store.update({ renameDraft: firstCharacters(text, limit) });
  }

  /** The rename dialog cannot be closed while its rename is in flight. */
  closeRenameDialog(): void {
    if (!this.state.renaming) this.store.update({ renameTarget: null });
  }

  /** No document means the open one. */
  openDeleteDialog(document: ListedDocument | null): void {
    this.store.update({ contextMenu: null, deleteTarget: document, deleteDialogOpen: true });
  }

  /** Closes the confirmation and forgets its target, unless its delete is in flight. */
  closeDeleteDialog(): void {
    if (!this.state.deleting) this.store.update({ deleteDialogOpen: false, deleteTarget: null });
  }

  escape(): void {
    this.store.update(escapePatch(this.state));
  }

  /** The account's views and dialogs close with its session; the history entries and the sidebar stay. */
  resetForSessionEnd(): void {
    this.store.update(closedOverlays);
  }
}

export type Screen = 'force-update' | 'onboarding' | 'main' | 'auth';

/** The first rule that applies fills the window. */
export function chooseScreen(input: { policy: UpdatePolicy; showOnboarding: boolean; token: string }): Screen {
  if (input.policy === 'required') return 'force-update';
  if (input.showOnboarding) return 'onboarding';
  if (input.token) return 'main';
  return 'auth';
}

/** The browser's history and media queries. */
export function browserHistory(win: Window = window): PageHistory {
  return {
    state: () => win.history.state,
    push: (state) => win.history.pushState(state, ''),
    back: () => win.history.back(),
    onPop(listener) {
      const handler = (event: PopStateEvent) => listener(event.state);
      win.addEventListener('popstate', handler);
      return () => win.removeEventListener('popstate', handler);
    },
  };
}

export function browserViewport(win: Window = window): Viewport {
  return { matches: (query) => win.matchMedia(query).matches };
}
