// The main screens scanned by axe-core: the main screen with a document open, a document's history,
// 最近删除 and the search results. Only the scan's structural findings count (names, roles, attributes,
// references between elements, landmarks). Left out are colour contrast and whether a button's visible face
// is part of its name (the Markdown toolbar's "H1" is named "一级标题"): both are the design's wording and look.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import type { Page } from '@playwright/test';
import { apiDevice, device, expect, freshPhone, PASSWORD, test } from './fixtures';

// Evaluated rather than added as a script element, which the page's content security policy refuses.
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

interface Violation {
  id: string;
  impact: string | null;
  help: string;
  nodes: Array<{ target: string[] }>;
}

/** The scan's findings on the page as it stands, each as its rule, impact and the elements it names. */
async function scan(page: Page): Promise<string[]> {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run(context: Document, options: unknown): Promise<{ violations: Violation[] }> } }).axe;
    const result = await axe.run(document, { rules: { 'color-contrast': { enabled: false }, 'label-content-name-mismatch': { enabled: false } } });
    return result.violations;
  });
  return violations.map((v) => `${v.id} (${v.impact}): ${v.help} — ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

test.describe('accessibility', () => {
  test('the main, history, 最近删除 and search screens have no structural violations', async ({ browser, service }) => {
    const phone = freshPhone();
    await device(browser, service, phone, true).then(({ context }) => context.close());
    const api = await apiDevice(service, phone, PASSWORD);
    await api.create('周报', '第一行\n第二行');
    await api.create('笔记', '# 标题\n\n正文', 'markdown');
    const gone = await api.create('旧文档', '不要了');
    await api.remove(gone.id);
    const { page } = await device(browser, service, phone, false, 1120, { 'quillet-editor-minimal-enabled': 'false' });
    await expect(page.locator('.document-list .document-row')).toHaveCount(2);

    // The main screen, with the newest document (the Markdown one) open.
    await expect(page.locator('.markdown-preview h1')).toHaveText('标题');
    expect(await scan(page), 'main screen').toEqual([]);

    // The search field names the results' box only while it stands.
    const field = page.locator('input.document-search');
    await expect(field).not.toHaveAttribute('aria-controls', /./);
    await field.fill('周报');
    await expect(page.locator('#document-search-results .document-row')).toHaveCount(1);
    await expect(field).toHaveAttribute('aria-controls', 'document-search-results');
    expect(await scan(page), 'search results').toEqual([]);
    await field.fill('');

    await page.locator('.document-list .document-row', { hasText: '周报' }).click();
    await page.getByRole('button', { name: '历史版本' }).click();
    await expect(page.locator('.history-panel')).toBeVisible();
    expect(await scan(page), 'history').toEqual([]);
    await page.keyboard.press('Escape');

    await page.getByRole('button', { name: '最近删除' }).click();
    await expect(page.locator('.trash-page .trash-row')).toHaveCount(1);
    expect(await scan(page), '最近删除').toEqual([]);
  });
});
