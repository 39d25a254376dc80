// Finding documents from the sidebar, as typed, and what another device adds while a query stands; finding
// and replacing inside the plain text and Markdown editors.
import type { Page } from '@playwright/test';
import { apiDevice, device, expect, freshPhone, PASSWORD, registerAccount, shoot, test } from './fixtures';

const field = (page: Page) => page.locator('input.document-search');
const results = (page: Page) => page.locator('#document-search-results');
const rows = (page: Page) => results(page).locator('.document-row');

/**
 * Opens the only document's editor (named `editorName`), finds "apple" from the top with Ctrl+F and steps to
 * the third of its three matches with Enter and F3, checking the bar's count on the way.
 */
async function findThirdApple(page: Page, width: number, editorName: string) {
  if (width < 650) await page.locator('.document-list .document-row').first().click();
  const editor = page.getByRole('textbox', { name: editorName });
  await editor.click();
  await page.keyboard.press('Control+Home');
  await page.keyboard.press('Control+F');
  const bar = page.getByRole('search').filter({ has: page.getByRole('textbox', { name: '查找' }) });
  await expect(bar.getByRole('textbox', { name: '查找' })).toBeFocused();
  await page.keyboard.type('apple');
  await expect(bar.locator('.cm-find-count')).toHaveText('共 3 个');
  await page.keyboard.press('Enter');
  await page.keyboard.press('F3');
  await page.keyboard.press('F3');
  await expect(bar.locator('.cm-find-count')).toHaveText('第 3 / 3 个');
  return { editor, bar };
}

