// The shell under Xvfb: the real program for the window and the start failure, and the same program
// with the test site packed in (site/) for everything the page drives. Clipboard through xclip, the
// system URL handler a stub on PATH. Run as `node shell.test.mjs`; a build without the real program or
// the service exits 77 (CTest's skip) with that cause once everything else has passed.

import { spawn } from 'node:child_process';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import * as h from './harness.mjs';

const { testSite, real, service: serviceProgram } = h.programs();
const withoutReal = !real
  ? 'this build has no real program (the interface is not built)'
  : !serviceProgram
    ? 'this build has no quillet-service'
    : '';
if (withoutReal) h.reportSkip(`the real program and its service are not tested: ${withoutReal}`);
// The window code is the same in both builds; the real one is checked wherever it is built.
const windowProgram = real ?? testSite;
const iconDir = process.env.QUILLET_ICON_DIR;
// The real interface talks to the address it was built for: QUILLET_SERVICE_URL when it was built, else
// the local default; its service is started there.
const servicePort = Number(new URL(process.env.QUILLET_SERVICE_URL || 'http://127.0.0.1:8787/quillet').port || 80);

let xvfb;
let driver;
const launched = new Set();

before(async () => {
  xvfb = await h.startXvfb();
  driver = new h.Driver();
  await driver.start();
});

after(async () => {
  // A test that failed half-way leaves its program running.
  for (const running of launched) running.child.kill('SIGKILL');
  await Promise.all([...launched].map((running) => running.exited));
  await driver?.stop();
  await xvfb?.stop();
});

async function launch(program, home) {
  const running = h.startProgram(program, home.env(xvfb.display));
  launched.add(running);
  running.exited.then(() => launched.delete(running));
  // A program that ends before its window shows fails the launch at once, with what it and the X server said.
  const ended = running.exited.then(({ code, signal }) => {
    throw new Error(`the program ended (${code ?? signal}) before its window showed`);
  });
  try {
    const window = await Promise.race([h.windowOf(xvfb.display, running.child.pid), ended]);
    return { ...running, window };
  } catch (error) {
    throw new Error(`${error.message}\nprogram wrote:\n${running.stderr()}\nX server: ${xvfb.state()}`);
  } finally {
    ended.catch(() => {});
  }
}

async function closeAndWait(running) {
  await h.closeWindow(xvfb.display, running.window);
  const timer = setTimeout(() => running.child.kill('SIGKILL'), 15000);
  const result = await running.exited;
  clearTimeout(timer);
  return result;
}

test('the window opens centred at 1120 × 760, keeps 820 × 600 as its minimum, and closing it ends the process', async () => {
  const home = h.makeHome();
  try {
    const running = await launch(windowProgram, home);
    assert.deepEqual(await h.geometry(xvfb.display, running.window), {
      x: (1920 - 1120) / 2,
      y: (1080 - 760) / 2,
      width: 1120,
      height: 760,
    });
    const hints = await h.x(xvfb.display, 'xprop', '-id', String(running.window), 'WM_NORMAL_HINTS', 'WM_NAME');
    assert.match(hints, /program specified minimum size: 820 by 600/);
    assert.doesNotMatch(hints, /maximum size/);
    assert.match(hints, /WM_NAME\(\w+\) = "Corvelle"/);

    const icons = await h.x(xvfb.display, 'xprop', '-len', '100000000', '-id', String(running.window), '_NET_WM_ICON');
    const sizes = [...icons.matchAll(/Icon \((\d+) x (\d+)\)/g)].map((m) => `${m[1]}x${m[2]}`).sort();
    assert.deepEqual(sizes, ['16x16', '24x24', '256x256', '32x32', '48x48', '64x64']);

    if (real) {
      // The packed interface draws its first screen, the first-run introduction on this fresh profile (a blank
      // or error page has a handful of colours).
      const shot = join(process.env.QUILLET_SCREENSHOT_DIR, 'first-start.png');
      mkdirSync(process.env.QUILLET_SCREENSHOT_DIR, { recursive: true });
      await h.eventually(
        async () => {
          await h.x(xvfb.display, 'import', '-window', String(running.window), shot);
          return Number(await h.x(xvfb.display, 'identify', '-format', '%k', shot)) > 200;
        },
        { timeout: 30000, interval: 500, what: 'the interface to draw' },
      );
    }

    const exit = await closeAndWait(running);
    assert.deepEqual([exit.code, exit.signal], [0, null], exit.stderr);
  } finally {
    home.remove();
  }
});

test('a start failure is reported on standard error with a non-zero status', async () => {
  const home = h.makeHome();
  try {
    const env = home.env('');
    delete env.DISPLAY;
    const exit = await h.startProgram(windowProgram, env).exited;
    assert.notEqual(exit.code, 0);
    assert.equal(exit.signal, null);
    assert.match(exit.stderr, /^error while running Corvelle: cannot open the display$/m);
  } finally {
    home.remove();
  }
});

