import { describe, expect, it } from 'vitest';
import { normalizeDocument } from '../documents/documentList';
import { memoryLocalStore } from '../base/localStore';
import { doc } from '../test/documents';
import { FakeNavigation } from '../test/harness';
import { chooseScreen, escapePatch, FrameModel, placeDocumentMenu, type FrameState } from './frameModel';

function frameAt(width: number, stored: Record<string, string> = {}) {
  const nav = new FakeNavigation();
  nav.width = width;
  const store = memoryLocalStore(stored);
  const frame = new FrameModel({ viewport: nav, history: nav, localStore: store });
  // As the app wires it: pops restore the view; `open` says whether a document is open.
  const open = { document: true };
  frame.followHistory(() => open.document);
  const view = () => ({ panel: frame.state.panel, mobileEditorOpen: frame.state.mobileEditorOpen });
  return { nav, store, frame, open, view };
}

const A = normalizeDocument(doc('a', { title: '甲' }));

describe('screen choice', () => {
  it.each([
    ['required', true, 'tok', 'force-update'],
    ['required', false, '', 'force-update'],
    ['recommended', true, 'tok', 'onboarding'],
    ['none', true, '', 'onboarding'],
    ['recommended', false, 'tok', 'main'],
    ['none', false, '', 'auth'],
  ] as const)('policy %s, onboarding %s, token %j: %s', (policy, showOnboarding, token, screen) => {
    expect(chooseScreen({ policy, showOnboarding, token })).toBe(screen);
  });
});

describe('sidebar', () => {
  it.each([
    [undefined, false],
    ['true', true],
    ['false', false],
    ['TRUE', false],
    ['1', false],
  ])('stored %j reads as collapsed %s', (stored, collapsed) => {
    const { frame } = frameAt(1120, stored === undefined ? {} : { 'quillet-sidebar-collapsed': stored });
    expect(frame.state.sidebarCollapsed).toBe(collapsed);
  });

  it('stores every toggle, and keeps the state through a session end', () => {
    const { frame, store } = frameAt(1120);
    frame.toggleSidebar();
    expect(store.dump()).toEqual({ 'quillet-sidebar-collapsed': 'true' });
    frame.resetForSessionEnd();
    expect(frame.state.sidebarCollapsed).toBe(true);
    frame.toggleSidebar();
    expect(store.dump()).toEqual({ 'quillet-sidebar-collapsed': 'false' });
  });
});

