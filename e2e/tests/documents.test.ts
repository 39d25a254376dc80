import type { Page } from '@playwright/test';
import { apiDevice, device, PASSWORD, expect, expectEditorText, freshPhone, shoot, startService, test } from './fixtures';

const editor = (page: Page) => page.getByRole('textbox', { name: '文档正文' });
const rowTitles = (page: Page) => page.locator('.document-row .document-row-title strong');
const status = (page: Page) => page.locator('.account-status');

test.describe('documents on two devices of one account', () => {
  test('typing on one shows on the other after the pause; creating, renaming and deleting show at once', async ({ browser, service }) => {
    const phone = freshPhone();
    const a = await device(browser, service, phone, true);
    const b = await device(browser, service, phone);
    const other = await apiDevice(service, phone, PASSWORD);
    let patches = 0;
    a.page.on('request', (r) => {
      if (r.method() === 'PATCH') patches++;
    });

    await expect(a.page.locator('.welcome-empty')).toBeVisible();
    await expect(b.page.locator('.document-list .empty')).toHaveText('还没有文档');
    await a.page.getByRole('button', { name: '＋ 新建文档' }).click();
    await a.page.getByRole('dialog', { name: '新建文档' }).getByRole('button', { name: /新建文本文档/ }).click();
    // The new document reaches the other device at once and opens there by itself.
    await expect(rowTitles(b.page)).toHaveText(['无标题文档']);
    await expectEditorText(b.page, '');

    // Steady typing with gaps under the pause sends nothing until the pause, then one save of the whole text.
    await editor(a.page).click();
    await editor(a.page).pressSequentially('第一行：你好', { delay: 60 });
    await expectEditorText(b.page, '第一行：你好');
    expect(patches).toBe(1);
    expect(await other.list()).toMatchObject([{ title: '无标题文档', content: '第一行：你好' }]);
    await expect(b.page.locator('.editor-footer')).toContainText('6 个字符');

    // Another device creates, renames and deletes through the service; both windows follow at once,
    // newest first.
    const made = await other.create('从服务创建', '外部内容');
    await expect(rowTitles(a.page)).toHaveText(['从服务创建', '无标题文档']);
    await expect(rowTitles(b.page)).toHaveText(['从服务创建', '无标题文档']);
    const first = (await other.list()).find((d) => d.title === '无标题文档')!;
    await other.rename(first.id, '改过的名字');
    await expect(rowTitles(a.page)).toHaveText(['改过的名字', '从服务创建']);
    await expect(rowTitles(b.page)).toHaveText(['改过的名字', '从服务创建']);
    // The open document's text is untouched by a rename that sends only the title.
    await expectEditorText(b.page, '第一行：你好');
    await other.remove(made.id);
    await expect(rowTitles(a.page)).toHaveText(['改过的名字']);
    await expect(rowTitles(b.page)).toHaveText(['改过的名字']);

    // Deleting the open document on one device closes it on the other.
    await b.page.evaluate(() => localStorage.setItem('quillet-editor-minimal-enabled', 'false'));
    await b.page.reload();
    await b.page.getByRole('button', { name: '删除', exact: true }).click();
    await b.page.getByRole('alertdialog').getByRole('button', { name: '确认删除' }).click();
    await expect(b.page.locator('.welcome-empty')).toBeVisible();
    await expect(a.page.locator('.welcome-empty')).toBeVisible();
    await expect(a.page.locator('.document-list .empty')).toHaveText('还没有文档');
    expect(await other.list()).toEqual([]);

    await a.context.close();
    await b.context.close();
  });

  test('an edit waiting on one device is merged with a change from the other, and the merge is saved', async ({ browser, service }) => {
    const phone = freshPhone();
    const a = await device(browser, service, phone, true);
    const other = await apiDevice(service, phone, PASSWORD);
    const doc = await other.create('共同的文档', '原文');
    await expectEditorText(a.page, '原文');
    await a.page.evaluate(() => localStorage.setItem('quillet-editor-minimal-enabled', 'false'));
    await a.page.reload();
    const saveState = a.page.locator('.save-state');
    await expect(saveState).toHaveText('已同步');

    await editor(a.page).click();
    await a.page.keyboard.press('Control+End');
    await a.page.keyboard.type('，本机的修改');
    await expect(saveState).toHaveText('等待保存');
    await other.save(doc.id, '别处的标题', '别处：原文');
    // Both edits stay: the other device's title and its text before, the local keys after.
    await expectEditorText(a.page, '别处：原文，本机的修改');
    await expect(a.page.getByRole('textbox', { name: '文档标题' })).toHaveValue('别处的标题');
    await expect(saveState).toHaveText('已同步');
    await expect(rowTitles(a.page)).toHaveText(['别处的标题']);
    await expect.poll(async () => (await other.list())[0]).toMatchObject({ title: '别处的标题', content: '别处：原文，本机的修改' });

    // With nothing waiting, a change from elsewhere replaces the editor's text.
    await other.save(doc.id, '共同的文档', '别处的第二版');
    await expectEditorText(a.page, '别处的第二版');
    await a.context.close();
  });

  test('another account never sees these documents', async ({ browser, service }) => {
    const phone = freshPhone();
    const strangerPhone = freshPhone();
    const a = await device(browser, service, phone, true);
    const stranger = await device(browser, service, strangerPhone, true);
    const owner = await apiDevice(service, phone, PASSWORD);
    await owner.create('私人文档', '秘密');
    await expect(rowTitles(a.page)).toHaveText(['私人文档']);
    await editor(a.page).fill('秘密，更新过');
    await stranger.page.getByRole('button', { name: '刷新', exact: true }).click();
    await expect(stranger.page.locator('.document-list .empty')).toHaveText('还没有文档');
    // Once the change is on the service its events have gone out; a document of the stranger's own, made
    // after it, reaches the stranger's list after anything sent there before, and shows alone.
    await expect.poll(async () => (await owner.list())[0]?.content).toBe('秘密，更新过');
    await (await apiDevice(service, strangerPhone, PASSWORD)).create('自己的文档');
    await expect(rowTitles(stranger.page)).toHaveText(['自己的文档']);
    await a.context.close();
    await stranger.context.close();
  });

  test('a document of a newer type is listed as such, opens the notice and is never written', async ({ browser, service }) => {
    const phone = freshPhone();
    const a = await device(browser, service, phone, true);
    const api = await apiDevice(service, phone, PASSWORD);
    await api.create('幻灯片', '{"slides":[]}', 'slides');
    await api.create('大写的格式', '# 标题', 'Markdown');
    const writes: string[] = [];
    a.page.on('request', (r) => {
      if (r.method() === 'PATCH' || r.method() === 'POST') writes.push(r.url());
    });
    await expect(a.page.locator('.unsupported-document-badge')).toHaveCount(2);
    await a.page.locator('.document-row', { hasText: '大写的格式' }).click();
    await expect(a.page.getByRole('alert')).toContainText('新版文档');
    await a.page.locator('.document-row', { hasText: '幻灯片' }).click();
    const card = a.page.getByRole('alert');
    await expect(card).toContainText('PPT');
    await expect(card).toContainText('“幻灯片”使用了较新的文档格式，为避免内容损坏，本版本不会打开编辑器。');
    await expect(card.getByRole('button', { name: '刷新页面后再使用' })).toBeVisible();
    await shoot(a.page, 'unsupported-document-1120');
    // A quiet period longer than the 650 ms autosave pause: a write would have gone out within it.
    await a.page.waitForTimeout(1000);
    expect(writes.filter((url) => url.includes('/api/documents'))).toEqual([]);
    expect((await api.list()).map((d) => d.content).sort()).toEqual(['# 标题', '{"slides":[]}']);
    await a.context.close();
  });
});

