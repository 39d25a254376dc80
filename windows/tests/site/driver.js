// Lets the test harness run code in this page: long-polls the harness for a snippet, runs it, posts the
// result. The harness listens on a fixed loopback port, since this page cannot be told another one.
import { answer } from './lib/answer.js';

const harness = location.protocol === 'http:' ? location.origin : 'http://127.0.0.1:47615';
const AsyncFunction = (async () => {}).constructor;
const page = `${Date.now()}-${Math.random()}`;
window.testSite = { answer };

const post = (path, body) => fetch(harness + path, { method: 'POST', body: JSON.stringify(body) });
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function serve() {
  for (;;) {
    try {
      await post('/hello', { page, href: location.href, top: window === window.top });
      break;
    } catch {
      await pause(200);
    }
  }
  for (;;) {
    let command;
    try {
      const response = await fetch(`${harness}/next?page=${encodeURIComponent(page)}`);
      if (response.status !== 200) continue;
      command = await response.json();
    } catch {
      await pause(200);
      continue;
    }
    let result;
    try {
      result = { ok: true, value: await new AsyncFunction(command.code)() };
    } catch (error) {
      result = { ok: false, errorType: typeof error, error: typeof error === 'string' ? error : String(error) };
    }
    await post('/result', { page, id: command.id, ...result }).catch(() => {});
  }
}

serve();
