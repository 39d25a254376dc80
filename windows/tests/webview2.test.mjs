// The WebView2 unit's glue under Wine, driven by a stand-in WebView2Loader.dll of our own
// (webview2_stand_in.cpp): the real WebView2 Runtime cannot run here, so what this proves is how the
// program uses WebView2 (requests answered, messages judged, navigations guarded, closing, focus, failures),
// not what the runtime does with it. The program is the test site's build of Corvelle.exe (same code,
// the test site packed in) and Corvelle.exe itself. Exits 77 (skipped, with the reason) only when Wine
// cannot start.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import * as h from './harness.mjs';
import { startWine } from './wine.mjs';

const { QUILLET_WINE: wineProgram, QUILLET_WINE_PREFIX: prefix, QUILLET_WINDOWS_TEST_SITE: siteProgram,
        QUILLET_WINDOWS_PROGRAM: program, QUILLET_STAND_IN: standIn } = process.env;
for (const [name, file] of [['the test site program', siteProgram], ['Corvelle.exe', program], ['the stand-in loader', standIn]]) {
  if (!file || !existsSync(file)) throw new Error(`${name} was not built (${file})`);
}

const ORIGIN = 'quillet://localhost';
const PAGE = `${ORIGIN}/index.html`;
const NOT_INSTALLED = -2147024894; // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), the loader's "no runtime"

let wine;
let scratch;
const dirs = {};
let runs = 0;

