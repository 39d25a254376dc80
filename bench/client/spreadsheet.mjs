// Figures for the spreadsheet editor, measured in Debian's chromium against the real service (not a test:
// it prints numbers and asserts nothing).
//
//   node spreadsheet.mjs SERVICE_BINARY WEB_ROOT
//
// 1. From a click on a spreadsheet of 10,000 rows × 10 columns in the list to an interactive grid (the
//    engine's grid canvas in place with its size, then one more frame): the first time on a fresh page,
//    cold (spreadsheets off, so the engine's chunks are fetched, compiled and started at the click) and
//    preloaded (spreadsheets on, so the page fetched, compiled and ran its chunks while idle after the list
//    came), and again once the engine is loaded, beside the same click on an empty spreadsheet (the floor).
//    For the preloaded page, the longest main-thread task that began between the first chunk's request and
//    the last chunk's run, beside the same span of a cold page (whatever else the page does then, start-up
//    mostly).
// 2. The page's JavaScript heap with a plain text document open (before any spreadsheet), and with the big
//    spreadsheet open.
// 3. The engine's chunks and style sheets, raw and Brotli, beside the main chunk and its 150 KB budget.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';
import { chromium } from 'playwright-core';
import { api, startService } from './service.mjs';

const [serviceBinary, webRoot] = process.argv.slice(2);
if (!serviceBinary || !webRoot) {
  console.error('usage: node spreadsheet.mjs SERVICE_BINARY WEB_ROOT');
  process.exit(2);
}
const ROWS = Number(process.env.SHEET_ROWS || 10_000);
const COLUMNS = 10;
const WARM_ROUNDS = Number(process.env.WARM_ROUNDS || 3);
const FIRST_ROUNDS = Number(process.env.FIRST_ROUNDS || 3);
const MAIN_BUDGET = 150 * 1024;

/**
 * A workbook snapshot with numbers, texts and a formula per row. The formulas carry their values, as a
 * workbook the engine has saved does: without them the first open computes them all and saves the sheet,
 * which then leads the list and opens at the next start.
 */
function bigWorkbook() {
  const cellData = {};
  for (let row = 0; row < ROWS; row++) {
    const cells = {};
    let sum = 0;
    for (let column = 0; column < COLUMNS - 2; column++) {
      cells[column] = { v: row * COLUMNS + column, t: 2 };
      sum += row * COLUMNS + column;
    }
    cells[COLUMNS - 2] = { v: `第 ${row + 1} 行`, t: 1 };
    cells[COLUMNS - 1] = { f: `=SUM(A${row + 1}:H${row + 1})`, v: sum, t: 2 };
    cellData[row] = cells;
  }
  return JSON.stringify({
    id: 'bench-sheet',
    name: '大表',
    sheetOrder: ['s1'],
    sheets: { s1: { id: 's1', name: '数据', rowCount: ROWS, columnCount: COLUMNS, cellData } },
  });
}

