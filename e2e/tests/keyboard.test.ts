import type { Locator, Page } from '@playwright/test';
import { apiDevice, expect, freshPhone, PASSWORD, registerAccount, shoot, signIn, test } from './fixtures';

/** Presses Tab (or Shift+Tab) until `target` holds the focus, as a keyboard user would walk to it. */
async function tabTo(page: Page, target: Locator, backwards = false): Promise<void> {
  for (let presses = 0; presses < 80; presses++) {
    if (await target.evaluate((element) => element === document.activeElement).catch(() => false)) return;
    await page.keyboard.press(backwards ? 'Shift+Tab' : 'Tab');
  }
  throw new Error(`Tab never reached ${target}`);
}

const focused = (page: Page) => page.locator('*:focus');

test('the whole frame works from the keyboard alone, without a single click', async ({ page, service }) => {
  const phone = freshPhone();
  // The account and its documents exist already; everything from here on is typed.
  await registerAccount(service, phone);
  const other = await apiDevice(service, phone, PASSWORD);
  await other.create('第二篇', '第二篇的正文');
  await other.create('第一篇', '第一篇的正文');
  await page.goto(service.pageUrl);

  // Sign in: the phone field has the focus, Tab to the password, Enter submits.
  await expect(signIn(page).phone).toBeFocused();
  await page.keyboard.type(phone);
  await page.keyboard.press('Tab');
  await expect(signIn(page).password).toBeFocused();
  await page.keyboard.type(PASSWORD);
  await page.keyboard.press('Enter');
  await expect(page.locator('.account-trigger')).toContainText(phone);
  const rows = page.locator('.document-row');
  await expect(rows).toHaveCount(2);

  // Open a document.
  await tabTo(page, rows.nth(1));
  await page.keyboard.press('Enter');
  await expect(rows.nth(1)).toHaveClass(/active/);
  await expect(page.locator('.editor .cm-content')).toContainText('第二篇的正文');

  // Rename it through the document menu, opened by the context-menu key.
  await tabTo(page, rows.nth(1));
  await page.keyboard.press('Shift+F10');
  const menu = page.getByRole('menu', { name: '第二篇' });
  await expect(menu.getByRole('menuitem', { name: '重命名' })).toBeFocused();
  await page.keyboard.press('Enter');
  const rename = page.getByRole('dialog', { name: '重命名文档' });
  await expect(rename.getByRole('textbox', { name: '新的文档名称' })).toBeFocused();
  await page.keyboard.type('改过的名字');
  await page.keyboard.press('Enter');
  await expect(rename).toHaveCount(0);
  await expect(page.locator('.document-row', { hasText: '改过的名字' })).toHaveCount(1);
  // The focus is back on the row the menu was opened from.
  await expect(focused(page)).toContainText('改过的名字');

  // Delete the other one: the menu again, End to "删除", then the confirmation's buttons.
  await tabTo(page, page.locator('.document-row', { hasText: '第一篇' }));
  await page.keyboard.press('Shift+F10');
  await page.keyboard.press('End');
  await expect(page.getByRole('menuitem', { name: '删除' })).toBeFocused();
  await page.keyboard.press('Enter');
  const confirm = page.getByRole('alertdialog', { name: '删除这篇文档？' });
  await expect(confirm.getByRole('button', { name: '取消' })).toBeFocused();
  await page.keyboard.press('Tab');
  await expect(confirm.getByRole('button', { name: '确认删除' })).toBeFocused();
  await page.keyboard.press('Enter');
  await expect(confirm).toHaveCount(0);
  await expect(rows).toHaveCount(1);
  await expect(rows).toContainText('改过的名字');

  // Settings from the account menu, and a switch toggled with the space bar.
  const trigger = page.locator('.account-trigger');
  await tabTo(page, trigger);
  await page.keyboard.press('Enter');
  await expect(page.getByRole('menuitem', { name: '设置' })).toBeFocused();
  await page.keyboard.press('Enter');
  await expect(page.getByRole('heading', { name: '设置' })).toBeVisible();
  const markdown = page.getByRole('switch', { name: '开启 Markdown 编辑页面' });
  await expect(markdown).toHaveAttribute('aria-checked', 'false');
  await tabTo(page, markdown);
  await page.keyboard.press('Space');
  await expect(markdown).toHaveAttribute('aria-checked', 'true');
  expect(await page.evaluate(() => localStorage.getItem('quillet-markdown-enabled'))).toBe('true');

  // About, then Feedback from it: type and send.
  await tabTo(page, trigger, true);
  await page.keyboard.press('Enter');
  await page.keyboard.press('ArrowDown');
  await expect(page.getByRole('menuitem', { name: '关于' })).toBeFocused();
  await page.keyboard.press('Enter');
  await expect(page.getByRole('heading', { name: '关于' })).toBeVisible();
  await tabTo(page, page.getByRole('button', { name: /意见反馈/ }));
  await page.keyboard.press('Enter');
  await expect(page.getByRole('heading', { name: '意见反馈' })).toBeVisible();
  await tabTo(page, page.getByLabel('反馈内容'));
  await page.keyboard.type('键盘也能用');
  await tabTo(page, page.getByRole('button', { name: '提交反馈' }));
  await page.keyboard.press('Enter');
  await expect(page.locator('.feedback-success')).toHaveText('反馈已提交，感谢你的建议。');
  await shoot(page, 'keyboard-feedback-1120');

  // Escape closes the account menu and hands the focus back; Tab does too; then sign out.
  await tabTo(page, trigger, true);
  await page.keyboard.press('Enter');
  await expect(page.getByRole('menuitem', { name: '设置' })).toBeFocused();
  await page.keyboard.press('Escape');
  await expect(page.getByRole('menu')).toHaveCount(0);
  await expect(trigger).toBeFocused();
  await page.keyboard.press('Enter');
  await page.keyboard.press('Shift+Tab');
  await expect(page.getByRole('menu')).toHaveCount(0);
  await expect(trigger).toBeFocused();
  await page.keyboard.press('Enter');
  await page.keyboard.press('End');
  await expect(page.getByRole('menuitem', { name: '退出账号' })).toBeFocused();
  await page.keyboard.press('Enter');
  await expect(page.locator('.auth-screen')).toBeVisible();
  await expect(signIn(page).phone).toBeFocused();
});
