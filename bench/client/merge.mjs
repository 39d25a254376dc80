// Another device's save arriving while this one has an edit waiting, in a 5 MB plain text document, in
// Debian's chromium against the real service (prints figures, asserts nothing).
//
//   node merge.mjs SERVICE_BINARY WEB_ROOT
//
// Device A has the document open with its caret at the start. Per round it types one character, and at once
// (well within the 650 ms pause, so the edit still waits) device B saves the document with a character added
// at its end. A merges B's version into its drafts and saves the merge. Reported is the longest task on A's
// main thread in the browser's own trace, from B's save until A has saved the merge and 300 ms after, beside
// two figures of the same run: the same arrival with nothing waiting on A (a plain receive), and the floor,
// a blank page of the same origin whose worker sends a save of the same 5 MB and reads its answer.
import { cpus, loadavg } from 'node:os';
import { chromium } from 'playwright-core';
import { api, openSaveFloor, startService } from './service.mjs';

const [serviceBinary, webRoot] = process.argv.slice(2);
if (!serviceBinary || !webRoot) {
  console.error('usage: node merge.mjs SERVICE_BINARY WEB_ROOT');
  process.exit(2);
}

const AUTOSAVE_MS = 650;
const ROUNDS = Number(process.env.ROUNDS || 20);
const BIG = Math.round(Number(process.env.DOCUMENT_MB || 5) * 1024 * 1024);
const launchArgs = ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'];

function quantiles(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
  return { n: sorted.length, p50: at(0.5), p95: at(0.95), max: sorted[sorted.length - 1] };
}
const fmt = ({ n, p50, p95, max }) => `n=${n} p50=${p50.toFixed(1)} p95=${p95.toFixed(1)} max=${max.toFixed(1)} ms`;
const ratio = (a, floor) => `${(a / Math.max(1, floor)).toFixed(1)}×`;

// Installed in A's page before the interface loads: when a key went down, and each text the footer showed.
function instrument() {
  window.__merge = { keys: [], footers: [] };
  addEventListener('keydown', (event) => window.__merge.keys.push(performance.timeOrigin + event.timeStamp), true);
  new MutationObserver(() => {
    const footer = document.querySelector('.editor-footer')?.textContent ?? '';
    const list = window.__merge.footers;
    if (list[list.length - 1]?.text !== footer) list.push({ at: performance.timeOrigin + performance.now(), text: footer });
  }).observe(document, { subtree: true, childList: true, characterData: true });
}

/**
 * Traces `page` while `work` runs and 300 ms after; returns the longest task on its main thread that ran
 * after `work` began, in ms. `before` runs traced but uncounted (a keystroke that must precede the work by
 * as little as possible: starting a trace takes a while).
 */
async function longestTask(browser, page, work, before = async () => {}) {
  await browser.startTracing(page, { categories: ['toplevel', 'blink.user_timing'] });
  await before();
  // The trace holds every renderer's threads: the mark names the watched page's main thread and the moment.
  await page.evaluate(() => performance.mark('bench-watched'));
  await work();
  await page.waitForTimeout(300);
  const events = JSON.parse((await browser.stopTracing()).toString()).traceEvents;
  const watched = events.find((e) => e.name === 'bench-watched');
  if (!watched) throw new Error("the trace lacks the watched page's mark");
  const tasks = events.filter(
    (e) => e.name === 'ThreadControllerImpl::RunTask' && e.ph === 'X' && e.pid === watched.pid && e.tid === watched.tid && e.ts + e.dur > watched.ts,
  );
  return Math.max(0, ...tasks.map((e) => e.dur / 1000));
}

/** Polls `check` in node until it holds; false after `ms`. */
async function until(check, ms = 30_000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await check()) return true;
    await new Promise((done) => setTimeout(done, 20));
  }
  return false;
}

// The floor: a blank page of the same origin whose worker sends the same save (`openSaveFloor`).
async function floor(browser, origin, token, doc, content) {
  const context = await browser.newContext({ viewport: { width: 1120, height: 760 } });
  const { page, save } = await openSaveFloor(context, origin, token, doc, content);
  const runs = [];
  for (let i = 0; i < ROUNDS; i++) {
    await page.waitForTimeout(300);
    runs.push(await longestTask(browser, page, save));
  }
  await context.close();
  return runs;
}