describe('history entries', () => {
  // Opening a document pushes at 760 px and less; opening a panel from the account menu at 650 px and less.
  it.each([
    [600, 1, { quilletEditor: true, documentId: 'a' }],
    [650, 1, { quilletEditor: true, documentId: 'a' }],
    [700, 1, { quilletEditor: true, documentId: 'a' }],
    [760, 1, { quilletEditor: true, documentId: 'a' }],
    [761, 0, null],
    [900, 0, null],
  ])('opening a document at %i px pushes %i entry', (width, pushes, entry) => {
    const { nav, frame, view } = frameAt(width);
    frame.documentOpened('a');
    expect(nav.entries.length - 1).toBe(pushes);
    expect(nav.state()).toEqual(entry);
    expect(view()).toEqual({ panel: 'none', mobileEditorOpen: true });
    // Only the first opening pushes; a second one with the editor showing does not.
    frame.documentOpened('b');
    expect(nav.entries.length - 1).toBe(pushes);
  });

  it('at 700 px the back step after opening changes nothing visible in the wide layout', () => {
    const { nav, frame, view } = frameAt(700);
    frame.documentOpened('a');
    nav.back();
    expect(view()).toEqual({ panel: 'none', mobileEditorOpen: false });
    expect(nav.index).toBe(0);
  });

  it('carries the current entry over into the pushed one', () => {
    const { nav, frame } = frameAt(600);
    nav.entries[0] = { fromElsewhere: 1 };
    frame.openSettings();
    expect(nav.state()).toEqual({ fromElsewhere: 1, quilletSettings: true });
  });

  it.each([
    ['openSettings', 'settings', 'quilletSettings'],
    ['openAbout', 'about', 'quilletAbout'],
  ] as const)('%s closes the account menu; at 650 px pushes only while the list shows', (operation, panel, key) => {
    const narrow = frameAt(650);
    narrow.frame.toggleAccountMenu();
    narrow.frame[operation]();
    expect(narrow.frame.state.accountMenuOpen).toBe(false);
    expect(narrow.view()).toEqual({ panel, mobileEditorOpen: true });
    expect(narrow.nav.state()).toEqual({ [key]: true });
    // With the editor area already showing (a panel reached from another panel), nothing more is pushed.
    narrow.frame[operation]();
    expect(narrow.nav.entries).toHaveLength(2);

    const wide = frameAt(651);
    wide.frame[operation]();
    expect(wide.view()).toEqual({ panel, mobileEditorOpen: false });
    expect(wide.nav.entries).toHaveLength(1);
  });

  it.each([
    ['openFeedback', 'feedback', { quilletFeedback: true }],
    ['openFeedbackHistory', 'feedbackHistory', { quilletFeedbackHistory: true }],
  ] as const)('%s pushes a fresh entry at 650 px and less whatever shows, and none wider', (operation, panel, entry) => {
    const narrow = frameAt(650);
    narrow.frame.update({ mobileEditorOpen: true });
    narrow.nav.entries[0] = { quilletAbout: true };
    narrow.frame[operation]();
    expect(narrow.frame.state.panel).toBe(panel);
    expect(narrow.nav.state()).toEqual(entry);

    const wide = frameAt(700);
    wide.frame[operation]();
    expect(wide.frame.state.panel).toBe(panel);
    expect(wide.nav.entries).toHaveLength(1);
  });

  it('runs the feedback pages\' own steps on opening', () => {
    const { frame } = frameAt(1120);
    const calls: string[] = [];
    frame.panelHooks.feedbackOpened = () => calls.push('note cleared');
    frame.panelHooks.feedbackHistoryOpened = () => calls.push('history loading');
    frame.openFeedback();
    frame.openFeedbackHistory();
    expect(calls).toEqual(['note cleared', 'history loading']);
  });

  it('walks list, About, Feedback, history and back three times to the list at 600 px', () => {
    const { nav, frame, view } = frameAt(600);
    frame.openAbout();
    frame.openFeedback();
    frame.openFeedbackHistory();
    expect(nav.entries).toHaveLength(4);
    frame.closeFeedbackHistory();
    expect(view()).toEqual({ panel: 'feedback', mobileEditorOpen: true });
    nav.back(); // the system back gesture
    expect(view()).toEqual({ panel: 'about', mobileEditorOpen: true });
    frame.closeAbout();
    expect(view()).toEqual({ panel: 'none', mobileEditorOpen: false });
    expect(nav.index).toBe(0);
  });

  // Without their own entry current, the close operations only step to the panel below.
  it.each([
    ['closeSettings', 'settings', 'none'],
    ['closeAbout', 'about', 'none'],
    ['closeFeedback', 'feedback', 'about'],
    ['closeFeedbackHistory', 'feedbackHistory', 'feedback'],
  ] as const)('%s without its entry: %s gives way to %s, mobileEditorOpen unchanged', (operation, from, to) => {
    for (const width of [600, 1120]) {
      const { nav, frame } = frameAt(width);
      frame.update({ panel: from, mobileEditorOpen: true });
      frame[operation]();
      expect(frame.state).toMatchObject({ panel: to, mobileEditorOpen: true });
      expect(nav.index).toBe(0);
    }
  });

  it('closes Settings by going back only at 650 px and less, even with its entry current', () => {
    const { nav, frame, view } = frameAt(600);
    frame.openSettings();
    nav.width = 900; // the window widened after the push
    frame.closeSettings();
    expect(nav.index).toBe(1);
    expect(view()).toEqual({ panel: 'none', mobileEditorOpen: true });
  });

  it.each([
    [{ quilletFeedbackHistory: true, quilletSettings: true }, true, 'feedbackHistory', true],
    [{ quilletFeedback: true, quilletAbout: true }, false, 'feedback', true],
    [{ quilletSettings: true, quilletAbout: true }, false, 'settings', true],
    [{ quilletAbout: true, quilletEditor: true }, false, 'about', true],
    [{ quilletEditor: true, documentId: 'gone' }, true, 'none', true],
    [{ quilletEditor: true, documentId: 'a' }, false, 'none', false],
    [{ quilletEditor: false }, true, 'none', false],
    [null, true, 'none', false],
    ['not an object', true, 'none', false],
    [[1, 2], true, 'none', false],
  ])('a pop to %j with a document open %s shows %s, editor area %s', (state, documentOpen, panel, mobileEditorOpen) => {
    const { nav, frame, open, view } = frameAt(600);
    frame.update({ panel: 'settings', mobileEditorOpen: !mobileEditorOpen });
    open.document = documentOpen;
    nav.entries.splice(0, nav.entries.length, state, { quilletSettings: true });
    nav.index = 1;
    nav.back();
    expect(view()).toEqual({ panel, mobileEditorOpen });
    // A pop never pushes.
    expect(nav.entries).toHaveLength(2);
  });

  it('backToList goes back over an editor entry and otherwise only shows the list, at any width', () => {
    const { nav, frame, view } = frameAt(600);
    frame.documentOpened('a');
    frame.backToList();
    expect(nav.index).toBe(0);
    expect(view()).toEqual({ panel: 'none', mobileEditorOpen: false });

    const wide = frameAt(1120);
    wide.frame.documentOpened('a');
    wide.frame.backToList();
    expect(wide.view()).toEqual({ panel: 'none', mobileEditorOpen: false });
    expect(wide.nav.entries).toHaveLength(1);
  });
});

