import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { resolveServiceUrls } from '../service/config';
import { browserPageEvents, browserTimers, systemClock } from '../service/environment';
import { browserLocalStore } from '../service/localStore';
import { createNativeBridge } from '../service/nativeBridge';
import { fetchTransport } from '../service/serviceClient';
import { createApp } from './app';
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
});

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App app={app} />
  </StrictMode>,
);
app.start();
