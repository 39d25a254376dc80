import { chromium } from '@playwright/test';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromiumLaunch } from '../playwright.config';
import { expect, freshPhone, markOnboardingSeen, newContext, shoot, signIn, signOut, test } from './fixtures';

test.describe('sign-in', () => {
  test('register, sign out, wrong password, sign in', async ({ page, service, request }) => {
    const phone = freshPhone();
    const requests: { url: string; headers: Record<string, string> }[] = [];
    page.on('request', (r) => requests.push({ url: r.url(), headers: r.headers() }));

    await page.goto(service.pageUrl);
    const form = signIn(page);
    await expect(page.locator('.connection')).toHaveText('本地服务已连接');
    await expect(page.locator('.connection')).toHaveClass(/online/);
    await expect(form.phone).toBeFocused();
    // The start-up requests carry the client's identity and no token.
    const bootstrap = requests.find((r) => r.url.endsWith('/quillet/api/client/bootstrap'));
    expect(bootstrap?.headers['x-quillet-version']).toBe('0.1.5');
    expect(bootstrap?.headers['authorization']).toBeUndefined();

    await form.submit('register', phone, 'secret-123');
    await expect(page.locator('.app-shell')).toContainText(phone);
    expect(await page.evaluate(() => localStorage.getItem('quillet-phone'))).toBe(phone);
    expect(await page.evaluate(() => localStorage.getItem('quillet-token'))).toBeTruthy();
    
    await signOut(page);
    await expect(form.card).toBeVisible();
    expect(await page.evaluate(() => localStorage.getItem('quillet-token'))).toBeNull();
    await expect(form.password).toHaveValue('');
    await expect(page.getByRole('tab', { name: '登录' })).toHaveClass(/active/);

    // The message is the service's own words; ask it directly for comparison.
    const refused = await request.post(`${service.baseUrl}/api/auth/login`, {
      data: { phone, password: 'not-the-password' },
    });
    const refusal = (await refused.json()) as { error: string; message: string };
    expect(refusal.error).toBe('INVALID_CREDENTIALS');
    await form.submit('login', phone, 'not-the-password');
    await expect(form.error).toHaveText(refusal.message);
    await expect(form.phone).toHaveValue(phone);
    await expect(page.locator('.app-shell')).toHaveCount(0);
    await shoot(page, 'sign-in-error-1120');

    await form.password.fill('secret-123');
    await page.locator('.auth-card .primary').click();
    await expect(page.locator('.app-shell')).toContainText(phone);
  });

  test('a phone that is not a number is refused in the service\'s words; blanks around one are not kept', async ({ page, service }) => {
    await page.goto(service.pageUrl);
    const form = signIn(page);
    await form.submit('register', '138-0013-8000', 'secret-123');
    await expect(form.error).toHaveText('手机号格式不正确：只能包含数字，可以 + 开头');
    await expect(form.phone).toHaveValue('138-0013-8000');
    await shoot(page, 'sign-in-phone-refused-1120');

    const phone = freshPhone();
    await form.submit('register', `  ${phone} `, 'secret-123');
    await expect(page.locator('.app-shell')).toContainText(phone);
    expect(await page.evaluate(() => localStorage.getItem('quillet-phone'))).toBe(phone);
  });

  test('a register password against the rule is not sent', async ({ page, service }) => {
    let sent = 0;
    page.on('request', (r) => {
      if (r.url().endsWith('/api/auth/register')) sent++;
    });
    await page.goto(service.pageUrl);
    const form = signIn(page);
    await form.submit('register', freshPhone(), 'ab cd');
    await expect(page.getByText('密码需为 6～18 位字符，不能包含空格')).toBeVisible();
    await form.password.fill('');
    await form.password.pressSequentially('x'.repeat(20));
    await expect(form.password).toHaveValue('x'.repeat(18));
    expect(sent).toBe(0);
  });

  test('stays signed in across a browser restart, and signed out after signing out, on the service too', async ({ service }) => {
    const profile = mkdtempSync(join(tmpdir(), 'quillet-profile-'));
    const phone = freshPhone();
    const open = async () => {
      const context = await chromium.launchPersistentContext(profile, { ...chromiumLaunch, viewport: { width: 1120, height: 760 } });
      await markOnboardingSeen(context);
      const page = context.pages()[0] ?? (await context.newPage());
      await page.goto(service.pageUrl);
      return { context, page };
    };
    try {
      let { context, page } = await open();
      await signIn(page).submit('register', phone, 'secret-123');
      await expect(page.locator('.app-shell')).toContainText(phone);
      await context.close();

      ({ context, page } = await open());
      await expect(page.locator('.app-shell')).toContainText(phone);
      const token = await page.evaluate(() => localStorage.getItem('quillet-token'));
      await signOut(page);
      await expect(page.locator('.auth-card')).toBeVisible();
      await context.close();
      // The session ended on the service too: its token, had it been copied off the device, signs nothing in.
      await expect(async () => {
        const answer = await fetch(`${service.baseUrl}/api/documents`, { headers: { Authorization: `Bearer ${token}` } });
        expect([answer.status, ((await answer.json()) as { error?: string }).error]).toEqual([401, 'SESSION_REVOKED']);
      }).toPass();

      ({ context, page } = await open());
      await expect(page.locator('.auth-card')).toBeVisible();
      await expect(page.locator('.app-shell')).toHaveCount(0);
      await context.close();
    } finally {
      rmSync(profile, { recursive: true, force: true });
    }
  });

  for (const [action, message] of [
    ['revoke', '登录已失效，请重新登录'],
    ['disable', '账号已停用，请联系管理员'],
  ] as const) {
    test(`an account ${action} by the operator ends the session at once, and on the next start`, async ({ browser, page, service }) => {
      const phone = freshPhone();
      await page.goto(service.pageUrl);
      await signIn(page).submit('register', phone, 'secret-123');
      await expect(page.locator('.account-status')).toHaveText('已同步');
      // A second window of the account, closed before the operator acts, keeps its token for the next start.
      const later = await newContext(browser, { viewport: { width: 1120, height: 760 } });
      const laterPage = await later.newPage();
      await laterPage.goto(service.pageUrl);
      await signIn(laterPage).submit('login', phone, 'secret-123');
      await expect(laterPage.locator('.app-shell')).toBeVisible();
      const stored = await later.storageState();
      await later.close();

      service.admin(['account', action, phone]);
      // The open window hears it on its realtime channel.
      await expect(page.locator('.auth-card .error-message')).toHaveText(message);
      expect(await page.evaluate(() => localStorage.getItem('quillet-token'))).toBeNull();

      // The closed one finds out when it starts with its stored token: the service refuses its first request.
      const again = await newContext(browser, { viewport: { width: 1120, height: 760 }, storageState: stored });
      const againPage = await again.newPage();
      await againPage.goto(service.pageUrl);
      await expect(againPage.locator('.auth-card .error-message')).toHaveText(message);
      expect(await againPage.evaluate(() => localStorage.getItem('quillet-token'))).toBeNull();
      await again.close();
      if (action === 'disable') service.admin(['account', 'enable', phone]);
    });
  }
});
