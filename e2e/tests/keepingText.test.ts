// No typed text is lost or altered: the plain text field against a bare textarea, edits sent before leaving a
// document or the page, edits typed offline kept across a close, and a version brought back by the operators.
import type { Page } from '@playwright/test';
import { apiDevice, device, editorText, expect, expectEditorText, freshPhone, PASSWORD, shoot, startService, test } from './fixtures';

const editor = (page: Page) => page.getByRole('textbox', { name: '文档正文' });
const rowTitles = (page: Page) => page.locator('.document-row .document-row-title strong');

/** A step: text to type (`type:…`) or a key chord as Playwright names it. */
type Step = string;

async function runSteps(page: Page, steps: Step[]): Promise<void> {
  for (const step of steps) {
    if (step.startsWith('type:')) await page.keyboard.type(step.slice(5));
    else await page.keyboard.press(step);
  }
}

// Each row: the keys, and the text a plain text field gives for them. A bare textarea must give it too.
const KEY_TABLE: Array<[string, Step[], string]> = [
  ['Enter between blanks keeps them', ['type:a    b', 'Home', 'ArrowRight', 'Enter'], 'a\n    b'],
  ['Enter after an indented line adds no indentation', ['type:  x', 'Enter', 'type:y'], '  x\ny'],
  ['Enter after trailing blanks keeps them', ['type:foo   ', 'Enter', 'type:z'], 'foo   \nz'],
  ['Enter between brackets splits nothing more', ['type:()', 'ArrowLeft', 'Enter'], '(\n)'],
  ['Enter after an open brace indents nothing', ['type:{', 'Enter', 'type:x'], '{\nx'],
  ['Shift+Enter is a line break', ['type:ab', 'Shift+Enter', 'type:c'], 'ab\nc'],
  ['Backspace in leading blanks deletes one', ['type:    x', 'ArrowLeft', 'Backspace'], '   x'],
  ['Home goes to the start of the line, not past its blanks', ['type:    x', 'Home', 'type:>'], '>    x'],
  ['End goes to the end of the line', ['type:ab', 'Enter', 'type:cd', 'ArrowUp', 'Home', 'End', 'type:!'], 'ab!\ncd'],
  ['Tab moves the focus away', ['type:ab', 'Tab', 'type:c'], 'ab'],
  ['Select all, then typing replaces everything', ['type:abc', 'Enter', 'type:def', 'Control+a', 'type:z'], 'z'],
  ['Shift+arrows select', ['type:abcd', 'Shift+ArrowLeft', 'Shift+ArrowLeft', 'type:X'], 'abX'],
  ['Delete removes the character after the caret', ['type:abc', 'Home', 'Delete'], 'bc'],
  ['Control+Backspace deletes the word before', ['type:foo bar', 'Control+Backspace'], 'foo '],
  ['Undo takes back the typing, redo brings it again', ['type:abc', 'Control+z', 'Control+Shift+z'], 'abc'],
  ['Undo after a line break', ['type:ab', 'Enter', 'type:cd', 'Control+z', 'Control+z', 'Control+z'], ''],
  ['Cut with nothing selected cuts nothing', ['type:ab', 'Enter', 'type:cd', 'Control+x'], 'ab\ncd'],
  ['Control+Shift+K deletes no line', ['type:ab', 'Enter', 'type:cd', 'Control+Shift+K'], 'ab\ncd'],
  ['Alt+ArrowUp moves no line', ['type:one', 'Enter', 'type:two', 'Alt+ArrowUp', 'type:!'], 'one\ntwo!'],
  ['Shift+Alt+ArrowDown copies no line', ['type:one', 'Shift+Alt+ArrowDown'], 'one'],
  ['Control+] indents nothing', ['type:x', 'Control+]'], 'x'],
  ['Control+[ outdents nothing', ['type:  x', 'Control+['], '  x'],
  ['Control+/ comments nothing', ['type:x', 'Control+/'], 'x'],
  ['Escape changes nothing', ['type:ab', 'Escape', 'type:c'], 'abc'],
];

test.describe('the plain text field', () => {
  test('gives exactly the text a bare textarea gives for the same keys', async ({ browser, service }) => {
    test.setTimeout(120_000);
    const phone = freshPhone();
    const a = await device(browser, service, phone, true);
    const api = await apiDevice(service, phone, PASSWORD);
    const bare = await a.context.newPage();

    // Each row starts on a fresh field with no undo history: a new textarea, and a new document.
    const results: Array<[string, string, string]> = [];
    for (const [index, [name, steps]] of KEY_TABLE.entries()) {
      await bare.setContent('<textarea aria-label="bare"></textarea><button>next</button>');
      await bare.locator('textarea').focus();
      await runSteps(bare, steps);
      const inTextarea = await bare.locator('textarea').inputValue();

      const title = `按键-${index}-`;
      await api.create(title, '');
      await a.page.locator('.document-row', { has: a.page.getByText(title, { exact: true }) }).click();
      await expect(a.page.locator('.document-row.active')).toContainText(title);
      await editor(a.page).click();
      await runSteps(a.page, steps);
      results.push([name, inTextarea, await editorText(a.page)]);
    }
    expect(results).toEqual(KEY_TABLE.map(([name, , text]) => [name, text, text]));
    await a.context.close();
  });
});

