import type { Browser, Page } from '@playwright/test';
import { chromiumLaunch } from '../playwright.config';
import { expect, freshPhone, newContext, shoot, signIn, startService, test, type RunningService } from './fixtures';

const PASSWORD = 'secret-123';

/**
 * A computer of the account: its own browser, because the clipboard belongs to the browser, not to one
 * of its contexts. Signed in and on the Settings page.
 */
async function computer(browser: Browser, service: RunningService, phone: string, register: boolean, width = 1120) {
  const context = await newContext(browser, { viewport: { width, height: 760 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(service.pageUrl).origin });
  const page = await context.newPage();
  await page.goto(service.pageUrl);
  await signIn(page).submit(register ? 'register' : 'login', phone, PASSWORD);
  await expect(page.locator('.account-trigger')).toContainText(phone);
  await expect(page.locator('.account-status')).toHaveText('已同步');
  await page.locator('.account-trigger').click();
  await page.getByRole('menuitem', { name: '设置' }).click();
  await expect(page.getByRole('heading', { level: 2, name: '跨设备剪贴板' })).toBeVisible();
  return page;
}

const status = (page: Page) => page.locator('.clipboard-status');
const autoSwitch = (page: Page) => page.getByRole('switch', { name: '自动同步纯文本' });
const copyText = (page: Page, text: string) => page.evaluate((t) => navigator.clipboard.writeText(t), text);

interface CountedClipboard {
  clipboardReads?: number;
  readUncounted?: () => Promise<string>;
}
/** What is on the page's clipboard, read past the count of `countReads`. */
const clipboardOf = (page: Page) =>
  page.evaluate(() => {
    const counted = window as unknown as CountedClipboard;
    return counted.readUncounted ? counted.readUncounted() : navigator.clipboard.readText();
  });

/** From now on (until a reload) counts the page's own reads of its clipboard: its automatic loop reads once a tick. */
async function countReads(page: Page): Promise<void> {
  await page.evaluate(() => {
    const counted = window as unknown as CountedClipboard;
    const clipboard = navigator.clipboard;
    counted.readUncounted = clipboard.readText.bind(clipboard);
    counted.clipboardReads = 0;
    clipboard.readText = () => {
      counted.clipboardReads! += 1;
      return counted.readUncounted!();
    };
  });
}

/**
 * Waits until the page's automatic loop has looked at its clipboard `ticks` more times and finished each
 * look, sending included: a tick begins only once the one before it has ended.
 */
async function loopTicked(page: Page, ticks: number): Promise<void> {
  const reads = () => page.evaluate(() => (window as unknown as CountedClipboard).clipboardReads ?? 0);
  const from = await reads();
  await expect.poll(reads).toBeGreaterThanOrEqual(from + ticks + 1);
}

/** The account on the service as another device sees it: its latest clipboard item, and a document made there. */
async function serviceAs(service: RunningService, phone: string) {
  const call = async (method: string, path: string, token: string, body?: unknown) => {
    const response = await fetch(`${service.baseUrl}${path}`, {
      method,
      headers: { ...(token ? { Authorization: `Bearer ${token}` } : {}), 'Content-Type': 'application/json' },
      ...(body === undefined ? {} : { body: JSON.stringify(body) }),
    });
    if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${await response.text()}`);
    return response.json();
  };
  const { token } = await call('POST', '/api/auth/login', '', { phone, password: PASSWORD });
  return {
    latestItem: async () => (await call('GET', '/api/clipboard', token)).item as { id: string; content: string } | null,
    createDocument: (title: string) => call('POST', '/api/documents', token, { title, content: '', type: 'text' }),
  };
}

test.describe('clipboard sync', () => {
  test('two computers: automatic sync both ways without echo, then by hand, with the size limit', async ({ browser, playwright, service }) => {
    const phone = freshPhone();
    const otherBrowser = await playwright.chromium.launch(chromiumLaunch);
    try {
      const a = await computer(browser, service, phone, true);
      const b = await computer(otherBrowser, service, phone, false);
      await expect(status(a)).toHaveText('暂无可用的同步内容');
      await expect(a.getByRole('button', { name: '复制到本机剪贴板' })).toBeDisabled();
      await a.locator('.clipboard-settings-card').scrollIntoViewIfNeeded();
      await shoot(a, 'clipboard-settings-1120');

      // What is on the clipboard when the switch goes on stays here: two whole looks of A's loop send nothing.
      const account = await serviceAs(service, phone);
      await copyText(a, '开启前就在剪贴板里');
      await countReads(a);
      await countReads(b);
      await autoSwitch(a).click();
      await autoSwitch(b).click();
      await expect(autoSwitch(a)).toHaveAttribute('aria-checked', 'true');
      await expect(status(a)).toHaveText('已开启；之后复制的纯文本会自动同步');
      await loopTicked(a, 2);
      expect(await account.latestItem()).toBeNull();
      await expect(status(b)).toHaveText('已开启；之后复制的纯文本会自动同步');

      await copyText(a, '来自 A 的一段文字');
      await expect(status(a)).toHaveText('已同步到其他设备', { timeout: 5_000 });
      await expect(status(b)).toHaveText('已收到并写入本机剪贴板');
      await expect.poll(() => clipboardOf(b)).toBe('来自 A 的一段文字');
      // B took the text as seen: it does not come back to A as a new item, however often B's loop looks.
      const fromA = await account.latestItem();
      await loopTicked(b, 2);
      expect(await account.latestItem()).toEqual(fromA);
      await expect(status(a)).toHaveText('已同步到其他设备');
      await expect.poll(() => clipboardOf(a)).toBe('来自 A 的一段文字');

      await copyText(b, '再从 B 回到 A');
      await expect(status(b)).toHaveText('已同步到其他设备', { timeout: 5_000 });
      await expect(status(a)).toHaveText('已收到并写入本机剪贴板');
      await expect.poll(() => clipboardOf(a)).toBe('再从 B 回到 A');

      // By hand, with A's automatic sync off: A is told of the item but its clipboard stays as it was.
      await autoSwitch(a).click();
      await expect(status(a)).toHaveText('已关闭自动同步');
      await autoSwitch(b).click();
      await copyText(b, '手动发送的文字');
      await b.getByRole('button', { name: '发送当前剪贴板' }).click();
      await expect(status(b)).toHaveText('已发送到同账号设备');
      // Events reach A in order: once a document made after the send is in A's list, A has had the item.
      await account.createDocument('剪贴板之后');
      await expect(a.locator('.document-row', { hasText: '剪贴板之后' })).toHaveCount(1);
      expect(await clipboardOf(a)).toBe('再从 B 回到 A');
      await a.getByRole('button', { name: '复制到本机剪贴板' }).click();
      await expect(status(a)).toHaveText('已复制到本机剪贴板，可以粘贴了');
      await expect.poll(() => clipboardOf(a)).toBe('手动发送的文字');

      await copyText(b, 'a'.repeat(32_767) + 'é');
      await b.getByRole('button', { name: '发送当前剪贴板' }).click();
      await expect(status(b)).toHaveText('剪贴板文本超过 32 KB，暂不支持同步');
      await copyText(b, '');
      await b.getByRole('button', { name: '发送当前剪贴板' }).click();
      await expect(status(b)).toHaveText('剪贴板中没有纯文本内容');
      await shoot(b, 'clipboard-settings-status-1120');

      // After a reload the status line shows when the latest item was made, and the switch its stored place.
      await a.reload();
      await a.locator('.account-trigger').click();
      await a.getByRole('menuitem', { name: '设置' }).click();
      await expect(status(a)).toHaveText(/^最近一次同步：\d{1,2}\/\d{1,2} \d{2}:\d{2}$/);
      await expect(autoSwitch(a)).toHaveAttribute('aria-checked', 'false');
    } finally {
      await otherBrowser.close();
    }
  });

  test('the latest item goes at its expiry, and one that has just run out is not copied', async ({ browser }) => {
    const own = await startService(['--clipboard-ttl', '4']);
    try {
      const page = await computer(browser, own.service, freshPhone(), true);
      const copy = page.getByRole('button', { name: '复制到本机剪贴板' });
      await copyText(page, '只保留几秒的文字');
      await page.getByRole('button', { name: '发送当前剪贴板' }).click();
      await expect(status(page)).toHaveText('已发送到同账号设备');
      await expect(copy).toBeEnabled();
      await expect(copy).toBeDisabled({ timeout: 8_000 });

      // The page's clock passes the expiry before the item's timer can fire.
      await page.getByRole('button', { name: '发送当前剪贴板' }).click();
      await expect(copy).toBeEnabled();
      await page.clock.setSystemTime(Date.now() + 60_000);
      await copy.click();
      await expect(status(page)).toHaveText('这条剪贴板内容已过期');
      await expect(copy).toBeDisabled();
      await page.context().close();
    } finally {
      await own.stop();
    }
  });

  test('narrow Settings page at 600 px', async ({ browser, service }) => {
    const page = await computer(browser, service, freshPhone(), true, 600);
    await autoSwitch(page).click();
    await page.locator('.clipboard-settings-card').scrollIntoViewIfNeeded();
    await expect(status(page)).toHaveText('已开启；之后复制的纯文本会自动同步');
    await shoot(page, 'clipboard-settings-600');
    await page.context().close();
  });
});