describe('document menu', () => {
  it.each([
    [{ x: 5, y: 5 }, { width: 1000, height: 700 }, { x: 8, y: 8 }],
    [{ x: 1000, y: 700 }, { width: 1000, height: 700 }, { x: 826, y: 528 }],
    [{ x: 999, y: 699 }, { width: 1000, height: 700 }, { x: 826, y: 528 }],
    [{ x: 300, y: 200 }, { width: 1000, height: 700 }, { x: 300, y: 200 }],
    [{ x: 826, y: 528 }, { width: 1000, height: 700 }, { x: 826, y: 528 }],
    // Too small for both edges: the top left margin wins.
    [{ x: 100, y: 90 }, { width: 150, height: 100 }, { x: 8, y: 8 }],
  ])('a secondary click at %j in %j opens the menu at %j', (pointer, viewport, placed) => {
    expect(placeDocumentMenu(pointer, viewport)).toEqual(placed);
  });

  it('closes the account menu and stores the document with the placed position; its items close it', () => {
    const { frame } = frameAt(1120);
    frame.toggleAccountMenu();
    frame.openDocumentMenu(A, { x: 2000, y: 3 }, { width: 1000, height: 700 });
    expect(frame.state.accountMenuOpen).toBe(false);
    expect(frame.state.contextMenu).toEqual({ document: A, x: 826, y: 8 });
    frame.openRenameDialog(A);
    expect(frame.state).toMatchObject({ contextMenu: null, renameTarget: A, renameDraft: '甲' });

    frame.openDocumentMenu(A, { x: 10, y: 10 }, { width: 1000, height: 700 });
    frame.openDeleteDialog(A);
    expect(frame.state).toMatchObject({ contextMenu: null, deleteTarget: A, deleteDialogOpen: true });
  });
});