before(async () => {
  wine = await startWine(wineProgram, prefix);
  scratch = mkdtempSync(join(tmpdir(), 'quillet-webview2-'));
  // Each program with the stand-in beside it, where it looks for WebView2Loader.dll; and one without.
  for (const [name, exe, loader] of [['site', siteProgram, standIn], ['corvelle', program, standIn], ['alone', program, null]]) {
    dirs[name] = join(scratch, name);
    mkdirSync(dirs[name]);
    copyFileSync(exe, join(dirs[name], 'program.exe'));
    if (loader) copyFileSync(loader, join(dirs[name], 'WebView2Loader.dll'));
  }
});
after(async () => {
  await wine?.stop();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

/**
 * Runs a program under the stand-in with this script; resolves {code, stderr, log: the records}. With
 * `answer`, the run ends in a message box, answered so (and `dialog` is what it showed).
 */
async function drive(script, { dir = 'site', answer, caption } = {}) {
  const name = `run-${++runs}`;
  const scriptFile = join(scratch, `${name}.json`);
  const logFile = join(scratch, `${name}.log`);
  writeFileSync(scriptFile, JSON.stringify(script));
  writeFileSync(logFile, '');
  wine.home.clearOpened();
  const options = { extraEnv: { QUILLET_STAND_IN_SCRIPT: wine.path(scriptFile), QUILLET_STAND_IN_LOG: wine.path(logFile) } };
  const program = [join(dirs[dir], 'program.exe')];
  const result = answer ? await wine.runAnswering(program, { ...options, answer, caption }) : await wine.run(program, options);
  const log = readFileSync(logFile, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
  // Every call the unit made is one the stand-in knows: nothing went to a slot it leaves unimplemented.
  assert.deepEqual(log.filter((entry) => entry.call === 'unimplemented'), [], 'calls the stand-in does not implement');
  return { ...result, log, calls: (call) => log.filter((entry) => entry.call === call), events: (event) => log.filter((entry) => entry.event === event) };
}

/** Where each record stands in the log, by a predicate. */
const indexOf = (log, predicate) => log.findIndex(predicate);

// The page answers a close: the flush message from the packaged page.
const flushed = { do: 'message', source: PAGE, text: 'quillet:flushed' };
const closeAnswered = [{ do: 'close' }, { do: 'wait', ms: 100 }, flushed];
const bridgeCall = (source, id, operation, args) => ({ do: 'message', source, text: JSON.stringify({ id, operation, args }) });

test('start: the packaged scheme, the bridge before any page script, the page, the colour, focus, a flush on close', async () => {
  const run = await drive({ steps: closeAnswered });
  assert.equal(run.code, 0, run.stderr);
  const [environment] = run.calls('CreateCoreWebView2EnvironmentWithOptions');
  assert.deepEqual(environment.options.schemes, [{ name: 'quillet', secure: true, authority: true, allowedOrigins: [ORIGIN] }]);
  assert.match(environment.options.targetVersion, /^\d+\.0\.\d+\.\d+$/);
  assert.match(environment.dataFolder, /\\AppData\\Local\\com\.orvane\.corvelle$/);
  assert.equal(environment.browserFolder, null);

  const { log } = run;
  const scripts = run.calls('AddScriptToExecuteOnDocumentCreated');
  const navigate = indexOf(log, (entry) => entry.call === 'Navigate');
  assert.deepEqual(run.calls('Navigate').map((entry) => entry.uri), [PAGE]);
  assert.ok(scripts.length >= 2, 'the bridge and the services\' scripts');
  assert.match(scripts[0].script, /__quilletBridge/);
  assert.match(scripts[0].script, /window !== window\.top \|\| location\.origin !== 'quillet:\/\/localhost'/);
  assert.ok(scripts.every((entry) => log.indexOf(entry) < navigate), 'every script is in place before the page loads');
  assert.deepEqual(run.calls('AddWebResourceRequestedFilter'), [{ call: 'AddWebResourceRequestedFilter', uri: `${ORIGIN}/*`, context: 0 }]);
  assert.deepEqual(run.calls('put_DefaultBackgroundColor').map((entry) => entry.colour), ['#f2f4efff']);
  for (const setting of ['put_IsZoomControlEnabled', 'put_AreDevToolsEnabled', 'put_IsStatusBarEnabled', 'put_AreBrowserAcceleratorKeysEnabled',
                         'put_IsGeneralAutofillEnabled', 'put_IsPasswordAutosaveEnabled', 'put_IsPinchZoomEnabled', 'put_IsSwipeNavigationEnabled']) {
    assert.deepEqual(run.calls(setting).map((entry) => entry.value), [false], setting);
  }
  assert.equal(run.calls('add_ContextMenuRequested').length, 1);
  assert.ok(indexOf(log, (entry) => entry.call === 'MoveFocus') > navigate, 'focus moves into the web view at start');
  assert.deepEqual(run.calls('put_Bounds')[0].bounds, [0, 0, 1120, 760]);

  const [flush] = run.calls('ExecuteScript');
  assert.match(flush.script, /__quilletBeforeClose\(keys\)/);
  assert.match(flush.script, /\}\)\(\)/, 'no count: the page lets keys settle');
  assert.ok(indexOf(log, (entry) => entry.call === 'Close') > indexOf(log, (entry) => entry.event === 'WebMessageReceived'));
});

test('each packaged file is answered from the packed table with its bytes and type; an unknown one is 404', async () => {
  const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
                  '.json': 'application/json', '.png': 'image/png', '.svg': 'image/svg+xml', '.webmanifest': 'application/manifest+json' };
  const files = (function walk(dir) {
    return readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
      entry.isDirectory() ? walk(join(dir, entry.name)) : [relative(h.siteDir, join(dir, entry.name))]);
  })(h.siteDir);
  const rows = [
    ...files.map((file) => ({ path: `/${file}`, status: 200, file, type: types[file.slice(file.lastIndexOf('.'))] })),
    { path: '/', status: 200, file: 'index.html', type: types['.html'] },
    { path: '/missing.js', status: 404 },
    { path: '/lib/', status: 404 },
  ];
  const run = await drive({ steps: [...rows.map((row) => ({ do: 'request', uri: `${ORIGIN}${row.path}` })), ...closeAnswered] });
  assert.equal(run.code, 0, run.stderr);
  const answers = run.events('WebResourceRequested');
  assert.equal(answers.length, rows.length);
  rows.forEach((row, i) => {
    const answer = answers[i];
    assert.equal(answer.uri, `${ORIGIN}${row.path}`);
    assert.equal(answer.status, row.status, row.path);
    assert.equal(answer.reason, row.status === 200 ? 'OK' : 'Not Found', row.path);
    if (row.file) {
      assert.equal(answer.headers, `Content-Type: ${row.type}\r\nX-Content-Type-Options: nosniff`, row.path);
      assert.ok(Buffer.from(answer.body, 'base64').equals(readFileSync(join(h.siteDir, row.file))), `${row.path}: bytes`);
    }
  });
});

