// The Windows program's files as Windows will load them, read with mingw-w64's objdump (no Wine needed):
// Corvelle.exe a 64-bit GUI program with its runtimes linked in, and, in a build with the WebView2 SDK,
// the loader beside it that it loads at run time.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { dirname, join } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);
const { QUILLET_OBJDUMP: objdump, QUILLET_WINDOWS_PROGRAM: program, QUILLET_WINDOWS_WEBVIEW2: webView2 } = process.env;

const imports = (text) => [...text.matchAll(/DLL Name: (\S+)/g)].map((m) => m[1].toLowerCase());

test('Corvelle.exe is a 64-bit GUI program with its runtime linked in', async () => {
  const { stdout } = await run(objdump, ['-p', program]);
  assert.match(stdout, /file format pei-x86-64/);
  assert.match(stdout, /^Subsystem\s+00000002\s+\(Windows GUI\)$/m);
  const dlls = imports(stdout);
  assert.ok(dlls.includes('kernel32.dll'), dlls.join(' '));
  // Only the system's own libraries: no libstdc++, libgcc or winpthread beside the program, and the
  // WebView2 loader is loaded at run time, so a missing one is reported rather than refusing to start.
  assert.deepEqual(dlls.filter((dll) => dll.startsWith('lib') || dll === 'webview2loader.dll'), []);
  // The DPI awareness comes from the manifest: the call (Windows 10 1703 and later) would keep the
  // program from loading on 1607, which WebView2 still supports.
  assert.doesNotMatch(stdout, /\bSetProcessDpiAwarenessContext\b/);
});

test('WebView2Loader.dll beside Corvelle.exe is the x64 loader', { skip: webView2 !== 'ON' && 'built without the WebView2 SDK' }, async () => {
  const { stdout } = await run(objdump, ['-p', join(dirname(program), 'WebView2Loader.dll')]);
  assert.match(stdout, /file format pei-x86-64/);
  assert.match(stdout, /\] CreateCoreWebView2EnvironmentWithOptions$/m);
});
