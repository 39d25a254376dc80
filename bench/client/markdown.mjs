// Figures for the Markdown editor, measured in Debian's chromium against the real service (not a test: it
// prints numbers and asserts nothing). The floor of each is the plain text editor with the same text in
// the same run: the Markdown source is that editor's field, so what it costs beyond is the Markdown's.
//
//   node markdown.mjs SERVICE_BINARY WEB_ROOT      (SKIP_REPLACE=1: the typing figures alone)
//
// 1. Replace-all in a 750 KB Markdown document (one match per line): from the click on 全部替换 to the end
//    of the frame that shows the result, and the longest main-thread task from the click to 1.5 s after it
//    (the preview's render of the new text included), in the split view and in the source alone, beside
//    the plain text editor's.
// 2. Typing in the split view of a document of a 3,000-row table: per keystroke, the time from the key
//    event to the end of the frame that shows it, in bursts of keys 40 ms apart with a pause after each,
//    beside the plain text editor's; and, after each burst, the time until the preview shows the last key
//    and the longest main-thread task meanwhile (the preview's render).
import { chromium } from 'playwright-core';
import { api, startService } from './service.mjs';

const [serviceBinary, webRoot] = process.argv.slice(2);
if (!serviceBinary || !webRoot) {
  console.error('usage: node markdown.mjs SERVICE_BINARY WEB_ROOT');
  process.exit(2);
}

const REPLACE_KB = Number(process.env.REPLACE_KB || 750);
const REPLACE_ROUNDS = Number(process.env.REPLACE_ROUNDS || 3);
const TABLE_ROWS = Number(process.env.TABLE_ROWS || 3000);
const BURSTS = Number(process.env.BURSTS || 6);
const BURST_KEYS = 12;
const launchArgs = ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'];

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
  return `n=${sorted.length} p50=${at(0.5).toFixed(1)} p95=${at(0.95).toFixed(1)} max=${sorted[sorted.length - 1].toFixed(1)} ms`;
}
const p50 = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];
const ratio = (value, floor) => `${(value / Math.max(0.1, floor)).toFixed(1)}×`;

// Installed in every page before the interface loads: the time from a key or a click to the end of the
// frame that follows it (requestAnimationFrame, then a message after that frame).
function instrument() {
  const b = (window.__bench = { keys: [], clicks: [], measureKeys: false });
  const framed = (start, into) =>
    requestAnimationFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => into.push(performance.now() - start);
      channel.port2.postMessage(0);
    });
  addEventListener('keydown', (event) => b.measureKeys && framed(event.timeStamp, b.keys), true);
  addEventListener('click', (event) => event.target.closest?.('.cm-find-replace-all') && framed(event.timeStamp, b.clicks), true);
}

async function signedIn(browser, pageUrl, token, phone, stored = {}) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 860 }, locale: 'zh-CN' });
  await context.addInitScript(instrument);
  await context.addInitScript(
    ([t, p, s]) => {
      localStorage.setItem('quillet-onboarding-v1-seen', 'true');
      for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
      if (!localStorage.getItem('quillet-token')) {
        localStorage.setItem('quillet-token', t);
        localStorage.setItem('quillet-phone', p);
      }
    },
    [token, phone, stored],
  );
  const page = await context.newPage();
  await page.goto(pageUrl);
  await page.locator('.account-status', { hasText: '已同步' }).waitFor();
  return { context, page };
}

/** The longest task on the page's main thread in the browser's own trace while `act` runs and `after` ms more. */
async function longestTask(browser, page, act, after) {
  await browser.startTracing(page, { categories: ['toplevel', 'blink.user_timing'] });
  await page.evaluate(() => performance.mark('bench-watched'));
  const result = await act();
  await page.waitForTimeout(after);
  const events = JSON.parse((await browser.stopTracing()).toString()).traceEvents;
  const watched = events.find((e) => e.name === 'bench-watched');
  if (!watched) throw new Error("the trace lacks the watched page's mark");
  const tasks = events.filter((e) => e.name === 'ThreadControllerImpl::RunTask' && e.ph === 'X' && e.pid === watched.pid && e.tid === watched.tid);
  return { result, longest: Math.max(0, ...tasks.map((e) => e.dur / 1000)) };
}

/** A fresh account holding one document; its page with that document open. */
async function openDocument(browser, service, pageUrl, phone, content, type, stored) {
  const { token } = await api(service.base, 'POST', '/api/auth/register', '', { phone, password: 'bench-123' });
  await api(service.base, 'POST', '/api/documents', token, { title: '测量', content, type });
  const device = await signedIn(browser, pageUrl, token, phone, stored);
  await device.page.locator('.cm-content').waitFor();
  await device.page.locator('.editor-footer', { hasText: `${content.length} 个字符` }).waitFor({ timeout: 30_000 });
  return device;
}

// Each line holds the query once, so the replacement touches the whole text.
function replaceDocument() {
  const lines = [];
  let length = 0;
  for (let i = 0; length < REPLACE_KB * 1024; i++) {
    const line = `- 第 ${i} 项：旧词 with **bold**, \`code\` and [a link](https://example.com/${i}).\n`;
    lines.push(line);
    length += Buffer.byteLength(line);
  }
  return lines.join('');
}