test.describe('realtime connection', () => {
  test('shows 离线 while the service is down, reconnects, and sync resumes with nothing lost', async ({ browser }) => {
    test.setTimeout(90_000);
    const own = await startService();
    try {
      const phone = freshPhone();
      const a = await device(browser, own.service, phone, true);
      const b = await device(browser, own.service, phone);
      const api = await apiDevice(own.service, phone, PASSWORD);
      await api.create('断线测试', '');
      await expectEditorText(a.page, '');
      await expectEditorText(b.page, '');
      await expect(status(a.page)).toHaveText('已同步');

      await editor(a.page).fill('断线前');
      await expectEditorText(b.page, '断线前');

      await own.kill();
      await expect(status(a.page)).toHaveText('离线');
      await expect(status(b.page)).toHaveText('离线');
      // Typed while the service is away: the save fails, the text stays.
      const saveFailed = a.page.waitForEvent('requestfailed', (request) => request.method() === 'PATCH');
      await editor(a.page).fill('断线前，断线中');
      await saveFailed;

      await own.restart();
      await expect(status(a.page)).toHaveText('已同步', { timeout: 15_000 });
      await expect(status(b.page)).toHaveText('已同步', { timeout: 15_000 });
      // The failed save goes out once the connection is back, without another keystroke.
      await expectEditorText(b.page, '断线前，断线中');
      await editor(b.page).fill('断线前，断线中，恢复后');
      await expectEditorText(a.page, '断线前，断线中，恢复后');
      expect((await api.list())[0]!.content).toBe('断线前，断线中，恢复后');
      await a.context.close();
      await b.context.close();
    } finally {
      await own.stop();
    }
  });

  test('after its realtime connection was away, a device reads what changed meanwhile', async ({ browser, service }) => {
    const phone = freshPhone();
    const a = await device(browser, service, phone, true);
    const api = await apiDevice(service, phone, PASSWORD);
    const gone = await api.create('要删的', '');
    const open = await api.create('打开的', '原来的');
    await expect(rowTitles(a.page)).toHaveText(['打开的', '要删的']);

    // The device's socket is closed as an instance that lost its event feed closes it (1012), and every
    // reconnect is refused until the test lets it through: the events of the changes below never reach it.
    // Playwright routes only sockets of the page itself: the socket worker is kept from loading, so the
    // channel falls back to the page's own sockets (which this also shows working).
    await a.context.route(/socketWorker-[^/]*\.js$/, (route) => route.abort());
    let away = false;
    const sockets: Array<{ close(options: { code: number }): Promise<void> }> = [];
    await a.context.routeWebSocket(/\/ws\?/, (ws) => {
      if (away) return void ws.close({ code: 1012 });
      ws.connectToServer();
      sockets.push(ws);
    });
    // Reloaded, the newest document opens by itself.
    await a.page.reload();
    await expectEditorText(a.page, '原来的');
    await expect(status(a.page)).toHaveText('已同步');
    away = true;
    // The page's channel is opened afresh once the start-up answer sets the update policy: close them all.
    for (const ws of sockets) await ws.close({ code: 1012 });
    await expect(status(a.page)).toHaveText('离线');

    await api.save(open.id, '打开的', '别处改的');
    await api.remove(gone.id);
    await api.create('新来的', '');
    away = false;
    await expect(status(a.page)).toHaveText('已同步', { timeout: 10_000 });
    await expect(rowTitles(a.page)).toHaveText(['新来的', '打开的']);
    await expectEditorText(a.page, '别处改的');
    await a.context.close();
  });

  test('a device whose list loaded just before another device created a document shows it, without 刷新', async ({ browser, service }) => {
    const phone = freshPhone();
    const a = await device(browser, service, phone, true);
    const api = await apiDevice(service, phone, PASSWORD);
    await api.create('先有的', '');
    await expect(rowTitles(a.page)).toHaveText(['先有的']);

    // Every socket of the reloaded page waits before it reaches the service, so the list is read while none
    // has joined, and the document below is created in between. (Through the page's own sockets: see above.)
    await a.context.route(/socketWorker-[^/]*\.js$/, (route) => route.abort());
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const asked: string[] = [];
    await a.context.routeWebSocket(/\/ws\?/, async (ws) => {
      asked.push(ws.url());
      await gate;
      ws.connectToServer();
    });
    await a.page.reload();
    await expect(a.page.locator('.documents-loading')).toHaveCount(0);
    await expect(rowTitles(a.page)).toHaveText(['先有的']);
    await api.create('后来的', '');
    release();
    await expect(status(a.page)).toHaveText('已同步');
    await expect(rowTitles(a.page)).toHaveText(['后来的', '先有的']);
    // It was replayed to the socket that asked from where the list was read.
    expect(asked.some((url) => new URL(url).searchParams.has('since'))).toBe(true);
    await a.context.close();
  });
});
