// Figures for moving a large account's documents out and back in, measured in Debian's chromium against the
// real service (not a test: it prints numbers and asserts nothing).
//
//   node transfer.mjs SERVICE_BINARY WEB_ROOT
//
// An account of 2,000 documents and about 20 MB of text (plain texts, task lists, spreadsheets):
// 1. "导出全部文档": from the click to the saved zip, the longest tasks on the page's main thread in the
//    browser's own trace (V8's collections of the page's heap marked: the idle page has them too), the
//    longest gap between frames, and the zip's size, each against the same page left alone as long. The
//    goal: no task over 50 ms.
// 2. Importing that zip again through "导入文件": from choosing the file to the last document created, the
//    page's main-thread tasks as in 1, how long that thread was busy, the longest gap between frames; and the
//    floor: the same creates, as many at once, sent by a blank page of the service's origin to a second
//    account, with nothing drawn.
import { mkdtempSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { api, CLIENT_HEADERS, startService } from './service.mjs';

const [serviceBinary, webRoot] = process.argv.slice(2);
if (!serviceBinary || !webRoot) {
  console.error('usage: node transfer.mjs SERVICE_BINARY WEB_ROOT');
  process.exit(2);
}
const DOCUMENTS = Number(process.env.TRANSFER_DOCUMENTS || 2000);
const SKIP_IMPORT = Boolean(process.env.SKIP_IMPORT);
const launchArgs = ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'];

/** The i-th document: mostly plain text of about 10,000 characters, a task list every 20th, a spreadsheet every 50th. */
function documentAt(i) {
  if (i % 50 === 0) {
    const cellData = {};
    for (let row = 0; row < 400; row++) {
      cellData[row] = { 0: { v: `第 ${row + 1} 行`, t: 1 }, 1: { v: row * 3, t: 2 }, 2: { v: row * 7, t: 2 }, 3: { f: `=B${row + 1}+C${row + 1}`, v: row * 10 } };
    }
    return { title: `表格 ${i}`, type: 'spreadsheet', content: JSON.stringify({ id: `sheet-${i}`, name: `表格 ${i}`, sheetOrder: ['s1'], sheets: { s1: { id: 's1', name: '数据', cellData } } }) };
  }
  if (i % 20 === 0) {
    const tasks = Array.from({ length: 60 }, (_, k) => ({
      id: `${i}-${k}`, parentId: k % 3 === 0 ? null : `${i}-${k - (k % 3)}`, title: `任务 ${k} 的标题`, description: '说明文字'.repeat(10), link: '',
      createdAt: new Date(Date.UTC(2026, 0, 1) + k * 1000).toISOString(), completedAt: k % 4 === 0 ? '2026-01-02T00:00:00.000Z' : null,
    }));
    return { title: `清单 ${i}`, type: 'todo', content: JSON.stringify({ version: 1, tasks }) };
  }
  const line = `第 ${i} 篇笔记的一行文字，记录一些内容 and some Latin words too. `;
  return { title: `笔记 ${i}`, type: 'text', content: Array.from({ length: Math.ceil(10_000 / line.length) }, () => line).join('\n').slice(0, 10_000) };
}

async function fillAccount(base, token) {
  let next = 0;
  let characters = 0;
  const worker = async () => {
    for (let i = next++; i < DOCUMENTS; i = next++) {
      const document = documentAt(i);
      characters += document.content.length;
      await api(base, 'POST', '/api/documents', token, document);
    }
  };
  await Promise.all(Array.from({ length: 8 }, worker));
  return characters;
}

// As many creates at once as the interface's import sends.
const CREATES_IN_FLIGHT = 4;

/** The floor of the import: the account's documents created again through the API alone; its milliseconds. */
async function createsAlone(context, base, token) {
  const origin = new URL(base).origin;
  await context.route(`${origin}/bench-floor`, (route) => route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>floor</title><p>floor</p>' }));
  const page = await context.newPage();
  await page.goto(`${origin}/bench-floor`);
  const ms = await page.evaluate(
    async ([source, count, url, headers, inFlight]) => {
      const documentAt = new Function(`return ${source}`)();
      let next = 0;
      const started = performance.now();
      const send = async () => {
        for (let i = next++; i < count; i = next++) {
          const response = await fetch(url, { method: 'POST', headers, body: JSON.stringify(documentAt(i)) });
          if (!response.ok) throw new Error(`create: ${response.status}`);
          await response.json();
        }
      };
      await Promise.all(Array.from({ length: inFlight }, send));
      return performance.now() - started;
    },
    [documentAt.toString(), DOCUMENTS, `${base}/api/documents`, { ...CLIENT_HEADERS, Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' }, CREATES_IN_FLIGHT],
  );
  await page.close();
  return ms;
}

// Frames, recorded from the page's start.
function instrument() {
  const bench = (window.__bench = { frames: [] });
  const tick = () => {
    bench.frames.push(performance.now());
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}

/** The longest gap between two frames of the page since `from` (its own clock). */
const longestGapSince = (page, from) =>
  page.evaluate((start) => {
    const frames = window.__bench.frames.filter((t) => t >= start);
    let gap = 0;
    for (let k = 1; k < frames.length; k++) gap = Math.max(gap, frames[k] - frames[k - 1]);
    return gap;
  }, from);

/**
 * Runs `action` with the browser tracing the page: its result, how long it took, the page's main-thread tasks
 * longest first (the browser's own trace; the Long Tasks API leaves out those under 50 ms), each marked when
 * it is a collection of V8's heap, how long the thread was busy in all, and the longest gap between frames.
 */
async function watched(page, action) {
  await browser.startTracing(page, { categories: ['toplevel', 'blink.user_timing'] });
  const mark = await page.evaluate(() => performance.mark('bench-watched').startTime);
  const started = Date.now();
  const result = await action();
  const ms = Date.now() - started;
  const events = JSON.parse((await browser.stopTracing()).toString()).traceEvents;
  const own = events.find((e) => e.name === 'bench-watched');
  const tasks = events
    .filter((e) => e.name === 'ThreadControllerImpl::RunTask' && e.ph === 'X' && e.pid === own.pid && e.tid === own.tid)
    .map((e) => ({ ms: e.dur / 1000, gc: /^v8\/src\/heap\//.test(e.args?.src_file ?? '') }))
    .sort((a, b) => b.ms - a.ms);
  const busy = tasks.reduce((sum, task) => sum + task.ms, 0);
  return { result, ms, tasks, busy, gap: await longestGapSince(page, mark) };
}

/** The figures of a watched run, as one line. */
function describe(run) {
  const named = (task) => `${task.ms.toFixed(1)} ms${task.gc ? ' (GC)' : ''}`;
  const other = run.tasks.find((task) => !task.gc);
  return [
    `longest main-thread tasks ${run.tasks.slice(0, 5).map(named).join(', ')}`,
    `over 50 ms: ${run.tasks.filter((task) => task.ms > 50).length}`,
    `longest but V8's collections ${other ? other.ms.toFixed(1) : 0} ms`,
    `busy ${(run.busy / 1000).toFixed(1)} s`,
    `longest gap between frames ${run.gap.toFixed(1)} ms`,
  ].join('; ');
}

const service = await startService(serviceBinary, webRoot);
const browser = await chromium.launch({ executablePath: process.env.QUILLET_CHROMIUM || '/usr/bin/chromium', headless: true, args: launchArgs });
try {
  const phone = '13700000041';
  const { token } = await api(service.base, 'POST', '/api/auth/register', '', { phone, password: 'bench-123' });
  const characters = await fillAccount(service.base, token);
  console.log(`== export and import of ${DOCUMENTS} documents, ${(characters / 1e6).toFixed(1)} M characters`);

  const context = await browser.newContext({ viewport: { width: 1120, height: 760 }, locale: 'zh-CN', acceptDownloads: true });
  await context.addInitScript(
    ([t, p]) => {
      localStorage.setItem('quillet-onboarding-v1-seen', 'true');
      localStorage.setItem('quillet-spreadsheet-enabled', 'true');
      if (!localStorage.getItem('quillet-token')) {
        localStorage.setItem('quillet-token', t);
        localStorage.setItem('quillet-phone', p);
      }
    },
    [token, phone],
  );
  await context.addInitScript(instrument);
  const page = await context.newPage();
  // The search index is built in its worker a moment after the list is in (every document posted to it):
  // the export is measured once that is done, not on top of it.
  const searchStarted = page.waitForRequest(/searchWorker-[^/]*\.js$/, { timeout: 120_000 });
  await page.goto(`${new URL(service.base).origin}/`);
  await page.locator('.account-status', { hasText: '已同步' }).waitFor({ timeout: 60_000 });
  await page.locator('.account-trigger').click();
  await page.getByRole('menuitem', { name: /设置/ }).click();
  await searchStarted;
  await page.waitForTimeout(15_000);

  // 1. Export, and the floor: the same page left alone for as long. What the page is asked to do goes by CSS
  // selectors: Playwright's role selector reads every element of the page's 4,000 rows on its thread, in one
  // task of half a second and more that the trace would count against the export.
  const exported = await watched(page, async () => {
    const downloaded = page.waitForEvent('download', { timeout: 300_000 });
    await page.locator('.export-all-open').click();
    return downloaded;
  });
  const zip = join(mkdtempSync(join(tmpdir(), 'quillet-bench-transfer-')), exported.result.suggestedFilename());
  await exported.result.saveAs(zip);
  const floor = await watched(page, () => page.waitForTimeout(exported.ms));
  console.log(`export: ${(exported.ms / 1000).toFixed(1)} s from the click to the download, zip ${(statSync(zip).size / 1e6).toFixed(1)} MB`);
  console.log(`  while exporting: ${describe(exported)}`);
  console.log(`  the floor (left alone as long): ${describe(floor)}`);
  const otherThanGc = (run) => run.tasks.find((task) => !task.gc)?.ms ?? 0;
  console.log(
    `  longest task ${(exported.tasks[0].ms / floor.tasks[0].ms).toFixed(2)}× the floor's, but V8's collections ${(otherThanGc(exported) / otherThanGc(floor)).toFixed(2)}×, longest gap ${(exported.gap / floor.gap).toFixed(2)}×`,
  );

  // 2. Import of the same zip: 2,000 documents created anew.
  if (!SKIP_IMPORT) {
    await page.getByRole('button', { name: '返回编辑器' }).click();
    const imported = await watched(page, async () => {
      await page.locator('.new-button').click();
      const chooser = page.waitForEvent('filechooser');
      await page.locator('.import-option').click();
      await (await chooser).setFiles(zip);
      await page.locator('.transfer-progress').waitFor();
      await page.locator('.transfer-progress').waitFor({ state: 'detached', timeout: 600_000 });
    });
    const rows = await page.locator('.document-list-rows .document-row').count();
    console.log(`import: ${(imported.ms / 1000).toFixed(1)} s from choosing the zip to the last document created (${rows} rows drawn of ${2 * DOCUMENTS})`);
    console.log(`  ${describe(imported)}`);
    const other = await api(service.base, 'POST', '/api/auth/register', '', { phone: '13700000042', password: 'bench-123' });
    const floorMs = await createsAlone(context, service.base, other.token);
    console.log(`  the floor, the same ${DOCUMENTS} creates through the API alone (${CREATES_IN_FLIGHT} at once): ${(floorMs / 1000).toFixed(1)} s; the import took ${(imported.ms / floorMs).toFixed(2)}× as long`);
  }
  await context.close();
} finally {
  await browser.close();
  service.stop();
}
