// The Windows installer's round trip under Wine: build-msi.sh makes the MSI, msiexec installs it per user
// without questions, the program, its loader, its shortcut and its uninstall entry are where Windows keeps
// them, the installed program starts (and, with no WebView2 Runtime under Wine, says so), and uninstalling
// leaves nothing behind. Exits 77 (skipped, with the reason) only when Wine cannot start.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir, userInfo } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { startWine } from '../windows/tests/wine.mjs';

const run = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));
const { QUILLET_BUILD_DIR: build, QUILLET_WINE: wineProgram, QUILLET_WINE_PREFIX: prefix } = process.env;

// Where the WebView2 Runtime registers itself for one user (Microsoft's own key, read by the installer).
const RUNTIME_KEY = 'HKCU\\Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}';

let wine;
let scratch;
let msi;
let productCode;
let rebuilt;  // the same version built again: another product code
let rebuiltCode;

/** Builds the installer into `dir`; resolves [its path, its product code]. */
async function buildInstaller(dir) {
  mkdirSync(dir, { recursive: true });
  await run(join(here, 'build-msi.sh'), [build, dir]);
  const file = join(dir, 'Corvelle-0.1.5-x64.msi');
  if (!existsSync(file)) throw new Error(`build-msi.sh made no ${file}`);
  const { stdout } = await run('msiinfo', ['export', file, 'Property']);
  return [file, stdout.match(/^ProductCode\t(\{[0-9A-F-]+\})\r?$/m)[1]];
}

before(async () => {
  scratch = mkdtempSync(join(tmpdir(), 'quillet-msi-'));
  [msi, productCode] = await buildInstaller(join(scratch, 'first'));
  [rebuilt, rebuiltCode] = await buildInstaller(join(scratch, 'again'));
  wine = await startWine(wineProgram, prefix);
});
after(async () => {
  // A failed run must not leave the product or the runtime's key in the shared prefix.
  for (const code of [productCode, rebuiltCode]) if (wine && code) await wine.run(['msiexec', '/x', code, '/qn']);
  if (wine) await wine.run(['reg', 'delete', RUNTIME_KEY, '/f']);
  await wine?.stop();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

/** The values of a registry key, or null when the key does not exist. */
async function registryKey(key) {
  const result = await wine.run(['reg', 'query', key]);
  if (result.code !== 0) return null;
  return Object.fromEntries([...result.stdout.matchAll(/^[ \t]+(\S+)[ \t]+REG_\w+[ \t]*(.*?)\r?$/gm)].map((m) => [m[1], m[2]]));
}

test('the installer installs per user, the program starts from its place, and uninstalling leaves nothing', async () => {
  const user = join(prefix, 'drive_c/users', userInfo().username);
  const installed = join(user, 'AppData/Local/Programs/Corvelle');
  const shortcut = join(user, 'AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Corvelle.lnk');
  // Windows keeps a per-user product's entry under HKCU; Wine keeps every one under HKLM.
  const entry = async (code = productCode) => {
    const keys = ['HKCU', 'HKLM'].map((root) => `${root}\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\${code}`);
    return (await Promise.all(keys.map(registryKey))).find(Boolean) ?? null;
  };

  // Without the WebView2 Runtime the installer stops (its message names the download page) and installs nothing.
  const refused = await wine.run(['msiexec', '/i', wine.path(msi), '/qn']);
  assert.notEqual(refused.code, 0, 'installed without the WebView2 Runtime');
  assert.ok(!existsSync(installed), 'nothing installed without the runtime');
  assert.equal(await entry(), null);

  const registered = await wine.run(['reg', 'add', RUNTIME_KEY, '/v', 'pv', '/t', 'REG_SZ', '/d', '131.0.2903.70', '/f']);
  assert.equal(registered.code, 0, registered.stderr);
  const install = await wine.run(['msiexec', '/i', wine.path(msi), '/qn']);
  assert.equal(install.code, 0, `msiexec /i: ${install.stderr}`);
  for (const file of ['Corvelle.exe', 'WebView2Loader.dll']) assert.ok(existsSync(join(installed, file)), file);
  assert.ok(existsSync(shortcut), 'the Start-menu shortcut');
  const values = await entry();
  assert.ok(values, 'an uninstall entry');
  assert.equal(values.DisplayName, 'Corvelle');
  assert.equal(values.DisplayVersion, '0.1.5');
  assert.equal(values.Publisher, 'orvane');

  // The installed program finds the loader beside it; the loader finds no runtime here, which the
  // program also says in a message box.
  const started = await wine.runAnswering([wine.path(join(installed, 'Corvelle.exe'))], { answer: 'no' });
  assert.equal(started.code, 1);
  assert.match(started.dialog?.text ?? '', /the WebView2 Runtime is not installed/);
  assert.match(started.stderr, /^error while running Corvelle: cannot start the web view: the WebView2 Runtime is not installed\r?$/m);

  // The same version rebuilt (a new product code) replaces the installed one rather than sitting beside it.
  assert.notEqual(rebuiltCode, productCode);
  const replaced = await wine.run(['msiexec', '/i', wine.path(rebuilt), '/qn']);
  assert.equal(replaced.code, 0, `msiexec /i (rebuilt): ${replaced.stderr}`);
  assert.equal(await entry(), null, 'the first build\'s entry is gone');
  assert.equal((await entry(rebuiltCode))?.DisplayVersion, '0.1.5', 'the rebuilt one is installed');
  assert.ok(existsSync(join(installed, 'Corvelle.exe')));
  productCode = rebuiltCode;

  const uninstall = await wine.run(['msiexec', '/x', productCode, '/qn']);
  assert.equal(uninstall.code, 0, `msiexec /x: ${uninstall.stderr}`);
  assert.ok(!existsSync(installed), 'the program\'s folder is gone');
  assert.ok(!existsSync(dirname(installed)), 'the Programs folder it made is gone');
  assert.ok(!existsSync(shortcut), 'the shortcut is gone');
  assert.ok(!existsSync(join(user, 'AppData/Roaming/Microsoft/Installer', productCode)), 'the icon Windows kept for the entry is gone');
  assert.equal(await entry(), null, 'the uninstall entry is gone');
  assert.equal(await registryKey('HKCU\\Software\\orvane\\Corvelle'), null, 'the installer\'s own registry values are gone');
});
