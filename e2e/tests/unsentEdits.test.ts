// Edits the service has not acknowledged yet, where users lost or misplaced text: a document deleted
// elsewhere under the keys, saves that fail with the socket up or while away, a sign-out while offline, and
// a title longer than the service takes.
import type { BrowserContext, Page } from '@playwright/test';
import { apiDevice, device, expect, expectEditorText, freshPhone, PASSWORD, registerAccount, shoot, signIn, signOut, startService, test } from './fixtures';

const editor = (page: Page) => page.getByRole('textbox', { name: '文档正文' });
const status = (page: Page) => page.locator('.account-status');
const saveState = (page: Page) => page.locator('.save-state');
const row = (page: Page, title: string) => page.locator('.document-row', { has: page.getByText(title, { exact: true }) });
const rowTitles = (page: Page) => page.locator('.document-row .document-row-title strong');

/** Minimal mode off: the editor header shows the title field and the save state. */
const HEADER_SHOWN = { 'quillet-editor-minimal-enabled': 'false' };
const UNSENT = '有未同步的修改';
const COPY_SUFFIX = ' (本机副本)';
/** What the service takes of a title: its first 500 code points. */
const cutTitle = (title: string, room = 500) => Array.from(title).slice(0, room).join('');

/** Requests leave from the page itself, where the context's routes see them, instead of from the worker. */
async function requestsFromThePage(context: BrowserContext, page: Page): Promise<void> {
  await context.route(/requestWorker-[^/]*\.js$/, (route) => route.abort());
  await page.reload();
  await expect(page.locator('.documents-loading')).toHaveCount(0);
}

/** The lines an editor shows (all of a short text). */
function shownText(page: Page, lines: string): Promise<string> {
  return page.locator(lines).evaluate((content) =>
    Array.from(content.querySelectorAll('.cm-line'), (line) => {
      const copy = line.cloneNode(true) as HTMLElement;
      copy.querySelectorAll('.cm-placeholder, .cm-widgetBuffer').forEach((node) => node.remove());
      return copy.textContent ?? '';
    }).join('\n'),
  );
}

const EDITORS = [
  { kind: 'text', field: '文档正文', lines: '.editor .cm-content', title: '第二篇' },
  { kind: 'markdown', field: 'Markdown 正文', lines: '.markdown-source .cm-content', title: '第二篇' },
  // The copy's title must still fit the service once its suffix is added.
  { kind: 'text', field: '文档正文', lines: '.editor .cm-content', title: '长'.repeat(499) + '😀' },
] as const;

test.describe('typing never lands in another document', () => {
  for (const { kind, field, lines, title } of EDITORS) {
    test(`${kind}, a ${Array.from(title).length}-character title: the waiting text becomes a copy, and keys typed after the deletion go nowhere`, async ({ browser, service }) => {
      const phone = freshPhone();
      const a = await device(browser, service, phone, true, 1120, HEADER_SHOWN);
      const api = await apiDevice(service, phone, PASSWORD);
      const first = await api.create('第一篇', '第一篇的原文', kind);
      const second = await api.create(title, '第二篇的原文', kind);
      await row(a.page, title).click();
      await expect.poll(() => shownText(a.page, lines)).toBe('第二篇的原文');
      await a.page.getByRole('textbox', { name: field }).click();
      await a.page.keyboard.press('Control+End');

      // Keys keep coming, never pausing long enough for a save, while the other device deletes the document;
      // five of them after this page has seen the deletion (its row gone).
      const keys = 'abcdefghijklmnopqrstuvwxyz';
      let typed = '';
      let removal: Promise<unknown> | null = null;
      for (let after = 0; after < 5; ) {
        if (typed.length > 400) throw new Error('the deletion never reached the page');
        const seen = removal !== null && (await row(a.page, title).count()) === 0;
        const key = keys[typed.length % keys.length]!;
        await a.page.keyboard.type(key);
        typed += key;
        if (seen) after += 1;
        if (typed.length === 3) removal = api.remove(second.id);
      }
      await removal;

      const copyTitle = cutTitle(title, 500 - Array.from(COPY_SUFFIX).length) + COPY_SUFFIX;
      await expect(a.page.locator('.error-toast')).toContainText(copyTitle);
      // Quiet: nothing waits or is on its way (a stray key in the first document would have been saved by now).
      await expect(saveState(a.page)).toHaveText('已同步');
      await expect(status(a.page)).toHaveText('已同步');
      const held = await api.list();
      expect(held.map((d) => d.title).sort()).toEqual([copyTitle, '第一篇'].sort());
      const copy = held.find((d) => d.title === copyTitle)!;
      expect(Array.from(copyTitle).length).toBeLessThanOrEqual(500);
      // The copy holds what was typed before the deletion: at least the first three keys, none of the last five.
      expect(copy.content.startsWith('第二篇的原文'), copy.content).toBe(true);
      const kept = copy.content.slice('第二篇的原文'.length);
      expect(typed.startsWith(kept) && kept.length >= 3 && kept.length <= typed.length - 5, `kept "${kept}" of "${typed}"`).toBe(true);
      expect(held.find((d) => d.id === first.id)?.content).toBe('第一篇的原文');
      await expect(a.page.locator('.document-row.active')).toContainText('第一篇');
      await expect.poll(() => shownText(a.page, lines)).toBe('第一篇的原文');
      await a.context.close();
    });
  }
});

