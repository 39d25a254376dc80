// Wine for the Windows program's suites: one prefix (made on the first start, about 15 s), a private
// Xvfb, a home with a stub `xdg-open`. A suite whose Wine cannot start exits 77 (CTest's skip) and says why.

import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { promisify } from 'node:util';
import * as h from './harness.mjs';

const run = promisify(execFile);

export function skip(reason) {
  console.log(`SKIPPED: the Windows program is not run: ${reason}`);
  process.exit(77);
}

/** Starts Wine in `prefix`; skips the suite when it cannot. Call from `before`. */
export async function startWine(wine, prefix) {
  if (!wine || !existsSync(wine)) skip('Wine (wine64) is not installed');
  const xvfb = await h.startXvfb();
  const home = h.makeHome();
  mkdirSync(prefix, { recursive: true });
  const env = {
    ...home.env(xvfb.display),
    WINEPREFIX: prefix,
    WINEDEBUG: '-all',
    // No Mono or Gecko: their installers would ask, and nothing here needs them.
    WINEDLLOVERRIDES: 'mscoree,mshtml=',
    WINEARCH: 'win64',
  };

  /** Runs a Windows program; resolves {code, signal, stdout, stderr}, killing it after `timeout` ms. */
  const underWine = (args, { extraEnv = {}, timeout = 120000 } = {}) =>
    new Promise((resolve) => {
      const child = spawn(wine, args, { env: { ...env, ...extraEnv }, stdio: ['ignore', 'pipe', 'pipe'] });
      let stdout = '';
      let stderr = '';
      child.stdout.on('data', (chunk) => (stdout += chunk));
      child.stderr.on('data', (chunk) => (stderr += chunk));
      const timer = setTimeout(() => child.kill('SIGKILL'), timeout);
      child.on('exit', (code, signal) => {
        clearTimeout(timer);
        resolve({ code, signal, stdout, stderr });
      });
    });

  const boot = await underWine(['wineboot', '--init'], { timeout: 180000 });
  if (boot.code !== 0) {
    await xvfb.stop();
    home.remove();
    skip(`Wine cannot start (wineboot: ${boot.code ?? boot.signal}) ${boot.stderr.slice(-400)}`);
  }
  return {
    env,
    home,
    run: underWine,
    /**
     * Runs a Windows program that shows a dialog with this caption (a start failure's message box; "*" for
     * the system's save dialog) and answers it as a user would, pressing `answer` (yes, no, ok or cancel);
     * resolves as `run` does, with `dialog`: {text, buttons, fileName, mainWindowLeft} as it showed, or null
     * when none came.
     */
    async runAnswering(args, { answer = 'ok', caption = 'Corvelle', ...options } = {}) {
      const helper = process.env.QUILLET_ANSWER_DIALOG;
      if (!helper || !existsSync(helper)) throw new Error(`the dialog helper was not built (${helper})`);
      const [result, answered] = await Promise.all([underWine(args, options), underWine([helper, caption, answer, '60'])]);
      const dialog = JSON.parse(answered.stdout.trim().split('\n').pop() || '{"found":false}');
      return { ...result, dialog: dialog.found ? dialog : null };
    },
    /** The Windows path Wine gives a file of this machine. */
    path: (unix) => `Z:${unix.replaceAll('/', '\\')}`,
    async stop() {
      await run(wine.replace(/wine64$/, 'wineserver'), ['-k'], { env }).catch(() => {});
      home.remove();
      await xvfb.stop();
    },
  };
}