const kb = (bytes) => `${(bytes / 1024).toFixed(1)} KB`;
const brotli = (bytes) => brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function chunkSizes() {
  const assets = join(webRoot, 'assets');
  const files = readdirSync(assets);
  const measure = (name) => {
    const bytes = readFileSync(join(assets, name));
    return { name, raw: bytes.length, brotli: brotli(bytes) };
  };
  const size = (pattern) => {
    const name = files.find((file) => pattern.test(file));
    return name ? measure(name) : null;
  };
  const main = size(/^index-.*\.js$/);
  // The engine: its editor's chunk and one chunk per package beside it, each compiled eagerly.
  const engineFiles = (extension) => files.filter((file) => /^(SpreadsheetEditor|engine)-/.test(file) && file.endsWith(extension)).map(measure);
  const total = (chunks) => chunks.reduce((sum, chunk) => ({ raw: sum.raw + chunk.raw, brotli: sum.brotli + chunk.brotli }), { raw: 0, brotli: 0 });
  const engine = engineFiles('.js').filter((chunk) => chunk.raw > 1); // Rollup writes an empty package's chunk too
  const styles = total(engineFiles('.css'));
  const largest = engine.reduce((a, b) => (b.raw > a.raw ? b : a));
  // The main chunk names the engine's files (to fetch them ahead), which may hold the engine's name.
  const mainHasEngine = readFileSync(join(assets, main.name), 'utf8').replace(/assets\/[\w.-]+\.(js|css)/g, '').includes('univer');
  console.log(`main chunk           ${kb(main.raw)} raw, ${kb(main.brotli)} Brotli (${((main.brotli / MAIN_BUDGET) * 100).toFixed(0)} % of the 150 KB budget)${mainHasEngine ? ' — CONTAINS THE ENGINE' : ', no engine code'}`);
  const eager = engine.every((chunk) => readFileSync(join(assets, chunk.name), 'utf8').startsWith('//# allFunctionsCalledOnLoad'));
  const { raw, brotli: compressed } = total(engine);
  console.log(`engine chunks        ${engine.length}: ${kb(raw)} raw, ${kb(compressed)} Brotli (${(compressed / main.brotli).toFixed(1)} × the main chunk)${eager ? ', compiled eagerly' : ''}; largest ${largest.name} ${kb(largest.raw)} raw`);
  console.log(`engine style sheets  ${kb(styles.raw)} raw, ${kb(styles.brotli)} Brotli`);
  // The text editors' chunks are fetched a moment after start-up, not on the first screen.
  const textEditors = [size(/^TextField-.*\.js$/), size(/^PlainTextEditor-.*\.js$/), size(/^MarkdownSource-.*\.js$/), size(/^markdownRenderer-.*\.js$/)];
  for (const chunk of textEditors) console.log(`${chunk.name.replace(/-.*/, '').padEnd(21)}${kb(chunk.raw)} raw, ${kb(chunk.brotli)} Brotli (after start-up)`);
  const hyphenation = files.filter((file) => /^[a-z]{2,3}(-[a-z0-9]+)*-[\w-]{8}-[\w-]{8}\.js$/.test(file)).length;
  console.log(`other chunks         ${hyphenation} on demand (the engine's hyphenation tables)`);
}

async function heapMb(page) {
  const session = await page.context().newCDPSession(page);
  await session.send('HeapProfiler.collectGarbage');
  await session.send('Performance.enable');
  const { metrics } = await session.send('Performance.getMetrics');
  await session.detach();
  return metrics.find((m) => m.name === 'JSHeapUsedSize').value / 1024 / 1024;
}

/** Clicks a row and waits for an interactive grid; returns the milliseconds from the click. */
async function openSheet(page, title) {
  const row = page.locator('.document-row', { hasText: title });
  await row.evaluate((element) => {
    window.__sheetClick = performance.now();
    element.click();
  });
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        const ready = () => {
          const canvas = document.querySelector('.spreadsheet-canvas canvas[id^="univer-sheet-main-canvas"]');
          return canvas && canvas.width > 0 && !document.querySelector('.spreadsheet-loading');
        };
        const tick = () => (ready() ? requestAnimationFrame(() => resolve(performance.now() - window.__sheetClick)) : requestAnimationFrame(tick));
        tick();
      }),
  );
}

async function showText(page) {
  await page.locator('.document-row', { hasText: '便签' }).click();
  await page.locator('.editor .cm-content').waitFor();
  await page.waitForTimeout(300);
}

