import type { Page } from '@playwright/test';
import { apiDevice, expect, freshPhone, shoot, signIn, startService, test, type RunningService } from './fixtures';

const PASSWORD = 'secret-123';

/** Registers a fresh account at the given width, with documents made through the service, newest first. */
async function signedInWith(page: Page, service: RunningService, titles: string[], width = 1120) {
  const phone = freshPhone();
  await page.setViewportSize({ width, height: 760 });
  await page.goto(service.pageUrl);
  await signIn(page).submit('register', phone, PASSWORD);
  await expect(page.locator('.account-trigger')).toContainText(phone);
  const api = await apiDevice(service, phone, PASSWORD);
  for (const title of [...titles].reverse()) await api.create(title, `${title}的正文`);
  if (titles.length > 0) {
    await page.getByRole('button', { name: '刷新', exact: true }).click();
    await expect(page.locator('.document-row')).toHaveCount(titles.length);
  }
  return { phone, api };
}

const row = (page: Page, title: string) => page.locator('.document-row', { has: page.locator('strong', { hasText: title }) });
const historyState = (page: Page) => page.evaluate(() => history.state as Record<string, unknown> | null);
const historyLength = (page: Page) => page.evaluate(() => history.length);
const editorText = (page: Page) => page.getByRole('textbox', { name: '文档正文' });

async function openAccountItem(page: Page, name: '设置' | '关于') {
  await page.locator('.account-trigger').click();
  await page.getByRole('menuitem', { name }).click();
}

test.describe('frame navigation', () => {
  test('narrow walks at 600 px: list, document, back; list, Settings, back; by the buttons and by the system back', async ({ page, service }) => {
    await signedInWith(page, service, ['第一篇', '第二篇'], 600);
    await expect(page.locator('.sidebar')).toBeVisible();
    await expect(page.locator('.editor-area')).toBeHidden();
    await expect(page.locator('.sidebar-toggle')).toBeHidden();
    const start = await historyLength(page);

    // List, document (entry pushed), the floating "‹", list again.
    await row(page, '第二篇').click();
    await expect(page.locator('.sidebar')).toBeHidden();
    await expect(editorText(page)).toContainText('第二篇的正文');
    expect(await historyLength(page)).toBe(start + 1);
    expect(await historyState(page)).toMatchObject({ quilletEditor: true, documentId: expect.any(String) });
    await page.getByRole('button', { name: '返回文档列表' }).click();
    await expect(page.locator('.sidebar')).toBeVisible();
    await expect(page.locator('.editor-area')).toBeHidden();
    expect(await historyState(page)).toBeNull();

    // The same by the system back: the document stays open and highlighted.
    await row(page, '第一篇').click();
    await expect(editorText(page)).toContainText('第一篇的正文');
    await page.goBack();
    await expect(page.locator('.sidebar')).toBeVisible();
    await expect(row(page, '第一篇')).toHaveClass(/active/);

    // List, account menu, "设置" (entry pushed), "‹", list.
    await openAccountItem(page, '设置');
    await expect(page.locator('.sidebar')).toBeHidden();
    await expect(page.getByRole('heading', { level: 1, name: '设置' })).toBeVisible();
    expect(await historyState(page)).toEqual({ quilletSettings: true });
    await shoot(page, 'settings-600');
    await page.getByRole('button', { name: '返回编辑器' }).click();
    await expect(page.locator('.sidebar')).toBeVisible();
    await expect(page.locator('.settings-page')).toHaveCount(0);
    expect(await historyState(page)).toBeNull();

    // And by the system back, after which forward brings Settings again.
    await openAccountItem(page, '设置');
    await expect(page.locator('.settings-page')).toBeVisible();
    await page.goBack();
    await expect(page.locator('.sidebar')).toBeVisible();
    await page.goForward();
    await expect(page.locator('.settings-page')).toBeVisible();
    await expect(page.locator('.sidebar')).toBeHidden();
    await page.goBack();

    // About: back leads to the list the same way.
    await openAccountItem(page, '关于');
    await expect(page.getByRole('heading', { level: 1, name: '关于' })).toBeVisible();
    await shoot(page, 'about-header-600');
    await page.getByRole('button', { name: '返回编辑器' }).click();
    await expect(page.locator('.sidebar')).toBeVisible();
  });

  test('at 700 px opening a document adds one entry that changes nothing visible; at 900 px none is added', async ({ page, service }) => {
    await signedInWith(page, service, ['甲文档', '乙文档'], 700);
    await expect(page.locator('.sidebar')).toBeVisible();
    const start = await historyLength(page);
    await row(page, '乙文档').click();
    await expect(editorText(page)).toContainText('乙文档的正文');
    expect(await historyLength(page)).toBe(start + 1);
    await page.goBack();
    await expect.poll(() => historyState(page)).toBeNull();
    await expect(page.locator('.sidebar')).toBeVisible();
    await expect(editorText(page)).toContainText('乙文档的正文');
    await expect(row(page, '乙文档')).toHaveClass(/active/);

    await page.setViewportSize({ width: 900, height: 760 });
    const wide = await historyLength(page);
    await row(page, '甲文档').click();
    await expect(editorText(page)).toContainText('甲文档的正文');
    expect(await historyLength(page)).toBe(wide);
    // Settings in a wide window pushes nothing and gives way to the next document clicked.
    await openAccountItem(page, '设置');
    await expect(page.locator('.settings-page')).toBeVisible();
    await expect(page.locator('.sidebar')).toBeVisible();
    expect(await historyLength(page)).toBe(wide);
    await row(page, '乙文档').click();
    await expect(page.locator('.settings-page')).toHaveCount(0);
    await expect(editorText(page)).toContainText('乙文档的正文');
  });

  test('the folded sidebar survives a reload, has no effect at 600 px and comes back when the window widens', async ({ page, service }) => {
    await signedInWith(page, service, ['折叠测试']);
    await page.getByRole('button', { name: '收起左侧菜单' }).click();
    await expect(page.locator('.sidebar')).toBeHidden();
    await page.reload();
    const toggle = page.getByRole('button', { name: '展开左侧菜单' });
    await expect(toggle).toBeVisible();
    await expect(page.locator('.sidebar')).toBeHidden();
    expect((await toggle.boundingBox())!.x).toBe(8);
    await expect(editorText(page)).toBeVisible();
    await shoot(page, 'main-collapsed-1120');

    await page.setViewportSize({ width: 600, height: 760 });
    await expect(page.locator('.sidebar-toggle')).toBeHidden();
    await expect(page.locator('.sidebar')).toBeVisible();
    expect((await page.locator('.sidebar').boundingBox())!.width).toBe(600);

    await page.setViewportSize({ width: 1120, height: 760 });
    await expect(page.locator('.sidebar')).toBeHidden();
    await toggle.click();
    await expect(page.locator('.sidebar')).toBeVisible();
    await expect.poll(async () => (await page.locator('.sidebar').boundingBox())!.width).toBe(290);
    await page.reload();
    await expect(page.getByRole('button', { name: '收起左侧菜单' })).toBeVisible();
    expect(await page.evaluate(() => localStorage.getItem('quillet-sidebar-collapsed'))).toBe('false');
  });
});

