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

export async function api(base, method, path, token, body) {
  const response = await fetch(base + path, {
    method,
    headers: {
      'X-Quillet-Product': 'quillet',
      'X-Quillet-Platform': 'windows',
      'X-Quillet-Version': '0.1.5',
      'X-Quillet-Build': '106',
      ...(token ? { Authorization: `Bearer ${token}` } : {}),
      ...(body === undefined ? {} : { 'Content-Type': 'application/json' }),
    },
    ...(body === undefined ? {} : { body: JSON.stringify(body) }),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${text.slice(0, 200)}`);
  return text ? JSON.parse(text) : {};
}
