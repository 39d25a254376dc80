import type { Browser, Page } from '@playwright/test';
import { apiDevice, expect, freshPhone, newContext, shoot, signIn, test, type RunningService } from './fixtures';

const PASSWORD = 'secret-123';

/** A device: its own browser context, signed in to `phone`, with the given stored settings. */
async function device(browser: Browser, service: RunningService, phone: string, options: { register?: boolean; width?: number; stored?: Record<string, string> } = {}) {
  const context = await newContext(browser, { viewport: { width: options.width ?? 1120, height: 760 } });
  const page = await context.newPage();
  await page.goto(service.pageUrl);
  if (options.stored) {
    await page.evaluate((stored) => Object.entries(stored).forEach(([k, v]) => localStorage.setItem(k, v)), options.stored);
    await page.reload();
  }
  await signIn(page).submit(options.register ? 'register' : 'login', phone, PASSWORD);
  await expect(page.locator('.account-trigger')).toContainText(phone);
  await expect(page.locator('.documents-loading')).toHaveCount(0);
  return { context, page };
}

const source = (page: Page) => page.getByRole('textbox', { name: 'Markdown 正文' });
/** The source field's text, line by line (its lines in view, which is all of a short source). */
const sourceText = (page: Page) =>
  page.locator('.markdown-source .cm-content').evaluate((content) =>
    Array.from(content.querySelectorAll('.cm-line'), (line) => {
      const copy = line.cloneNode(true) as HTMLElement;
      copy.querySelectorAll('.cm-placeholder, .cm-widgetBuffer').forEach((node) => node.remove());
      return copy.textContent ?? '';
    }).join('\n'),
  );
const expectSource = (page: Page, text: string) => expect.poll(() => sourceText(page)).toBe(text);
const preview = (page: Page) => page.getByRole('article', { name: 'Markdown 预览' });
const tool = (page: Page, title: string) => page.getByRole('toolbar', { name: 'Markdown 格式工具' }).getByRole('button', { name: title, exact: true });