test('bridge messages: the packaged page reaches the clipboard and the opener; other origins and non-text messages do not', async () => {
  const text = 'from the stand-in ✓ 你好';
  const rows = [
    { message: bridgeCall(PAGE, 1, 'clipboard.writeText', { text }), reply: { id: 1, ok: true, value: null } },
    { message: bridgeCall(PAGE, 2, 'clipboard.readText', {}), reply: { id: 2, ok: true, value: text } },
    { message: bridgeCall(PAGE, 3, 'opener.openUrl', { url: 'https://example.com/from-the-bridge' }), reply: { id: 3, ok: true, value: null } },
    { message: bridgeCall(PAGE, 4, 'opener.openUrl', { url: 'file:///C:/windows/win.ini' }), refused: true },
    { message: bridgeCall('https://evil.example/', 5, 'clipboard.readText', {}), refused: true },
    { message: bridgeCall('quillet://localhost.evil.example/', 6, 'clipboard.readText', {}), refused: true },
    { message: { do: 'message', source: PAGE, json: { id: 7, operation: 'clipboard.readText' } }, silent: true },
  ];
  const run = await drive({ steps: [...rows.map((row) => row.message), ...closeAnswered] });
  assert.equal(run.code, 0, run.stderr);
  // By id: the opener answers once the system was called, after the event that asked.
  const replies = run.calls('PostWebMessageAsString').map((entry) => JSON.parse(entry.message)).sort((a, b) => a.id - b.id);
  const expected = rows.filter((row) => !row.silent);
  assert.equal(replies.length, expected.length, JSON.stringify(replies));
  expected.forEach((row, i) => {
    if (row.refused) {
      assert.equal(replies[i].ok, false, JSON.stringify(replies[i]));
      assert.equal(typeof replies[i].error, 'string');
    } else {
      assert.deepEqual(replies[i], row.reply);
    }
  });
  await h.eventually(() => wine.home.opened().length > 0, { what: 'the system handler' });
  assert.deepEqual(wine.home.opened(), ['https://example.com/from-the-bridge']);
  // Frames have no channel: the unit listens to the top-level document's messages only, never a frame's.
  assert.ok(run.calls('add_WebMessageReceived').length === 1);
});

test('the bridge and the close answer only the packaged page: another origin\'s call gets no reply, its flush does not close', async () => {
  const EVIL = 'https://evil.example/';
  const run = await drive({ steps: [
    bridgeCall(PAGE, 1, 'clipboard.readText', {}),
    { ...bridgeCall(EVIL, 2, 'clipboard.readText', {}), frame: true },
    { do: 'message', source: EVIL, text: 'quillet:flushed', frame: true },
    { do: 'commit', uri: EVIL },
    bridgeCall(EVIL, 3, 'clipboard.readText', {}),
    bridgeCall(EVIL, 4, 'opener.openUrl', { url: 'https://example.com/' }),
    { do: 'close' }, { do: 'wait', ms: 100 },
    { do: 'message', source: EVIL, text: 'quillet:flushed' },
    { do: 'wait', ms: 500 }, { do: 'probe' },
  ] });
  assert.equal(run.code, 0, run.stderr);
  // The packaged origin's own frame document is answered; nothing is handed to the other origin's page.
  assert.deepEqual(run.calls('PostWebMessageAsString').map((entry) => JSON.parse(entry.message).id), [1]);
  assert.deepEqual(run.events('frame message').map((entry) => entry.heard), [false, false]);
  assert.deepEqual(run.events('probe').map((entry) => entry.window), [true], 'the other page\'s flush closed nothing');
  assert.ok(run.calls('Close').length === 1, 'closed on the deadline');
  assert.deepEqual(wine.home.opened(), []);
});

