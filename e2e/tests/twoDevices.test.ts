// Two devices on one document, and connections that stall or die without a word: what a device shows as
// synced is what the service holds, no save waits for ever, and a dead socket is noticed and replaced.
import type { BrowserContext, Page } from '@playwright/test';
import { apiDevice, device, expect, expectEditorText, freshPhone, PASSWORD, startService, test } from './fixtures';

const editor = (page: Page) => page.getByRole('textbox', { name: '文档正文' });
const saveState = (page: Page) => page.locator('.save-state');
const status = (page: Page) => page.locator('.account-status');

/** The editor header with its save state shows once minimal mode is off. */
async function showSaveState(page: Page): Promise<void> {
  await page.evaluate(() => localStorage.setItem('quillet-editor-minimal-enabled', 'false'));
  await page.reload();
  await expect(saveState(page)).toHaveText('已同步');
}

/**
 * The whole text of the open document as the editor holds it. CodeMirror draws only the lines in view, so the
 * text is read from its document, through the view its content element belongs to (as its own findFromDOM does).
 */
function documentText(page: Page): Promise<string> {
  return page.locator('.editor .cm-content').evaluate((content) => {
    type Tile = { root?: { view?: { state: { doc: { toString(): string } } } } };
    const view = (content as HTMLElement & { cmTile?: Tile }).cmTile?.root?.view;
    if (!view) throw new Error('the editor\'s view cannot be found from its content element');
    return view.state.doc.toString();
  });
}

/** Requests leave from the page itself, where the context's routes see them, instead of from the worker. */
async function requestsFromThePage(context: BrowserContext): Promise<void> {
  await context.route(/requestWorker-[^/]*\.js$/, (route) => route.abort());
}

/**
 * Playwright routes only the page's own sockets: the socket worker is kept from loading, so the channel opens its
 * sockets on the page. Each socket comes with a switch that makes it go silent: nothing passes either way, and
 * nothing closes it.
 */
async function silenceableSockets(context: BrowserContext): Promise<Array<() => void>> {
  await context.route(/socketWorker-[^/]*\.js$/, (route) => route.abort());
  const silence: Array<() => void> = [];
  await context.routeWebSocket(/\/ws\?/, (ws) => {
    let dead = false;
    silence.push(() => (dead = true));
    const server = ws.connectToServer();
    server.onMessage((message) => {
      if (!dead) ws.send(message);
    });
  });
  return silence;
}

