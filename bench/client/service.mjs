// The real service for a benchmark, on a free loopback port with a fresh database, and its HTTP interface.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

export function startService(serviceBinary, webRoot) {
  const dataDir = mkdtempSync(join(tmpdir(), 'quillet-bench-client-'));
  const child = spawn(serviceBinary, ['serve', '--port', '0', '--data-dir', dataDir, '--web-root', webRoot, '--rate-limit-auth', '1000'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('service did not start')), 15_000);
    child.once('exit', (code) => reject(new Error(`service exited with ${code}`)));
    createInterface({ input: child.stdout }).on('line', (line) => {
      const match = /^listening on (http:\/\/\S+)$/.exec(line.trim());
      if (!match) return;
      clearTimeout(timer);
      resolve({
        base: match[1].replace(/\/+$/, ''),
        stop() {
          child.kill('SIGTERM');
          rmSync(dataDir, { recursive: true, force: true });
        },
      });
    });
  });
}

/** The headers the interface sends with each request. */
export const CLIENT_HEADERS = {
  'X-Quillet-Product': 'quillet',
  'X-Quillet-Platform': 'windows',
  'X-Quillet-Version': '0.1.5',
  'X-Quillet-Build': '106',
};

export async function api(base, method, path, token, body) {
  const response = await fetch(base + path, {
    method,
    headers: {
      ...CLIENT_HEADERS,
      ...(token ? { Authorization: `Bearer ${token}` } : {}),
      ...(body === undefined ? {} : { 'Content-Type': 'application/json' }),
    },
    ...(body === undefined ? {} : { body: JSON.stringify(body) }),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${text.slice(0, 200)}`);
  return text ? JSON.parse(text) : {};
}

/**
 * The floor a save is measured against: a blank page of the service's origin, in `context`, whose worker
 * holds the document's text and sends it (one character longer each time) as the interface does: written
 * as JSON, sent, the answer read as JSON. `save()` sends one and resolves once it is answered.
 */
export async function openSaveFloor(context, origin, token, doc, content) {
  await context.route(`${origin}/bench-floor`, (route) => route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>floor</title><p>floor</p>' }));
  const page = await context.newPage();
  await page.goto(`${origin}/bench-floor`);
  await page.evaluate(
    ([url, token, title, content]) => {
      const code = `let content = ''; onmessage = async ({ data }) => {
        if (data.content !== undefined) { content = data.content; return; }
        content += 'x';
        const response = await fetch(${JSON.stringify(url)}, { method: 'PATCH', headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ${token}' },
          body: new Blob([JSON.stringify({ title: ${JSON.stringify(title)}, content })]) });
        JSON.parse(await response.text());
        postMessage(response.status);
      };`;
      window.__floor = new Worker(URL.createObjectURL(new Blob([code], { type: 'text/javascript' })));
      window.__floor.postMessage({ content });
    },
    [`${origin}/quillet/api/documents/${encodeURIComponent(doc.id)}`, token, doc.title, content],
  );
  const save = () =>
    page.evaluate(
      () =>
        new Promise((resolve, reject) => {
          window.__floor.onmessage = ({ data }) => (data === 200 ? resolve() : reject(new Error(`floor save answered ${data}`)));
          window.__floor.postMessage({});
        }),
    );
  return { page, save };
}