test('navigations of the page and its frames stay on the origin; only the user\'s web addresses in the top frame go to the system; no new window', async () => {
  const rows = [
    { do: 'navigate', uri: `${ORIGIN}/other.html`, cancelled: false },
    { do: 'navigate', uri: 'https://example.com/top', cancelled: true, opened: true },
    { do: 'navigate', uri: 'https://example.com/by-script', user: false, cancelled: true },
    { do: 'navigate', uri: 'file:///C:/windows/win.ini', cancelled: true },
    { do: 'navigate', uri: 'about:blank', cancelled: true },
    { do: 'frame-navigate', uri: `${ORIGIN}/frame.html`, cancelled: false },
    { do: 'frame-navigate', uri: 'about:srcdoc', cancelled: false },
    { do: 'frame-navigate', uri: 'http://example.com/frame', cancelled: true },
    { do: 'frame-navigate', uri: 'https://example.com/frame-link', cancelled: true },
    { do: 'frame-navigate', uri: 'quillet://elsewhere/frame.html', cancelled: true },
    { do: 'new-window', uri: 'https://example.com/popup', opened: true },
    { do: 'new-window', uri: 'https://example.com/popup-by-script', user: false },
    { do: 'new-window', uri: `${ORIGIN}/index.html` },
  ];
  const run = await drive({ steps: [...rows.map(({ do: step, uri, user }) => ({ do: step, uri, user })), ...closeAnswered] });
  assert.equal(run.code, 0, run.stderr);
  const outcomes = run.log.filter((entry) => ['NavigationStarting', 'FrameNavigationStarting', 'NewWindowRequested'].includes(entry.event));
  assert.equal(outcomes.length, rows.length);
  rows.forEach((row, i) => {
    if (row.do === 'new-window') {
      assert.deepEqual([outcomes[i].handled, outcomes[i].windowGiven], [true, false], row.uri);
    } else {
      assert.equal(outcomes[i].cancelled, row.cancelled, `${row.do} ${row.uri}`);
    }
  });
  const opened = rows.filter((row) => row.opened).map((row) => row.uri);
  await h.eventually(() => wine.home.opened().length >= opened.length, { what: 'the system handler' });
  assert.deepEqual(wine.home.opened().sort(), opened.sort());
});

test('permission requests: the clipboard read of the packaged page is allowed, everything else denied, nothing kept', async () => {
  const rows = [
    { kind: 'clipboard-read', uri: PAGE, state: 'allow' },
    { kind: 'clipboard-read', uri: 'https://evil.example/', state: 'deny' },
    { kind: 'geolocation', uri: PAGE, state: 'deny' },
    { kind: 'notifications', uri: PAGE, state: 'deny' },
    { kind: 'camera', uri: 'https://evil.example/', state: 'deny' },
  ];
  const run = await drive({ steps: [...rows.map(({ kind, uri }) => ({ do: 'permission', kind, uri })), ...closeAnswered] });
  assert.equal(run.code, 0, run.stderr);
  assert.deepEqual(run.events('PermissionRequested').map(({ kind, uri, state, savesInProfile }) => ({ kind, uri, state, savesInProfile })),
                   rows.map((row) => ({ ...row, savesInProfile: false })));
});

