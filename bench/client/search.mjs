// Searching a large account, measured in Debian's chromium against the real service (not a test: it prints
// numbers and asserts nothing).
//
//   node search.mjs SERVICE_BINARY WEB_ROOT
//
// The account holds DOCUMENTS plain text documents of DOCUMENT_KB each and one of BIG_MB. Queries are typed
// into the sidebar's search field a character at a time, then cleared at once (select all, Backspace), ROUNDS
// times over; for each input the figure is the time from its input event to the end of the frame that draws
// the list for the field's new text: filtered, or whole again once cleared. A query's first character (the
// whole list gives way to the results) and its clearing (the whole list comes back) are also shown apart.
// The longest main-thread task while typing comes from the browser's own trace. Beside them, the floor of
// this machine and browser, measured in the same run: a blank page of the same origin holding the same
// texts, whose input handler runs String.prototype.includes over them on its own thread and draws the count.
import { chromium } from 'playwright-core';
import { api, startService } from './service.mjs';

const [serviceBinary, webRoot] = process.argv.slice(2);
if (!serviceBinary || !webRoot) {
  console.error('usage: node search.mjs SERVICE_BINARY WEB_ROOT');
  process.exit(2);
}

const DOCUMENTS = Number(process.env.DOCUMENTS || 2000);
const DOCUMENT_BYTES = Math.round(Number(process.env.DOCUMENT_KB || 10) * 1024);
const BIG_BYTES = Math.round(Number(process.env.BIG_MB || 5) * 1024 * 1024);
const PAUSE_MS = Number(process.env.PAUSE_MS || 60);
const ROUNDS = Number(process.env.ROUNDS || 2);
// Many matches, few, none, words in two scripts, and a word only the big document holds at its end.
const QUERIES = ['river', '周报', 'garden 预算', 'zqxv', '独角兽标记'];
const launchArgs = ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'];

const LATIN = ['river', 'market', 'report', 'quarter', 'budget', 'planning', 'ocean', 'garden', 'Meeting', 'Travel', 'project', 'invoice', 'summary', 'draft', 'review', 'Status'];
const CJK = ['周报', '季度', '预算', '会议', '计划', '采购', '旅行', '项目', '总结', '草稿', '评审', '进度', '客户', '合同', '发票', '目标'];

// A fixed sequence, so every run searches the same texts.
let seed = 42;
function random(n) {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed % n;
}

function text(bytes) {
  const parts = [];
  let size = 0;
  let line = 0;
  while (size < bytes) {
    const word = random(2) ? LATIN[random(LATIN.length)] : CJK[random(CJK.length)];
    const tail = ++line % 12 === 0 ? '。\n' : random(3) ? ' ' : '，';
    parts.push(word + tail);
    size += Buffer.byteLength(word + tail);
  }
  return parts.join('');
}

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
  const fmt = (v) => v.toFixed(1);
  return { p50: at(0.5), p95: at(0.95), max: sorted[sorted.length - 1], line: `n=${sorted.length} p50=${fmt(at(0.5))} p95=${fmt(at(0.95))} max=${fmt(sorted[sorted.length - 1])} ms` };
}

// In every page: the time each input event's text is drawn, once an element with that text as its
// `data-query` is in the page (the search results say which query they answer), to the end of that frame.
// The empty text is drawn once the interface's list stands with no query (the floor's page says it as any).
function instrument() {
  window.__search = { inputs: [], drawn: new Map() };
  const s = window.__search;
  const drawn = (query) => {
    if (s.drawn.has(query)) return;
    const entry = { at: performance.now(), framed: 0 };
    s.drawn.set(query, entry);
    requestAnimationFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => (entry.framed = performance.now());
      channel.port2.postMessage(0);
    });
  };
  const check = () => {
    for (const element of document.querySelectorAll('[data-query]')) drawn(element.getAttribute('data-query'));
    if (document.querySelector('.document-list:not(.searching) .document-row')) drawn('');
  };
  new MutationObserver(check).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-query'] });
  addEventListener('input', (event) => s.inputs.push({ at: event.timeStamp, value: event.target.value }), true);
}