test.describe('document menu and dialogs', () => {
  test('the chooser offers the types the settings allow, and each creates its document', async ({ page, service }) => {
    const { api } = await signedInWith(page, service, []);
    await page.getByRole('button', { name: '＋ 新建文档' }).click();
    const chooser = page.getByRole('dialog', { name: '新建文档' });
    await expect(chooser.locator('.type-text strong')).toHaveText(['新建文本文档', '新建 TODO 任务列表', '导入文件']);
    await page.keyboard.press('Escape');
    await expect(chooser).toHaveCount(0);

    await openAccountItem(page, '设置');
    await page.getByRole('switch', { name: '开启 Markdown 编辑页面' }).click();
    await page.getByRole('switch', { name: '开启 Excel 文档' }).click();
    await expect(page.getByRole('switch', { name: '开启完整 Excel 功能' })).toBeEnabled();
    await shoot(page, 'settings-1120');
    await page.reload();
    await openAccountItem(page, '设置');
    await expect(page.getByRole('switch', { name: '开启 Markdown 编辑页面' })).toHaveAttribute('aria-checked', 'true');
    await expect(page.getByRole('switch', { name: '开启完整 Excel 功能' })).toHaveAttribute('aria-checked', 'false');

    const cases = [
      { option: '新建文本文档', title: '无标题文档', badge: null, footer: /^0 个字符 · 更新于/ },
      { option: '新建 TODO 任务列表', title: '无标题任务列表', badge: 'TODO', footer: /^TODO 任务 · 自动保存 · 更新于/ },
      { option: '新建 Markdown 文档', title: '无标题 Markdown', badge: 'Markdown', footer: /^Markdown · 0 个字符 · 更新于/ },
      { option: '新建 Excel 表格', title: '无标题表格', badge: 'Excel', footer: /^Excel 表格 · 自动保存 · 更新于/ },
    ];
    for (const [index, { option, title, badge, footer }] of cases.entries()) {
      await page.getByRole('button', { name: '＋ 新建文档' }).click();
      await expect(chooser.locator('.type-text strong')).toHaveText([...cases.map((c) => c.option), '导入文件']);
      await expect(chooser.getByRole('button', { name: /新建 Excel 表格/ })).toContainText('轻量、简单的单元格编辑');
      if (index === 3) await shoot(page, 'create-dialog-all-types-1120');
      await chooser.getByRole('button', { name: new RegExp(option) }).click();
      await expect(chooser).toHaveCount(0);
      // The new document opens at once, first in the list, in place of the Settings page.
      await expect(page.locator('.settings-page')).toHaveCount(0);
      const first = page.locator('.document-row').first();
      await expect(first).toHaveClass(/active/);
      await expect(first.locator('strong')).toHaveText(title);
      if (badge) await expect(first.locator('.document-badge')).toHaveText(badge);
      else await expect(first.locator('.document-badge')).toHaveCount(0);
      await expect(page.locator('.editor-footer')).toHaveText(footer);
    }
    const types = (await api.list()).map((d) => (d as unknown as { type: string }).type).sort();
    expect(types).toEqual(['markdown', 'spreadsheet', 'text', 'todo']);
  });

  test('renames through the document menu with outer blanks trimmed and inner blanks kept', async ({ page, service }) => {
    const { api } = await signedInWith(page, service, ['原来的名字', '另一篇']);
    // The first document made is the one that opened by itself; the menu's target is the other.
    await expect(row(page, '另一篇')).toHaveClass(/active/);
    const target = row(page, '原来的名字');
    await target.click({ button: 'right' });
    const menu = page.locator('.document-context-menu');
    await expect(menu).toBeVisible();
    await shoot(page, 'document-menu-1120');
    await page.getByRole('menuitem', { name: '重命名' }).click();
    await expect(menu).toHaveCount(0);
    const dialog = page.getByRole('dialog', { name: '重命名文档' });
    const input = dialog.getByRole('textbox', { name: '新的文档名称' });
    await expect(input).toBeFocused();
    await expect(input).toHaveValue('原来的名字');
    await input.fill('    ');
    await expect(dialog.getByRole('button', { name: '保存' })).toBeDisabled();
    await input.press('Enter');
    await expect(dialog).toBeVisible();
    await input.fill('');
    await input.pressSequentially('名'.repeat(101));
    await expect(input).toHaveValue('名'.repeat(100));
    // The limit counts characters, as the service does: an emoji is one.
    await input.fill('😀'.repeat(99));
    await input.press('End');
    await input.pressSequentially('😀字');
    await expect(input).toHaveValue('😀'.repeat(100));
    await input.fill('  周报  草稿  ');
    await shoot(page, 'rename-dialog-1120');
    await input.press('Enter');
    await expect(dialog).toHaveCount(0);
    await expect(page.locator('.document-row').first().locator('strong')).toHaveText('周报  草稿');
    await expect.poll(async () => (await api.list()).map((d) => d.title).sort()).toEqual(['另一篇', '周报  草稿'].sort());
    // The open document was another one, and it stays open with its text.
    await expect(row(page, '另一篇')).toHaveClass(/active/);
    await expect(editorText(page)).toContainText('另一篇的正文');
  });

  test('deleting the open document in the narrow layout returns to the list through its history entry', async ({ page, service }) => {
    await signedInWith(page, service, ['要删的', '留下的'], 600);
    await page.evaluate(() => localStorage.setItem('quillet-editor-minimal-enabled', 'false'));
    await page.reload();
    await expect(page.locator('.document-row')).toHaveCount(2);
    await row(page, '要删的').click();
    await expect(page.getByRole('textbox', { name: '文档标题' })).toHaveValue('要删的');
    expect(await historyState(page)).toMatchObject({ quilletEditor: true });
    await page.locator('.editor-header').getByRole('button', { name: '删除' }).click();
    const dialog = page.getByRole('alertdialog', { name: '删除这篇文档？' });
    await expect(dialog).toContainText('“要删的”删除后可在“最近删除”中找回，30 天后彻底清除。');
    await shoot(page, 'delete-dialog-600');
    await dialog.getByRole('button', { name: '确认删除' }).click();
    await expect(dialog).toHaveCount(0);
    await expect(page.locator('.sidebar')).toBeVisible();
    await expect(page.locator('.document-row')).toHaveCount(1);
    await expect.poll(() => historyState(page)).toBeNull();
    // The remaining document is open behind the list, and shows when opened.
    await row(page, '留下的').click();
    await expect(page.getByRole('textbox', { name: '文档标题' })).toHaveValue('留下的');
  });
});