// Under Wine the save dialog cannot browse a folder (its RpcSs service does not start in the test prefix),
// so its Save does nothing here: what it offers, and a cancel, are what this shows.
test('a file the page made is saved through the system\'s save dialog, never the browser\'s flyout; no other download', async () => {
  const folder = wine.path(scratch);
  const rows = [
    { uri: `blob:${ORIGIN}/4b1e8c52-7d0e-4c53-9a7e-0d7f1b2c3a4d`, path: `${folder}\\周报 a:b?.md`, offered: '周报 a_b_.md' },
    { uri: 'https://example.com/setup.exe', path: `${folder}\\setup.exe` },
    { uri: 'blob:https://example.com/4b1e8c52-7d0e-4c53-9a7e-0d7f1b2c3a4d', path: `${folder}\\other.md` },
  ];
  for (const row of rows) {
    const run = await drive({ steps: [{ do: 'download', uri: row.uri, path: row.path }, ...closeAnswered] },
                            row.offered ? { answer: 'cancel', caption: '*' } : {});
    assert.equal(run.code, 0, run.stderr);
    if (row.offered) assert.equal(run.dialog?.fileName, row.offered, row.uri);
    const [settled] = run.events('download settled');
    assert.deepEqual([settled.handled, settled.cancelled], [true, true], `${row.uri}: no flyout, nothing saved`);
  }
});

test('the context menu keeps only cut, copy, paste and select all, and none where none applies', async () => {
  const rows = [
    { items: ['back', 'cut', 'copy', 'paste', 'selectAll', 'print', 'inspectElement'], left: ['cut', 'copy', 'paste', 'selectAll'], handled: false },
    { items: ['openLinkInNewWindow', 'copyLinkLocation', 'saveImageAs', 'reload'], left: [], handled: true },
  ];
  const run = await drive({ steps: [...rows.map((row) => ({ do: 'context-menu', items: row.items })), ...closeAnswered] });
  assert.equal(run.code, 0, run.stderr);
  const menus = run.events('ContextMenuRequested');
  assert.deepEqual(menus.map(({ left, handled }) => ({ left, handled })), rows.map(({ left, handled }) => ({ left, handled })));
});

describe('closing', () => {
  const rows = [
    { name: 'the page answers: the window closes on its answer',
      steps: [...closeAnswered], answered: true },
    { name: 'the page never answers: the window stays for the wait, then closes',
      steps: [{ do: 'close' }, { do: 'wait', ms: 500 }, { do: 'probe' }], answered: false },
    { name: 'a second close while waiting asks the page nothing more',
      steps: [{ do: 'close' }, { do: 'close' }, { do: 'wait', ms: 100 }, flushed], answered: true },
    { name: 'typed text, which the runtime never reports to the host, is left to settle in the page: no count is passed',
      steps: [{ do: 'keys', count: 3 }, { do: 'keys', count: 1, kind: 'enter' }, { do: 'keys', count: 1, kind: 'alt' },
              ...closeAnswered], answered: true },
    { name: 'the session ends: the page is asked and waited for before the system may end the program',
      steps: [{ do: 'end-session' }, flushed], answered: true, session: true },
    { name: 'the session ends and the page never answers: the wait is bounded',
      steps: [{ do: 'end-session' }], answered: false, session: true },
  ];
  for (const row of rows) {
    test(row.name, async () => {
      const run = await drive({ steps: row.steps });
      assert.equal(run.code, 0, run.stderr);
      assert.equal(run.stderr.trim(), '');
      const { log } = run;
      const asked = run.calls('ExecuteScript');
      assert.equal(asked.length, 1, 'the page is asked once');
      // Any count would be wrong on the real runtime: the keys that type text are never reported.
      assert.match(asked[0].script, /\}\)\(\)\.then/, 'the page is asked without a count');
      const close = indexOf(log, (entry) => entry.call === 'Close');
      assert.ok(close > log.indexOf(asked[0]), 'the web view closes after the page was asked');
      const answer = indexOf(log, (entry) => entry.event === 'WebMessageReceived');
      if (row.answered) assert.ok(answer >= 0 && answer < close, 'closed on the page\'s answer');
      else assert.equal(answer, -1);
      for (const probe of run.events('probe')) assert.equal(probe.window, true, 'still open while waiting');
      if (row.session) {
        const [ending] = run.events('session ending');
        const [ended] = run.events('session ended');
        assert.equal(ending.agreed, true);
        assert.ok(log.indexOf(ending) < log.indexOf(asked[0]) && close < log.indexOf(ended),
                  'the flush ran while the system waited for the answer to WM_ENDSESSION');
        assert.equal(ended.windowLeft, false);
      }
    });
  }
});