async function createAccount(service) {
  const phone = '13700000031';
  const { token } = await api(service.base, 'POST', '/api/auth/register', '', { phone, password: 'bench-123' });
  const jobs = [];
  for (let i = 0; i < DOCUMENTS; i++) jobs.push({ title: `${CJK[i % CJK.length]}笔记 ${i}`, content: text(DOCUMENT_BYTES), type: 'text' });
  jobs.push({ title: '大文档', content: `${text(BIG_BYTES - 64)}\n独角兽标记`, type: 'text' });
  let next = 0;
  await Promise.all(
    Array.from({ length: 6 }, async () => {
      while (next < jobs.length) await api(service.base, 'POST', '/api/documents', token, jobs[next++]);
    }),
  );
  return { phone, token };
}

/**
 * Types each query a character at a time, then clears it, waiting until each input's list is drawn; returns
 * the times from input to drawn frame (all, and apart: first characters, clearings), and the page's longest
 * main-thread task meanwhile.
 */
async function typeQueries(browser, page, field) {
  const times = [];
  const starts = [];
  const clears = [];
  const typed = [];
  let longestTask = 0;
  // One input, `act`, and the time until the list for the field's new text is drawn.
  const measure = async (act) => {
    const before = await page.evaluate(() => window.__search.inputs.length);
    await act();
    const result = await page.waitForFunction(
      (from) => {
        const s = window.__search;
        const input = s.inputs[from];
        if (!input) return null;
        const drawn = s.drawn.get(input.value);
        return drawn && drawn.framed && drawn.at >= input.at ? drawn.framed - input.at : null;
      },
      before,
      { timeout: 30_000, polling: 'raf' },
    );
    const time = await result.jsonValue();
    typed.push(`${JSON.stringify(await page.locator(field).inputValue())} ${time.toFixed(0)}`);
    // A query drawn once is drawn again the next time it is typed.
    await page.evaluate(() => window.__search.drawn.clear());
    await page.waitForTimeout(PAUSE_MS);
    return time;
  };
  await page.locator(field).fill('');
  await page.locator(field).click();
  await browser.startTracing(page, { categories: ['toplevel', 'blink.user_timing'] });
  // The trace holds every renderer's threads: the mark names the watched page's main thread.
  await page.evaluate(() => performance.mark('bench-watched'));
  for (let round = 0; round < ROUNDS; round++) {
    for (const query of QUERIES) {
      for (const [index, character] of [...query].entries()) {
        const time = await measure(() => page.keyboard.type(character));
        times.push(time);
        if (index === 0) starts.push(time);
      }
      await page.keyboard.press('Control+A');
      clears.push(await measure(() => page.keyboard.press('Backspace')));
    }
  }
  const events = JSON.parse((await browser.stopTracing()).toString()).traceEvents;
  const watched = events.find((e) => e.name === 'bench-watched');
  if (!watched) throw new Error("the trace lacks the watched page's mark");
  for (const e of events) {
    if (e.name === 'ThreadControllerImpl::RunTask' && e.ph === 'X' && e.pid === watched.pid && e.tid === watched.tid) longestTask = Math.max(longestTask, e.dur / 1000);
  }
  if (process.env.DETAIL) console.log(`  each input and its time (ms): ${typed.join(', ')}`);
  return { times, starts, clears, longestTask };
}

async function interfaceRun(browser, pageUrl, account) {
  const context = await browser.newContext({ viewport: { width: 1120, height: 760 }, locale: 'zh-CN' });
  await context.addInitScript(instrument);
  await context.addInitScript(
    ([t, p]) => {
      localStorage.setItem('quillet-onboarding-v1-seen', 'true');
      localStorage.setItem('quillet-token', t);
      localStorage.setItem('quillet-phone', p);
    },
    [account.token, account.phone],
  );
  const page = await context.newPage();
  const loadStart = Date.now();
  await page.goto(pageUrl);
  await page.locator('.sidebar .document-row').nth(DOCUMENTS).waitFor({ timeout: 120_000 });
  const listed = Date.now() - loadStart;
  // The index is complete once the big document's last word is found.
  await page.locator('input.document-search').fill('独角兽标记');
  await page.locator('#document-search-results[data-query="独角兽标记"] .document-row').waitFor({ timeout: 120_000 });
  const indexed = Date.now() - loadStart;
  await page.locator('input.document-search').fill('');
  await page.waitForTimeout(1000);
  const run = await typeQueries(browser, page, 'input.document-search');
  await context.close();
  return { ...run, listed, indexed };
}

