import type { Page } from '@playwright/test';
import { expect, freshPhone, shoot, signIn, test, type RunningService } from './fixtures';

const PASSWORD = 'secret-123';

async function signedIn(page: Page, service: RunningService, width: number): Promise<string> {
  const phone = freshPhone();
  await page.setViewportSize({ width, height: 760 });
  await page.goto(service.pageUrl);
  await signIn(page).submit('register', phone, PASSWORD);
  await expect(page.locator('.account-trigger')).toContainText(phone);
  return phone;
}

async function openAbout(page: Page) {
  await page.locator('.account-trigger').click();
  await page.getByRole('menuitem', { name: /关于/ }).click();
  await expect(page.getByRole('heading', { level: 1, name: '关于' })).toBeVisible();
}

/** The id of the account's newest feedback, as the operators' list shows it. */
function feedbackIdOf(service: RunningService, phone: string): string {
  const line = service
    .admin(['feedback', 'list'])
    .split('\n')
    .find((entry) => entry.split('\t')[2] === phone);
  if (!line) throw new Error(`no feedback from ${phone}`);
  return line.split('\t')[0]!;
}

test.describe('feedback and About', () => {
  test('submit, see it waiting, get the reply pushed live with its dots, and read it away', async ({ page, service }) => {
    const phone = await signedIn(page, service, 1120);
    await openAbout(page);
    await expect(page.locator('.about-version')).toHaveText('版本 0.1.5');
    await expect(page.locator('.about-actions > *')).toHaveText(['进入官网 ↗', '意见反馈 ›']);
    await shoot(page, 'about-1120');

    await page.getByRole('button', { name: /意见反馈/ }).click();
    await expect(page.getByRole('heading', { level: 1, name: '意见反馈' })).toBeVisible();
    const input = page.getByLabel('反馈内容');
    const submit = page.getByRole('button', { name: '提交反馈' });
    await input.fill('  \n  ');
    await expect(submit).toBeDisabled();
    await input.fill('  导出时希望能选择纸张大小。\n谢谢！  ');
    await expect(page.locator('.feedback-counter')).toHaveText('21 / 2000');
    await submit.click();
    await expect(page.locator('.feedback-success')).toHaveText('反馈已提交，感谢你的建议。');
    await expect(input).toHaveValue('');
    await shoot(page, 'feedback-1120');

    await page.getByRole('button', { name: '已反馈信息' }).click();
    const card = page.locator('.feedback-card');
    await expect(card).toHaveCount(1);
    await expect(card.locator('.feedback-user-content')).toHaveText('导出时希望能选择纸张大小。\n谢谢！');
    await expect(card.locator('.feedback-pill')).toHaveText('等待回复');
    await expect(card.locator('.feedback-waiting')).toHaveText('我们收到后会尽快回复你。');

    // The operators answer: the realtime message puts the reply on screen and the count lights the dots.
    service.admin(['feedback', 'reply', feedbackIdOf(service, phone), '下个版本加入纸张选项。']);
    await expect(card.locator('.feedback-pill')).toHaveText('已回复');
    await expect(card.locator('.feedback-reply')).toContainText('Corvelle 回复下个版本加入纸张选项。');
    await expect(page.locator('.account-trigger').getByRole('img', { name: '有未读信息' })).toBeVisible();
    await shoot(page, 'feedback-history-1120');

    await page.getByRole('button', { name: '返回意见反馈' }).click();
    await expect(page.locator('.feedback-history-link').getByRole('img', { name: '1 条未读回复' })).toBeVisible();
    // Coming back from the history keeps the note of the submission.
    await expect(page.locator('.feedback-success')).toBeVisible();
    await page.getByRole('button', { name: '返回关于' }).click();
    await expect(page.getByRole('button', { name: /意见反馈/ }).getByRole('img', { name: '1 条未读回复' })).toBeVisible();

    // Opening the history marks the reply read: every dot goes, and stays gone after a reload.
    await page.getByRole('button', { name: /意见反馈/ }).click();
    await page.getByRole('button', { name: /已反馈信息/ }).click();
    await expect(card.locator('.feedback-reply')).toBeVisible();
    await expect(page.locator('.notification-dot')).toHaveCount(0);
    await page.reload();
    await expect(page.locator('.account-trigger')).toContainText(phone);
    await expect(page.locator('.account-status')).toHaveText('已同步');
    await expect(page.locator('.notification-dot')).toHaveCount(0);
  });

  test('"进入官网" opens the web site beside the interface, never in its place', async ({ page, context, service }) => {
    await signedIn(page, service, 1120);
    await openAbout(page);
    const link = page.getByRole('link', { name: /进入官网/ });
    const site = (await link.getAttribute('href'))!;
    expect(site).toMatch(/^https:\/\//);
    await context.route(`${new URL(site).origin}/**`, (route) => route.fulfill({ contentType: 'text/html', body: '<title>site</title>' }));
    const before = page.url();
    const popup = page.waitForEvent('popup');
    await link.click();
    expect((await popup).url()).toBe(new URL(site).href);
    expect(page.url()).toBe(before);
    await expect(page.locator('.about-page')).toBeVisible();
  });

  test('a recommended update adds the amber upgrade first and lights the dots; it opens the download address', async ({ page, context, service }) => {
    await signedIn(page, service, 1120);
    const download = 'https://download.test/corvelle-0.2.0.exe';
    await context.route('https://download.test/**', (route) => route.fulfill({ contentType: 'text/plain', body: 'exe' }));
    try {
      service.admin(
        ['update', 'set', '-'],
        JSON.stringify([{ policy: 'recommended', latestVersion: '0.2.0', title: '新版本', message: '', releaseNotes: [], downloadUrl: download }]),
      );
      await expect(page.locator('.account-trigger').getByRole('img', { name: '有未读信息' })).toBeVisible();
      await openAbout(page);
      await expect(page.getByRole('menuitem', { name: /关于/ })).toBeHidden();
      await expect(page.locator('.about-actions > *')).toHaveText(['升级到最新版本 0.2.0↗', '进入官网 ↗', '意见反馈 ›']);
      await expect(page.locator('.about-update-action').getByRole('img', { name: '有新版本' })).toBeVisible();
      await shoot(page, 'about-upgrade-1120');
      const popup = page.waitForEvent('popup');
      await page.locator('.about-update-action').click();
      expect((await popup).url()).toBe(download);
      await expect(page.locator('.about-page')).toBeVisible();
    } finally {
      service.admin(['update', 'set', '-'], '[]');
    }
  });

  test('narrow walk at 600 px: list, About, Feedback, history, then the system back three times', async ({ page, service }) => {
    await signedIn(page, service, 600);
    await openAbout(page);
    await expect(page.locator('.sidebar')).toBeHidden();
    await shoot(page, 'about-600');
    await page.getByRole('button', { name: /意见反馈/ }).click();
    await page.getByLabel('反馈内容').fill('窄窗口里的反馈');
    await shoot(page, 'feedback-600');
    await page.getByRole('button', { name: /已反馈信息/ }).click();
    await expect(page.locator('.feedback-empty')).toHaveText('还没有提交过反馈');
    await shoot(page, 'feedback-history-600');

    await page.goBack();
    await expect(page.getByRole('heading', { level: 1, name: '意见反馈' })).toBeVisible();
    await expect(page.getByLabel('反馈内容')).toHaveValue('窄窗口里的反馈');
    await page.goBack();
    await expect(page.getByRole('heading', { level: 1, name: '关于' })).toBeVisible();
    await page.goBack();
    await expect(page.locator('.sidebar')).toBeVisible();
    await expect(page.locator('.editor-area')).toBeHidden();
  });
});
