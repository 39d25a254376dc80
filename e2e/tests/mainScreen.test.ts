import { apiDevice, expect, expectEditorText, freshPhone, shoot, signIn, test } from './fixtures';

const PASSWORD = 'secret-123';

test.describe('main screen', () => {
  test('screenshots with documents at 1120, 800 and 600 px, and the narrow walk through the history', async ({ page, service }) => {
    const phone = freshPhone();
    await page.goto(service.pageUrl);
    await signIn(page).submit('register', phone, PASSWORD);
    await expect(page.locator('.document-list .empty')).toHaveText('还没有文档');
    const api = await apiDevice(service, phone, PASSWORD);
    await api.create('季度汇报', '{"slides":[]}', 'slides');
    await api.create('周末采购清单', '', 'todo');
    await api.create('读书笔记', '# 第一章', 'markdown');
    await api.create('预算表', '', 'spreadsheet');
    const text = await api.create(
      '一个标题很长很长的文档，长到必须在列表里被省略号截断才能放得下',
      '今天把同步的逻辑重新想了一遍。\n\n每一次停顿之后，整篇文字都会送到服务端；另一台电脑几乎同时就能看到。\n\nThe quick brown fox jumps over the lazy dog.',
    );
    await page.getByRole('button', { name: '刷新', exact: true }).click();
    await expect(page.locator('.document-row')).toHaveCount(5);
    await page.locator('.document-row').first().click();
    await expectEditorText(page, /今天把同步/);
    await shoot(page, 'main-1120');

    await page.locator('.account-trigger').click();
    await expect(page.getByRole('menu')).toBeVisible();
    await shoot(page, 'main-account-menu-1120');
    await page.keyboard.press('Escape');
    await expect(page.getByRole('menu')).toHaveCount(0);

    await page.evaluate(() => localStorage.setItem('quillet-editor-minimal-enabled', 'false'));
    await page.reload();
    await expect(page.locator('.save-state')).toHaveText('已同步');
    await shoot(page, 'main-header-1120');
    await page.getByRole('button', { name: '删除', exact: true }).click();
    await shoot(page, 'delete-dialog-1120');
    await page.getByRole('button', { name: '取消' }).click();
    await page.getByRole('button', { name: '＋ 新建文档' }).click();
    await shoot(page, 'create-dialog-1120');
    await page.keyboard.press('Escape');
    await page.evaluate(() => localStorage.removeItem('quillet-editor-minimal-enabled'));

    await page.setViewportSize({ width: 800, height: 760 });
    await page.reload();
    await expect(page.locator('.document-row.active')).toHaveCount(1);
    await shoot(page, 'main-800');

    // Narrow: the list alone; opening a document pushes a history entry, and going back shows the list.
    await page.setViewportSize({ width: 600, height: 760 });
    await page.reload();
    await expect(page.locator('.document-row')).toHaveCount(5);
    await expect(page.locator('.editor-area')).toBeHidden();
    await shoot(page, 'main-list-600');
    const before = await page.evaluate(() => history.length);
    await page.locator('.document-row', { hasText: '一个标题' }).click();
    await expect(page.locator('.sidebar')).toBeHidden();
    await expect(page.getByRole('textbox', { name: '文档正文' })).toBeVisible();
    expect(await page.evaluate(() => history.length)).toBe(before + 1);
    await shoot(page, 'main-editor-600');
    await page.getByRole('button', { name: '返回文档列表' }).click();
    await expect(page.locator('.sidebar')).toBeVisible();
    await page.goForward();
    await expect(page.getByRole('textbox', { name: '文档正文' })).toBeVisible();
    await page.goBack();
    await expect(page.locator('.sidebar')).toBeVisible();
    await page.locator('.document-row', { hasText: '季度汇报' }).click();
    await expect(page.getByRole('alert')).toBeVisible();
    await shoot(page, 'unsupported-document-600');
    expect(text.id).toBeTruthy();
  });
});