// A save held as by a half-dead connection (no answer until the request's deadline), or refused by a
// service that is up but busy: the socket stays up throughout, so only the retry can send it.
const FAILURES = [
  { how: 'never answered until its deadline', answer: 'stall', failedAtLeast: 1 },
  { how: 'answered 503', answer: 503, failedAtLeast: 3 },
] as const;

test.describe('every failed save is retried until it lands, without typing again', () => {
  for (const { how, answer, failedAtLeast } of FAILURES) {
    test(`a save ${how} with the socket up`, async ({ browser, service }) => {
      test.setTimeout(120_000);
      const phone = freshPhone();
      const a = await device(browser, service, phone, true);
      const api = await apiDevice(service, phone, PASSWORD);
      const made = await api.create('重试', '原文');
      await requestsFromThePage(a.context, a.page);
      await expectEditorText(a.page, '原文');
      let failing = true;
      let failed = 0;
      await a.context.route(/\/api\/documents\/[^/]+$/, async (route) => {
        if (route.request().method() === 'PATCH' && failing) {
          failed += 1;
          if (answer === 'stall') return;
          return route.fulfill({ status: 503, contentType: 'application/json', body: JSON.stringify({ error: '服务繁忙' }) });
        }
        await route.continue();
      });
      await editor(a.page).click();
      await a.page.keyboard.press('Control+End');
      await a.page.keyboard.type('，没有再按键');

      await expect(status(a.page)).toHaveText(UNSENT, { timeout: 40_000 });
      await expect.poll(() => failed, { timeout: 30_000 }).toBeGreaterThanOrEqual(failedAtLeast);
      expect((await api.list()).find((d) => d.id === made.id)?.content).toBe('原文');
      await expect(status(a.page)).toHaveText(UNSENT);
      if (answer === 503) await shoot(a.page, 'unsent-edits-retrying');

      failing = false;
      await expect.poll(async () => (await api.list()).find((d) => d.id === made.id)?.content, { timeout: 60_000 }).toBe('原文，没有再按键');
      await expect(status(a.page)).toHaveText('已同步');
      await expectEditorText(a.page, '原文，没有再按键');
      await a.context.close();
    });
  }

  test('an edit made offline to a document then left reaches the service once it is back, without reopening it', async ({ browser }) => {
    test.setTimeout(120_000);
    const own = await startService();
    try {
      const phone = freshPhone();
      const a = await device(browser, own.service, phone, true);
      const api = await apiDevice(own.service, phone, PASSWORD);
      const first = await api.create('第一篇', '原文一');
      const second = await api.create('第二篇', '原文二');
      await expect(rowTitles(a.page)).toHaveText(['第二篇', '第一篇']);
      await row(a.page, '第一篇').click();
      await expectEditorText(a.page, '原文一');

      await own.kill();
      await editor(a.page).click();
      await a.page.keyboard.press('Control+End');
      await a.page.keyboard.type('，离线时打的字');
      await row(a.page, '第二篇').click();
      await expectEditorText(a.page, '原文二');
      await expect(status(a.page)).toHaveText('离线');

      await own.restart();
      const api2 = await apiDevice(own.service, phone, PASSWORD);
      await expect.poll(async () => (await api2.list()).find((d) => d.id === first.id)?.content, { timeout: 60_000 }).toBe('原文一，离线时打的字');
      await expect(status(a.page)).toHaveText('已同步');
      await expect(a.page.locator('.document-row.active')).toContainText('第二篇');
      expect((await api2.list()).find((d) => d.id === second.id)?.content).toBe('原文二');
      await a.context.close();
    } finally {
      await own.stop();
    }
  });

  test('"刷新" sends at once an edit another tab journalled while the service was down', async ({ browser }) => {
    test.setTimeout(120_000);
    const own = await startService();
    try {
      const phone = freshPhone();
      const a = await device(browser, own.service, phone, true);
      const api = await apiDevice(own.service, phone, PASSWORD);
      const first = await api.create('第一篇', '原文一');
      await api.create('第二篇', '原文二');
      await expect(rowTitles(a.page)).toHaveText(['第二篇', '第一篇']);
      await row(a.page, '第二篇').click();
      await expectEditorText(a.page, '原文二');
      // The second tab shares the first one's sign-in and storage, so its journal too.
      const tab2 = await a.context.newPage();
      await tab2.goto(own.service.pageUrl);
      await row(tab2, '第一篇').click();
      await expectEditorText(tab2, '原文一');

      await own.kill();
      await editor(tab2).click();
      await tab2.keyboard.press('Control+End');
      await tab2.keyboard.type('，另一个标签页');
      await tab2.close({ runBeforeUnload: true });
      await own.restart();
      await expect(status(a.page)).toHaveText('已同步', { timeout: 30_000 });
      const api2 = await apiDevice(own.service, phone, PASSWORD);
      // Back on line, the first tab has nothing of its own to send: the journal waits for a list load.
      expect((await api2.list()).find((d) => d.id === first.id)?.content).toBe('原文一');

      await a.page.locator('.list-heading').getByRole('button', { name: '刷新' }).click();
      await expect.poll(async () => (await api2.list()).find((d) => d.id === first.id)?.content).toBe('原文一，另一个标签页');
      await expect(status(a.page)).toHaveText('已同步');
      expect(await a.page.evaluate(() => localStorage.getItem('quillet-unsent-edits') ?? '')).not.toContain(first.id);
      await a.context.close();
    } finally {
      await own.stop();
    }
  });
});

