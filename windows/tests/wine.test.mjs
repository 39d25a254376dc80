// The Windows program under Wine, headless under Xvfb: the core's and the Win32 back end's tests as a
// Windows executable (window, clipboard, URL opener, Corvelle.exe's resources), Corvelle.exe's start
// failure, and its file header. Run as `node wine.test.mjs`; exits 77 (skipped, with the reason) only
// when Wine itself cannot start here.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { promisify } from 'node:util';
import * as h from './harness.mjs';

const run = promisify(execFile);
const { QUILLET_WINE: wine, QUILLET_WINE_PREFIX: prefix, QUILLET_WINDOWS_TEST: testProgram,
        QUILLET_WINDOWS_PROGRAM: program, QUILLET_OBJDUMP: objdump } = process.env;

function skip(reason) {
  console.log(`SKIPPED: the Windows program is not run: ${reason}`);
  process.exit(77);
}

/** Runs a Windows program under Wine; resolves {code, stdout, stderr}, killing it after `timeout` ms. */
function underWine(env, args, { timeout = 120000 } = {}) {
  return new Promise((resolve) => {
    const child = spawn(wine, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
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
}

for (const [name, file] of [['the Windows test program', testProgram], ['Corvelle.exe', program]]) {
  if (!file || !existsSync(file)) throw new Error(`${name} was not built (${file})`);
}
if (!wine || !existsSync(wine)) skip('Wine (wine64) is not installed');

let xvfb;
let home;
let env;

before(async () => {
  xvfb = await h.startXvfb();
  home = h.makeHome();
  mkdirSync(prefix, { recursive: true });
  env = {
    ...home.env(xvfb.display),
    WINEPREFIX: prefix,
    WINEDEBUG: '-all',
    // No Mono or Gecko: their installers would ask, and nothing here needs them.
    WINEDLLOVERRIDES: 'mscoree,mshtml=',
    WINEARCH: 'win64',
  };
  // The first start makes the prefix (about 15 s); later runs reuse it.
  const boot = await underWine(env, ['wineboot', '--init'], { timeout: 180000 });
  if (boot.code !== 0) skip(`Wine cannot start (wineboot: ${boot.code ?? boot.signal}) ${boot.stderr.slice(-400)}`);
});

after(async () => {
  if (env) await run(wine.replace(/wine64$/, 'wineserver'), ['-k'], { env }).catch(() => {});
  home?.remove();
  await xvfb?.stop();
});

test('the core and the Win32 back end pass their tests as a Windows program', async () => {
  const result = await underWine(
    {
      ...env,
      QUILLET_WINDOWS_PROGRAM: `Z:${program}`,
      QUILLET_OPENED_LOG: `Z:${home.root}/opened.txt`,
    },
    [testProgram],
  );
  const output = `${result.stdout}\n${result.stderr}`;
  assert.equal(result.code, 0, output);
  assert.match(result.stdout, /\[ {2}PASSED {2}\] \d+ tests?/, output);
  assert.doesNotMatch(result.stdout, /SKIPPED/, output);
  assert.match(result.stdout, /Win32Backend\.TheUrlOpenerHandsOnlyGrantedSchemesToTheSystem/);
  assert.match(result.stdout, /ProgramResources\.IconGroupHoldsSix32BitImagesFrom16To256/);
});

test('Corvelle.exe without a web view reports the start failure on standard error with status 1', async () => {
  const result = await underWine(env, [program]);
  assert.equal(result.code, 1, result.stderr);
  assert.match(result.stderr, /^error while running Corvelle: this build has no web view \(it was made without the WebView2 SDK\)\r?$/m);
});

test('Corvelle.exe is a 64-bit GUI program with its runtime linked in', async () => {
  const { stdout } = await run(objdump, ['-p', program]);
  assert.match(stdout, /file format pei-x86-64/);
  assert.match(stdout, /^Subsystem\s+00000002\s+\(Windows GUI\)$/m);
  const dlls = [...stdout.matchAll(/DLL Name: (\S+)/g)].map((m) => m[1].toLowerCase());
  assert.ok(dlls.includes('kernel32.dll'), dlls.join(' '));
  // Only the system's own libraries: no libstdc++, libgcc or winpthread beside the program.
  assert.deepEqual(dlls.filter((dll) => dll.startsWith('lib')), []);
});