test.describe('error toast', () => {
  test('a create that cannot reach the service shows the toast and keeps the chooser; a click clears it', async ({ page }) => {
    const own = await startService();
    try {
      // The page's clock, so that "no timer" can be shown by moving it on rather than by waiting.
      await page.clock.install();
      await signedInWith(page, own.service, ['已有文档']);
      await own.kill();
      await page.getByRole('button', { name: '＋ 新建文档' }).click();
      const chooser = page.getByRole('dialog', { name: '新建文档' });
      await chooser.getByRole('button', { name: /新建文本文档/ }).click();
      const toast = page.locator('.error-toast');
      await expect(toast).toBeVisible();
      await expect(toast).not.toHaveText('');
      await expect(chooser.getByRole('button', { name: /新建文本文档/ })).toBeEnabled();
      await shoot(page, 'error-toast-1120');
      // No timer: the toast stays until clicked, a minute on too, and a click on it leaves the chooser open.
      const shown = await toast.textContent();
      await page.clock.runFor(60_000);
      await expect(toast).toHaveText(shown!);
      await toast.click();
      await expect(toast).toHaveCount(0);
      await expect(chooser).toBeVisible();
      await page.keyboard.press('Escape');
      await expect(chooser).toHaveCount(0);

      await own.restart();
      await page.getByRole('button', { name: '＋ 新建文档' }).click();
      await chooser.getByRole('button', { name: /新建文本文档/ }).click();
      await expect(chooser).toHaveCount(0);
      await expect(page.locator('.document-row')).toHaveCount(2);
    } finally {
      await own.stop();
    }
  });
});
