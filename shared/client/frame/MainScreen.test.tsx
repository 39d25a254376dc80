import { EditorView } from '@codemirror/view';
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { AUTOSAVE_DELAY_MS } from '../documents/editingSession';
import { PRODUCT_WEBSITE } from '../service/config';
import { at, doc, saves, signedIn } from '../test/documents';
import { flush } from '../test/harness';
import { App } from './App';
import { formatShortDateTime } from '../ui/formatTime';
import { plainTextEditorModule } from './LazyEditors';

// The editor's chunk is here before the first test, as it is a moment after start-up in the page.
beforeAll(() => plainTextEditorModule.load());

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

async function showSignedIn(documents: ReturnType<typeof doc>[], stored: Record<string, string> = {}) {
  const h = await signedIn(documents, stored);
  const view = render(<App app={h.app} />);
  return { h, ...view };
}

async function act_(fn: () => unknown) {
  await act(async () => {
    await fn();
    await flush();
  });
}

const rows = (container: HTMLElement) => [...container.querySelectorAll('.document-row')] as HTMLElement[];

describe('sidebar', () => {
  it('lists rows newest first with their badges and times, the open one active', async () => {
    const { container } = await showSignedIn([
      doc('t', { title: '纯文本', updatedAt: at(50) }),
      doc('m', { title: '笔记', type: 'markdown', updatedAt: at(40) }),
      doc('s', { title: '预算', type: 'spreadsheet', updatedAt: at(30) }),
      doc('d', { title: '待办', type: 'todo', updatedAt: at(20) }),
      doc('p', { title: '演示', type: 'slides', updatedAt: at(10) }),
    ]);
    expect(rows(container).map((row) => row.querySelector('.document-row-title')!.textContent)).toEqual([
      '纯文本',
      '笔记Markdown',
      '预算Excel',
      '待办TODO',
      '演示需要新版',
    ]);
    expect(container.querySelector('.spreadsheet-badge')).toHaveTextContent('Excel');
    expect(container.querySelector('.todo-badge')).toHaveTextContent('TODO');
    expect(container.querySelector('.unsupported-document-badge')).toHaveTextContent('需要新版');
    expect(rows(container)[0]).toHaveClass('active');
    expect(rows(container)[0]!.querySelector('time')).toHaveTextContent(formatShortDateTime(at(50)));
  });

  it('shows the loading state in the list and the editor area while "刷新" reloads, then the list again', async () => {
    const { h, container } = await showSignedIn([doc('a')]);
    await act_(() => fireEvent.click(screen.getByRole('button', { name: '刷新' })));
    expect(container.querySelector('.documents-loading')).toHaveTextContent('正在加载文档…');
    expect(screen.getByRole('status')).toHaveTextContent('正在加载文档…');
    expect(container.querySelector('.new-button')).not.toBeVisible();
    expect(container.querySelector('.editor')).toBeNull();
    await act_(() => h.service.last('/api/documents', 'GET').reply(200, { documents: [doc('a'), doc('b')] }));
    expect(container.querySelector('.editor')).not.toBeNull();
    // The list is drawn again at most every so often: right after the loading state, a moment later.
    await waitFor(() => expect(rows(container)).toHaveLength(2));
  });

  it('shows "还没有文档" and the welcome placeholder for an empty list', async () => {
    const { container } = await showSignedIn([]);
    expect(container.querySelector('.empty')).toHaveTextContent('还没有文档');
    const welcome = container.querySelector('.welcome-empty') as HTMLElement;
    expect(within(welcome).getByRole('heading', { name: '选择一篇文档' })).toBeInTheDocument();
    expect(welcome).toHaveTextContent('或者新建一篇，开始记录。');
    fireEvent.click(within(welcome).getByRole('button', { name: '新建文档' }));
    expect(screen.getByRole('dialog', { name: '新建文档' })).toBeInTheDocument();
  });

  it('shows the account with its avatar, its connection line, and signs out from the menu', async () => {
    const { h, container } = await showSignedIn([doc('a')]);
    const trigger = container.querySelector('.account-trigger') as HTMLElement;
    expect(trigger.querySelector('.account-avatar')).toHaveTextContent('00');
    expect(trigger).toHaveTextContent('13800138000');
    expect(trigger.querySelector('.account-status')).toHaveTextContent('已同步');
    await act_(() => h.app.session.setConnected(false));
    expect(trigger.querySelector('.account-status')).toHaveTextContent('离线');
    expect(trigger.querySelector('.account-status')).not.toHaveClass('online');
    expect(trigger).toHaveAttribute('aria-expanded', 'false');

    fireEvent.click(trigger);
    // The menu role holds the three items only; the profile line sits above it in the same box.
    const menu = screen.getByRole('menu');
    expect(within(menu).getAllByRole('menuitem').map((item) => item.textContent)).toEqual(['设置›', '关于›', '退出账号']);
    expect(menu.textContent).not.toContain('13800138000');
    expect(container.querySelector('.account-menu')).toHaveTextContent('当前处于离线状态');
    expect(trigger).toHaveAttribute('aria-expanded', 'true');
    expect(trigger).toHaveAttribute('aria-controls', menu.id);
    fireEvent.pointerDown(document.body);
    expect(screen.queryByRole('menu')).toBeNull();
    fireEvent.click(trigger);
    fireEvent.click(screen.getByRole('menuitem', { name: '退出账号' }));
    expect(container.querySelector('.auth-screen')).not.toBeNull();
  });

  it('works the account menu from the keyboard: focus inside, arrows round, Home/End, Escape and Tab back to the trigger', async () => {
    const { container } = await showSignedIn([doc('a')]);
    const trigger = container.querySelector('.account-trigger') as HTMLElement;
    const item = (name: string) => screen.getByRole('menuitem', { name });
    const press = (key: string, shiftKey = false) => fireEvent.keyDown(document.activeElement!, { key, shiftKey });
    trigger.focus();
    fireEvent.click(trigger);
    expect(item('设置')).toHaveFocus();
    for (const [key, focused] of [
      ['ArrowUp', '退出账号'],
      ['ArrowDown', '设置'],
      ['ArrowDown', '关于'],
      ['End', '退出账号'],
      ['Home', '设置'],
    ] as const) {
      press(key);
      expect(item(focused)).toHaveFocus();
    }
    press('Escape');
    expect(screen.queryByRole('menu')).toBeNull();
    expect(trigger).toHaveFocus();

    for (const shift of [false, true]) {
      fireEvent.click(trigger);
      expect(item('设置')).toHaveFocus();
      press('Tab', shift);
      expect(screen.queryByRole('menu')).toBeNull();
      expect(trigger).toHaveFocus();
    }

    // Choosing an item by keyboard opens its panel; the focus does not fall to the page.
    fireEvent.click(trigger);
    press('ArrowDown');
    fireEvent.click(document.activeElement!);
    expect(screen.getByRole('heading', { name: '关于' })).toBeInTheDocument();
    expect(trigger).toHaveFocus();
  });

  it('shows "我" and no number without a stored phone', async () => {
    const { h, container } = await showSignedIn([]);
    await act_(() => h.app.session.store.update({ user: null }));
    expect(container.querySelector('.account-avatar')).toHaveTextContent('我');
  });
});