const service = await startService(serviceBinary, webRoot);
const origin = new URL(service.base).origin;
const browser = await chromium.launch({ executablePath: process.env.QUILLET_CHROMIUM || '/usr/bin/chromium', headless: true, args: launchArgs });
try {
  const phone = `137${String(Date.now()).slice(-8)}`;
  const { token } = await api(service.base, 'POST', '/api/auth/register', '', { phone, password: 'bench-123' });
  const other = (await api(service.base, 'POST', '/api/auth/login', '', { phone, password: 'bench-123' })).token;
  const line = '这是一段用来测量的纯文本。The quick brown fox jumps over the lazy dog 0123456789.\n';
  let base = line.repeat(Math.ceil(BIG / line.length)).slice(0, BIG);
  // 5 MB counted in UTF-8 bytes, as stored.
  while (Buffer.byteLength(base) > BIG) base = base.slice(0, base.length - 1024);
  const doc = (await api(service.base, 'POST', '/api/documents', token, { title: '合并', content: base, type: 'text' })).document;
  const held = async () => (await api(service.base, 'GET', '/api/documents', other)).documents.find((d) => d.id === doc.id);

  const context = await browser.newContext({ viewport: { width: 1120, height: 760 }, locale: 'zh-CN' });
  await context.addInitScript(instrument);
  await context.addInitScript(
    ([t, p]) => {
      localStorage.setItem('quillet-onboarding-v1-seen', 'true');
      localStorage.setItem('quillet-editor-minimal-enabled', 'false');
      if (!localStorage.getItem('quillet-token')) {
        localStorage.setItem('quillet-token', t);
        localStorage.setItem('quillet-phone', p);
      }
    },
    [token, phone],
  );
  const page = await context.newPage();
  await page.goto(`${origin}/`);
  await page.locator('.account-status', { hasText: '已同步' }).waitFor();
  const footerCount = async () => Number(/(\d+) 个字符/.exec((await page.locator('.editor-footer').textContent()) ?? '')?.[1] ?? -1);
  const synced = async () => (await page.locator('.save-state').textContent()) === '已同步';
  await until(async () => (await footerCount()) === base.length, 60_000);
  await page.locator('.editor .cm-content').click();
  await page.keyboard.press('Control+Home');
  await page.waitForTimeout(500);

  // B's save: what the service holds with one character more at its end, its body written beforehand so
  // that it leaves at once.
  const saveFromB = async () => {
    const body = JSON.stringify({ title: doc.title, content: `${(await held()).content}y` });
    return async () => {
      const response = await fetch(`${service.base}/api/documents/${doc.id}`, {
        method: 'PATCH',
        headers: { 'X-Quillet-Product': 'quillet', 'X-Quillet-Platform': 'windows', 'X-Quillet-Version': '0.1.5', 'X-Quillet-Build': '106', Authorization: `Bearer ${other}`, 'Content-Type': 'application/json' },
        body,
      });
      if (!response.ok) throw new Error(`B's save: ${response.status}`);
      await response.arrayBuffer();
    };
  };

  // A plain receive: nothing waits on A.
  const receive = [];
  for (let round = 0; round < ROUNDS; round++) {
    await page.waitForTimeout(300);
    const save = await saveFromB();
    const before = await footerCount();
    receive.push(
      await longestTask(browser, page, async () => {
        await save();
        await until(async () => (await footerCount()) === before + 1);
      }),
    );
  }

  // With an edit waiting: A types, and B's save goes at once.
  const merged = [];
  let onServiceInPause = 0;
  const toShown = [];
  let keptBoth = 0;
  for (let round = 0; round < ROUNDS; round++) {
    await page.waitForTimeout(300);
    const save = await saveFromB();
    const before = await footerCount();
    const expected = `x${(await held()).content}y`;
    const footersBefore = await page.evaluate(() => window.__merge.footers.length);
    let keyAt = 0;
    let answeredAt = Infinity;
    merged.push(
      await longestTask(
        browser,
        page,
        async () => {
          await save();
          answeredAt = Date.now();
          await until(async () => (await footerCount()) === before + 2 && (await synced()));
        },
        async () => {
          await page.keyboard.type('x');
          keyAt = await page.evaluate(() => window.__merge.keys[window.__merge.keys.length - 1]);
        },
      ),
    );
    // B's version is on the service while A's edit still waits, when the service answers B within the pause.
    if (answeredAt - keyAt < AUTOSAVE_MS) onServiceInPause++;
    const shownAt = await page.evaluate(
      ([from, text]) => window.__merge.footers.slice(from).find((f) => f.text.includes(text))?.at ?? Infinity,
      [footersBefore, `${before + 2} 个字符`],
    );
    toShown.push(shownAt - keyAt);
    if (await until(async () => (await held()).content === expected, 5_000)) keptBoth++;
  }
  await context.close();
  const floorRuns = await floor(browser, origin, token, doc, (await held()).content);

  const [f, r, m] = [quantiles(floorRuns), quantiles(receive), quantiles(merged)];
  console.log(`== concurrent edits (bench/client/merge.mjs): a ${(BIG / 1024 / 1024).toFixed(0)} MB plain text document (${base.length} characters), ${ROUNDS} rounds`);
  console.log('longest main-thread task per arrival of another device\'s save:');
  console.log(`  floor (blank page, its worker sends the same save): ${fmt(f)}`);
  console.log(`  nothing waiting (a plain receive):                  ${fmt(r)}  p50 ${ratio(r.p50, f.p50)}, p95 ${ratio(r.p95, f.p95)} the floor`);
  console.log(`  an edit waiting (merged, the merge saved):          ${fmt(m)}  p50 ${ratio(m.p50, f.p50)}, p95 ${ratio(m.p95, f.p95)} the floor`);
  console.log(`  rounds whose merge kept both edits on the service: ${keptBoth} of ${ROUNDS}; whose B save the service answered within A's 650 ms pause: ${onServiceInPause} of ${ROUNDS}`);
  console.log(`  A's keystroke to the merged text on A's screen: ${fmt(quantiles(toShown))}`);
  console.log(`  (load average at the end: ${loadavg().map((l) => l.toFixed(1)).join(' ')} on ${cpus().length} processors)`);
} finally {
  await browser.close();
  service.stop();
}