async function replaceAll(browser, service, pageUrl, phone, type, view) {
  const content = replaceDocument();
  const { context, page } = await openDocument(browser, service, pageUrl, phone, content, type, { 'quillet-editor-minimal-enabled': 'false' });
  if (view) await page.getByRole('button', { name: view, exact: true }).click();
  await page.locator('.cm-content').click();
  await page.keyboard.press('Control+h');
  const runs = [];
  for (let round = 0; round < REPLACE_ROUNDS; round++) {
    // Back and forth, so every round replaces every line.
    const [from, to] = round % 2 === 0 ? ['旧词', '新词'] : ['新词', '旧词'];
    await page.getByRole('textbox', { name: '查找' }).fill(from);
    await page.getByRole('textbox', { name: '替换' }).fill(to);
    await page.waitForTimeout(800);
    const before = await page.evaluate(() => window.__bench.clicks.length);
    const { result: toFrame, longest } = await longestTask(
      browser,
      page,
      async () => {
        await page.locator('.cm-find-replace-all').click();
        const handle = await page.waitForFunction((n) => window.__bench.clicks[n], before, { timeout: 60_000, polling: 20 });
        return handle.jsonValue();
      },
      1500,
    );
    runs.push({ toFrame, longest });
  }
  await context.close();
  return runs;
}

function tableDocument() {
  const rows = ['表格：', '', '| 序号 | 名称 | 数量 | 说明 | 标记 |', '| --- | --- | ---: | --- | :---: |'];
  for (let i = 1; i <= TABLE_ROWS; i++) rows.push(`| ${i} | 名称 ${i} | ${i * 3} | 一段说明文字 *斜体* | **${i % 7}** |`);
  return rows.join('\n') + '\n';
}

async function typing(browser, service, pageUrl, phone, type) {
  const content = tableDocument();
  const { context, page } = await openDocument(browser, service, pageUrl, phone, content, type, {});
  await page.locator('.cm-content').click();
  await page.keyboard.press('Control+Home');
  await page.keyboard.press('End');
  await page.waitForTimeout(1000);
  const settle = [];
  await page.evaluate(() => (window.__bench.measureKeys = true));
  for (let burst = 0; burst < BURSTS; burst++) {
    const mark = `键${burst}`;
    for (let i = 0; i < BURST_KEYS; i++) {
      await page.keyboard.type(i === BURST_KEYS - 1 ? mark : 'abcdefgh'[i % 8]);
      await page.waitForTimeout(40);
    }
    if (type === 'markdown') {
      // After the last key: until the preview's first paragraph shows it, and the longest task meanwhile.
      const { result, longest } = await longestTask(
        browser,
        page,
        async () => {
          const started = Date.now();
          await page.waitForFunction((m) => document.querySelector('.markdown-body p')?.textContent.includes(m), mark, { timeout: 30_000, polling: 10 });
          return Date.now() - started;
        },
        100,
      );
      settle.push({ shown: result, longest });
    }
    await page.waitForTimeout(1200);
  }
  const keys = await page.evaluate(() => window.__bench.keys.slice());
  await context.close();
  return { keys, settle };
}

const service = await startService(serviceBinary, webRoot);
const pageUrl = `${new URL(service.base).origin}/`;
const browser = await chromium.launch({ executablePath: process.env.QUILLET_CHROMIUM || '/usr/bin/chromium', headless: true, args: launchArgs });
try {
  if (!process.env.SKIP_REPLACE) {
    const plainReplace = await replaceAll(browser, service, pageUrl, '13700000101', 'text', null);
    const splitReplace = await replaceAll(browser, service, pageUrl, '13700000102', 'markdown', '分栏');
    const sourceReplace = await replaceAll(browser, service, pageUrl, '13700000103', 'markdown', '编辑');
    console.log(`replace-all in a ${REPLACE_KB} KB document, one match a line (${REPLACE_ROUNDS} rounds):`);
    const row = (label, runs, floor) => {
      const toFrame = runs.map((r) => r.toFrame);
      const longest = runs.map((r) => r.longest);
      const against = floor ? ` (${ratio(p50(toFrame), p50(floor.map((r) => r.toFrame)))} / ${ratio(p50(longest), p50(floor.map((r) => r.longest)))} the floor's p50)` : '';
      console.log(`  ${label.padEnd(34)} click to frame ${stats(toFrame)}; longest task ${stats(longest)}${against}`);
    };
    row('plain text editor (floor)', plainReplace);
    row('Markdown, split view', splitReplace, plainReplace);
    row('Markdown, source alone', sourceReplace, plainReplace);
  }

  const plainTyping = await typing(browser, service, pageUrl, '13700000104', 'text');
  const splitTyping = await typing(browser, service, pageUrl, '13700000105', 'markdown');
  console.log(`typing in a document of a ${TABLE_ROWS}-row table (${tableDocument().length} characters), ${BURSTS} bursts of ${BURST_KEYS} keys 40 ms apart:`);
  console.log(`  plain text editor (floor), key to frame: ${stats(plainTyping.keys)}`);
  console.log(`  Markdown split view, key to frame:       ${stats(splitTyping.keys)} (${ratio(p50(splitTyping.keys), p50(plainTyping.keys))} the floor's p50)`);
  console.log(`  after a burst, until the preview shows the last key: ${stats(splitTyping.settle.map((s) => s.shown))}`);
  console.log(`  longest task meanwhile (the preview's render):      ${stats(splitTyping.settle.map((s) => s.longest))}`);
} finally {
  await browser.close();
  service.stop();
}