test.describe('nothing waiting is dropped', () => {
  test('text typed just before clicking another row is on the service', async ({ browser, service }) => {
    const phone = freshPhone();
    const a = await device(browser, service, phone, true);
    const api = await apiDevice(service, phone, PASSWORD);
    const first = await api.create('第一篇', '');
    await api.create('第二篇', '');
    await expect(rowTitles(a.page)).toHaveText(['第二篇', '第一篇']);
    await a.page.locator('.document-row', { hasText: '第一篇' }).click();
    await editor(a.page).click();
    await a.page.keyboard.type('点击前刚打的字');
    await a.page.locator('.document-row', { hasText: '第二篇' }).click({ delay: 0 });
    await expectEditorText(a.page, '');
    await expect.poll(async () => (await api.list()).find((d) => d.id === first.id)?.content).toBe('点击前刚打的字');
    // The answer reached the list, not the document opened since.
    await expectEditorText(a.page, '');
    await a.context.close();
  });

  test('a long text goes to the service whole, through the request worker beside the page', async ({ browser, service }) => {
    const phone = freshPhone();
    const a = await device(browser, service, phone, true);
    const api = await apiDevice(service, phone, PASSWORD);
    // Typed at the start, the emoji straddles the end of the worker's first piece of 2^17 characters.
    const long = 'a'.repeat(131_070) + '😀' + '长文\n'.repeat(100_000);
    const made = await api.create('长文', long);
    await expect(a.page.locator('.editor-footer')).toContainText(`${long.length} 个字符`);
    await editor(a.page).click();
    await a.page.keyboard.press('Control+Home');
    await a.page.keyboard.type('Z');
    await expect.poll(async () => (await api.list()).find((d) => d.id === made.id)?.content === `Z${long}`, { timeout: 20_000 }).toBe(true);
    await expect(a.page.locator('.account-status')).toContainText('已同步');
    // The worker beside the page that made the requests, the one that holds the realtime socket, and the
    // one that searches the documents.
    expect(a.page.workers().map((worker) => worker.url()).sort()).toEqual([
      expect.stringMatching(/\/assets\/requestWorker-[\w-]+\.js$/),
      expect.stringMatching(/\/assets\/searchWorker-[\w-]+\.js$/),
      expect.stringMatching(/\/assets\/socketWorker-[\w-]+\.js$/),
    ]);
    await a.context.close();
  });

  test('text typed just before the page closes is on the service', async ({ browser, service }) => {
    const phone = freshPhone();
    const a = await device(browser, service, phone, true);
    const api = await apiDevice(service, phone, PASSWORD);
    const made = await api.create('关闭前', '');
    await expectEditorText(a.page, '');
    await editor(a.page).click();
    await a.page.keyboard.type('关闭前刚打的字');
    await a.page.waitForTimeout(50);
    await a.page.close({ runBeforeUnload: true });
    await expect.poll(async () => (await api.list()).find((d) => d.id === made.id)?.content).toBe('关闭前刚打的字');
    await a.context.close();
  });

  test('text typed while the service is down survives the close and is saved at the next start', async ({ browser }) => {
    test.setTimeout(90_000);
    const own = await startService();
    try {
      const phone = freshPhone();
      const a = await device(browser, own.service, phone, true);
      const api = await apiDevice(own.service, phone, PASSWORD);
      const made = await api.create('离线', '在线时');
      const other = await api.create('别处也改', '原文');
      await expect(rowTitles(a.page)).toHaveText(['别处也改', '离线']);
      await a.page.locator('.document-row', { hasText: '离线' }).click();
      await expectEditorText(a.page, '在线时');

      await own.kill();
      await editor(a.page).click();
      await a.page.keyboard.press('Control+End');
      await a.page.keyboard.type('，离线时打的字');
      await a.page.locator('.document-row', { hasText: '别处也改' }).click();
      await editor(a.page).click();
      await a.page.keyboard.press('Control+End');
      await a.page.keyboard.type('，本机');
      await a.page.waitForTimeout(800);
      await a.page.close({ runBeforeUnload: true });

      await own.restart();
      // Meanwhile another device changed the second document: the journalled edit is merged with it, both
      // insertions kept (the other device's first: the two are as long, and ordered alike on every device).
      const api2 = await apiDevice(own.service, phone, PASSWORD);
      await api2.save(other.id, '别处也改', '原文，别处');
      const page = await a.context.newPage();
      await page.goto(own.service.pageUrl);
      await expect.poll(async () => (await api2.list()).find((d) => d.id === made.id)?.content).toBe('在线时，离线时打的字');
      await expect.poll(async () => (await api2.list()).find((d) => d.id === other.id)?.content).toBe('原文，别处，本机');
      await expect.poll(async () => (await rowTitles(page).allTextContents()).sort()).toEqual(['别处也改', '离线']);
      await expect(page.locator('.error-toast')).toHaveCount(0);
      await shoot(page, 'keeping-journal-merged');
      await a.context.close();
    } finally {
      await own.stop();
    }
  });
});
