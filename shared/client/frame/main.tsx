import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { resolveServiceUrls } from '../service/config';
import { browserPageEvents, browserTimers, systemClock, whenIdle } from '../base/environment';
import { browserLocalStore } from '../base/localStore';
import { compareInWorker } from '../history/compareVersions';
import { createNativeBridge } from '../service/nativeBridge';
import { browserOpenSocket } from '../service/realtime';
import { fetchTransport } from '../service/transport';
import { workerOpenSocket } from '../service/workerSocket';
import { workerTransport } from '../service/workerTransport';
import { createApp } from './app';
import { prefetchTextEditors, spreadsheetEditorModule } from './LazyEditors';
import { keyPressCounter } from './keysOnTheirWay';
import { browserHistory, browserViewport } from './frameModel';
import { preloadSpreadsheetEngine } from './spreadsheetPreload';
import { App } from './App';
import { guardDrops } from '../transfer/pageFiles';
import './styles.css';

const app = createApp({
  urls: resolveServiceUrls(window.location),
  // Vite bundles the worker as a file of its own beside the page's (also in the desktop program's table).
  transport: workerTransport(() => new Worker(new URL('../service/requestWorker.ts', import.meta.url)), fetchTransport()),
  localStore: browserLocalStore(),
  bridge: createNativeBridge(),
  timers: browserTimers,
  clock: systemClock,
  pageEvents: browserPageEvents(),
  openSocket: workerOpenSocket(() => new Worker(new URL('../service/socketWorker.ts', import.meta.url)), browserOpenSocket),
  viewport: browserViewport(),
  history: browserHistory(),
  searchWorker: () => new Worker(new URL('../documents/searchWorker.ts', import.meta.url)),
  compareVersion: compareInWorker(() => new Worker(new URL('../history/compareWorker.ts', import.meta.url))),
  transferWorker: () => new Worker(new URL('../transfer/transferWorker.ts', import.meta.url), { type: 'module' }),
});
// A file or link dropped where nothing takes it would replace the page.
guardDrops(window);

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App app={app} />
  </StrictMode>,
);
const stop = app.start();
// The text editors' chunks arrive while the first screen is idle, so opening a note never waits for them.
whenIdle(prefetchTextEditors, 1000);
// Only where the browser says when it is idle, which is where a preloaded script also compiles off the
// page's thread (Chromium, WebView2). WebKit has no idle callbacks and parses a preloaded module on the
// page's thread, for the engine in one task of a few hundred milliseconds: there it waits for the first open.
// Its packages then run one at a time, each in an idle moment of its own.
if ('requestIdleCallback' in window) {
  const idle = (task: () => void) => whenIdle(task, 2000);
  preloadSpreadsheetEngine({
    list: app.documents.store,
    features: app.features.store,
    whenIdle: idle,
    preload: () => spreadsheetEditorModule.preload(idle),
  });
}
// Leaving the page sends every unsaved edit at once, as requests the browser finishes after the page is
// gone; what does not arrive stays journalled for the next start.
const leaving = () => void app.editing.closing(true);
window.addEventListener('beforeunload', leaving);
window.addEventListener(
  'pagehide',
  () => {
    leaving();
    stop();
  },
  { once: true },
);
// The desktop program calls this before it closes the window and waits (at most 2 s) for the answer; it
// passes how many key presses it handed to the page, or nothing where it cannot count them, so the last
// keys typed are in what is sent.
const keys = keyPressCounter(window, browserTimers);
window.__quilletBeforeClose = (passedOn?: number) =>
  keys.arrived(passedOn).then(() => app.editing.closing(false)).then(() => 'flushed' as const);