describe('rename draft', () => {
  it.each([
    ['字'.repeat(101), '字'.repeat(100)],
    // Characters as the service counts them: an emoji is one, though two UTF-16 units.
    ['😀'.repeat(100), '😀'.repeat(100)],
    ['😀'.repeat(99) + '字', '😀'.repeat(99) + '字'],
    ['😀'.repeat(101), '😀'.repeat(100)],
  ])('takes no more than 100 characters: %s is held as %s', (typed, held) => {
    const { frame } = frameAt(1120);
    frame.openRenameDialog(A);
    frame.setRenameDraft(typed);
    expect(frame.state.renameDraft).toBe(held);
  });

  it('never cuts a longer title just by opening', () => {
    const { frame } = frameAt(1120);

    const long = normalizeDocument(doc('l', { title: 'x'.repeat(120) }));
    frame.openRenameDialog(long);
    expect(frame.state.renameDraft).toHaveLength(120);
    frame.setRenameDraft('x'.repeat(119));
    expect(frame.state.renameDraft).toHaveLength(119);
    frame.setRenameDraft('x'.repeat(125));
    expect(frame.state.renameDraft).toHaveLength(119);
    // A title of 100 emoji is within the limit and takes an edit at its end.
    frame.openRenameDialog(normalizeDocument(doc('e', { title: '😀'.repeat(100) })));
    frame.setRenameDraft('😀'.repeat(99) + '字');
    expect(frame.state.renameDraft).toBe('😀'.repeat(99) + '字');
  });
});

describe('Escape', () => {
  const everythingOpen: Partial<FrameState> = {
    accountMenuOpen: true,
    contextMenu: { document: A, x: 8, y: 8 },
    createDialogOpen: true,
    renameTarget: A,
    deleteDialogOpen: true,
    deleteTarget: A,
  };

  it.each([
    [{}, { createDialogOpen: false, renameTarget: null, deleteDialogOpen: false, deleteTarget: null }],
    [{ deleting: true }, { createDialogOpen: false, renameTarget: null, deleteDialogOpen: true, deleteTarget: A }],
    [{ creatingDocument: true }, { createDialogOpen: true, renameTarget: null, deleteDialogOpen: false, deleteTarget: null }],
    [{ renaming: true }, { createDialogOpen: false, renameTarget: A, deleteDialogOpen: false, deleteTarget: null }],
  ])('with in-flight flags %j leaves %j; the menus always close', (flags, left) => {
    const { frame } = frameAt(1120);
    frame.update({ ...everythingOpen, ...flags });
    frame.escape();
    expect(frame.state).toMatchObject({ ...left, accountMenuOpen: false, contextMenu: null, ...flags });
  });

  it('does nothing to panels or the narrow navigation', () => {
    const { nav, frame } = frameAt(600);
    frame.openSettings();
    const before = frame.state;
    frame.escape();
    expect(frame.state).toBe(before);
    expect(nav.index).toBe(1);
    expect(escapePatch(before)).not.toHaveProperty('panel');
  });
});

describe('dialogs that cannot close while in flight', () => {
  it.each([
    ['closeCreateDialog', { createDialogOpen: true, creatingDocument: true }, 'createDialogOpen', true],
    ['closeRenameDialog', { renameTarget: A, renaming: true }, 'renameTarget', A],
    ['closeDeleteDialog', { deleteDialogOpen: true, deleteTarget: A, deleting: true }, 'deleteDialogOpen', true],
  ] as const)('%s is refused while the request runs', (operation, state, field, value) => {
    const { frame } = frameAt(1120);
    frame.update(state);
    frame[operation]();
    expect(frame.state[field]).toEqual(value);
  });
});

describe('session end', () => {
  it('closes every view, menu and dialog; the error text is left to the session', () => {
    const { nav, frame } = frameAt(600);
    frame.openSettings();
    frame.update({ ...{ accountMenuOpen: true, contextMenu: { document: A, x: 8, y: 8 }, renameTarget: A, renameDraft: '乙' }, errorText: 'x' });
    frame.resetForSessionEnd();
    expect(frame.state).toMatchObject({
      panel: 'none',
      mobileEditorOpen: false,
      accountMenuOpen: false,
      contextMenu: null,
      renameTarget: null,
      renameDraft: '',
      createDialogOpen: false,
      deleteDialogOpen: false,
      errorText: 'x',
    });
    // The pushed entries stay in the history.
    expect(nav.entries).toHaveLength(2);
  });
});