describe('editor area', () => {
  it('edits plain text, saves after the pause, and shows the count and time in the footer', async () => {
    const { h, container } = await showSignedIn([doc('a', { content: 'abc', updatedAt: at(5) })]);
    expect(screen.getByRole('textbox', { name: '文档正文' })).toHaveTextContent('abc');
    expect(container.querySelector('.editor-footer')).toHaveTextContent(`3 个字符 · 更新于 ${formatShortDateTime(at(5))}`);
    // Minimal mode is on by default: no header, no title or save state.
    expect(container.querySelector('.editor-header')).toBeNull();
    expect(container.querySelector('.editor-area')).toHaveClass('editor-area-minimal');

    const view = EditorView.findFromDOM(container.querySelector('.cm-editor') as HTMLElement)!;
    act(() => view.dispatch({ changes: { from: 3, insert: '😀' } }));
    await waitFor(() => expect(container.querySelector('.editor-footer')).toHaveTextContent('5 个字符'));
    await waitFor(() => expect(saves(h, 'a')).toHaveLength(1), { timeout: AUTOSAVE_DELAY_MS * 3 });
    expect(JSON.parse(saves(h, 'a')[0]!.body!)).toEqual({ title: '文档 a', content: 'abc😀' });
  });

  it('with minimal mode off shows the title input, the save state and delete, which asks before deleting', async () => {
    const { h, container } = await showSignedIn([doc('a', { title: '甲' }), doc('b')], { 'quillet-editor-minimal-enabled': 'false' });
    vi.useFakeTimers();
    const title = screen.getByRole('textbox', { name: '文档标题' });
    const state = container.querySelector('.save-state') as HTMLElement;
    expect(state).toHaveTextContent('已同步');
    fireEvent.change(title, { target: { value: '甲乙' } });
    expect(state).toHaveTextContent('等待保存');
    act(() => vi.advanceTimersByTime(AUTOSAVE_DELAY_MS));
    expect(state).toHaveTextContent('正在保存');
    await act_(() => saves(h, 'a')[0]!.reply(500, {}));
    expect(state).toHaveTextContent('保存失败');
    expect(state).toHaveClass('failed');

    fireEvent.click(screen.getByRole('button', { name: '删除' }));
    const dialog = screen.getByRole('alertdialog', { name: '删除这篇文档？' });
    expect(dialog).toHaveAccessibleDescription('“甲”删除后可在“最近删除”中找回，30 天后彻底清除。');
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByRole('alertdialog')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '删除' }));
    fireEvent.click(screen.getByRole('button', { name: '确认删除' }));
    expect(screen.getByRole('button', { name: '正在删除…' })).toBeDisabled();
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.getByRole('alertdialog')).toBeInTheDocument();
    await act_(() => h.service.last('/api/documents/a', 'DELETE').reply(200, {}));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(rows(container).map((row) => row.textContent)).toEqual([expect.stringContaining('文档 b')]);
  });

  it.each([
    [false, '刷新页面后再使用', 'H5 会在刷新后加载最新版本；如果仍然提示，请稍后再试。'],
    [true, '前往官网下载新版 ↗', '安装最新版后，请重新打开这篇文档。'],
  ])('shows a newer type in the unsupported view (inside the shell: %s)', async (inShell, action, note) => {
    const { h, container } = await showSignedIn([doc('p', { title: '季度汇报', type: 'Slides' })]);
    h.bridge.isInsideShell = () => inShell;
    await act_(() => h.app.editing.openDocument(h.app.documents.find('p')!));
    const card = screen.getByRole('alert');
    expect(card).toHaveClass('unsupported-document-card');
    expect(card.querySelector('.unsupported-document-icon')).toHaveTextContent('↥');
    expect(card).toHaveTextContent('PPT');
    expect(within(card).getByRole('heading', { name: '当前版本暂不支持此文档' })).toBeInTheDocument();
    expect(card).toHaveTextContent('“季度汇报”使用了较新的文档格式，为避免内容损坏，本版本不会打开编辑器。');
    expect(card).toHaveTextContent(note);
    expect(container.querySelector('.editor, .editor-footer, .editor-header')).toBeNull();
    expect(screen.getByRole('button', { name: '返回文档列表' })).toHaveClass('unsupported-mobile-back');
    if (inShell) {
      fireEvent.click(within(card).getByRole('button', { name: action }));
      expect(h.bridge.opened).toEqual([PRODUCT_WEBSITE]);
    } else {
      expect(within(card).getByRole('button', { name: action })).toBeInTheDocument();
    }
  });

  it('creates a plain text document from the chooser and opens it', async () => {
    const { h, container } = await showSignedIn([doc('a')]);
    fireEvent.click(screen.getByRole('button', { name: '＋ 新建文档' }));
    const chooser = screen.getByRole('dialog', { name: '新建文档' });
    expect(chooser).toHaveTextContent('选择要创建的文档类型');
    fireEvent.click(within(chooser).getByRole('button', { name: /新建文本文档/ }));
    expect(within(chooser).getByRole('button', { name: '取消' })).toBeDisabled();
    fireEvent.mouseDown(container.querySelector('.dialog-backdrop')!);
    expect(screen.getByRole('dialog')).toBeInTheDocument();
    await act_(() => h.service.last('/api/documents', 'POST').reply(201, { document: doc('n', { title: '无标题文档', content: '', updatedAt: at(99) }) }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(rows(container)[0]).toHaveClass('active');
    expect(rows(container)[0]).toHaveTextContent('无标题文档');
  });
});

