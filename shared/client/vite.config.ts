import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import { chunkFiles, compileEagerly, packageChunks } from './chunkFiles';
import { onboardingPictures } from './onboardingPictures';

const here = fileURLToPath(new URL('.', import.meta.url));

// The desktop page is not served over http(s), so it needs an absolute service address; a page served
// over http(s) ignores these and talks to its own origin (see service/config.ts).
const serviceUrl = process.env.QUILLET_SERVICE_URL || 'http://127.0.0.1:8787/quillet';
const realtimeUrl = process.env.QUILLET_REALTIME_URL || serviceUrl.replace(/^http/, 'ws');
const websiteUrl = process.env.QUILLET_WEBSITE_URL || 'https://corvelle.orvane.com';

export default defineConfig({
  // static/ holds the files served as they are, index.html among them; the code lives beside it.
  root: `${here}static`,
  publicDir: 'public',
  base: '/',
  define: {
    __QUILLET_SERVICE_URL__: JSON.stringify(serviceUrl),
    __QUILLET_REALTIME_URL__: JSON.stringify(realtimeUrl),
    __QUILLET_WEBSITE_URL__: JSON.stringify(websiteUrl),
  },
  resolve: {
    alias: [{ find: /^\/main\.tsx$/, replacement: `${here}frame/main.tsx` }],
  },
  plugins: [
    react(),
    onboardingPictures(`${here}static/onboarding`),
    chunkFiles(here),
    // Fetched ahead while the page is idle (frame/spreadsheetPreload.ts), so the first open only runs it.
    compileEagerly(here, ['editors/SpreadsheetEditor.tsx']),
    // The addresses above for the desktop program, whose page's content security policy names them.
    {
      name: 'service-addresses',
      generateBundle() {
        const source = JSON.stringify({ http: serviceUrl, realtime: realtimeUrl });
        this.emitFile({ type: 'asset', fileName: 'service-addresses.json', source });
      },
    },
  ],
  build: {
    outDir: `${here}dist`,
    emptyOutDir: true,
    assetsDir: 'assets',
    // Logo and icons are referred to by absolute paths from public/, never inlined.
    assetsInlineLimit: 0,
    // The spreadsheet engine's packages are large chunks of their own on purpose, fetched when a spreadsheet
    // is listed or first shown, so the page can run their top-level code one at a time while idle
    // (frame/spreadsheetPreload.ts) instead of all of it at the first open. The first screen's chunk is
    // kept small by the editors' own chunks; the benchmark reports both.
    chunkSizeWarningLimit: 1500,
    rollupOptions: { output: { manualChunks: packageChunks(here, 'editors/SpreadsheetEditor.tsx', 'engine') } },
  },
  server: {
    fs: { allow: [here] },
    // `npm run dev` serves the page over http, so it calls its own origin: hand that to a local service.
    proxy: { '/quillet': { target: 'http://127.0.0.1:8787', ws: true } },
  },
  test: {
    root: here,
    environment: 'jsdom',
    include: ['**/*.test.ts', '**/*.test.tsx'],
    exclude: ['node_modules/**', 'dist/**'],
    setupFiles: [`${here}test/setup.ts`],
  },
});
