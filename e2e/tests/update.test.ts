import { expect, freshPhone, shoot, signIn, test, windowRefocused } from './fixtures';

const required = (downloadUrl: string) =>
  JSON.stringify([
    {
      product: 'quillet',
      platform: 'windows',
      policy: 'required',
      latestVersion: '0.2.0',
      title: '请升级到新版本',
      message: '为了与新版服务保持一致，此版本已停止使用。升级只需一分钟，你的文档都会保留。',
      releaseNotes: ['全新的多端同步引擎，保存更快', '任务列表支持二级任务', '修复若干已知问题'],
      downloadUrl,
    },
  ]);

test.describe('update policy', () => {
  test.afterEach(({ service }) => {
    service.admin(['update', 'set', '-'], '[]');
  });

  test('a required update blocks the signed-in client until it is lifted', async ({ page, context, service }) => {
    const phone = freshPhone();
    await page.goto(service.pageUrl);
    await signIn(page).submit('register', phone, 'secret-123');
    await expect(page.locator('.app-shell')).toContainText(phone);

    const download = `${service.pageUrl}download/corvelle-0.2.0.exe`;
    service.admin(['update', 'set', '-'], required(download));
    await windowRefocused(page);
    const card = page.locator('.force-update-card');
    await expect(card).toBeVisible();
    await expect(page.locator('.app-shell')).toHaveCount(0);
    await expect(card.locator('.force-update-version')).toHaveText('版本 0.2.0');
    await expect(card.getByRole('heading')).toHaveText('请升级到新版本');
    await expect(card.locator('li')).toHaveText(['全新的多端同步引擎，保存更快', '任务列表支持二级任务', '修复若干已知问题']);
    await expect(card.locator('.force-update-current')).toHaveText('当前版本 0.1.5 · 为避免数据不兼容，升级前暂不能继续使用。');

    // Outside the shell the upgrade opens a new browsing context; the screen stays.
    const opened = context.waitForEvent('page');
    await card.getByRole('button', { name: '升级到最新版本 ↗' }).click();
    expect((await opened).url()).toBe(download);
    await page.keyboard.press('Escape');
    await expect(card).toBeVisible();

    service.admin(['update', 'set', '-'], '[]');
    await windowRefocused(page);
    await expect(card).toHaveCount(0);
    await expect(page.locator('.app-shell')).toContainText(phone);
  });

  test('a required update shows before anyone signs in, and screenshots of both screens', async ({ page, service }) => {
    service.admin(['update', 'set', '-'], required(''));
    for (const [width, height] of [
      [1120, 760],
      [600, 760],
    ] as const) {
      await page.setViewportSize({ width, height });
      await page.goto(service.pageUrl);
      await expect(page.locator('.force-update-card')).toBeVisible();
      await page.evaluate(() => document.fonts.ready);
      await shoot(page, `force-update-${width}`);
    }

    service.admin(['update', 'set', '-'], '[]');
    await windowRefocused(page);
    const form = signIn(page);
    await expect(form.card).toBeVisible();
    for (const [width, height] of [
      [1120, 760],
      [600, 760],
    ] as const) {
      await page.setViewportSize({ width, height });
      await page.goto(service.pageUrl);
      await expect(page.locator('.connection.online')).toHaveCount(1);
      await expect(form.card).toBeVisible();
      await page.evaluate(() => document.fonts.ready);
      await shoot(page, `sign-in-${width}`);
      await form.submit('register', '13800138000', 'ab c');
      await form.error.waitFor({ state: 'detached' }).catch(() => undefined);
      await shoot(page, `sign-in-register-hint-${width}`);
    }
  });
});
