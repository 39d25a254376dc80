// A document's history and "最近删除" across two devices: what one device restores, the other shows, and
// what is removed for good, the service no longer returns.
import type { Page } from '@playwright/test';
import { apiDevice, device, expect, expectEditorText, freshPhone, PASSWORD, shoot, test } from './fixtures';

const editor = (page: Page) => page.getByRole('textbox', { name: '文档正文' });
const row = (page: Page, title: string) => page.locator('.document-list .document-row', { hasText: title });

/** The editor header (with "历史版本" and the save state) shows once minimal mode is off. */
async function showHeader(page: Page): Promise<void> {
  await page.evaluate(() => localStorage.setItem('quillet-editor-minimal-enabled', 'false'));
  await page.reload();
  await expect(page.locator('.save-state')).toHaveText('已同步');
}

test.describe('history and 最近删除', () => {
  test('a version is compared, restored, shown on the other device, and the text it replaced is kept', async ({ browser, service }) => {
    const phone = freshPhone();
    const a = await device(browser, service, phone, true);
    const b = await device(browser, service, phone);
    const api = await apiDevice(service, phone, PASSWORD);
    await api.create('周报', '第一行\n第二行');
    for (const page of [a.page, b.page]) await row(page, '周报').click();
    await showHeader(a.page);
    await expectEditorText(b.page, '第一行\n第二行');

    // The history opens while the edit still waits: it goes out first, so the text it replaced is listed.
    await editor(a.page).click();
    await a.page.keyboard.press('Control+End');
    await a.page.keyboard.type('\n第三行');
    await a.page.getByRole('button', { name: '历史版本' }).click();
    const panel = a.page.locator('.history-panel');
    const versions = panel.locator('.history-version:not(.current)');
    await expect(versions).toHaveCount(1);
    await versions.first().click();
    const preview = panel.locator('.history-preview');
    await expect(preview.locator('.history-text .diff-removed')).toHaveText('\n第三行');
    await expect(preview.locator('.history-text')).toHaveText('第一行\n第二行\n第三行');
    await shoot(a.page, 'history-panel');

    await panel.getByRole('button', { name: '恢复此版本' }).click();
    await expect(panel).toHaveCount(0);
    await expectEditorText(a.page, '第一行\n第二行');
    await expectEditorText(b.page, '第一行\n第二行');

    // The restore replaced the edited text, which is now a version of its own.
    await a.page.getByRole('button', { name: '历史版本' }).click();
    await expect(versions).toHaveCount(2);
    await versions.first().click();
    await expect(preview.locator('.history-text .diff-added')).toHaveText('\n第三行');
    await a.context.close();
    await b.context.close();
  });

  test('a deleted document comes back from 最近删除 on every device; one removed for good is gone from the service', async ({ browser, service }) => {
    const phone = freshPhone();
    const a = await device(browser, service, phone, true);
    const b = await device(browser, service, phone);
    const api = await apiDevice(service, phone, PASSWORD);
    await api.create('甲笔记', '甲的内容');
    const gone = await api.create('乙笔记', '乙的内容');
    for (const page of [a.page, b.page]) await expect(row(page, '甲笔记')).toHaveCount(1);

    await row(a.page, '甲笔记').click({ button: 'right' });
    await a.page.locator('.document-context-menu').getByRole('menuitem', { name: '删除' }).click();
    await expect(a.page.locator('.delete-dialog')).toContainText('删除后可在“最近删除”中找回，30 天后彻底清除。');
    await a.page.getByRole('button', { name: '确认删除' }).click();
    await expect(row(b.page, '甲笔记')).toHaveCount(0);

    await a.page.locator('.trash-link').click();
    const trashRow = a.page.locator('.trash-row', { hasText: '甲笔记' });
    await expect(trashRow).toContainText('文本');
    await shoot(a.page, 'trash-page');
    await trashRow.getByRole('button', { name: '恢复' }).click();
    await expect(trashRow).toHaveCount(0);
    for (const page of [a.page, b.page]) await expect(row(page, '甲笔记')).toHaveCount(1);
    await row(b.page, '甲笔记').click();
    await expectEditorText(b.page, '甲的内容');

    // Deleted on another device while the page shows: it appears, then goes for good after the warning.
    await api.remove(gone.id);
    const goneRow = a.page.locator('.trash-row', { hasText: '乙笔记' });
    await goneRow.getByRole('button', { name: '彻底删除' }).click();
    await expect(a.page.locator('.delete-dialog')).toContainText('无法恢复');
    await a.page.locator('.delete-dialog').getByRole('button', { name: '彻底删除' }).click();
    await expect(goneRow).toHaveCount(0);
    expect((await api.deleted()).map((d) => d.id)).not.toContain(gone.id);
    await expect(api.request('POST', `/api/documents/deleted/${gone.id}/restore`, {})).rejects.toThrow(/404/);
    await expect(api.request('GET', `/api/documents/${gone.id}/versions`)).rejects.toThrow(/404/);
    await a.context.close();
    await b.context.close();
  });

  test('最近删除 and a history shown on one device follow what another device removes for good and saves', async ({ browser, service }) => {
    const phone = freshPhone();
    const a = await device(browser, service, phone, true);
    const api = await apiDevice(service, phone, PASSWORD);
    const kept = await api.create('周报', '第一版');
    const gone = await Promise.all([api.create('丙笔记', '丙'), api.create('丁笔记', '丁'), api.create('戊笔记', '戊')]);
    for (const made of gone) await api.remove(made.id);

    await a.page.locator('.trash-link').click();
    const trashRows = a.page.locator('.trash-row');
    await expect(trashRows).toHaveCount(3);
    // One removed for good elsewhere, then the rest emptied: the rows go without a reload.
    await api.request('DELETE', `/api/documents/deleted/${gone[0]!.id}`);
    await expect(trashRows).toHaveCount(2);
    await expect(a.page.locator('.trash-row', { hasText: '丙笔记' })).toHaveCount(0);
    await api.request('DELETE', '/api/documents/deleted');
    await expect(trashRows).toHaveCount(0);

    // A history open on a version: another device's save lists the text it replaced and is compared against.
    await api.save(kept.id, '周报', '第二版');
    await row(a.page, '周报').click();
    await showHeader(a.page);
    await expectEditorText(a.page, '第二版');
    await a.page.getByRole('button', { name: '历史版本' }).click();
    const panel = a.page.locator('.history-panel');
    const versions = panel.locator('.history-version:not(.current)');
    await expect(versions).toHaveCount(1);
    await versions.first().click();
    // The preview marks what a restore would put back and take away from the text now current.
    const added = panel.locator('.history-preview .history-text .diff-added');
    const removed = panel.locator('.history-preview .history-text .diff-removed');
    await expect(added).toHaveText('一');
    await expect(removed).toHaveText('二');
    await api.save(kept.id, '周报', '第三版');
    await expect(versions).toHaveCount(2);
    await expect(removed).toHaveText('三');
    await expect(added).toHaveText('一');
    await a.context.close();
  });
});
