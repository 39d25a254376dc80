// Figures for the interface, measured in Debian's chromium against the real service (not a test: it
// prints numbers and asserts nothing).
//
//   node bench.mjs SERVICE_BINARY WEB_ROOT
//
// 1. Edit-to-other-device latency: one window types a character; the other window's editor shows it.
//    Reported is the time beyond the 650 ms autosave pause, from the keystroke's input event on the first
//    window to the moment the second window's editor receives the text, and to the end of the frame that
//    draws it.
// 2. Typing into a 5 MB plain text document: per keystroke, the time from the key event to the end of the
//    frame that shows it (requestAnimationFrame, then a message after that frame), the main-thread work
//    per keystroke, and the browser's own Event Timing entries (reported only for events of 16 ms and
//    more). Then several saves of the whole 5 MB: the longest main-thread task and the longest gap
//    between frames while each save runs, beside the same figures of a blank page of the same origin
//    whose worker sends the same saves: the page's own thread does nothing there, so its longest task is
//    the floor this machine and browser set for any page while 5 MB go to the service and back. And the
//    same figures on a second device that has the document open and receives each of those saves (its own
//    main thread only, not the saving page's).
import { chromium } from 'playwright-core';
import { api, openSaveFloor, startService } from './service.mjs';

const [serviceBinary, webRoot] = process.argv.slice(2);
if (!serviceBinary || !webRoot) {
  console.error('usage: node bench.mjs SERVICE_BINARY WEB_ROOT');
  process.exit(2);
}

const AUTOSAVE_MS = 650;
const LATENCY_ROUNDS = Number(process.env.LATENCY_ROUNDS || 40);
const KEYSTROKES = Number(process.env.KEYSTROKES || 80);
const SAVES = Number(process.env.SAVES || 5);
const BIG = Math.round(Number(process.env.DOCUMENT_MB || 5) * 1024 * 1024);

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
  const fmt = (v) => v.toFixed(1);
  return `n=${sorted.length} p50=${fmt(at(0.5))} p95=${fmt(at(0.95))} max=${fmt(sorted[sorted.length - 1])} ms`;
}

// Installed in every page before the interface loads.
function instrument() {
  const now = () => performance.timeOrigin + performance.now();
  window.__bench = { sets: [], keys: [], work: [], events: [], frames: [] };
  const b = window.__bench;
  // When the editor's text changes from outside (a change from another device), note when: the editor
  // draws its lines as DOM nodes, so watch them change.
  new MutationObserver(() => {
    const content = document.querySelector('.editor .cm-content');
    if (!content) return;
    const entry = { at: now(), tail: content.textContent.slice(-8), framed: 0 };
    b.sets.push(entry);
    requestAnimationFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => (entry.framed = now());
      channel.port2.postMessage(0);
    });
  }).observe(document, { subtree: true, childList: true, characterData: true });
  addEventListener('input', (event) => (b.lastInput = performance.timeOrigin + event.timeStamp), true);
  addEventListener(
    'keydown',
    (event) => {
      if (!b.measureKeys) return;
      const start = event.timeStamp;
      requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => b.keys.push(performance.now() - start);
        channel.port2.postMessage(0);
      });
    },
    true,
  );
  // Main-thread work of one keystroke: from the key event to the end of the input handlers (React's
  // render included, which runs in the event's microtasks).
  addEventListener('input', (event) => {
    if (b.measureKeys) setTimeout(() => {}, 0), b.work.push(performance.now() - event.timeStamp);
  });
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) if (entry.name === 'keydown' || entry.name === 'input') b.events.push([entry.name, entry.duration]);
  }).observe({ type: 'event', durationThreshold: 16, buffered: true });
  // A frame loop only while saves are watched: a page that always asks for frames gets its key events
  // drawn at the next regular frame instead of at once, which would count against typing.
  b.watchFrames = () => {
    const tick = () => {
      if (!b.framesOn) return;
      b.frames.push(performance.now());
      requestAnimationFrame(tick);
    };
    b.framesOn = true;
    requestAnimationFrame(tick);
  };
}

const launchArgs = ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'];

async function signedInPage(browser, pageUrl, token, phone) {
  const context = await browser.newContext({ viewport: { width: 1120, height: 760 }, locale: 'zh-CN' });
  await context.addInitScript(instrument);
  await context.addInitScript(
    ([t, p]) => {
      localStorage.setItem('quillet-onboarding-v1-seen', 'true');
      if (!localStorage.getItem('quillet-token')) {
        localStorage.setItem('quillet-token', t);
        localStorage.setItem('quillet-phone', p);
      }
    },
    [token, phone],
  );
  const page = await context.newPage();
  await page.goto(pageUrl);
  await page.locator('.account-status', { hasText: '已同步' }).waitFor();
  return { context, page };
}

