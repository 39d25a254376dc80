import { test as base, expect, type Browser, type BrowserContext, type Page } from '@playwright/test';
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

/** A service started by a test, which it may also kill and start again on the same port and data. */
export interface OwnService {
  readonly service: RunningService;
  /** Ends the process at once, as a crash would. */
  kill(): Promise<void>;
  /** Starts it again on the same port with the same data. */
  restart(): Promise<void>;
  /** Stops it and removes its data. */
  stop(): Promise<void>;
}

interface Spawned {
  child: ChildProcess;
  baseUrl: string;
  /** The admin interface's own listener, on a free loopback port of its own. */
  adminUrl: string;
}

function spawnService(dataDir: string, port: number, extraArgs: string[] = []): Promise<Spawned> {
  const child: ChildProcess = spawn(
    serviceBinary,
    [
      'serve', '--port', String(port), '--admin-listen', '127.0.0.1:0', '--data-dir', dataDir, '--web-root', webRoot,
      '--rate-limit-auth', '1000', ...extraArgs,
    ],
    { stdio: ['ignore', 'pipe', 'inherit'] },
  );
  return new Promise((resolveStarted, reject) => {
    const timer = setTimeout(() => reject(new Error('service did not report its address in 15 s')), 15_000);
    child.once('exit', (code) => reject(new Error(`service exited early with ${code}`)));
    const lines = createInterface({ input: child.stdout! });
    let baseUrl = '';
    lines.on('line', (line) => {
      const [, what, url] = /^(listening|admin) on (http:\/\/\S+)$/.exec(line.trim()) ?? [];
      if (what === 'listening') baseUrl = url!.replace(/\/+$/, '');
      if (what === 'admin' && baseUrl) {
        clearTimeout(timer);
        resolveStarted({ child, baseUrl, adminUrl: url!.replace(/\/+$/, '') });
      }
    });
  });
}

async function ended(child: ChildProcess, signal: NodeJS.Signals): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((done) => child.once('exit', done));
  child.kill(signal);
  await Promise.race([exited, new Promise((done) => setTimeout(done, 5_000))]);
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
}

