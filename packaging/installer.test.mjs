// The Windows installer's round trip under Wine: build-msi.sh makes the MSI, msiexec installs it per user
// without questions, the program, its loader, its shortcut and its uninstall entry are where Windows keeps
// them, the installed program starts (and, with no WebView2 Runtime under Wine, says so), and uninstalling
// leaves nothing behind. Exits 77 (skipped, with the reason) only when Wine cannot start.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir, userInfo } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { startWine } from '../windows/tests/wine.mjs';

const run = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));
const { QUILLET_BUILD_DIR: build, QUILLET_WINE: wineProgram, QUILLET_WINE_PREFIX: prefix } = process.env;

let wine;
let scratch;
let msi;
let productCode;

before(async () => {
  scratch = mkdtempSync(join(tmpdir(), 'quillet-msi-'));
  await run(join(here, 'build-msi.sh'), [build, scratch]);
  msi = join(scratch, 'Corvelle-0.1.5-x64.msi');
  if (!existsSync(msi)) throw new Error(`build-msi.sh made no ${msi}`);
  const { stdout } = await run('msiinfo', ['export', msi, 'Property']);
  productCode = stdout.match(/^ProductCode\t(\{[0-9A-F-]+\})\r?$/m)[1];
  wine = await startWine(wineProgram, prefix);
});
after(async () => {
  // A failed run must not leave the product installed in the shared prefix.
  if (wine && productCode) await wine.run(['msiexec', '/x', productCode, '/qn']);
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
  const uninstallKeys = ['HKCU', 'HKLM'].map((root) => `${root}\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\${productCode}`);
  const entry = async () => (await Promise.all(uninstallKeys.map(registryKey))).find(Boolean) ?? null;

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

  const uninstall = await wine.run(['msiexec', '/x', productCode, '/qn']);
  assert.equal(uninstall.code, 0, `msiexec /x: ${uninstall.stderr}`);
  assert.ok(!existsSync(installed), 'the program\'s folder is gone');
  assert.ok(!existsSync(dirname(installed)), 'the Programs folder it made is gone');
  assert.ok(!existsSync(shortcut), 'the shortcut is gone');
  assert.ok(!existsSync(join(user, 'AppData/Roaming/Microsoft/Installer', productCode)), 'the icon Windows kept for the entry is gone');
  assert.equal(await entry(), null, 'the uninstall entry is gone');
  assert.equal(await registryKey('HKCU\\Software\\orvane\\Corvelle'), null, 'the installer\'s own registry values are gone');
});