async function latency(browser, service, pageUrl) {
  const phone = '13700000001';
  const { token } = await api(service.base, 'POST', '/api/auth/register', '', { phone, password: 'bench-123' });
  const second = (await api(service.base, 'POST', '/api/auth/login', '', { phone, password: 'bench-123' })).token;
  await api(service.base, 'POST', '/api/documents', token, { title: '延迟', content: '', type: 'text' });
  const a = await signedInPage(browser, pageUrl, token, phone);
  const b = await signedInPage(browser, pageUrl, second, phone);
  const editorA = a.page.locator('.editor .cm-content');
  await editorA.waitFor();
  await b.page.locator('.editor .cm-content').waitFor();
  await editorA.click();

  const toEditor = [];
  const toFrame = [];
  const letters = 'abcdefghijklmnopqrstuvwxyz';
  let text = '';
  for (let round = 0; round < LATENCY_ROUNDS + 3; round++) {
    const letter = letters[round % letters.length];
    text += letter;
    const tail = text.slice(-8);
    const before = await b.page.evaluate(() => window.__bench.sets.length);
    await a.page.keyboard.type(letter);
    const typedAt = await a.page.evaluate(() => window.__bench.lastInput);
    const set = await b.page.waitForFunction(
      ([from, expected]) => {
        const hit = window.__bench.sets.slice(from).find((s) => s.tail.endsWith(expected) && s.framed);
        return hit ? { at: hit.at, framed: hit.framed } : null;
      },
      [before, tail],
      { timeout: 10_000, polling: 20 },
    );
    const { at, framed } = await set.jsonValue();
    // The first rounds warm up connections and code paths.
    if (round >= 3) {
      toEditor.push(at - typedAt - AUTOSAVE_MS);
      toFrame.push(framed - typedAt - AUTOSAVE_MS);
    }
    await a.page.waitForTimeout(60);
  }
  await a.context.close();
  await b.context.close();
  console.log('edit to other device, beyond the 650 ms pause:');
  console.log(`  to the other editor's text:      ${stats(toEditor)}`);
  console.log(`  to the end of the frame drawing it: ${stats(toFrame)}`);
}

async function typeAndMeasure(page) {
  await page.evaluate(() => {
    const b = window.__bench;
    b.keys.length = 0;
    b.work.length = 0;
    b.events.length = 0;
    b.measureKeys = true;
  });
  for (let i = 0; i < KEYSTROKES; i++) {
    await page.keyboard.type('字abcdefgh'[i % 9]);
    await page.waitForTimeout(40);
  }
  await page.waitForTimeout(200);
  return page.evaluate(() => {
    const b = window.__bench;
    b.measureKeys = false;
    return { keys: b.keys.slice(), work: b.work.slice(), slow: b.events.filter(([name]) => name === 'keydown').length };
  });
}

function printTyping(typing) {
  console.log(`  key event to the end of its frame:   ${stats(typing.keys)}`);
  console.log(`  main-thread work per keystroke:      ${stats(typing.work)}`);
  console.log(`  keystrokes the browser timed at >= 16 ms input-to-paint (Event Timing): ${typing.slow} of ${typing.keys.length}`);
}

// The floor of this machine and browser: the same keystrokes into an empty bare textarea.
async function reference(browser) {
  const context = await browser.newContext({ viewport: { width: 1120, height: 760 } });
  await context.addInitScript(instrument);
  const page = await context.newPage();
  await page.goto(`data:text/html,${encodeURIComponent('<textarea style="width:800px;height:600px;font:15px monospace"></textarea>')}`);
  await page.locator('textarea').click();
  const typing = await typeAndMeasure(page);
  await context.close();
  console.log('reference: the same keystrokes into a bare, empty textarea on a blank page:');
  printTyping(typing);
}

