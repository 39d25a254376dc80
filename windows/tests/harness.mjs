// Test harness for the shell under Xvfb: a private X display, the program started with a fresh home,
// a stub system URL handler, X tools for the window, and a driver that runs code in the test site's page.

import { spawn, execFile } from 'node:child_process';
import { createServer } from 'node:http';
import { createServer as createTcpServer } from 'node:net';
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, chmodSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));
export const siteDir = join(here, 'site');
export const DRIVER_PORT = 47615; // fixed in site/driver.js

export const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * A deliberate quiet period: time for something that must not happen (a second hand-over, a menu, a
 * navigation) to show before the test looks. Never a wait for something that must happen: poll that.
 */
export const quiet = pause;

/** Makes a run that passed exit 77 (CTest's skip), saying what did not run and why. */
export function reportSkip(reason) {
  process.on('exit', (code) => {
    if (code !== 0) return;
    console.log(`SKIPPED: ${reason}`);
    process.exitCode = 77;
  });
}

export async function eventually(probe, { timeout = 15000, interval = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await pause(interval);
  }
}

/** A private X server; the display number is chosen by the server itself. */
export async function startXvfb() {
  // -noreset: by default the server resets when its last client leaves, and a program starting during the
  // reset fails with "cannot open the display" (seen when one test's window closed just before the next opened).
  const server = spawn('Xvfb', ['-displayfd', '3', '-noreset', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  server.stderr.on('data', (chunk) => (stderr += chunk));
  const display = await new Promise((resolve, reject) => {
    let text = '';
    server.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    server.on('exit', (code) => reject(new Error(`Xvfb exited (${code}): ${stderr}`)));
  });
  return {
    display,
    state: () => (server.exitCode ?? server.signalCode ?? 'running') + (stderr ? `, wrote: ${stderr}` : ''),
    async stop() {
      server.kill('SIGTERM');
      await new Promise((resolve) => (server.exitCode !== null ? resolve() : server.on('exit', resolve)));
    },
  };
}

/** A fresh home for the program, with a stub `xdg-open` that records what it was asked to open. */
export function makeHome() {
  const root = mkdtempSync(join(tmpdir(), 'quillet-shell-'));
  const bin = join(root, 'bin');
  mkdirSync(bin);
  const openedLog = join(root, 'opened.txt');
  writeFileSync(openedLog, '');
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${openedLog}'\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  return {
    root,
    dataDir: join(root, 'data'),
    opened: () => readFileSync(openedLog, 'utf8').split('\n').filter(Boolean),
    clearOpened: () => writeFileSync(openedLog, ''),
    env(display) {
      const env = { ...process.env };
      delete env.WAYLAND_DISPLAY;
      return {
        ...env,
        DISPLAY: display,
        HOME: root,
        XDG_DATA_HOME: join(root, 'data'),
        XDG_CACHE_HOME: join(root, 'cache'),
        XDG_CONFIG_HOME: join(root, 'config'),
        PATH: `${bin}:${process.env.PATH}`,
        // No accessibility bus here; GTK would otherwise wait for it.
        NO_AT_BRIDGE: '1',
      };
    },
    // The web view's helper processes may still be writing their caches for a moment after the program.
    remove: () => {
      try {
        rmSync(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
      } catch (error) {
        console.error(`left behind ${root}: ${error.message}`);
      }
    },
  };
}

/** Starts a program; resolves `exited` with {code, signal, stderr}. */
export function startProgram(program, env) {
  const child = spawn(program, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) =>
    child.on('exit', (code, signal) => resolve({ code, signal, stderr })),
  );
  return { child, exited, stderr: () => stderr };
}

export async function x(display, command, ...args) {
  const { stdout } = await run(command, args, { env: { ...process.env, DISPLAY: display } });
  return stdout;
}

/**
 * The program's visible top-level window. The first start on a fresh machine reads the web engine's
 * libraries from a cold disk; the wait is for correctness, so it is generous (a program that ends is
 * noticed at once by the caller), and how fast the window comes is the benchmarks' business.
 */
export async function windowOf(display, pid) {
  const id = await eventually(
    async () => (await x(display, 'xdotool', 'search', '--onlyvisible', '--pid', String(pid))).trim().split('\n')[0],
    { what: 'the window', timeout: 60000 },
  );
  return Number(id);
}

export async function geometry(display, window) {
  const info = await x(display, 'xwininfo', '-id', String(window));
  const field = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(info)[1]);
  return {
    x: field('Absolute upper-left X'),
    y: field('Absolute upper-left Y'),
    width: field('Width'),
    height: field('Height'),
  };
}