test.describe('two devices on one document', () => {
  test('typing at both ends of a long document at once, both end on the text the service holds', async ({ browser, service }) => {
    test.setTimeout(120_000);
    const phone = freshPhone();
    const a = await device(browser, service, phone, true);
    const b = await device(browser, service, phone);
    const api = await apiDevice(service, phone, PASSWORD);
    const line = '长文档的一行，两台设备在两端同时打字。'.padEnd(99, '字');
    const text = Array.from({ length: 1500 }, () => line).join('\n');
    const made = await api.create('两端', text);
    for (const page of [a.page, b.page]) {
      await showSaveState(page);
      await expect.poll(() => documentText(page)).toBe(text);
    }
    await editor(a.page).click();
    await a.page.keyboard.press('Control+Home');
    await editor(b.page).click();
    await b.page.keyboard.press('Control+End');

    // Keys on each device at the same moments: every 200 ms (one save each when they stop), then every
    // 700 ms (a save for each key, so saves and events of both devices cross all the time).
    const typeOn = async (page: Page, key: string, keys: number, pause: number) => {
      for (let i = 0; i < keys; i++) {
        await page.keyboard.type(key);
        await page.waitForTimeout(pause);
      }
    };
    for (const [keys, pause] of [[20, 200], [12, 700]] as const) {
      await Promise.all([typeOn(a.page, 'A', keys, pause), typeOn(b.page, 'B', keys, pause)]);
      // Once both are quiet, each shows as synced exactly the text the service holds, every character of it.
      await expect
        .poll(
          async () => {
            const held = (await api.list()).find((d) => d.id === made.id)!.content;
            const views = [];
            for (const page of [a.page, b.page]) {
              views.push({ state: await saveState(page).textContent(), same: (await documentText(page)) === held });
            }
            return views;
          },
          { timeout: 30_000 },
        )
        .toEqual([
          { state: '已同步', same: true },
          { state: '已同步', same: true },
        ]);
      // Nothing typed on either device is lost or doubled.
      const held = (await api.list()).find((d) => d.id === made.id)!.content;
      const count = (key: string) => held.split(key).length - 1;
      expect([count('A'), count('B')]).toEqual(keys === 20 ? [20, 20] : [32, 32]);
    }
    await a.context.close();
    await b.context.close();
  });

  test('a save that never gets an answer fails at its deadline, and the edit queued behind it lands', async ({ browser, service }) => {
    test.setTimeout(90_000);
    const phone = freshPhone();
    const a = await device(browser, service, phone, true);
    const api = await apiDevice(service, phone, PASSWORD);
    const made = await api.create('卡住的保存', 'one');
    await requestsFromThePage(a.context);
    await showSaveState(a.page);
    // The first save is held as by a half-dead connection; every later request goes through.
    let held = false;
    await a.context.route(/\/api\/documents\/[^/]+$/, async (route) => {
      if (route.request().method() === 'PATCH' && !held) {
        held = true;
        return;
      }
      await route.continue();
    });
    await editor(a.page).click();
    await a.page.keyboard.press('Control+End');
    await a.page.keyboard.type(' two');
    await expect(saveState(a.page)).toHaveText('正在保存');
    await a.page.waitForTimeout(1500);
    await a.page.keyboard.type(' three');
    await expect.poll(async () => (await api.list()).find((d) => d.id === made.id)?.content, { timeout: 40_000 }).toBe('one two three');
    await expect(saveState(a.page)).toHaveText('已同步');
    expect(held).toBe(true);
    await a.context.close();
  });

  test('a socket that dies without a close is noticed, replaced and caught up', async ({ browser }) => {
    test.setTimeout(90_000);
    const own = await startService(['--keepalive-interval', '1']);
    try {
      const phone = freshPhone();
      const a = await device(browser, own.service, phone, true);
      const api = await apiDevice(own.service, phone, PASSWORD);
      const made = await api.create('静默断线', '原来的');
      await expectEditorText(a.page, '原来的');
      const silence = await silenceableSockets(a.context);
      await a.page.reload();
      await expect(status(a.page)).toHaveText('已同步');
      // The first keep-alive tells the page the service's interval (1 s here, so 2 s of silence is enough).
      await a.page.waitForTimeout(1500);
      const before = silence.length;
      for (const kill of silence) kill();
      await api.save(made.id, '静默断线', '断线时改的');
      await expect(status(a.page)).toHaveText('离线', { timeout: 10_000 });
      await expect(status(a.page)).toHaveText('已同步', { timeout: 10_000 });
      expect(silence.length).toBeGreaterThan(before);
      await expectEditorText(a.page, '断线时改的');
      await a.context.close();
    } finally {
      await own.stop();
    }
  });

  test('a socket back after more changes than it may be sent at once is told so, and the list read again shows them', async ({ browser }) => {
    test.setTimeout(90_000);
    const own = await startService(['--keepalive-interval', '1', '--socket-queue-bytes', '100000']);
    try {
      const phone = freshPhone();
      const a = await device(browser, own.service, phone, true);
      const api = await apiDevice(own.service, phone, PASSWORD);
      const made = await api.create('大段改动', '原来的');
      await expectEditorText(a.page, '原来的');
      const others = [await api.create('其一', ''), await api.create('其二', '')];
      await expect(a.page.getByText('其二')).toBeVisible();
      await requestsFromThePage(a.context);
      const silence = await silenceableSockets(a.context);
      await a.page.reload();
      await expect(status(a.page)).toHaveText('已同步');
      await a.page.waitForTimeout(1500);
      let lists = 0;
      a.page.on('request', (request) => {
        if (request.method() === 'GET' && new URL(request.url()).pathname.endsWith('/api/documents')) lists += 1;
      });
      for (const kill of silence) kill();
      // More than the socket's 100,000 bytes to replay once it is back.
      for (const [i, other] of others.entries()) await api.save(other.id, `其${i}改`, '长'.repeat(30_000));
      await api.save(made.id, '大段改动', '断线时改的');
      await expect(status(a.page)).toHaveText('离线', { timeout: 10_000 });
      await expect(status(a.page)).toHaveText('已同步', { timeout: 10_000 });
      for (const title of ['其0改', '其1改']) await expect(a.page.getByText(title).first()).toBeVisible();
      await a.page.getByText('大段改动').first().click();
      await expectEditorText(a.page, '断线时改的');
      expect(lists).toBeGreaterThan(0);
      await a.context.close();
    } finally {
      await own.stop();
    }
  });
});