test.describe('search across documents', () => {
  test('typing filters the list with marks and context; keys walk, open and clear', async ({ browser, service }) => {
    const phone = freshPhone();
    await registerAccount(service, phone);
    const other = await apiDevice(service, phone, PASSWORD);
    await other.create('旅行清单', '护照 Passport\n充电器');
    await other.create('三月周报', '本周：完成<b>预算</b>审核，下周继续。');
    await other.create('杂记', `第一行\n${'很长的前文'.repeat(20)}需要找的预算词${'后文'.repeat(60)}`);
    const a = await device(browser, service, phone);
    const { page } = a;
    await expect(page.locator('.document-list .document-row')).toHaveCount(3);

    await field(page).fill('周报');
    await expect(rows(page)).toHaveCount(1);
    await expect(rows(page).locator('mark')).toHaveText(['周报']);
    await expect(rows(page).locator('.document-search-snippet')).toHaveCount(0);

    // Rows keep the list's order (newest first).
    await field(page).fill('预算');
    await expect(rows(page)).toHaveCount(2);
    await expect(rows(page).locator('strong')).toHaveText(['杂记', '三月周报']);
    const snippets = rows(page).locator('.document-search-snippet');
    await expect(snippets.nth(0)).toContainText('需要找的预算词');
    await expect(snippets.nth(0)).toHaveText(/^….*…$/);
    // The document's markup is shown as text, never drawn.
    await expect(snippets.nth(1)).toContainText('<b>预算</b>');
    await expect(snippets.nth(1).locator('b')).toHaveCount(0);
    await expect(snippets.locator('mark')).toHaveText(['预算', '预算']);

    // Every word must be found; full-width letters find half-width ones, in any case.
    await field(page).fill('护照 预算');
    await expect(rows(page)).toHaveCount(0);
    await expect(results(page)).toHaveText('没有找到匹配的文档');
    await field(page).fill('ｐａｓｓ 充电');
    await expect(rows(page).locator('strong')).toHaveText(['旅行清单']);
    await expect(rows(page).locator('.document-search-snippet mark')).toHaveText(['Pass']);

    // ↓ into the results, Enter opens; Escape clears and the whole list is back.
    await field(page).fill('预算');
    await expect(rows(page)).toHaveCount(2);
    await field(page).press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await expect(rows(page).nth(1)).toBeFocused();
    await page.keyboard.press('Enter');
    await expect(page.getByRole('textbox', { name: '文档正文' })).toContainText('完成<b>预算</b>审核');
    await expect(rows(page).nth(1)).toHaveClass(/active/);
    await field(page).press('Escape');
    await expect(field(page)).toHaveValue('');
    await expect(page.locator('.document-list .document-row')).toHaveCount(3);

    // Ctrl+K reaches the field from the editor; Enter in the field opens the first result.
    await page.getByRole('textbox', { name: '文档正文' }).click();
    await page.keyboard.press('Control+K');
    await expect(field(page)).toBeFocused();
    await page.keyboard.type('清单');
    await expect(rows(page)).toHaveCount(1);
    await page.keyboard.press('Enter');
    await expect(page.getByRole('textbox', { name: '文档正文' })).toContainText('护照');
    await page.getByRole('button', { name: '清除搜索' }).click();
    await expect(field(page)).toHaveValue('');

    // The query is not kept: a reload starts with the whole list.
    await field(page).fill('预算');
    await page.reload();
    await expect(field(page)).toHaveValue('');
    await expect(page.locator('.document-list .document-row')).toHaveCount(3);
    await a.context.close();
  });

  test('a matching document another device creates appears while the query stands; a deleted one goes', async ({ browser, service }) => {
    const phone = freshPhone();
    await registerAccount(service, phone);
    const other = await apiDevice(service, phone, PASSWORD);
    const kept = await other.create('会议纪要', '讨论发布计划');
    const a = await device(browser, service, phone);
    const { page } = a;
    await field(page).fill('发布');
    await expect(rows(page)).toHaveCount(1);

    const added = await other.create('新建议', '下一次发布的清单');
    await expect(rows(page).locator('strong')).toHaveText(['新建议', '会议纪要']);
    await other.save(kept.id, '会议纪要', '讨论预算');
    await expect(rows(page).locator('strong')).toHaveText(['新建议']);
    await other.remove(added.id);
    await expect(results(page)).toHaveText('没有找到匹配的文档');
    await a.context.close();
  });

  for (const [name, width] of [
    ['wide', 1120],
    ['narrow', 420],
  ] as const) {
    test(`the field and its results fit the ${name} layout`, async ({ browser, service }) => {
      const phone = freshPhone();
      await registerAccount(service, phone);
      const other = await apiDevice(service, phone, PASSWORD);
      await other.create('三月周报', '本周完成了预算审核，下周继续跟进采购流程与周报模板。');
      await other.create('周报模板', '');
      await other.create('购物', '牛奶');
      const a = await device(browser, service, phone, false, width);
      const { page } = a;
      await field(page).fill('周报');
      await expect(rows(page)).toHaveCount(2);
      const box = await field(page).boundingBox();
      const sidebar = await page.locator('.sidebar').boundingBox();
      expect(box!.x).toBeGreaterThanOrEqual(sidebar!.x);
      expect(box!.x + box!.width).toBeLessThanOrEqual(sidebar!.x + sidebar!.width);
      await shoot(page, `search-${name}`);
      await a.context.close();
    });
  }
});