/** One real service on a free loopback port, with a fresh database and the web build; `extraArgs` go to `serve`. */
export async function startService(extraArgs: string[] = []): Promise<OwnService> {
  if (!existsSync(serviceBinary)) throw new Error(`service binary missing: ${serviceBinary} (build quillet-service first)`);
  if (!existsSync(join(webRoot, 'index.html'))) throw new Error(`web build missing: ${webRoot} (build the client first)`);
  const dataDir = mkdtempSync(join(tmpdir(), 'quillet-e2e-'));
  const first = await spawnService(dataDir, 0, extraArgs);
  const { baseUrl } = first;
  let { child, adminUrl } = first;
  const port = Number(new URL(baseUrl).port);
  const origin = new URL(baseUrl).origin;
  const service: RunningService = {
    pageUrl: `${origin}/`,
    baseUrl,
    admin: (args, input) =>
      execFileSync(serviceBinary, ['admin', '--url', adminUrl, '--data-dir', dataDir, ...args], {
        input: input ?? '',
        encoding: 'utf8',
        timeout: 15_000,
      }),
  };
  return {
    service,
    kill: () => ended(child, 'SIGKILL'),
    async restart() {
      await ended(child, 'SIGKILL');
      ({ child, adminUrl } = await spawnService(dataDir, port, extraArgs));
    },
    async stop() {
      await ended(child, 'SIGTERM');
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

let phoneCounter = 0;
/** A phone number no other test in this run has used. */
export function freshPhone(): string {
  phoneCounter += 1;
  return `139${String(process.pid % 10000).padStart(4, '0')}${String(phoneCounter).padStart(4, '0')}`;
}

/**
 * A browser context as the suites use it: on a machine that has finished the first-run introduction,
 * unless `onboardingSeen` is false.
 */
export async function newContext(
  browser: Browser,
  options: Parameters<Browser['newContext']>[0] = {},
  onboardingSeen = true,
): Promise<BrowserContext> {
  const context = await browser.newContext({ locale: 'zh-CN', ...options });
  watchPolicy(context);
  if (onboardingSeen) await markOnboardingSeen(context);
  return context;
}

/** What the pages of this worker's test refused to do under the service's content security policy. */
const policyViolations: string[] = [];

/** The interface must work under the policy the service sends with its page: each refusal is collected. */
function watchPolicy(context: BrowserContext): void {
  context.on('console', (message) => {
    if (message.type() === 'error' && /Content Security Policy/i.test(message.text())) policyViolations.push(message.text());
  });
}

/** Every page of `context` starts on a machine that has finished the first-run introduction. */
export async function markOnboardingSeen(context: BrowserContext): Promise<void> {
  await context.addInitScript(() => {
    try {
      localStorage.setItem('quillet-onboarding-v1-seen', 'true');
    } catch {
      // about:blank has no storage of its own.
    }
  });
}

export const test = base.extend<{ onboardingSeen: boolean; policyKept: void }, { service: RunningService }>({
  onboardingSeen: [true, { option: true }],
  context: async ({ context, onboardingSeen }, use) => {
    watchPolicy(context);
    if (onboardingSeen) await markOnboardingSeen(context);
    await use(context);
  },
  policyKept: [
    async ({}, use) => {
      policyViolations.length = 0;
      await use();
      expect(policyViolations, 'the page did something its content security policy refuses').toEqual([]);
    },
    { auto: true },
  ],
  service: [
    async ({}, use) => {
      const own = await startService();
      try {
        await use(own.service);
      } finally {
        await own.stop();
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

const CLIENT_HEADERS = {
  'X-Quillet-Product': 'quillet',
  'X-Quillet-Platform': 'windows',
  'X-Quillet-Version': '0.1.5',
  'X-Quillet-Build': '106',
};

/** Registers an account straight on the service; returns its token. */
export async function registerAccount(service: RunningService, phone: string, password = PASSWORD): Promise<string> {
  const response = await fetch(`${service.baseUrl}/api/auth/register`, {
    method: 'POST',
    headers: { ...CLIENT_HEADERS, 'Content-Type': 'application/json' },
    body: JSON.stringify({ phone, password }),
  });
  if (!response.ok) throw new Error(`register ${phone}: ${response.status} ${await response.text()}`);
  return ((await response.json()) as { token: string }).token;
}

/** The service's HTTP interface used directly, as another device of the account would use it. */
export async function apiDevice(service: RunningService, phone: string, password: string) {
  const call = async (method: string, path: string, token: string, body?: unknown) => {
    const response = await fetch(`${service.baseUrl}${path}`, {
      method,
      headers: {
        ...CLIENT_HEADERS,
        ...(token ? { Authorization: `Bearer ${token}` } : {}),
        ...(body === undefined ? {} : { 'Content-Type': 'application/json' }),
      },
      ...(body === undefined ? {} : { body: JSON.stringify(body) }),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${text}`);
    return text ? (JSON.parse(text) as Record<string, any>) : {};
  };
  const { token } = (await call('POST', '/api/auth/login', '', { phone, password })) as { token: string };
  const path = (id: string) => `/api/documents/${encodeURIComponent(id)}`;
  return {
    create: async (title: string, content = '', type = 'text') =>
      (await call('POST', '/api/documents', token, { title, content, type })).document as { id: string; updatedAt: string },
    rename: async (id: string, title: string) => (await call('PATCH', path(id), token, { title })).document,
    save: async (id: string, title: string, content: string) => (await call('PATCH', path(id), token, { title, content })).document,
    remove: async (id: string) => call('DELETE', path(id), token),
    list: async () => (await call('GET', '/api/documents', token)).documents as Array<{ id: string; title: string; content: string }>,
    deleted: async () => (await call('GET', '/api/documents/deleted', token)).documents as Array<{ id: string; title: string }>,
    /** Any request of this account; throws with the status on a failure. */
    request: (method: string, path: string, body?: unknown) => call(method, path, token, body),
  };
}

/** The text of the plain text editor, line by line (its lines in view, which is all of a short text). */
export function editorText(page: Page): Promise<string> {
  return page.locator('.editor .cm-content').evaluate((content) =>
    Array.from(content.querySelectorAll('.cm-line'), (line) => {
      const copy = line.cloneNode(true) as HTMLElement;
      copy.querySelectorAll('.cm-placeholder, .cm-widgetBuffer').forEach((node) => node.remove());
      return copy.textContent ?? '';
    }).join('\n'),
  );
}

export async function expectEditorText(page: Page, text: string | RegExp): Promise<void> {
  if (typeof text === 'string') await expect.poll(() => editorText(page)).toBe(text);
  else await expect.poll(() => editorText(page)).toMatch(text);
}

/** The password the device helpers sign in with. */
export const PASSWORD = 'secret-123';

/**
 * A device: its own browser context, signed in to `phone` (registering it when asked). `stored` goes into
 * the page's storage before the interface reads it, on every page of the context (settings such as minimal
 * mode, without a reload).
 */
export async function device(
  browser: Browser,
  service: RunningService,
  phone: string,
  register = false,
  width = 1120,
  stored: Record<string, string> = {},
): Promise<{ context: BrowserContext; page: Page }> {
  const context = await newContext(browser, { viewport: { width, height: 760 } });
  if (Object.keys(stored).length > 0) {
    await context.addInitScript((entries) => {
      try {
        for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
      } catch {
        // about:blank has no storage of its own.
      }
    }, stored);
  }
  const page = await context.newPage();
  await page.goto(service.pageUrl);
  await signIn(page).submit(register ? 'register' : 'login', phone, PASSWORD);
  await expect(page.locator('.account-trigger')).toContainText(phone);
  await expect(page.locator('.documents-loading')).toHaveCount(0);
  return { context, page };
}