const service = await startService(serviceBinary, webRoot);
const browser = await chromium.launch({
  executablePath: process.env.QUILLET_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'],
});
try {
  const phone = '13700000009';
  const { token } = await api(service.base, 'POST', '/api/auth/register', '', { phone, password: 'bench-123' });
  const content = bigWorkbook();
  await api(service.base, 'POST', '/api/documents', token, { title: '大表', content, type: 'spreadsheet' });
  await api(service.base, 'POST', '/api/documents', token, { title: '空表', content: '', type: 'spreadsheet' });
  await api(service.base, 'POST', '/api/documents', token, { title: '便签', content: '文字', type: 'text' });

  /** A fresh page of the account, showing the text document; long tasks are recorded from the start. */
  const freshPage = async (spreadsheetsOn) => {
    const context = await browser.newContext({ viewport: { width: 1120, height: 760 }, locale: 'zh-CN' });
    await context.addInitScript(
      ([t, p, on]) => {
        localStorage.setItem('quillet-token', t);
        localStorage.setItem('quillet-phone', p);
        localStorage.setItem('quillet-onboarding-v1-seen', 'true');
        localStorage.setItem('quillet-spreadsheet-enabled', String(on));
        window.__longTasks = [];
        new PerformanceObserver((list) => window.__longTasks.push(...list.getEntries().map((e) => ({ start: e.startTime, duration: e.duration })))).observe({ type: 'longtask' });
      },
      [token, phone, spreadsheetsOn],
    );
    const page = await context.newPage();
    await page.goto(new URL(service.base).origin + '/');
    await page.locator('.editor .cm-content').waitFor();
    return { context, page };
  };
  /** The longest main-thread task that began between `from` and `to` (page time), 0 if none over 50 ms. */
  const longestTask = (page, from, to) =>
    page.evaluate(([from, to]) => Math.max(0, ...window.__longTasks.filter((t) => t.start >= from && t.start < to).map((t) => t.duration)), [from, to]);
  /**
   * The first click on the big sheet of a fresh page. Preloaded: once the page has fetched and compiled the
   * engine, with the longest task that began meanwhile. Cold: after the span the last preloaded page took,
   * with the longest task that began in that same span: the page's own start-up, which preloading overlaps.
   */
  let span = null;
  const firstOpen = async (preloaded) => {
    const { context, page } = await freshPage(preloaded);
    let longest = 0;
    if (preloaded) {
      // The page marks the engine once its chunks are fetched, compiled and run.
      await page.waitForFunction(() => performance.getEntriesByType('mark').some((mark) => /^preloaded .*SpreadsheetEditor-/.test(mark.name)), null, { timeout: 120_000 });
      span = await page.evaluate(() => [
        Math.min(...performance.getEntriesByType('resource').filter((e) => /\/(SpreadsheetEditor|engine)-[^/]*\.js$/.test(e.name)).map((e) => e.startTime)),
        performance.getEntriesByType('mark').find((mark) => /^preloaded .*SpreadsheetEditor-/.test(mark.name)).startTime,
      ]);
      await page.waitForTimeout(500);
    } else {
      await page.waitForFunction((end) => performance.now() > end, span[1], { timeout: 120_000 });
      await page.waitForTimeout(500);
    }
    longest = await longestTask(page, ...span);
    const ms = await openSheet(page, '大表');
    await context.close();
    return { ms, longest };
  };

  const { context, page } = await freshPage(false);
  await page.waitForTimeout(500);
  const textHeap = await heapMb(page);

  console.log(`== spreadsheet editor (bench/client/spreadsheet.mjs): ${ROWS.toLocaleString('en')} × ${COLUMNS} workbook, ${kb(content.length)} of JSON`);
  await openSheet(page, '大表');
  await page.waitForTimeout(1000);
  const sheetHeap = await heapMb(page);
  const floor = [];
  const warm = [];
  for (let round = 0; round < WARM_ROUNDS; round++) {
    await showText(page);
    floor.push(await openSheet(page, '空表'));
    await showText(page);
    warm.push(await openSheet(page, '大表'));
  }
  await context.close();
  const cold = [];
  const preloaded = [];
  for (let round = 0; round < FIRST_ROUNDS; round++) {
    preloaded.push(await firstOpen(true));
    cold.push(await firstOpen(false));
  }
  const f = median(floor);
  const first = (runs) => median(runs.map((run) => run.ms));
  const perPage = (runs) => runs.map((run) => `${(run.ms / f).toFixed(2)}`).join(', ');
  console.log(`click to grid, empty sheet (floor)      ${f.toFixed(0)} ms (median of ${WARM_ROUNDS})`);
  console.log(`click to grid, big sheet, engine loaded ${median(warm).toFixed(0)} ms (${(median(warm) / f).toFixed(2)} × floor)`);
  console.log(`click to grid, big sheet, first, preloaded ${first(preloaded).toFixed(0)} ms (${(first(preloaded) / f).toFixed(2)} × floor, goal ≤ 1.5 ×; median of ${FIRST_ROUNDS} fresh pages: ${perPage(preloaded)})`);
  console.log(`click to grid, big sheet, first, cold      ${first(cold).toFixed(0)} ms (${(first(cold) / f).toFixed(2)} × floor; fetching, compiling and starting the engine: ${perPage(cold)})`);
  const tasks = (runs) => `${Math.max(...runs.map((run) => run.longest)).toFixed(0)} ms (per page ${runs.map((run) => run.longest.toFixed(0)).join(', ')}; 0 = none over 50 ms)`;
  console.log(`longest main-thread task while preloading          ${tasks(preloaded)}`);
  console.log(`the same span without preloading (spreadsheets off) ${tasks(cold)}`);
  console.log(`JS heap: text document ${textHeap.toFixed(1)} MB, big sheet open ${sheetHeap.toFixed(1)} MB (${(sheetHeap / textHeap).toFixed(1)} ×)`);
  chunkSizes();
} finally {
  await browser.close();
  service.stop();
}
