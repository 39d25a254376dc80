import type { ListedDocument } from '../documents/documentList';
import type { UpdatePolicy } from '../service/records';
import { Store } from '../service/store';

export type Panel = 'none' | 'settings' | 'about' | 'feedback' | 'feedbackHistory';

export interface FrameState {
  /** The shared error text: the toast on the main screen, the error box on the sign-in screen. */
  readonly errorText: string;
  /** Which panel replaces the editor. */
  readonly panel: Panel;
  /** Narrow layout: the editor area shows instead of the sidebar. Elsewhere it only decides history pushes. */
  readonly mobileEditorOpen: boolean;
  readonly accountMenuOpen: boolean;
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

export const EDITOR_HISTORY_QUERY = '(max-width: 760px)';

const closedOverlays = {
  panel: 'none',
  mobileEditorOpen: false,
  accountMenuOpen: false,
  createDialogOpen: false,
  creatingDocument: false,
  renameTarget: null,
  renameDraft: '',
  renaming: false,
  deleteDialogOpen: false,
  deleteTarget: null,
  deleting: false,
} as const satisfies Omit<FrameState, 'errorText'>;

export interface FrameDeps {
  readonly viewport: Viewport;
  readonly history: PageHistory;
}

function historyState(value: unknown): Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

/** Owner of the frame's interface state and its navigation. */
export class FrameModel {
  readonly store = new Store<FrameState>({ errorText: '', ...closedOverlays });

  constructor(private readonly deps: FrameDeps) {}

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

  /** The frame's part of opening a document: panels close, and narrow windows get a history entry to go back by. */
  documentOpened(documentId: string): void {
    this.store.update({ panel: 'none' });
    if (this.deps.viewport.matches(EDITOR_HISTORY_QUERY) && !this.state.mobileEditorOpen) {
      this.deps.history.push({ ...historyState(this.deps.history.state()), quilletEditor: true, documentId });
    }
    this.store.update({ mobileEditorOpen: true });
  }

  /** Leaves the editor in a narrow window; the document stays open. No width test: the history decides. */
  backToList(): void {
    if (historyState(this.deps.history.state()).quilletEditor) this.deps.history.back();
    else this.store.update({ mobileEditorOpen: false });
  }

  /** On every history pop: the entry now current decides the view; the open document never changes. */
  restoreFromHistory(state: unknown, documentOpen: boolean): void {
    const entry = historyState(state);
    const panelOf: Array<[string, Panel]> = [
      ['quilletFeedbackHistory', 'feedbackHistory'],
      ['quilletFeedback', 'feedback'],
      ['quilletSettings', 'settings'],
      ['quilletAbout', 'about'],
    ];
    const match = panelOf.find(([key]) => entry[key]);
    if (match) this.store.update({ panel: match[1], mobileEditorOpen: true });
    else this.store.update({ panel: 'none', mobileEditorOpen: Boolean(entry.quilletEditor) && documentOpen });
  }

  /** Starts following the history's pops; returns the function that stops. */
  followHistory(documentOpen: () => boolean): () => void {
    return this.deps.history.onPop((state) => this.restoreFromHistory(state, documentOpen()));
  }

  toggleAccountMenu(): void {
    this.store.update({ accountMenuOpen: !this.state.accountMenuOpen });
  }

  closeAccountMenu(): void {
    this.store.update({ accountMenuOpen: false });
  }

  openCreateDialog(): void {
    this.store.update({ createDialogOpen: true });
  }

  /** The chooser cannot be closed while its create is in flight. */
  closeCreateDialog(): void {
    if (!this.state.creatingDocument) this.store.update({ createDialogOpen: false });
  }

  openDeleteDialog(document: ListedDocument | null): void {
    this.store.update({ deleteTarget: document, deleteDialogOpen: true });
  }

  /** Closes the confirmation and forgets its target, unless its delete is in flight. */
  closeDeleteDialog(): void {
    if (!this.state.deleting) this.store.update({ deleteDialogOpen: false, deleteTarget: null });
  }

  /** Escape: closes every overlay whose request is not in flight. */
  escape(): void {
    const { deleting, creatingDocument, renaming } = this.state;
    this.store.update({
      accountMenuOpen: false,
      ...(deleting ? {} : { deleteDialogOpen: false, deleteTarget: null }),
      ...(creatingDocument ? {} : { createDialogOpen: false }),
      ...(renaming ? {} : { renameTarget: null }),
    });
  }

  /** The account's views and dialogs close with its session; the history entries stay. */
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
