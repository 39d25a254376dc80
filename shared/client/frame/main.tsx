import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { resolveServiceUrls } from '../service/config';
import { browserPageEvents, browserTimers, systemClock } from '../service/environment';
import { browserLocalStore } from '../service/localStore';
import { createNativeBridge } from '../service/nativeBridge';
import { browserOpenSocket } from '../service/realtime';
import { fetchTransport } from '../service/serviceClient';
import { createApp } from './app';
import { browserHistory, browserViewport } from './frameModel';
import { App } from './App';
import './styles.css';

const app = createApp({
  urls: resolveServiceUrls(window.location),
  transport: fetchTransport(),
  localStore: browserLocalStore(),
  bridge: createNativeBridge(),
  timers: browserTimers,
  clock: systemClock,
  pageEvents: browserPageEvents(),
  openSocket: browserOpenSocket,
  viewport: browserViewport(),
  history: browserHistory(),
});

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App app={app} />
  </StrictMode>,
);
const stop = app.start();
// Closing the window ends the realtime channel; nothing is saved on the way out.
window.addEventListener('pagehide', stop, { once: true });
