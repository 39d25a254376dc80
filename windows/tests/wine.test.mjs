// The Windows program under Wine, headless under Xvfb: the core's and the Win32 back end's tests as a
// Windows executable (window, clipboard, URL opener, Corvelle.exe's resources) and Corvelle.exe's start
// failure. Run as `node wine.test.mjs`; exits 77 (skipped, with the reason) only when Wine cannot start.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { startWine } from './wine.mjs';

const { QUILLET_WINE: wineProgram, QUILLET_WINE_PREFIX: prefix, QUILLET_WINDOWS_TEST: testProgram,
        QUILLET_WINDOWS_PROGRAM: program, QUILLET_WINDOWS_WEBVIEW2: webView2 } = process.env;

for (const [name, file] of [['the Windows test program', testProgram], ['Corvelle.exe', program]]) {
  if (!file || !existsSync(file)) throw new Error(`${name} was not built (${file})`);
}

let wine;
before(async () => {
  wine = await startWine(wineProgram, prefix);
});
after(async () => wine?.stop());

test('the core and the Win32 back end pass their tests as a Windows program', async () => {
  const result = await wine.run([testProgram], {
    extraEnv: { QUILLET_WINDOWS_PROGRAM: wine.path(program), QUILLET_OPENED_LOG: wine.path(`${wine.home.root}/opened.txt`) },
  });
  const output = `${result.stdout}\n${result.stderr}`;
  assert.equal(result.code, 0, output);
  assert.match(result.stdout, /\[ {2}PASSED {2}\] \d+ tests?/, output);
  assert.doesNotMatch(result.stdout, /SKIPPED/, output);
  assert.match(result.stdout, /Win32Backend\.TheUrlOpenerHandsOnlyGrantedSchemesToTheSystem/);
  assert.match(result.stdout, /ProgramResources\.IconGroupHoldsSix32BitImagesFrom16To256/);
});

// With the SDK, Corvelle.exe sits beside the real WebView2Loader.dll, which finds no runtime under Wine.
const startFailure = webView2 === 'ON'
  ? 'cannot start the web view: the WebView2 Runtime is not installed'
  : 'this build has no web view (it was made without the WebView2 SDK)';
test(`Corvelle.exe ends with status 1 and "${startFailure}", in a message box too`, async () => {
  const result = await wine.runAnswering([program], { answer: 'no' });
  assert.equal(result.code, 1, result.stderr);
  assert.match(result.stderr, new RegExp(`^error while running Corvelle: ${startFailure.replace(/[()]/g, '\\$&')}\\r?$`, 'm'));
  assert.ok(result.dialog, 'a message box');
  assert.ok(result.dialog.text.startsWith(`error while running Corvelle: ${startFailure}`), result.dialog.text);
});
