import { test as base, expect, type Page } from '@playwright/test';
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '../..');
const serviceBinary = process.env.QUILLET_SERVICE || join(repo, 'build/service/quillet-service');
const webRoot = process.env.QUILLET_WEB_ROOT || join(repo, 'shared/client/dist');
export const screenshotDir = process.env.QUILLET_SCREENSHOT_DIR || join(here, '../screenshots');

/** One real service on a free loopback port, with a fresh database and the web build. */
export interface RunningService {
  /** The page's address, e.g. http://127.0.0.1:41234/ */
  readonly pageUrl: string;
  /** The service base, e.g. http://127.0.0.1:41234/quillet */
  readonly baseUrl: string;
  /** Runs an operator command against the running service; returns its standard output. */
  admin(args: string[], input?: string): string;
}

async function startService(): Promise<{ service: RunningService; stop: () => Promise<void> }> {
  if (!existsSync(serviceBinary)) throw new Error(`service binary missing: ${serviceBinary} (build quillet-service first)`);
  if (!existsSync(join(webRoot, 'index.html'))) throw new Error(`web build missing: ${webRoot} (build the client first)`);
  const dataDir = mkdtempSync(join(tmpdir(), 'quillet-e2e-'));
  const child: ChildProcess = spawn(
    serviceBinary,
    ['serve', '--port', '0', '--data-dir', dataDir, '--web-root', webRoot, '--rate-limit-auth', '1000'],
    { stdio: ['ignore', 'pipe', 'inherit'] },
  );
  const baseUrl = await new Promise<string>((resolveUrl, reject) => {
    const timer = setTimeout(() => reject(new Error('service did not report its address in 15 s')), 15_000);
    child.once('exit', (code) => reject(new Error(`service exited early with ${code}`)));
    const lines = createInterface({ input: child.stdout! });
    lines.on('line', (line) => {
      const match = /^listening on (http:\/\/\S+)$/.exec(line.trim());
      if (match) {
        clearTimeout(timer);
        resolveUrl(match[1]!.replace(/\/+$/, ''));
      }
    });
  });
  const origin = new URL(baseUrl).origin;
  const service: RunningService = {
    pageUrl: `${origin}/`,
    baseUrl,
    admin: (args, input) =>
      execFileSync(serviceBinary, ['admin', '--url', baseUrl, '--data-dir', dataDir, ...args], {
        input: input ?? '',
        encoding: 'utf8',
        timeout: 15_000,
      }),
  };
  const stop = async () => {
    if (child.exitCode === null) {
      const exited = new Promise((done) => child.once('exit', done));
      child.kill('SIGTERM');
      await Promise.race([exited, new Promise((done) => setTimeout(done, 5_000))]);
      if (child.exitCode === null) child.kill('SIGKILL');
    }
    rmSync(dataDir, { recursive: true, force: true });
  };
  return { service, stop };
}

let phoneCounter = 0;
/** A phone number no other test in this run has used. */
export function freshPhone(): string {
  phoneCounter += 1;
  return `139${String(process.pid % 10000).padStart(4, '0')}${String(phoneCounter).padStart(4, '0')}`;
}

export const test = base.extend<object, { service: RunningService }>({
  service: [
    async ({}, use) => {
      const { service, stop } = await startService();
      try {
        await use(service);
      } finally {
        await stop();
      }
    },
    { scope: 'worker' },
  ],
});

export { expect };

/** The sign-in screen's form, driven as a user would. */
export function signIn(page: Page) {
  const card = page.locator('.auth-card');
  return {
    card,
    phone: card.getByLabel('手机号'),
    password: card.getByLabel('密码'),
    error: card.locator('.error-message'),
    async submit(mode: 'login' | 'register', phone: string, password: string) {
      await card.getByRole('tab', { name: mode === 'login' ? '登录' : '注册' }).click();
      await this.phone.fill(phone);
      await this.password.fill(password);
      await this.password.press('Enter');
    },
  };
}

export async function shoot(page: Page, name: string): Promise<string> {
  mkdirSync(screenshotDir, { recursive: true });
  const path = join(screenshotDir, `${name}.png`);
  await page.screenshot({ path, fullPage: true });
  return path;
}

/** The window coming back to the user: the interface re-checks the update policy. */
export async function windowRefocused(page: Page): Promise<void> {
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
}

/** Signs out through the account menu, as a user would. */
export async function signOut(page: Page): Promise<void> {
  await page.locator('.account-trigger').click();
  await page.getByRole('menuitem', { name: '退出账号' }).click();
}