export async function closeWindow(display, window) {
  await x(display, process.env.QUILLET_CLOSE_WINDOW, String(window));
}

// ---- the system clipboard, through xclip ----

export function clipboard(display) {
  const env = { ...process.env, DISPLAY: display };
  const owners = [];
  // xclip keeps serving the selection until another program takes it.
  const own = (args, input) => {
    const owner = spawn('xclip', ['-selection', 'clipboard', '-quiet', ...args], {
      env,
      stdio: ['pipe', 'ignore', 'ignore'],
    });
    owners.push(owner);
    owner.stdin.end(input);
  };
  return {
    async setText(text) {
      own([], text);
      await eventually(async () => (await this.text()) === text, { what: 'xclip to own the clipboard' });
    },
    /** Offers the text as one MIME type only, as some programs do (WebKit's own reads take text/plain). */
    async setTextAs(type, text) {
      own(['-t', type], text);
      await eventually(async () => (await this.targets()).includes(type), { what: `a ${type} clipboard` });
    },
    async setImage(pngPath) {
      own(['-t', 'image/png'], readFileSync(pngPath));
      await eventually(async () => (await this.targets()).includes('image/png'), { what: 'an image clipboard' });
    },
    async text() {
      // UTF8_STRING: the text exactly as its owner holds it (other targets rewrite line endings).
      const { stdout } = await run('xclip', ['-selection', 'clipboard', '-o', '-t', 'UTF8_STRING'], { env });
      return stdout;
    },
    async targets() {
      const { stdout } = await run('xclip', ['-selection', 'clipboard', '-o', '-t', 'TARGETS'], { env });
      return stdout.split('\n').filter(Boolean);
    },
    stop() {
      for (const owner of owners) owner.kill();
    },
  };
}

// ---- the driver: runs code in pages that load site/driver.js ----

export class Driver {
  #server;
  #pages = new Map(); // page id → { href, top, queue, waiting, results }
  #commandId = 0;

  async start() {
    this.#server = createServer((request, response) => this.#handle(request, response));
    await new Promise((resolve, reject) => {
      this.#server.once('error', (error) =>
        reject(new Error(`the test driver needs 127.0.0.1:${DRIVER_PORT}: ${error.message}`)),
      );
      this.#server.listen(DRIVER_PORT, '127.0.0.1', resolve);
    });
  }

  async stop() {
    for (const page of this.#pages.values()) page.waiting?.end();
    this.#server.closeAllConnections();
    await new Promise((resolve) => this.#server.close(resolve));
  }

  /** The newest page whose address matches; waits for it to report. */
  async page(match, { timeout = 20000 } = {}) {
    return eventually(
      () => [...this.#pages.values()].reverse().find((page) => match.test(page.href) && !page.gone),
      { timeout, what: `a page matching ${match}` },
    );
  }

  /** Runs an async function body in the page; resolves with {ok, value} or {ok: false, error, errorType}. */
  async run(page, code, { timeout = 15000 } = {}) {
    const id = ++this.#commandId;
    const result = new Promise((resolve, reject) => {
      page.results.set(id, resolve);
      setTimeout(() => reject(new Error(`no answer from ${page.href} to: ${code}`)), timeout).unref();
    });
    page.queue.push({ id, code });
    this.#flush(page);
    return result;
  }

  /** Like run, but the snippet must succeed; returns its value. */
  async eval(page, code, options) {
    const result = await this.run(page, code, options);
    if (!result.ok) throw new Error(`page code failed: ${result.error}\n${code}`);
    return result.value;
  }

  forget(page) {
    page.gone = true;
  }

  #flush(page) {
    if (!page.waiting || page.queue.length === 0) return;
    const response = page.waiting;
    page.waiting = null;
    response.writeHead(200, { 'content-type': 'application/json', 'access-control-allow-origin': '*' });
    response.end(JSON.stringify(page.queue.shift()));
  }

  #handle(request, response) {
    const url = new URL(request.url, 'http://127.0.0.1');
    const cors = { 'access-control-allow-origin': '*' };
    if (request.method === 'GET' && /^\/(foreign|frame)\.html$/.test(url.pathname)) {
      response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      response.end(`<!doctype html><title>${url.pathname}</title><script type="module" src="/driver.js"></script>`);
      return;
    }
    if (request.method === 'GET' && (url.pathname === '/driver.js' || url.pathname.startsWith('/lib/'))) {
      response.writeHead(200, { 'content-type': 'text/javascript' });
      response.end(readFileSync(join(siteDir, url.pathname)));
      return;
    }
    if (request.method === 'GET' && url.pathname === '/next') {
      const page = this.#pages.get(url.searchParams.get('page'));
      if (!page) {
        response.writeHead(404, cors).end();
        return;
      }
      page.waiting?.writeHead(204, cors).end();
      page.waiting = response;
      // Long poll: answer empty after a while so the page asks again.
      setTimeout(() => {
        if (page.waiting === response) {
          page.waiting = null;
          response.writeHead(204, cors).end();
        }
      }, 10000).unref();
      this.#flush(page);
      return;
    }
    if (request.method === 'POST') {
      let body = '';
      request.on('data', (chunk) => (body += chunk));
      request.on('end', () => {
        response.writeHead(204, cors).end();
        const message = JSON.parse(body);
        if (url.pathname === '/hello') {
          this.#pages.set(message.page, {
            href: message.href,
            top: message.top,
            queue: [],
            waiting: null,
            results: new Map(),
          });
        } else if (url.pathname === '/result') {
          const page = this.#pages.get(message.page);
          page?.results.get(message.id)?.(message);
          page?.results.delete(message.id);
        }
      });
      return;
    }
    response.writeHead(404, cors).end();
  }
}