// The floor: a blank page on the service's origin with the same texts in memory, searched with includes on
// its own thread at every input, the number found drawn as the answer to that text.
async function floorRun(browser, pageUrl, account) {
  const origin = new URL(pageUrl).origin;
  const context = await browser.newContext({ viewport: { width: 1120, height: 760 } });
  await context.addInitScript(instrument);
  await context.route(`${origin}/bench-floor`, (route) =>
    route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>floor</title><input id="q"><p id="out"></p>' }),
  );
  const page = await context.newPage();
  await page.goto(`${origin}/bench-floor`);
  await page.evaluate(
    async ([base, token]) => {
      const answer = await fetch(`${base}/api/documents`, {
        headers: { Authorization: `Bearer ${token}`, 'X-Quillet-Product': 'quillet', 'X-Quillet-Platform': 'windows', 'X-Quillet-Version': '0.1.5', 'X-Quillet-Build': '106' },
      });
      const texts = (await answer.json()).documents.map((d) => d.title + '\n' + d.content);
      const out = document.getElementById('out');
      document.getElementById('q').addEventListener('input', (event) => {
        const value = event.target.value;
        const words = value.split(/\s+/).filter(Boolean);
        const found = words.length ? texts.filter((t) => words.every((w) => t.includes(w))).length : 0;
        out.textContent = String(found);
        out.setAttribute('data-query', value);
      });
      window.__floorTexts = texts.length;
    },
    [`${origin}/quillet`, account.token],
  );
  await page.waitForTimeout(1000);
  const run = await typeQueries(browser, page, '#q');
  await context.close();
  return run;
}

const service = await startService(serviceBinary, webRoot);
const pageUrl = `${new URL(service.base).origin}/`;
const browser = await chromium.launch({ executablePath: process.env.QUILLET_CHROMIUM || '/usr/bin/chromium', headless: true, args: launchArgs });
try {
  const account = await createAccount(service);
  const ours = await interfaceRun(browser, pageUrl, account);
  const floor = await floorRun(browser, pageUrl, account);
  const a = stats(ours.times);
  const f = stats(floor.times);
  const as = stats(ours.starts);
  const fs = stats(floor.starts);
  const ac = stats(ours.clears);
  const fc = stats(floor.clears);
  console.log(`searching ${DOCUMENTS} documents of ${DOCUMENT_BYTES / 1024} KB and one of ${(BIG_BYTES / 1024 / 1024).toFixed(0)} MB, queries ${QUERIES.map((q) => JSON.stringify(q)).join(' ')} typed a character at a time and cleared, ${ROUNDS} times over:`);
  console.log(`  list shown after ${ours.listed} ms, every text searchable after ${ours.indexed} ms (from opening the page)`);
  console.log(`  input to the frame drawing the filtered list:   ${a.line}`);
  console.log(`    of which a query's first character:          ${as.line}`);
  console.log(`    clearing a query, to the whole list drawn:   ${ac.line}`);
  console.log(`  longest main-thread task while typing:          ${ours.longestTask.toFixed(1)} ms`);
  console.log('  floor: a blank page running includes over the same texts on its own thread at each input:');
  console.log(`  input to the frame drawing the count:           ${f.line}`);
  console.log(`    of which a query's first character:          ${fs.line}`);
  console.log(`    clearing a query:                            ${fc.line}`);
  console.log(`  longest main-thread task while typing:          ${floor.longestTask.toFixed(1)} ms`);
  console.log(`  input to drawn, against the floor: p50 ${(a.p50 / f.p50).toFixed(2)}×, p95 ${(a.p95 / f.p95).toFixed(2)}×`);
  console.log(`    first characters: p50 ${(as.p50 / fs.p50).toFixed(2)}×, p95 ${(as.p95 / fs.p95).toFixed(2)}×; clearings: p50 ${(ac.p50 / fc.p50).toFixed(2)}×, p95 ${(ac.p95 / fc.p95).toFixed(2)}×`);
  console.log(`  longest main-thread task, against the floor's: ${(ours.longestTask / Math.max(1, floor.longestTask)).toFixed(2)}×`);
} finally {
  await browser.close();
  service.stop();
}