test.describe('find and replace in the plain text editor', () => {
  for (const [name, width] of [
    ['wide', 1120],
    ['narrow', 420],
  ] as const) {
    test(`Ctrl+F finds beyond the lines drawn, Ctrl+H replaces, and the replaced text is saved (${name})`, async ({ browser, service }) => {
      const phone = freshPhone();
      await registerAccount(service, phone);
      const other = await apiDevice(service, phone, PASSWORD);
      // Far more lines than the editor draws: the last match is nowhere in the page until found.
      const lines = Array.from({ length: 3000 }, (_, i) => (i % 1000 === 999 ? `第 ${i} 行 Apple 苹果` : `第 ${i} 行`));
      const created = await other.create('长笔记', lines.join('\n'));
      const a = await device(browser, service, phone, false, width);
      const { page } = a;
      const { editor, bar } = await findThirdApple(page, width, '文档正文');
      await expect(page.locator('.cm-searchMatch-selected')).toHaveText('Apple');
      await page.keyboard.press('Shift+F3');
      await expect(bar.locator('.cm-find-count')).toHaveText('第 2 / 3 个');
      await shoot(page, `find-${name}`);

      await page.keyboard.press('Control+H');
      await bar.getByRole('textbox', { name: '替换' }).fill('Pear');
      await bar.getByRole('button', { name: '全部替换' }).click();
      await expect(bar.locator('.cm-find-count')).toHaveText('无结果');
      await shoot(page, `replace-${name}`);
      await page.keyboard.press('Escape');
      await expect(bar).toHaveCount(0);
      await expect(editor).toBeFocused();
      const expected = lines.join('\n').replaceAll('Apple', 'Pear');
      await expect.poll(async () => (await other.list()).find((d) => d.id === created.id)?.content, { timeout: 10_000 }).toBe(expected);
      // The replace is one edit, undone as one.
      await page.keyboard.press('Control+Z');
      await expect.poll(async () => (await other.list()).find((d) => d.id === created.id)?.content, { timeout: 10_000 }).toBe(lines.join('\n'));
      await a.context.close();
    });
  }
});

test.describe('find and replace in the Markdown editor', () => {
  for (const [name, width] of [
    ['wide', 1120],
    ['narrow', 420],
  ] as const) {
    test(`Ctrl+F finds and marks a match far down the source, Ctrl+H replaces all, saved and undone as one edit (${name})`, async ({ browser, service }) => {
      const phone = freshPhone();
      await registerAccount(service, phone);
      const other = await apiDevice(service, phone, PASSWORD);
      const lines = Array.from({ length: 400 }, (_, i) => (i % 130 === 129 ? `- 第 ${i} 行 Apple 苹果` : `第 ${i} 行`));
      const text = lines.join('\n');
      const created = await other.create('长笔记', text, 'markdown');
      const a = await device(browser, service, phone, false, width);
      const { page } = a;
      const { editor: source, bar } = await findThirdApple(page, width, 'Markdown 正文');
      // The field draws no selection while the focus is in the bar: the selected match is marked, in view.
      const mark = page.locator('.markdown-source .cm-searchMatch-selected');
      await expect(mark).toHaveText('Apple');
      await expect(page.locator('.markdown-source .cm-line', { has: page.locator('.cm-searchMatch-selected') })).toHaveText('- 第 389 行 Apple 苹果');
      const [box, field] = [await mark.boundingBox(), await source.boundingBox()];
      expect(box!.y).toBeGreaterThan(field!.y);
      expect(box!.y + box!.height).toBeLessThan(field!.y + field!.height);
      await page.keyboard.press('Shift+F3');
      await expect(bar.locator('.cm-find-count')).toHaveText('第 2 / 3 个');
      await shoot(page, `markdown-find-${name}`);

      await page.keyboard.press('Control+H');
      await bar.getByRole('textbox', { name: '替换' }).fill('Pear');
      await bar.getByRole('button', { name: '全部替换' }).click();
      await expect(bar.locator('.cm-find-count')).toHaveText('无结果');
      await shoot(page, `markdown-replace-${name}`);
      await page.keyboard.press('Escape');
      await expect(bar).toHaveCount(0);
      await expect(source).toBeFocused();
      const replaced = text.replaceAll('Apple', 'Pear');
      const saved = () => other.list().then((documents) => documents.find((d) => d.id === created.id)?.content);
      await expect.poll(saved, { timeout: 10_000 }).toBe(replaced);
      // The replace is one edit in the field's own history, undone as one and saved again.
      await page.keyboard.press('Control+Z');
      await expect.poll(saved, { timeout: 10_000 }).toBe(text);
      await a.context.close();
    });
  }
});