async function bigDocument(browser, service, pageUrl) {
  const phone = '13700000002';
  const { token } = await api(service.base, 'POST', '/api/auth/register', '', { phone, password: 'bench-123' });
  const line = '这是一段用来测量的纯文本。The quick brown fox jumps over the lazy dog 0123456789.\n';
  let content = line.repeat(Math.ceil(BIG / line.length)).slice(0, BIG);
  // 5 MB counted in UTF-8 bytes, as stored.
  while (Buffer.byteLength(content) > BIG) content = content.slice(0, content.length - 1024);
  await api(service.base, 'POST', '/api/documents', token, { title: '大文档', content, type: 'text' });
  const { context, page } = await signedInPage(browser, pageUrl, token, phone);
  const editor = page.locator('.editor .cm-content');
  await editor.waitFor();
  await page.locator('.editor-footer', { hasText: `${content.length} 个字符` }).waitFor({ timeout: 30_000 });
  await page.locator('.editor .cm-content').click();
  await page.keyboard.press('Control+Home');
  await page.waitForTimeout(500);

  // Typing: keys 40 ms apart never reach the pause, so this measures typing alone.
  const typing = await typeAndMeasure(page);

  // Saves: one keystroke, then the pause; watch the main thread from the keystroke until the answer is in.
  const saveRuns = await watchSaves(browser, page, async () => {
    const answered = page.waitForResponse((r) => r.request().method() === 'PATCH', { timeout: 30_000 });
    await page.keyboard.type('x');
    await answered;
  });

  // Receiving: a second device of the account has the document open while this one saves.
  const second = (await api(service.base, 'POST', '/api/auth/login', '', { phone, password: 'bench-123' })).token;
  const other = await signedInPage(browser, pageUrl, second, phone);
  await other.page.locator('.editor .cm-content').waitFor();
  const receiveRuns = await watchSaves(browser, other.page, async () => {
    const length = await other.page.evaluate(() => document.querySelector('.editor-footer')?.textContent ?? '');
    await page.keyboard.type('x');
    await other.page.waitForFunction((before) => (document.querySelector('.editor-footer')?.textContent ?? '') !== before, length, { timeout: 30_000 });
  });
  await other.context.close();
  await context.close();
  const floorRuns = await saveFloor(browser, pageUrl, token, content);

  console.log(`typing into a ${(BIG / 1024 / 1024).toFixed(0)} MB plain text document (${content.length} characters):`);
  printTyping(typing);
  const longest = (runs) => runs.map((r) => r.longestTask);
  const p50 = (values) => [...values].sort((a, b) => a - b)[Math.ceil(values.length / 2) - 1];
  console.log(`saving the whole ${(BIG / 1024 / 1024).toFixed(0)} MB (${SAVES} saves):`);
  console.log(`  longest main-thread task per save:   ${stats(longest(saveRuns))}`);
  console.log(`  longest gap between frames per save: ${stats(saveRuns.map((r) => r.longestFrameGap))}`);
  console.log('  floor: a blank page of the same origin whose worker sends the same saves:');
  console.log(`  longest main-thread task per save:   ${stats(longest(floorRuns))}`);
  console.log(`  longest gap between frames per save: ${stats(floorRuns.map((r) => r.longestFrameGap))}`);
  console.log(`  longest task per save, p50 against the floor's p50: ${(p50(longest(saveRuns)) / Math.max(1, p50(longest(floorRuns)))).toFixed(1)}×`);
  console.log(`receiving those saves on a second device with the document open (${SAVES} saves):`);
  console.log(`  longest main-thread task per save:   ${stats(longest(receiveRuns))}`);
  console.log(`  longest gap between frames per save: ${stats(receiveRuns.map((r) => r.longestFrameGap))}`);
  console.log(`  longest task per received save, p50 against the floor's p50: ${(p50(longest(receiveRuns)) / Math.max(1, p50(longest(floorRuns)))).toFixed(1)}×`);
}

/**
 * Runs `save` SAVES times, each 300 ms after the last, and returns the main thread's figures for each: the
 * longest task on the page's main thread in the browser's own trace (the Long Tasks API leaves out tasks
 * under 50 ms) and the longest gap between frames, from the start of the save to 300 ms after it ends.
 */
async function watchSaves(browser, page, save) {
  const runs = [];
  await page.evaluate(() => window.__bench.watchFrames());
  for (let i = 0; i < SAVES; i++) {
    await page.waitForTimeout(300);
    await browser.startTracing(page, { categories: ['toplevel', 'blink.user_timing'] });
    // The trace holds every renderer's threads, the saving page's among them when another page receives: the
    // mark names the watched page's main thread.
    const mark = await page.evaluate(() => performance.mark('bench-watched').startTime);
    await save();
    await page.waitForTimeout(300);
    const longestFrameGap = await page.evaluate((from) => {
      const frames = window.__bench.frames.filter((t) => t >= from);
      let gap = 0;
      for (let k = 1; k < frames.length; k++) gap = Math.max(gap, frames[k] - frames[k - 1]);
      return gap;
    }, mark);
    const events = JSON.parse((await browser.stopTracing()).toString()).traceEvents;
    const watched = events.find((e) => e.name === 'bench-watched');
    if (!watched) throw new Error('the trace lacks the watched page\'s mark');
    const tasks = events.filter((e) => e.name === 'ThreadControllerImpl::RunTask' && e.ph === 'X' && e.pid === watched.pid && e.tid === watched.tid);
    runs.push({ longestTask: Math.max(0, ...tasks.map((e) => e.dur / 1000)), longestFrameGap });
  }
  return runs;
}

// The floor: a blank page of the same origin whose worker sends the same saves (`openSaveFloor`).
async function saveFloor(browser, pageUrl, token, content) {
  const { origin } = new URL(pageUrl);
  const context = await browser.newContext({ viewport: { width: 1120, height: 760 } });
  await context.addInitScript(instrument);
  const { documents } = await api(`${origin}/quillet`, 'GET', '/api/documents', token);
  const { page, save } = await openSaveFloor(context, origin, token, documents[0], content);
  const runs = await watchSaves(browser, page, save);
  await context.close();
  return runs;
}

const service = await startService(serviceBinary, webRoot);
const pageUrl = `${new URL(service.base).origin}/`;
const browser = await chromium.launch({ executablePath: process.env.QUILLET_CHROMIUM || '/usr/bin/chromium', headless: true, args: launchArgs });
try {
  if (!process.env.SKIP_LATENCY) await latency(browser, service, pageUrl);
  await bigDocument(browser, service, pageUrl);
  await reference(browser);
} finally {
  await browser.close();
  service.stop();
}