test('a long document\'s edit survives a sign-out while offline', async ({ browser }) => {
  test.setTimeout(120_000);
  const own = await startService();
  try {
    const phone = freshPhone();
    const a = await device(browser, own.service, phone, true);
    const api = await apiDevice(own.service, phone, PASSWORD);
    const line = '长文档的一行，离线时退出账号。'.padEnd(99, '字');
    const long = Array.from({ length: 1500 }, () => line).join('\n') + '。';
    expect(long.length).toBe(150_000);
    const made = await api.create('长文', long);
    await expect(a.page.locator('.editor-footer')).toContainText('150000 个字符');

    await own.kill();
    await editor(a.page).click();
    await a.page.keyboard.press('Control+End');
    await a.page.keyboard.type('末尾补字');
    // Within the pause: the edit has not even been sent when the session ends.
    await signOut(a.page);
    await expect(signIn(a.page).card).toBeVisible();

    await own.restart();
    await signIn(a.page).submit('login', phone, PASSWORD);
    await expect(a.page.locator('.account-trigger')).toContainText(phone);
    const api2 = await apiDevice(own.service, phone, PASSWORD);
    await expect.poll(async () => (await api2.list()).find((d) => d.id === made.id)?.content === `${long}末尾补字`, { timeout: 30_000 }).toBe(true);
    await expect(status(a.page)).toHaveText('已同步');
    expect((await api2.list()).map((d) => d.title)).toEqual(['长文']);
    await a.context.close();
  } finally {
    await own.stop();
  }
});

test('a title too long for the service is cut and never blocks the text', async ({ browser, service }) => {
  const phone = freshPhone();
  const a = await device(browser, service, phone, true, 1120, HEADER_SHOWN);
  const api = await apiDevice(service, phone, PASSWORD);
  const made = await api.create('短标题', '');
  await expect(saveState(a.page)).toHaveText('已同步');
  // 510 code points, every tenth an emoji (two UTF-16 units): the 500th is one, kept whole.
  const title = Array.from({ length: 510 }, (_, i) => (i % 10 === 9 ? '😀' : '题')).join('');
  const cut = cutTitle(title);
  const field = a.page.getByRole('textbox', { name: '文档标题' });
  await field.fill(title);
  await expect(field).toHaveValue(cut);
  await editor(a.page).click();
  await a.page.keyboard.type('标题之后的正文');

  await expect.poll(async () => {
    const held = (await api.list()).find((d) => d.id === made.id);
    return { title: held?.title, content: held?.content };
  }).toEqual({ title: cut, content: '标题之后的正文' });
  await expect(saveState(a.page)).toHaveText('已同步');
  await expect(status(a.page)).toHaveText('已同步');
  await expect(a.page.locator('.error-toast')).toHaveCount(0);
  await a.context.close();
});

test('a full quota is said in the toast, the text stays, and it is saved with the next edit once there is room', async ({ browser }) => {
  const own = await startService(['--quota-bytes', '2000']);
  try {
    const phone = freshPhone();
    await registerAccount(own.service, phone);
    const api = await apiDevice(own.service, phone, PASSWORD);
    const old = await api.create('旧文', 'x'.repeat(1500));
    const made = await api.create('配额', '');
    const a = await device(browser, own.service, phone, false, 1120, HEADER_SHOWN);
    await expectEditorText(a.page, '');
    // 200 characters of three bytes each: 600 bytes, past the 500 left.
    await editor(a.page).fill('满'.repeat(200));
    await expect(a.page.locator('.error-toast')).toContainText('存储空间已满');
    await expect(saveState(a.page)).toHaveText('保存失败');
    await expect(status(a.page)).toHaveText(UNSENT);
    await shoot(a.page, 'quota-full');
    expect((await api.list()).find((d) => d.id === made.id)?.content).toBe('');

    // Room made elsewhere: the old document deleted and removed from "最近删除" for good.
    await api.remove(old.id);
    await api.request('DELETE', `/api/documents/deleted/${old.id}`);
    await editor(a.page).click();
    await a.page.keyboard.press('Control+End');
    await a.page.keyboard.type('。');
    await expect.poll(async () => (await api.list()).find((d) => d.id === made.id)?.content).toBe('满'.repeat(200) + '。');
    await expect(saveState(a.page)).toHaveText('已同步');
    await a.context.close();
  } finally {
    await own.stop();
  }
});