/**
 * The programs the build made for these tests. The real program and the service are named only by a build
 * that makes them; a name that leads to no file is a build fault, never a reason to run something else.
 */
export function programs() {
  const testSite = process.env.QUILLET_TEST_SITE_PROGRAM;
  if (!testSite || !existsSync(testSite)) throw new Error('QUILLET_TEST_SITE_PROGRAM must name the test build');
  const real = process.env.QUILLET_PROGRAM || undefined;
  const service = process.env.QUILLET_SERVICE || undefined;
  for (const [name, file] of [['QUILLET_PROGRAM', real], ['QUILLET_SERVICE', service]]) {
    if (file !== undefined && !existsSync(file)) throw new Error(`${name} names ${file}, which was not built`);
  }
  return { testSite, real, service };
}

// ---- a real quillet-service, for the real interface ----

/** Whether nothing listens on 127.0.0.1:`port`. */
function portFree(port) {
  return new Promise((resolve) => {
    const probe = createTcpServer();
    probe.once('error', () => resolve(false));
    probe.listen(port, '127.0.0.1', () => probe.close(() => resolve(true)));
  });
}

/** Starts quillet-service on `port` with a fresh data directory; `call` talks to its JSON interface. */
export async function startService(binary, port) {
  if (!(await portFree(port))) {
    throw new Error(
      `127.0.0.1:${port} is taken (a service you started, perhaps with \`make run\`?): the real program reaches ` +
        'its service only at the address its interface was built for, so these tests need that port free',
    );
  }
  const dataDir = mkdtempSync(join(tmpdir(), 'quillet-shell-service-'));
  const child = spawn(binary, ['serve', '--port', String(port), '--admin-listen', '127.0.0.1:0', '--data-dir', dataDir, '--access-log', '--rate-limit-auth', '1000'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk));
  child.stderr.on('data', (chunk) => (output += chunk));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  await eventually(() => output.includes('listening on'), { what: `quillet-service on port ${port} (is the port taken?)` });
  const base = `http://127.0.0.1:${port}/quillet`;
  return {
    log: () => output,
    async call(method, path, token, body) {
      const response = await fetch(base + path, {
        method,
        headers: {
          ...(token ? { Authorization: `Bearer ${token}` } : {}),
          ...(body === undefined ? {} : { 'Content-Type': 'application/json' }),
        },
        ...(body === undefined ? {} : { body: JSON.stringify(body) }),
      });
      const text = await response.text();
      if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${text}`);
      return text ? JSON.parse(text) : {};
    },
    async stop() {
      child.kill('SIGTERM');
      await exited;
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}