test.describe('Markdown documents', () => {
  test('made from the chooser, edited with the toolbar and shortcuts, arrive on the other device', async ({ browser, service }) => {
    const phone = freshPhone();
    const a = await device(browser, service, phone, { register: true });
    const b = await device(browser, service, phone);
    const other = await apiDevice(service, phone, PASSWORD);

    // The chooser offers Markdown once its switch is on; minimal mode off brings the toolbar.
    await a.page.locator('.account-trigger').click();
    await a.page.getByRole('menuitem', { name: '设置' }).click();
    await a.page.getByRole('switch', { name: '开启 Markdown 编辑页面' }).click();
    await a.page.getByRole('switch', { name: '开启极简模式' }).click();
    await a.page.getByRole('button', { name: '＋ 新建文档' }).click();
    await a.page.getByRole('dialog', { name: '新建文档' }).getByRole('button', { name: /新建 Markdown 文档/ }).click();
    await expect(a.page.locator('.markdown-editor')).toHaveClass(/markdown-mode-split/);
    await expect(preview(a.page)).toHaveText('预览会显示在这里');
    // The other device (minimal mode, the default) opens it with the source and preview but no toolbar.
    await expect(b.page.locator('.markdown-editor')).toHaveClass('markdown-editor markdown-mode-split markdown-minimal');
    await expect(b.page.getByRole('toolbar')).toHaveCount(0);

    // The heading prefix comes selected; the caret goes after it before typing.
    await tool(a.page, '一级标题').click();
    await a.page.keyboard.press('End');
    await a.page.keyboard.type('周报');
    await a.page.keyboard.type('\n本周完成');
    await a.page.keyboard.press('Shift+Home');
    await a.page.keyboard.press('Control+b');
    await a.page.keyboard.press('End');
    await a.page.keyboard.press('End');
    await a.page.keyboard.type('\n发布版本');
    await tool(a.page, '无序列表').click();
    await a.page.keyboard.press('End');
    await tool(a.page, '分隔线').click();
    await a.page.keyboard.type('详见 [站点](https://example.com/weekly)');

    const expected = '# 周报\n**本周完成**\n- 发布版本\n\n---\n详见 [站点](https://example.com/weekly)';
    await expectSource(a.page, expected);
    await expect(preview(a.page).getByRole('heading', { level: 1 })).toHaveText('周报');
    await expect(preview(a.page).locator('strong')).toHaveText('本周完成');
    await expect(preview(a.page).locator('li')).toHaveText('发布版本');
    await expect(preview(a.page).locator('hr')).toHaveCount(1);
    await expect(a.page.locator('.save-state')).toHaveText('已同步');
    await shoot(a.page, 'markdown-1120');

    // The whole source arrives on the other device, whose preview renders it.
    await expectSource(b.page, expected);
    await expect(preview(b.page).locator('strong')).toHaveText('本周完成');
    await shoot(b.page, 'markdown-minimal-1120');
    expect((await other.list()).map((d) => d.content)).toEqual([expected]);

    // A web link opens once, outside the editor's page, which stays as it was.
    await a.context.route('https://example.com/**', (route) => route.fulfill({ contentType: 'text/html', body: '<title>site</title>' }));
    const opened: Page[] = [];
    a.context.on('page', (page) => opened.push(page));
    const editorUrl = a.page.url();
    await preview(a.page).getByRole('link', { name: '站点' }).click();
    await expect.poll(() => opened.length).toBe(1);
    await expect.poll(() => opened[0]!.url()).toBe('https://example.com/weekly');
    // A quiet period for a second window, which a click handled twice would open.
    await a.page.waitForTimeout(300);
    expect(opened).toHaveLength(1);
    expect(a.page.url()).toBe(editorUrl);
    await expectSource(a.page, expected);

    // Preview mode: the toolbar still edits the hidden source, and the change travels too.
    await a.page.getByRole('button', { name: '预览', exact: true }).click();
    await expect(source(a.page)).toBeHidden();
    await tool(a.page, '粗体 (⌘B)').click();
    await expect(preview(a.page).locator('strong')).toHaveText(['本周完成', '文本']);
    await shoot(a.page, 'markdown-preview-1120');
    await expect(preview(b.page).locator('strong')).toHaveText(['本周完成', '文本']);

    // A shortcut's edit joins the field's own undo history.
    await a.page.getByRole('button', { name: '编辑', exact: true }).click();
    const before = await sourceText(a.page);
    await source(a.page).press('Control+End');
    await source(a.page).press('Control+i');
    await expectSource(a.page, before + '*文本*');
    await source(a.page).press('Control+z');
    await expectSource(a.page, before);
    await expectSource(b.page, before);

    await a.context.close();
    await b.context.close();
  });

  test('in a 600 px window: minimal shows the source only; without minimal the toolbar stacks and split stacks', async ({ browser, service }) => {
    const phone = freshPhone();
    const setup = await device(browser, service, phone, { register: true });
    await setup.context.close();
    const other = await apiDevice(service, phone, PASSWORD);
    await other.create('窄窗口笔记', '# 标题\n\n一段文字，**加粗**。\n\n- 第一项\n- [x] 做完了\n\n```\ncode block\n```\n\n<div class="cover" style="position: fixed; top: 0; left: 0; width: 100vw; height: 100vh">盖住</div>', 'markdown');

    const minimal = await device(browser, service, phone, { width: 600 });
    await minimal.page.locator('.document-row').first().click();
    await expect(source(minimal.page)).toBeVisible();
    await expect(minimal.page.locator('.markdown-editor')).toHaveClass('markdown-editor markdown-mode-edit markdown-minimal');
    await expect(preview(minimal.page)).toBeHidden();
    await expect(minimal.page.getByRole('button', { name: '预览' })).toHaveCount(0);
    await shoot(minimal.page, 'markdown-minimal-600');
    await minimal.context.close();

    const full = await device(browser, service, phone, { width: 600, stored: { 'quillet-editor-minimal-enabled': 'false' } });
    await full.page.locator('.document-row').first().click();
    const views = full.page.getByRole('group', { name: '编辑器视图' });
    await expect(views.getByRole('button', { name: '编辑' })).toHaveAttribute('aria-pressed', 'true');
    // The view switch fills the width under the tools row, its buttons equal.
    const widths = await views.getByRole('button').evaluateAll((buttons) => buttons.map((b) => Math.round(b.getBoundingClientRect().width)));
    expect(new Set(widths).size).toBe(1);
    const toolsBox = (await full.page.locator('.markdown-tools').boundingBox())!;
    const switchBox = (await views.boundingBox())!;
    expect(switchBox.y).toBeGreaterThanOrEqual(toolsBox.y + toolsBox.height);
    await shoot(full.page, 'markdown-toolbar-600');

    await views.getByRole('button', { name: '分栏' }).click();
    const sourceBox = (await full.page.locator('.markdown-source').boundingBox())!;
    const previewBox = (await preview(full.page).boundingBox())!;
    expect(previewBox.y).toBeGreaterThanOrEqual(sourceBox.y + sourceBox.height - 1);
    expect(Math.abs(previewBox.height - sourceBox.height)).toBeLessThanOrEqual(2);
    await expect(preview(full.page).locator('pre code')).toHaveText('code block');
    // Raw HTML that places itself over the window stays inside the preview pane.
    const coverBox = (await preview(full.page).locator('.cover').boundingBox())!;
    expect(coverBox.y).toBeGreaterThanOrEqual(previewBox.y - 1);
    const toolAtPoint = await full.page.evaluate(() => {
      const button = document.querySelector('.markdown-tools button')!.getBoundingClientRect();
      return document.elementFromPoint(button.x + button.width / 2, button.y + button.height / 2)?.closest('.markdown-tools') !== null;
    });
    expect(toolAtPoint).toBe(true);
    await shoot(full.page, 'markdown-split-600');
    await full.context.close();
  });
});
