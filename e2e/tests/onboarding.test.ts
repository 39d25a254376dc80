import type { Page } from '@playwright/test';
import { expect, freshPhone, PASSWORD, registerAccount, shoot, signIn, signOut, test } from './fixtures';

// Every page here starts on a machine that has never finished the introduction.
test.use({ onboardingSeen: false });

const CAPTIONS = ['换台设备，接着刚才写', '手机记录，电脑完成', '界面做减法，专注做加法'];
const FLAG = 'quillet-onboarding-v1-seen';

const card = (page: Page) => page.getByRole('dialog', { name: 'Corvelle 功能介绍' });
const dots = (page: Page) => page.locator('.onboarding-dots');
const storedFlag = (page: Page) => page.evaluate((key) => localStorage.getItem(key), FLAG);

/** Presses in the middle of the picture area and releases `dx` px to the side. */
async function swipe(page: Page, dx: number): Promise<void> {
  const box = (await page.locator('.onboarding-viewport').boundingBox())!;
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + dx / 2, y);
  await page.mouse.move(x + dx, y);
  await page.mouse.up();
}

/** The slide shown, once the strip has come to rest there. */
async function expectSlide(page: Page, index: number): Promise<void> {
  await expect(dots(page)).toHaveAttribute('aria-label', `第 ${index + 1} 张，共 3 张`);
  await expect(page.locator('.onboarding-slide').nth(index)).toHaveAttribute('aria-hidden', 'false');
  await expect
    .poll(() =>
      page.evaluate(() => {
        const viewport = document.querySelector('.onboarding-viewport')!.getBoundingClientRect();
        const track = document.querySelector('.onboarding-track')!.getBoundingClientRect();
        return Math.round((viewport.left - track.left) / viewport.width);
      }),
    )
    .toBe(index);
}

test.describe('onboarding', () => {
  test('a first start shows it before sign-in; "跳过" on slide 1 ends it for good, also after a sign-out', async ({ page, service }) => {
    await page.goto(service.pageUrl);
    await expect(card(page)).toBeVisible();
    await expect(page.locator('.auth-screen')).toHaveCount(0);
    await expect(page.getByRole('button', { name: '下一张' })).toBeFocused();
    // The pictures are the packed PNGs at their full size.
    const sizes = await page.locator('.onboarding-slide img').evaluateAll((images) =>
      Promise.all(
        (images as HTMLImageElement[]).map(async (image) => {
          await image.decode();
          return [image.getAttribute('src'), image.alt, image.naturalWidth, image.naturalHeight];
        }),
      ),
    );
    expect(sizes).toEqual([
      ['/onboarding/multi-device.png', CAPTIONS[0], 1080, 1920],
      ['/onboarding/phone-to-desktop.png', CAPTIONS[1], 1080, 1920],
      ['/onboarding/minimal-mode.png', CAPTIONS[2], 1080, 1920],
    ]);

    await page.getByRole('button', { name: '跳过' }).click();
    await expect(page.locator('.auth-screen')).toBeVisible();
    expect(await storedFlag(page)).toBe('true');

    await page.reload();
    await expect(page.locator('.auth-screen')).toBeVisible();
    const phone = freshPhone();
    await signIn(page).submit('register', phone, PASSWORD);
    await expect(page.locator('.account-trigger')).toContainText(phone);
    await signOut(page);
    await expect(page.locator('.auth-screen')).toBeVisible();
    await page.reload();
    await expect(page.locator('.auth-screen')).toBeVisible();
    await expect(card(page)).toHaveCount(0);
  });

  test('a first start with a stored session shows it first; "开始使用" on slide 3 opens the loaded main screen', async ({ page, service }) => {
    const phone = freshPhone();
    const token = await registerAccount(service, phone);
    await page.goto(service.pageUrl);
    await page.evaluate(([t, p]) => {
      localStorage.setItem('quillet-token', t);
      localStorage.setItem('quillet-phone', p);
    }, [token, phone]);
    await page.reload();
    await expect(card(page)).toBeVisible();
    await expect(page.locator('.app-shell')).toHaveCount(0);

    for (const [index, caption] of CAPTIONS.entries()) {
      await expectSlide(page, index);
      await expect(page.getByRole('img', { name: caption })).toBeVisible();
      await shoot(page, `onboarding-${index + 1}-1120`);
      if (index < 2) await page.getByRole('button', { name: '下一张' }).click();
    }
    expect(await storedFlag(page)).toBeNull();
    await page.getByRole('button', { name: '开始使用' }).click();
    await expect(page.locator('.account-trigger')).toContainText(phone);
    await expect(page.locator('.account-status')).toHaveText('已同步');
    expect(await storedFlag(page)).toBe('true');
  });

  test('a swipe of 47 px does nothing, one of 48 px pages; neither end is passed and a swipe never finishes', async ({ page, service }) => {
    await page.goto(service.pageUrl);
    await expectSlide(page, 0);
    await swipe(page, 48);
    await expectSlide(page, 0);
    await swipe(page, -47);
    await expectSlide(page, 0);
    await swipe(page, -48);
    await expectSlide(page, 1);
    await swipe(page, 47);
    await expectSlide(page, 1);
    await swipe(page, 48);
    await expectSlide(page, 0);
    await swipe(page, -200);
    await swipe(page, -200);
    await expectSlide(page, 2);
    await swipe(page, -200);
    await expectSlide(page, 2);
    await expect(page.getByRole('button', { name: '开始使用' })).toBeVisible();
    expect(await storedFlag(page)).toBeNull();

    // A dot shows its slide.
    await page.getByRole('button', { name: `查看第 1 张：${CAPTIONS[0]}` }).click();
    await expectSlide(page, 0);
    await expect(page.getByRole('button', { name: '下一张' })).toBeVisible();
  });

  test('the narrow layout fills the window with the card', async ({ browser, service }) => {
    const context = await browser.newContext({ viewport: { width: 600, height: 760 }, locale: 'zh-CN' });
    const page = await context.newPage();
    await page.goto(service.pageUrl);
    await expect(card(page)).toBeVisible();
    expect(await card(page).boundingBox()).toEqual({ x: 0, y: 0, width: 600, height: 760 });
    for (let index = 0; index < 3; index++) {
      await expectSlide(page, index);
      await shoot(page, `onboarding-${index + 1}-600`);
      await swipe(page, -120);
    }
    await context.close();
  });
});