describe('frame', () => {
  it('folds the sidebar with the toggle, whose label and chevron follow, and stores it', async () => {
    const { h, container } = await showSignedIn([doc('a')]);
    const toggle = screen.getByRole('button', { name: '收起左侧菜单' });
    expect(toggle).toHaveAttribute('title', '收起左侧菜单');
    fireEvent.click(toggle);
    expect(container.querySelector('.app-shell')).toHaveClass('sidebar-collapsed');
    expect(toggle).toHaveAccessibleName('展开左侧菜单');
    expect(h.store.dump()['quillet-sidebar-collapsed']).toBe('true');
    fireEvent.click(toggle);
    expect(container.querySelector('.app-shell')).not.toHaveClass('sidebar-collapsed');
    expect(h.store.dump()['quillet-sidebar-collapsed']).toBe('false');
  });

  it('opens Settings from the account menu in place of the editor; a row click brings the document back', async () => {
    const { container } = await showSignedIn([doc('a'), doc('b', { title: '乙' })]);
    fireEvent.click(container.querySelector('.account-trigger')!);
    fireEvent.click(screen.getByRole('menuitem', { name: /设置/ }));
    expect(screen.queryByRole('menu')).toBeNull();
    expect(container.querySelector('.editor-area')).toHaveClass('settings-view');
    expect(screen.getByRole('heading', { level: 1, name: '设置' })).toBeInTheDocument();
    expect(container.querySelector('.editor')).toBeNull();
    // Escape leaves a panel alone.
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(container.querySelector('.settings-page')).not.toBeNull();
    fireEvent.click(rows(container)[1]!);
    expect(container.querySelector('.settings-page')).toBeNull();
    expect(rows(container)[1]).toHaveClass('active');

    fireEvent.click(container.querySelector('.account-trigger')!);
    fireEvent.click(screen.getByRole('menuitem', { name: /关于/ }));
    expect(screen.getByRole('heading', { level: 1, name: '关于' })).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: '返回编辑器' }));
    expect(container.querySelector('.about-page')).toBeNull();
    expect(container.querySelector('.editor')).not.toBeNull();
  });

  it('shows the switches with their states, and a switch takes effect at once elsewhere', async () => {
    const { h, container } = await showSignedIn([doc('a')]);
    act(() => h.app.frame.openSettings());
    const switches = screen.getAllByRole('switch');
    // A fresh machine: minimal mode on, the rest off, the full-spreadsheet switch unusable; clipboard sync last.
    expect(switches.map((s) => [s.getAttribute('aria-checked'), (s as HTMLButtonElement).disabled])).toEqual([
      ['true', false],
      ['false', false],
      ['false', false],
      ['false', true],
      ['false', false],
    ]);
    expect(screen.getByRole('switch', { name: '开启完整 Excel 功能' }).closest('.settings-card')).toHaveClass(
      'settings-card-dependent',
      'disabled',
    );
    fireEvent.click(screen.getByRole('switch', { name: '开启完整 Excel 功能' }));
    expect(h.app.features.state.spreadsheetFullEnabled).toBe(false);

    fireEvent.click(screen.getByRole('switch', { name: '开启 Excel 文档' }));
    fireEvent.click(screen.getByRole('switch', { name: '开启完整 Excel 功能' }));
    expect(screen.getByRole('switch', { name: '开启完整 Excel 功能' })).toHaveAttribute('aria-checked', 'true');
    expect(screen.getByRole('switch', { name: '开启完整 Excel 功能' })).toHaveClass('on');
    fireEvent.click(screen.getByRole('switch', { name: '开启极简模式' }));
    expect(container.querySelector('.editor-area')).not.toHaveClass('editor-area-minimal');

    fireEvent.click(screen.getByRole('button', { name: '＋ 新建文档' }));
    const chooser = screen.getByRole('dialog', { name: '新建文档' });
    expect(within(chooser).getAllByRole('button').map((b) => b.querySelector('strong')?.textContent ?? b.textContent)).toEqual([
      '新建文本文档',
      '新建 TODO 任务列表',
      '新建 Excel 表格',
      '导入文件',
      '取消',
    ]);
    expect(within(chooser).getByRole('button', { name: /新建 Excel 表格/ })).toHaveTextContent('使用完整表格编辑工具');
    expect(within(chooser).getByRole('button', { name: /新建文本文档/ })).toHaveFocus();
    fireEvent.click(within(chooser).getByRole('button', { name: '取消' }));
    // Back from Settings: minimal mode is off now, so the header shows.
    fireEvent.click(screen.getByRole('button', { name: '返回编辑器' }));
    expect(screen.getByRole('textbox', { name: '文档标题' })).toBeInTheDocument();
  });

  it('opens the document menu on a secondary click; a press inside keeps it, outside, blur and resize close it', async () => {
    const { container } = await showSignedIn([doc('a', { title: '甲' }), doc('b')]);
    const openMenu = () => fireEvent.contextMenu(rows(container)[0]!, { clientX: 5, clientY: 5 });
    fireEvent.click(container.querySelector('.account-trigger')!);
    expect(openMenu()).toBe(false); // the system menu is suppressed
    const menu = container.querySelector('.document-context-menu') as HTMLElement;
    expect(menu).toHaveStyle({ left: '8px', top: '8px' });
    expect(container.querySelector('.account-menu')).toBeNull();
    expect(within(menu).getAllByRole('menuitem').map((item) => item.textContent)).toEqual(['重命名', '历史版本', '导出', '删除']);
    expect(within(menu).getByRole('menuitem', { name: '重命名' })).toHaveFocus();
    fireEvent.keyDown(menu, { key: 'ArrowDown' });
    expect(within(menu).getByRole('menuitem', { name: '历史版本' })).toHaveFocus();
    fireEvent.keyDown(menu, { key: 'Home' });
    expect(within(menu).getByRole('menuitem', { name: '重命名' })).toHaveFocus();
    fireEvent.keyDown(menu, { key: 'End' });
    expect(within(menu).getByRole('menuitem', { name: '删除' })).toHaveFocus();

    fireEvent.pointerDown(menu);
    expect(container.querySelector('.document-context-menu')).not.toBeNull();
    fireEvent.pointerDown(document.body);
    expect(container.querySelector('.document-context-menu')).toBeNull();
    for (const event of ['blur', 'resize']) {
      openMenu();
      fireEvent(window, new Event(event));
      expect(container.querySelector('.document-context-menu')).toBeNull();
    }

    // From the keyboard: the context-menu key on a focused row; Tab leaves the menu by closing it, and the
    // row that opened it has the focus again.
    rows(container)[0]!.focus();
    fireEvent.keyDown(rows(container)[0]!, { key: 'ContextMenu' });
    expect(screen.getByRole('menuitem', { name: '重命名' })).toHaveFocus();
    fireEvent.keyDown(document.activeElement!, { key: 'Tab' });
    expect(container.querySelector('.document-context-menu')).toBeNull();
    expect(rows(container)[0]).toHaveFocus();
  });

  it('renames from the document menu: the draft is focused, blank cannot be saved, Enter submits once', async () => {
    const { h, container } = await showSignedIn([doc('a', { title: '甲' }), doc('b', { title: '乙', updatedAt: at(-5) })]);
    fireEvent.contextMenu(rows(container)[1]!, { clientX: 40, clientY: 40 });
    fireEvent.click(screen.getByRole('menuitem', { name: '重命名' }));
    const dialog = screen.getByRole('dialog', { name: '重命名文档' });
    const input = within(dialog).getByRole('textbox', { name: '新的文档名称' });
    expect(input).toHaveFocus();
    expect(input).toHaveValue('乙');
    // Held to 100 characters by the draft's owner, an emoji counting as one: no UTF-16 maxLength.
    expect(input).not.toHaveAttribute('maxlength');
    fireEvent.change(input, { target: { value: '😀'.repeat(101) } });
    expect(input).toHaveValue('😀'.repeat(100));
    const save = within(dialog).getByRole('button', { name: '保存' });

    fireEvent.change(input, { target: { value: '   ' } });
    expect(save).toBeDisabled();
    fireEvent.submit(input.closest('form')!);
    expect(saves(h, 'b')).toHaveLength(0);

    fireEvent.change(input, { target: { value: ' 新  名字 ' } });
    fireEvent.submit(input.closest('form')!);
    fireEvent.submit(input.closest('form')!);
    expect(saves(h, 'b')).toHaveLength(1);
    expect(JSON.parse(saves(h, 'b')[0]!.body!)).toEqual({ title: '新  名字' });
    expect(within(dialog).getByRole('button', { name: '正在保存…' })).toBeDisabled();
    expect(within(dialog).getByRole('button', { name: '取消' })).toBeDisabled();
    fireEvent.keyDown(document, { key: 'Escape' });
    fireEvent.mouseDown(container.querySelector('.dialog-backdrop')!);
    expect(screen.getByRole('dialog', { name: '重命名文档' })).toBeInTheDocument();
    await act_(() => saves(h, 'b')[0]!.reply(500, { error: 'INTERNAL', message: '服务内部错误' }));
    // A failure keeps the dialog with what was typed, and shows in the toast.
    expect(within(dialog).getByRole('textbox')).toHaveValue(' 新  名字 ');
    expect(screen.getByRole('button', { name: '服务内部错误' })).toHaveClass('error-toast');
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('deletes a document from the menu while another stays open; Escape during the request closes only the menu', async () => {
    const { h, container } = await showSignedIn([doc('a', { title: '甲' }), doc('b', { title: '乙' })]);
    fireEvent.contextMenu(rows(container)[1]!, { clientX: 40, clientY: 40 });
    fireEvent.click(screen.getByRole('menuitem', { name: '删除' }));
    const dialog = screen.getByRole('alertdialog', { name: '删除这篇文档？' });
    expect(dialog).toHaveAccessibleDescription('“乙”删除后可在“最近删除”中找回，30 天后彻底清除。');
    fireEvent.click(within(dialog).getByRole('button', { name: '确认删除' }));
    fireEvent.contextMenu(rows(container)[0]!, { clientX: 40, clientY: 40 });
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(container.querySelector('.document-context-menu')).toBeNull();
    expect(screen.getByRole('alertdialog')).toBeInTheDocument();
    await act_(() => h.service.last('/api/documents/b', 'DELETE').reply(200, {}));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(h.app.editing.state.openDocumentId).toBe('a');
    expect(h.app.frame.state.deleteTarget).toBeNull();
  });
});