test('web storage lives in a per-user directory named after the identifier and survives a restart', async () => {
  const home = h.makeHome();
  try {
    let running = await launch(testSite, home);
    let page = await driver.page(/^quillet:\/\/localhost\//);
    const token = `token-${Date.now()}`;
    await driver.eval(page, `localStorage.setItem('quillet-token', ${JSON.stringify(token)})`);
    driver.forget(page);
    const exit = await closeAndWait(running);
    assert.equal(exit.code, 0, exit.stderr);
    assert.ok(existsSync(join(home.dataDir, 'com.orvane.corvelle')));

    running = await launch(testSite, home);
    page = await driver.page(/^quillet:\/\/localhost\//);
    assert.equal(await driver.eval(page, `return localStorage.getItem('quillet-token')`), token);
    driver.forget(page);
    await closeAndWait(running);
  } finally {
    home.remove();
  }
});

const withRealService = { skip: withoutReal || false };

/**
 * A new account on the service, signed in already in `home`'s web storage, which both builds share; its token
 * and phone number.
 */
async function signedInHome(service, home) {
  const phone = `136${String(Date.now()).slice(-8)}`;
  const { token } = await service.call('POST', '/api/auth/register', '', { phone, password: 'secret-123' });
  const running = await launch(testSite, home);
  const page = await driver.page(/^quillet:\/\/localhost\//);
  await driver.eval(
    page,
    `localStorage.setItem('quillet-token', ${JSON.stringify(token)});
     localStorage.setItem('quillet-phone', ${JSON.stringify(phone)});
     localStorage.setItem('quillet-onboarding-v1-seen', 'true');`,
  );
  driver.forget(page);
  await closeAndWait(running);
  return { token, phone };
}

/** Waits until text is drawn in an area of the window (see `isDrawn`). */
async function untilDrawn(running, home, area, threshold, what) {
  await h.eventually(() => isDrawn(running, home, area, threshold), { timeout: 180000, interval: 500, what: `${what} drawn` });
}

/**
 * Whether text is drawn in an area of the window ("WxH+X+Y"): some of its pixels are darker than `threshold`
 * where the empty area is all lighter.
 */
async function isDrawn(running, home, area, threshold) {
  const shot = join(home.root, 'window.png');
  await h.x(xvfb.display, 'import', '-window', String(running.window), shot);
  const light = await h.x(xvfb.display, 'convert', shot, '-crop', area, '-threshold', threshold, '-format', '%[fx:mean]', 'info:');
  return Number(light) < 0.98;
}

/** Clicks a point of the window's inner area. */
async function clickAt(running, x, y) {
  const { x: left, y: top } = await h.geometry(xvfb.display, running.window);
  await h.x(xvfb.display, 'xdotool', 'mousemove', String(left + x), String(top + y), 'click', '1');
}

// The real interface against a real service on the address it was built for: text typed 100 ms before the
// window is closed is on the service, because the window waits for the page's "flushed".
test('closing the window 100 ms after typing keeps the text: it is on the service', withRealService, async () => {
  const service = await h.startService(serviceProgram, servicePort);
  const home = h.makeHome();
  try {
    const { token } = await signedInHome(service, home);
    const made = (await service.call('POST', '/api/documents', token, { title: '关窗', content: '', type: 'text' })).document;
    const running = await launch(real, home);
    // The first document opens once the list has loaded, and its editor (a chunk of its own) shows the
    // placeholder "开始输入……" in grey at the top left of the editor area.
    await h.eventually(() => service.log().includes('GET /quillet/api/documents 200'), { what: 'the list load' });
    await untilDrawn(running, home, '100x24+355+34', '75%', 'the text editor');
    await clickAt(running, 700, 300);
    await h.x(xvfb.display, 'xdotool', 'type', '--delay', '20', 'typed just before closing');
    await h.pause(100);
    const exit = await closeAndWait(running);
    assert.deepEqual([exit.code, exit.signal], [0, null], exit.stderr);
    const documents = (await service.call('GET', '/api/documents', token)).documents;
    assert.equal(documents.find((d) => d.id === made.id)?.content, 'typed just before closing');
  } finally {
    home.remove();
    await service.stop();
  }
});

// The realtime socket lives in a worker beside the page: in WebKitGTK too, a text saved on another device
// of the account shows in the window's editor (dark glyphs below the empty editor's placeholder line).
test('a text saved on another device shows in the window', withRealService, async () => {
  const service = await h.startService(serviceProgram, servicePort);
  const home = h.makeHome();
  try {
    const { token, phone } = await signedInHome(service, home);
    const made = (await service.call('POST', '/api/documents', token, { title: '别处', content: '', type: 'text' })).document;
    const running = await launch(real, home);
    await h.eventually(() => service.log().includes('GET /quillet/api/documents 200'), { what: 'the list load' });
    await untilDrawn(running, home, '100x24+355+34', '75%', 'the text editor');
    const other = (await service.call('POST', '/api/auth/login', '', { phone, password: 'secret-123' })).token;
    // Saved again until it shows: an event sent before the window's socket has joined reaches nobody.
    let saves = 0;
    await h.eventually(
      async () => {
        await service.call('PATCH', `/api/documents/${made.id}`, other, { title: '别处', content: `\n\n\n${'■'.repeat(30 + (++saves % 2))}` });
        await h.pause(300);
        return isDrawn(running, home, '400x120+355+70', '50%');
      },
      { timeout: 60000, interval: 200, what: 'the text saved elsewhere drawn' },
    );
    const exit = await closeAndWait(running);
    assert.deepEqual([exit.code, exit.signal], [0, null], exit.stderr);
  } finally {
    home.remove();
    await service.stop();
  }
});

// The spreadsheet engine is its own chunk in the packed table, fetched when the first spreadsheet opens: the
// stored workbook shows, and a value typed on a selected cell with real keys is saved beside it.
test('a spreadsheet opens from the packed table and takes a typed value', withRealService, async () => {
  const service = await h.startService(serviceProgram, servicePort);
  const home = h.makeHome();
  try {
    const { token } = await signedInHome(service, home);
    const stored = { id: 'wb', sheetOrder: ['s'], sheets: { s: { id: 's', name: '表一', rowCount: 100, columnCount: 20, cellData: { 0: { 0: { v: '甲' } } } } } };
    const made = (await service.call('POST', '/api/documents', token, { title: '表格', content: JSON.stringify(stored), type: 'spreadsheet' })).document;
    const running = await launch(real, home);
    await h.eventually(() => service.log().includes('GET /quillet/api/documents 200'), { what: 'the list load' });
    const cells = async () => {
      const content = (await service.call('GET', '/api/documents', token)).documents.find((d) => d.id === made.id)?.content;
      return JSON.parse(content).sheets.s.cellData;
    };
    // The grid at 1120 × 760: row and column headers, then cells of 88 × 24 px. The engine has started once
    // the stored "甲" is drawn in A1 (dark pixels where the loading placeholder is light grey).
    await untilDrawn(running, home, '88x24+336+94', '40%', 'the stored workbook');
    await clickAt(running, 336 + 88 + 44, 94 + 24 + 12);
    await h.x(xvfb.display, 'xdotool', 'type', '--delay', '30', '42');
    await h.x(xvfb.display, 'xdotool', 'key', 'Return');
    await h.eventually(async () => (await cells())[1]?.[1]?.v === 42, { what: 'the typed value on the service' });
    const saved = await cells();
    assert.equal(saved[0][0].v, '甲');
    assert.equal(Object.keys(saved).length, 2, JSON.stringify(saved));
    const exit = await closeAndWait(running);
    assert.deepEqual([exit.code, exit.signal], [0, null], exit.stderr);
  } finally {
    home.remove();
    await service.stop();
  }
});

describe('the packaged page', () => {
  let home;
  let running;
  let page;
  let clip;
  const invoke = (operation, args) =>
    driver.run(page, `return await window.__quilletBridge.invoke(${JSON.stringify(operation)}, ${JSON.stringify(args)})`);

  before(async () => {
    home = h.makeHome();
    running = await launch(testSite, home);
    page = await driver.page(/^quillet:\/\/localhost\//);
    clip = h.clipboard(xvfb.display);
  });

  after(async () => {
    clip?.stop();
    running?.child.kill();
    await running?.exited;
    home?.remove();
  });

  test('is served from the packed table: "/" and "/index.html" alike, scripts as modules, the right types', async () => {
    const site = readFileSync(join(h.siteDir, 'index.html'), 'utf8');
    assert.equal(page.href, 'quillet://localhost/index.html');
    const [root, index] = await driver.eval(
      page,
      `return Promise.all(['/', '/index.html'].map(async (path) => {
         const response = await fetch(path);
         return [response.status, response.headers.get('content-type'), await response.text(),
                 response.headers.get('x-content-type-options')];
       }))`,
    );
    assert.deepEqual(root, [200, 'text/html; charset=utf-8', site, 'nosniff']);
    assert.deepEqual(index, root);

    // driver.js is itself a module script with a static import; the lazy one is found relative to it.
    assert.deepEqual(
      await driver.eval(
        page,
        `return [window.testSite.answer, (await import('./lib/lazy.js')).loadedLater,
                 getComputedStyle(document.body).backgroundColor, isSecureContext]`,
      ),
      [42, 'lazy module', 'rgb(12, 34, 56)', true],
    );

    const types = await driver.eval(
      page,
      `const paths = ['/driver.js', '/style.css', '/pixel.png', '/mark.svg', '/data.json', '/site.webmanifest',
                      '/missing.js', '/lib/'];
       return Promise.all(paths.map(async (path) => {
         const response = await fetch(path);
         return [path, response.status, response.status === 200 ? response.headers.get('content-type') : null];
       }))`,
    );
    assert.deepEqual(types, [
      ['/driver.js', 200, 'text/javascript; charset=utf-8'],
      ['/style.css', 200, 'text/css; charset=utf-8'],
      ['/pixel.png', 200, 'image/png'],
      ['/mark.svg', 200, 'image/svg+xml'],
      ['/data.json', 200, 'application/json'],
      ['/site.webmanifest', 200, 'application/manifest+json'],
      ['/missing.js', 404, null],
      ['/lib/', 404, null],
    ]);
    const png = await driver.eval(page, `return [...new Uint8Array(await (await fetch('/pixel.png')).arrayBuffer())]`);
    assert.deepEqual(Buffer.from(png), readFileSync(join(h.siteDir, 'pixel.png')));

    // The interface's requests run in a worker loaded from the table, which fetches like the page.
    assert.deepEqual(
      await driver.eval(
        page,
        `const worker = new Worker('/lib/worker.js');
         const answer = new Promise((resolve, reject) => { worker.onmessage = ({ data }) => resolve(data); worker.onerror = () => reject(new Error('no worker')); });
         worker.postMessage('/data.json');
         return await answer`,
      ),
      ['quillet://localhost/lib/worker.js', 200, readFileSync(join(h.siteDir, 'data.json'), 'utf8')],
    );
  });

  test('writes and reads the system clipboard as plain text', async () => {
    const text = 'Grüße, 你好 ✓\nsecond line\t\r\nend';
    const written = await invoke('clipboard.writeText', { text });
    assert.deepEqual([written.ok, written.value], [true, null]);
    assert.equal(await clip.text(), text);
    assert.equal((await invoke('clipboard.readText')).value, text);

    await clip.setText('from another program ⌘');
    assert.equal((await invoke('clipboard.readText')).value, 'from another program ⌘');

    assert.equal((await invoke('clipboard.writeText', { text: '' })).ok, true);
    assert.equal((await invoke('clipboard.readText')).value, '');
  });

  // The spreadsheet engine reads the clipboard itself on a paste: WebKit asks the shell (permission-request),
  // which lets the packaged page read it without a prompt; left to the engine, the read is refused.
  test('the page\'s own clipboard read, on a click, gets the text another program put there', async () => {
    await clip.setTextAs('text/plain;charset=utf-8', '粘贴 from another program');
    await driver.eval(page, `const button = document.createElement('button'); button.id = 'paste';
      button.style = 'position: fixed; left: 300px; top: 300px; width: 120px; height: 40px';
      button.onclick = () => navigator.clipboard.readText().then((text) => { window.pasted = text; },
        (error) => { window.pasted = 'refused: ' + error.name; });
      document.body.append(button);`);
    await clickAt(running, 360, 320);
    assert.equal(await h.eventually(() => driver.eval(page, 'return window.pasted'), { what: 'the read' }), '粘贴 from another program');
    await driver.eval(page, "document.getElementById('paste').remove(); delete window.pasted;");
  });

  test('reading a clipboard that holds only an image fails with a description; writing replaces the image', async () => {
    await clip.setImage(join(iconDir, '16.png'));
    const read = await invoke('clipboard.readText');
    assert.equal(read.ok, false);
    assert.equal(read.errorType, 'string');
    assert.match(read.error, /no text/);

    assert.equal((await invoke('clipboard.writeText', { text: 'text again' })).ok, true);
    assert.equal(await clip.text(), 'text again');
    assert.ok(!(await clip.targets()).includes('image/png'));
  });

  test('refuses what is not granted or cannot be done, with a plain description text', async () => {
    for (const [operation, args] of [
      ['clipboard.clear', {}],
      ['clipboard.readImage', {}],
      ['window.setSize', { width: 10, height: 10 }],
      ['clipboard.writeText', { text: 42 }],
      // The system clipboard would cut this text short at the NUL.
      ['clipboard.writeText', { text: 'before\u0000after' }],
    ]) {
      const result = await invoke(operation, args);
      assert.equal(result.ok, false, operation);
      assert.equal(result.errorType, 'string', operation);
    }
    // Too large to read, yet answered: the page's promise settles.
    const huge = await driver.run(
      page,
      `return await window.__quilletBridge.invoke('clipboard.writeText', { text: 'x'.repeat(17 * 1024 * 1024) })`,
    );
    assert.deepEqual([huge.ok, huge.error], [false, 'message too large']);
    assert.equal(await clip.text(), 'text again');
  });

  test('opens http, https, mailto and tel addresses with the system handler, and nothing else', async () => {
    home.clearOpened();
    const allowed = ['https://example.com/a?b=1#c', 'http://example.com/', 'mailto:someone@example.com', 'tel:+8610123'];
    for (const url of allowed) assert.equal((await invoke('opener.openUrl', { url })).ok, true, url);
    for (const url of ['file:///etc/passwd', 'javascript:alert(1)', 'data:text/html,hi', 'quillet://localhost/', '']) {
      const result = await invoke('opener.openUrl', { url });
      assert.equal(result.ok, false, url);
      assert.equal(result.errorType, 'string', url);
    }
    await h.eventually(() => home.opened().length >= allowed.length, { what: 'the stub handler' });
    await h.quiet(300);  // for a hand-over too many
    // Each hand-over is its own process, so the stub may record them in any order.
    assert.deepEqual(home.opened().sort(), [...allowed].sort());
  });

  test('hands clicked links to the system handler exactly as the interception rules say', async () => {
    home.clearOpened();
    const cases = [
      { href: 'https://example.com/1', target: '_blank', opened: true },
      { href: 'https://example.com/2', opened: false },
      { href: 'https://example.com/3', ctrl: true, opened: true },
      { href: 'https://example.com/4', shift: true, opened: true },
      { href: 'https://example.com/5', ctrl: true, meta: true, opened: false },
      { href: 'https://example.com/6', target: '_blank', alt: true, opened: false },
      { href: 'https://example.com/7', target: '_blank', button: 1, opened: false },
      { href: 'https://example.com/8', target: '_blank', pagePrevents: true, opened: false },
      { href: 'mailto:a@example.com', target: '_blank', opened: true },
      { href: 'tel:+8610', ctrl: true, opened: true },
      { href: 'file:///etc/passwd', target: '_blank', opened: false },
      { href: 'javascript:void(0)', target: '_blank', opened: false },
      { target: '_blank', opened: false },
      { href: '/index.html', target: '_blank', opened: false },
      { href: 'https://example.com/15', target: '_BLANK', opened: true },
    ];
    const prevented = await driver.eval(
      page,
      `const cases = ${JSON.stringify(cases)};
       const seen = [];
       // Runs after the shell's listener; also keeps the test page from navigating.
       const last = (event) => { seen.push(event.defaultPrevented); event.preventDefault(); };
       window.addEventListener('click', last);
       for (const c of cases) {
         const link = document.createElement('a');
         if (c.href !== undefined) link.setAttribute('href', c.href);
         if (c.target) link.setAttribute('target', c.target);
         if (c.pagePrevents) link.addEventListener('click', (event) => event.preventDefault());
         const inner = document.createElement('span');
         inner.textContent = 'link';
         link.append(inner);
         document.body.append(link);
         inner.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, composed: true,
           button: c.button ?? 0, ctrlKey: !!c.ctrl, shiftKey: !!c.shift, metaKey: !!c.meta, altKey: !!c.alt }));
         link.remove();
       }
       window.removeEventListener('click', last);
       return seen;`,
    );
    assert.deepEqual(
      prevented,
      cases.map((c) => c.opened || !!c.pagePrevents),
    );
    const expected = cases.filter((c) => c.opened).map((c) => c.href);
    await h.eventually(() => home.opened().length >= expected.length, { what: 'the stub handler' });
    await h.quiet(300);  // for a hand-over too many
    assert.deepEqual(home.opened().sort(), expected.sort());
  });

  test('a real Ctrl-click on a web link and a click on a mailto link with target "_blank" open once each', async () => {
    home.clearOpened();
    const { x: left, y: top } = await h.geometry(xvfb.display, running.window);
    const centre = async (id) =>
      driver.eval(page, `const r = document.getElementById('${id}').getBoundingClientRect();
                         return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]`);
    const [wx, wy] = await centre('web-link');
    await h.x(xvfb.display, 'xdotool', 'mousemove', String(left + wx), String(top + wy), 'keydown', 'ctrl', 'click', '1', 'keyup', 'ctrl');
    await h.eventually(() => home.opened().length === 1, { what: 'the Ctrl-click to be handed over' });
    const [mx, my] = await centre('mail-link');
    await h.x(xvfb.display, 'xdotool', 'mousemove', String(left + mx), String(top + my), 'click', '1');
    await h.eventually(() => home.opened().length === 2, { what: 'the mailto click to be handed over' });
    await h.quiet(500);  // for a second hand-over of either click
    assert.deepEqual(home.opened(), ['https://example.com/ctrl-click', 'mailto:someone@example.com']);
    assert.equal(await driver.eval(page, 'return location.href'), 'quillet://localhost/index.html');
  });

  test('zoom keys and Ctrl+wheel leave the page at its size', async () => {
    const size = `return [innerWidth, innerHeight, devicePixelRatio, visualViewport.scale]`;
    const before = await driver.eval(page, size);
    assert.deepEqual(before, [1120, 760, 1, 1]);
    await driver.eval(page, `window.zoomKeys = []; window.wheelsDown = 0;
      addEventListener('keydown', (event) => { if (event.ctrlKey) zoomKeys.push(event.key); });
      addEventListener('wheel', (event) => { if (event.ctrlKey && event.deltaY > 0) wheelsDown++; }, { passive: true });`);
    const { x: left, y: top } = await h.geometry(xvfb.display, running.window);
    await h.x(xvfb.display, 'xdotool', 'mousemove', String(left + 600), String(top + 500), 'click', '1');
    for (const keys of ['ctrl+plus', 'ctrl+equal', 'ctrl+minus', 'ctrl+0']) {
      await h.x(xvfb.display, 'xdotool', 'key', keys);
    }
    await h.x(xvfb.display, 'xdotool', 'keydown', 'ctrl', 'click', '4', 'click', '4', 'click', '5', 'keyup', 'ctrl');
    // The keys and the wheel, whose last turn is the only one down, did reach the page; they just do not zoom it.
    await h.eventually(() => driver.eval(page, 'return wheelsDown > 0'), { what: 'the last wheel turn to reach the page' });
    assert.deepEqual(
      (await driver.eval(page, 'return zoomKeys')).filter((key) => key !== 'Control' && key !== 'Shift'),
      ['+', '=', '-', '0'],
    );
    assert.deepEqual(await driver.eval(page, size), before);
  });

  test('the window stays on its page: other navigations are refused, web and mail addresses go to the system', async () => {
    home.clearOpened();
    await driver.eval(page, `window.stayed = 'this document'`);
    const foreign = `http://127.0.0.1:${h.DRIVER_PORT}/foreign.html`;
    // Each attempt runs in the page; a refused one leaves the same document in place.
    const cases = [
      { what: 'a link the page did not intercept', opened: 'https://example.com/plain',
        code: `const a = document.createElement('a'); a.href = 'https://example.com/plain'; document.body.append(a);
               a.click(); a.remove();` },
      { what: 'an address assigned by a script', opened: foreign, code: `location.href = '${foreign}'` },
      { what: 'a replaced address', opened: 'https://example.com/replaced',
        code: `location.replace('https://example.com/replaced')` },
      { what: 'a form sent elsewhere', opened: 'https://example.com/form?q=1',
        code: `const f = document.createElement('form'); f.action = 'https://example.com/form';
               f.innerHTML = '<input name="q" value="1">'; document.body.append(f); f.submit(); f.remove();` },
      { what: 'a link into the mail program', opened: 'mailto:someone@example.com',
        code: `location.href = 'mailto:someone@example.com'` },
      { what: 'a local file', code: `location.href = 'file:///etc/passwd'` },
      { what: 'another host of the packaged scheme', code: `location.href = 'quillet://elsewhere/index.html'` },
      { what: 'a data address', code: `location.href = 'data:text/html,<p>elsewhere</p>'` },
      { what: 'a page without a user gesture asking for a window', code: `window.open('https://example.com/popup')` },
    ];
    for (const c of cases) {
      await driver.eval(page, c.code);
      // A refusal that hands the address over shows; one that does not leaves nothing to wait for.
      if (c.opened) await h.eventually(() => home.opened().includes(c.opened), { what: `${c.what} to be handed over` });
      else await h.quiet(400);  // for the navigation to happen, were it let through
      assert.deepEqual(
        await driver.eval(page, 'return [location.href, window.stayed]'),
        ['quillet://localhost/index.html', 'this document'],
        c.what,
      );
    }
    const expected = cases.filter((c) => c.opened).map((c) => c.opened);
    await h.quiet(300);  // for a hand-over too many
    assert.deepEqual(home.opened().sort(), expected.sort());

    // A window asked for by a real click is not made either; its address goes to the system.
    home.clearOpened();
    await driver.eval(page, `const b = document.createElement('button'); b.id = 'popup'; b.textContent = 'popup';
                             b.style = 'position: fixed; left: 300px; top: 300px; width: 100px; height: 40px';
                             b.onclick = () => { window.popupResult = String(window.open('https://example.com/popup')); };
                             document.body.append(b);`);
    const { x: left, y: top } = await h.geometry(xvfb.display, running.window);
    await h.x(xvfb.display, 'xdotool', 'mousemove', String(left + 350), String(top + 320), 'click', '1');
    await h.eventually(() => home.opened().length === 1, { what: 'the window request to be handed over' });
    assert.deepEqual(home.opened(), ['https://example.com/popup']);
    assert.equal(await driver.eval(page, 'return window.popupResult'), 'null');
    assert.deepEqual((await h.x(xvfb.display, 'xdotool', 'search', '--onlyvisible', '--pid', String(running.child.pid)))
      .trim().split('\n'), [String(running.window)]);

    // Within the packaged origin the window moves freely (once this snippet's answer has left the page).
    await driver.eval(page, `setTimeout(() => { location.href = '/index.html?again'; }, 500)`);
    driver.forget(page);
    page = await driver.page(/^quillet:\/\/localhost\/index\.html\?again$/);
    assert.equal(await driver.eval(page, 'return window.stayed'), undefined);
  });

  test('the context menu offers only editing, and nothing at all on a link', async () => {
    const { x: left, y: top } = await h.geometry(xvfb.display, running.window);
    // The web view's menus are override-redirect windows of type "popup menu" on the root.
    const menus = async () => {
      const ids = (await h.x(xvfb.display, 'xdotool', 'search', '--onlyvisible', '--maxdepth', '1', '--name', ''))
        .trim().split('\n').filter(Boolean);
      const types = await Promise.all(ids.map((id) => h.x(xvfb.display, 'xprop', '-id', id, '_NET_WM_WINDOW_TYPE')));
      return ids.filter((id, i) => types[i].includes('_NET_WM_WINDOW_TYPE_POPUP_MENU'));
    };
    const [lx, ly] = await driver.eval(page, `const r = document.getElementById('web-link').getBoundingClientRect();
                                              window.menuAsked = false;
                                              addEventListener('contextmenu', () => { menuAsked = true; }, { once: true });
                                              return [Math.round(r.left + 5), Math.round(r.top + r.height / 2)]`);
    await h.x(xvfb.display, 'xdotool', 'mousemove', String(left + lx), String(top + ly), 'click', '3');
    await h.eventually(() => driver.eval(page, 'return menuAsked'), { what: 'the right click to reach the page' });
    await h.quiet(500);  // for a menu to show, were one made
    assert.deepEqual(await menus(), [], 'no menu on a link');

    await driver.eval(page, `const field = document.createElement('input'); field.value = 'some text';
                             field.style = 'position: fixed; left: 300px; top: 400px; width: 200px';
                             document.body.append(field); field.focus(); field.select();`);
    await h.x(xvfb.display, 'xdotool', 'mousemove', String(left + 350), String(top + 410), 'click', '3');
    const [menu] = await h.eventually(async () => { const shown = await menus(); return shown.length && shown; }, {
      what: 'the editing menu',
    });
    const box = await h.geometry(xvfb.display, Number(menu));
    const shot = join(process.env.QUILLET_SCREENSHOT_DIR, 'context-menu.png');
    mkdirSync(process.env.QUILLET_SCREENSHOT_DIR, { recursive: true });
    await h.x(xvfb.display, 'import', '-window', menu, shot);
    await h.x(xvfb.display, 'xdotool', 'key', 'Escape');
    // Cut, copy, paste and select all: four rows of about 25 pixels, not the dozen of the full menu.
    assert.ok(box.height > 60 && box.height < 160, `menu height ${box.height}`);
  });

  test('frames hold only documents of the page itself: one from elsewhere is refused like the window', async () => {
    home.clearOpened();
    const frameUrl = `http://127.0.0.1:${h.DRIVER_PORT}/frame.html`;
    const framed = await driver.eval(
      page,
      `const load = (src) => new Promise((resolve) => {
         const frame = document.createElement('iframe');
         frame.src = src;
         frame.onload = () => { let href; try { href = frame.contentWindow.location.href; } catch { href = 'elsewhere'; }
                                frame.remove(); resolve(href); };
         document.body.append(frame);
         setTimeout(() => resolve('never loaded'), 3000);
       });
       return [await load('about:blank'), await load('${frameUrl}')];`,
    );
    assert.equal(framed[0], 'about:blank');
    assert.notEqual(framed[1], 'elsewhere');
    await h.eventually(() => home.opened().length === 1, { what: 'the stub handler' });
    assert.deepEqual(home.opened(), [frameUrl]);
    await assert.rejects(driver.page(/\/frame\.html$/, { timeout: 1000 }));
});
});


// Files in and out go through the web view's own mechanisms: its download (GTK's save dialog), its file
// chooser (GTK's open dialog) and drops. The dialogs are GTK's real ones, answered as a user would, by keys.
describe('files in and out', () => {
  let home;
  let running;
  let page;

  before(async () => {
    // The suite before this one had a packaged page too, gone with its program: this one's is another.
    const earlier = await driver.page(/^quillet:\/\/localhost\//, { timeout: 1 }).catch(() => null);
    if (earlier) driver.forget(earlier);
    home = h.makeHome();
    running = await launch(testSite, home);
    page = await driver.page(/^quillet:\/\/localhost\//);
  });

  after(async () => {
    running?.child.kill();
    await running?.exited;
    home?.remove();
  });

  /** The program's visible windows other than its main one: the dialogs it shows. */
  const dialogs = async () =>
    (await h.x(xvfb.display, 'xdotool', 'search', '--onlyvisible', '--pid', String(running.child.pid)).catch(() => ''))
      .trim().split('\n').filter((id) => id && Number(id) !== running.window);

  /** Types into the dialog that shows: its keyboard focus first, then the keys. */
  async function answerDialog(keys) {
    const [dialog] = await h.eventually(async () => ((await dialogs()).length > 0 ? dialogs() : null), { what: 'a dialog' });
    // A dialog just mapped may not have its fields ready for keys yet (GTK builds the open dialog's
    // location field on first use): a moment to draw, then the focus, then the keys.
    await h.pause(700);
    await h.x(xvfb.display, 'xdotool', 'windowfocus', '--sync', dialog);
    for (const step of keys) {
      if (step.type !== undefined) {
        await h.x(xvfb.display, 'xdotool', 'type', '--delay', '20', step.type);
        // GTK looks the typed path up in the background, and takes Enter for it only once it has.
        await h.pause(700);
      } else await h.x(xvfb.display, 'xdotool', 'key', '--delay', '60', ...step.keys);
    }
    await h.eventually(async () => (await dialogs()).length === 0, { what: 'the dialog to close' });
  }

  const clickExport = (name, text) =>
    driver.eval(page, `const link = document.createElement('a');
      link.href = URL.createObjectURL(new Blob([${JSON.stringify(text)}], { type: 'text/plain' }));
      link.download = ${JSON.stringify(name)}; document.body.append(link); link.click(); link.remove();`);

  test('the page\'s file input opens the open dialog, and the chosen file reaches the page', async () => {
    const picked = join(home.root, 'picked.txt');
    writeFileSync(picked, '选中的文件');
    await driver.eval(page, `const input = document.createElement('input'); input.type = 'file'; input.id = 'picker';
      input.style = 'position: fixed; left: 200px; top: 200px; width: 200px; height: 40px';
      input.onchange = async () => { window.picked = [input.files[0].name, await input.files[0].text()]; };
      document.body.append(input);`);
    const { x: left, y: top } = await h.geometry(xvfb.display, running.window);
    await h.x(xvfb.display, 'xdotool', 'mousemove', String(left + 300), String(top + 220), 'click', '1');
    // Ctrl+L opens the dialog's location field.
    await answerDialog([{ keys: ['ctrl+l'] }, { type: picked }, { keys: ['Return'] }]);
    assert.deepEqual(await h.eventually(() => driver.eval(page, 'return window.picked'), { what: 'the file in the page' }), ['picked.txt', '选中的文件']);
  });

  test('an export opens the save dialog and the file lands where the user chose, byte for byte', async () => {
    const folder = join(home.root, 'chosen');
    mkdirSync(folder);
    const target = join(folder, 'weekly.txt');
    await clickExport('周报 a/b:c.txt', '导出的内容\r\n😀 second line\n');
    // Ctrl+A takes the name the dialog offers; a path typed in its place names the folder too.
    await answerDialog([{ keys: ['ctrl+a'] }, { type: target }, { keys: ['Return'] }]);
    await h.eventually(() => existsSync(target) && readFileSync(target, 'utf8') === '导出的内容\r\n😀 second line\n', { what: 'the saved file' });
    assert.equal(await driver.eval(page, 'return location.href'), 'quillet://localhost/index.html');
    assert.deepEqual(home.opened(), []);
  });

  test('a save cancelled in the dialog writes nothing anywhere', async () => {
    await clickExport('cancelled.txt', 'never written');
    await answerDialog([{ keys: ['Escape'] }]);
    await h.quiet(500);  // for a file to appear, were the download let through
    const downloads = join(home.root, 'Downloads');
    assert.ok(!existsSync(join(downloads, 'cancelled.txt')) && !existsSync(join(home.root, 'cancelled.txt')));
    assert.equal(await driver.eval(page, 'return location.href'), 'quillet://localhost/index.html');
  });


  /** Drags what the drag source offers onto the window at (x, y) of it, with the pointer as a user moves it. */
  async function dropOnWindow(uris, x, y) {
    const source = spawn(process.env.QUILLET_DRAG_SOURCE, ['20', '20', ...uris], { env: home.env(xvfb.display), stdio: 'ignore' });
    const exited = new Promise((resolve) => source.on('exit', resolve));
    await h.eventually(
      async () => (await h.x(xvfb.display, 'xdotool', 'search', '--onlyvisible', '--pid', String(source.pid)).catch(() => '')).trim(),
      { what: 'the drag source' },
    );
    const { x: left, y: top } = await h.geometry(xvfb.display, running.window);
    const move = (px, py) => h.x(xvfb.display, 'xdotool', 'mousemove', String(px), String(py));
    await move(60, 60);
    await h.pause(200);
    await h.x(xvfb.display, 'xdotool', 'mousedown', '1');
    // The drag starts once the pointer has moved past GTK's threshold; the target hears each motion over it.
    const path = [[62, 62], [66, 66], [70, 70], [90, 90], [200, 200], [left + x - 40, top + y - 40], [left + x - 10, top + y], [left + x, top + y]];
    for (const [px, py] of path) {
      await move(px, py);
      await h.pause(200);
    }
    await h.x(xvfb.display, 'xdotool', 'mouseup', '1');
    const timer = setTimeout(() => source.kill(), 10000);
    await exited;
    clearTimeout(timer);
  }

  // One drop per window: after a drop it did not take, the engine hears no further drag until it is made anew.
  for (const [what, address] of [['a link', () => 'https://example.com/dropped'], ['a file', () => `file://${join(home.root, 'picked.txt')}`]]) {
    test(`${what} dropped where the page takes nothing neither moves the window nor opens anything`, async () => {
      running.child.kill();
      await running.exited;
      driver.forget(page);
      running = await launch(testSite, home);
      page = await driver.page(/^quillet:\/\/localhost\//);
      home.clearOpened();
      // The page only watches: it takes no drop, so the engine's own handling of one is what is tried.
      await driver.eval(page, `window.stayed = 'this document'; window.entered = false;
        document.addEventListener('dragenter', () => { window.entered = true; });`);
      await dropOnWindow([address()], 500, 400);
      await h.eventually(() => driver.eval(page, 'return window.entered'), { what: 'the drag over the page' });
      await h.quiet(1000);  // for the engine's navigation to the drop, were it let through
      assert.deepEqual(await driver.eval(page, 'return [location.href, window.stayed]'), ['quillet://localhost/index.html', 'this document']);
      assert.deepEqual(home.opened(), []);
    });
  }
});