test('closing the window during start-up ends quietly with status 0', async () => {
  for (const closeWhile of ['environment', 'controller']) {
    const run = await drive({ closeWhile, steps: [] });
    assert.equal(run.code, 0, `${closeWhile}: ${run.stderr}`);
    assert.doesNotMatch(run.stderr, /error while running/, closeWhile);
    assert.deepEqual(run.calls('Navigate'), [], closeWhile);
  }
});

test('focus follows the window into the web view; a move tells the web view', async () => {
  const run = await drive({ steps: [{ do: 'activate' }, { do: 'focus' }, { do: 'move', x: 40, y: 30 }, ...closeAnswered] });
  assert.equal(run.code, 0, run.stderr);
  const { log } = run;
  for (const event of ['activated', 'focused']) {
    const at = indexOf(log, (entry) => entry.event === event);
    assert.equal(log[at - 1]?.call, 'MoveFocus', event);
  }
  const moved = indexOf(log, (entry) => entry.event === 'moved');
  assert.ok(log.slice(0, moved).some((entry) => entry.call === 'NotifyParentWindowPositionChanged'));
});

test('a dead renderer reloads the page; a dead browser process brings a new web view that serves the page', async () => {
  const run = await drive({ steps: [
    { do: 'process-failed', kind: 'render' },
    { do: 'process-failed', kind: 'browser' },
    { do: 'wait', ms: 300 },
    { do: 'request', uri: `${ORIGIN}/` },
    ...closeAnswered,
  ] });
  assert.equal(run.code, 0, run.stderr);
  const { log } = run;
  assert.equal(log[indexOf(log, (entry) => entry.event === 'ProcessFailed' && entry.kind === 'render') - 1]?.call, 'Reload');
  assert.equal(run.calls('CreateCoreWebView2EnvironmentWithOptions').length, 2);
  assert.equal(run.calls('Navigate').length, 2);
  const restart = indexOf(log, (entry) => entry.event === 'ProcessFailed' && entry.kind === 'browser');
  const closed = indexOf(log, (entry) => entry.call === 'Close');
  assert.ok(closed > restart && closed < log.lastIndexOf(run.calls('CreateCoreWebView2EnvironmentWithOptions')[1]),
            'the dead web view is closed before the new one is made');
  assert.equal(run.events('WebResourceRequested')[0].status, 200);
});

const RUNTIME_DOWNLOAD = 'https://developer.microsoft.com/microsoft-edge/webview2/';

