// Opening a document's history in Debian's chromium against the real service (prints figures, asserts
// nothing): a document of 100 KB with 50 kept versions of 100 KB each. Per round, the time from the click
// on "历史版本" to the list drawn, and from the click on the newest version to its differences drawn,
// beside the time from the click on the document's row to its text drawn, measured in the same run.
//
//   node history.mjs SERVICE_BINARY WEB_ROOT
import { chromium } from 'playwright-core';
import { api, startService } from './service.mjs';

const [serviceBinary, webRoot] = process.argv.slice(2);
if (!serviceBinary || !webRoot) {
  console.error('usage: node history.mjs SERVICE_BINARY WEB_ROOT');
  process.exit(2);
}
const ROUNDS = Number(process.env.ROUNDS || 8);
const VERSIONS = 50;
const LINES = 1000; // of about 100 characters: 100 KB

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
  return { p50: at(0.5), max: sorted[sorted.length - 1] };
}
const fmt = ({ p50, max }) => `p50=${p50.toFixed(1)} max=${max.toFixed(1)} ms`;

/** Version `v` of the text: every line carries the number of the save that last touched it (ten lines a save). */
function text(v) {
  return Array.from({ length: LINES }, (_, i) => {
    const touched = (i % 100) < 10 * (v % 10) + 10 && Math.floor(i / 100) === v % 10 ? v : 0;
    return `第 ${i} 行，第 ${touched} 次保存：`.padEnd(100, '文');
  }).join('\n');
}

const service = await startService(serviceBinary, webRoot);
const browser = await chromium.launch({
  executablePath: process.env.QUILLET_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'],
});
try {
  const phone = `139${String(Date.now()).slice(-8)}`;
  const { token } = await api(service.base, 'POST', '/api/auth/register', '', { phone, password: 'bench-123' });
  await api(service.base, 'POST', '/api/documents', token, { title: '另一篇', content: '短', type: 'text' });
  const doc = (await api(service.base, 'POST', '/api/documents', token, { title: '历史', content: text(0), type: 'text' })).document;
  for (let v = 1; v <= VERSIONS; v++) await api(service.base, 'PATCH', `/api/documents/${doc.id}`, token, { title: '历史', content: text(v) });
  const listed = (await api(service.base, 'GET', `/api/documents/${doc.id}/versions`, token)).versions;

  const context = await browser.newContext({ viewport: { width: 1120, height: 760 }, locale: 'zh-CN' });
  await context.addInitScript(
    ([t, p]) => {
      localStorage.setItem('quillet-onboarding-v1-seen', 'true');
      localStorage.setItem('quillet-editor-minimal-enabled', 'false');
      localStorage.setItem('quillet-token', t);
      localStorage.setItem('quillet-phone', p);
    },
    [token, phone],
  );
  const page = await context.newPage();
  await page.goto(`${new URL(service.base).origin}/`);
  await page.locator('.account-status', { hasText: '已同步' }).waitFor();
  const row = (title) => page.locator('.document-list .document-row', { hasText: title });
  // From a click on `clickSelector` to the first frame in which `drawn()` holds, timed in the page.
  const clickUntil = (clickSelector, drawn) =>
    page.evaluate(
      ([click, test]) =>
        new Promise((resolve) => {
          const done = new Function(`return (${test})()`);
          const start = performance.now();
          const check = () => (done() ? resolve(performance.now() - start) : requestAnimationFrame(check));
          document.querySelector(click).click();
          requestAnimationFrame(check);
        }),
      [clickSelector, drawn.toString()],
    );

  const open = [];
  const list = [];
  const diff = [];
  for (let round = 0; round < ROUNDS; round++) {
    await row('另一篇').click();
    await page.locator('.editor .cm-content', { hasText: '短' }).waitFor();
    await page.evaluate(() => document.querySelectorAll('.document-list .document-row').forEach((r, i) => r.setAttribute('data-bench', String(i))));
    const index = await row('历史').getAttribute('data-bench');
    open.push(await clickUntil(`[data-bench="${index}"]`, () => document.querySelector('.editor .cm-content')?.textContent.startsWith('第 0 行')));
    await page.locator('.title-input').waitFor();
    list.push(await clickUntil('.history-button', () => document.querySelectorAll('.history-version').length > 50));
    diff.push(await clickUntil('.history-version:nth-child(2)', () => document.querySelector('.history-preview .history-text') !== null));
    await page.locator('.history-panel .page-back').click();
  }
  const opened = stats(open);
  console.log(`== history (bench/client/history.mjs): ${listed.length} versions of ${(text(1).length / 1024).toFixed(0)} K characters, ${ROUNDS} rounds`);
  console.log(`open the document (floor): ${fmt(opened)}`);
  for (const [name, values] of [['history list drawn', list], ['first diff drawn', diff]]) {
    const s = stats(values);
    console.log(`${name}: ${fmt(s)}  (p50 ${(s.p50 / opened.p50).toFixed(2)}x the document's open)`);
  }
  await context.close();
} finally {
  await browser.close();
  service.stop();
}