test('start failures end with the start-failure message, on standard error and in a message box once the window is gone', async () => {
  const rows = [
    { name: 'no runtime, the download page taken', script: { environmentResult: NOT_INSTALLED }, answer: 'yes', offered: true,
      message: 'cannot start the web view: the WebView2 Runtime is not installed' },
    { name: 'no runtime, the download page declined', script: { environmentResult: NOT_INSTALLED }, answer: 'no', offered: true,
      message: 'cannot start the web view: the WebView2 Runtime is not installed' },
    { name: 'a runtime too old for custom schemes', script: { browserVersion: '109.0.1518.78' }, answer: 'no', offered: true,
      message: 'cannot start the web view: the WebView2 Runtime 109.0.1518.78 is too old \\(version 111 or later is needed\\)' },
    { name: 'no loader', script: {}, dir: 'alone', answer: 'ok', offered: false,
      message: 'cannot start the web view: WebView2Loader.dll is missing beside the program' },
  ];
  for (const row of rows) {
    const run = await drive(row.script, { dir: row.dir, answer: row.answer });
    assert.equal(run.code, 1, row.name);
    assert.match(run.stderr, new RegExp(`^error while running Corvelle: ${row.message}`, 'm'), row.name);
    assert.ok(run.dialog, `${row.name}: a message box`);
    assert.match(run.dialog.text, new RegExp(`^error while running Corvelle: ${row.message}`), row.name);
    assert.equal(run.dialog.mainWindowLeft, false, `${row.name}: shown once the window is gone`);
    assert.equal(run.dialog.buttons.length, row.offered ? 2 : 1, `${row.name}: ${run.dialog.buttons}`);
    assert.deepEqual(run.calls('Navigate'), [], row.name);
    if (row.answer === 'yes') await h.eventually(() => wine.home.opened().length > 0, { what: 'the download page' });
    assert.deepEqual(wine.home.opened(), row.answer === 'yes' ? [RUNTIME_DOWNLOAD] : [], row.name);
  }
});

test('a browser process that dies every time is brought back three times, then the program ends with the message', async () => {
  const run = await drive({ browserDies: true, steps: [] }, { answer: 'ok' });
  assert.equal(run.code, 1, run.stderr);
  assert.equal(run.calls('CreateCoreWebView2EnvironmentWithOptions').length, 4, 'the first web view and three more');
  assert.match(run.stderr, /^error while running Corvelle: the web view's browser process ended 4 times within a minute/m);
  assert.match(run.dialog?.text ?? '', /browser process ended 4 times/);
});

test('a web view that dies while the window closes is not brought back: the window closes at once', async () => {
  for (const kind of ['render', 'browser']) {
    const run = await drive({ steps: [{ do: 'close' }, { do: 'wait', ms: 100 }, { do: 'process-failed', kind }] });
    assert.equal(run.code, 0, run.stderr);
    assert.equal(run.calls('CreateCoreWebView2EnvironmentWithOptions').length, 1, kind);
    assert.deepEqual(run.calls('Reload'), [], kind);
    const failed = indexOf(run.log, (entry) => entry.event === 'ProcessFailed');
    assert.ok(indexOf(run.log, (entry) => entry.call === 'Close') > failed, kind);
  }
});

test('Corvelle.exe itself, with the stand-in, loads its packaged page with its policy and closes', async () => {
  const run = await drive({ steps: [{ do: 'request', uri: `${ORIGIN}/` }, { do: 'request', uri: `${ORIGIN}/missing` }, ...closeAnswered] },
                         { dir: 'corvelle' });
  assert.equal(run.code, 0, run.stderr);
  assert.deepEqual(run.calls('Navigate').map((entry) => entry.uri), [PAGE]);
  const [page, missing] = run.events('WebResourceRequested');
  assert.equal(page.status, 200);
  // The page reaches the service its interface was built for, and only that.
  const service = new URL(process.env.QUILLET_SERVICE_URL || 'http://127.0.0.1:8787/quillet');
  const realtime = new URL(process.env.QUILLET_REALTIME_URL || service.href.replace(/^http/, 'ws'));
  assert.equal(page.headers, 'Content-Type: text/html; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n' +
    `Content-Security-Policy: default-src 'self'; connect-src 'self' ${service.origin} ${realtime.origin}; ` +
    "img-src 'self' data: blob: https:; style-src 'self' 'unsafe-inline'; worker-src 'self' blob:; object-src 'none'; " +
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  assert.match(Buffer.from(page.body, 'base64').toString(), /<div id="root">/);
  assert.equal(missing.status, 404);
});
