import { describe, expect, it } from 'vitest';
import { resolveServiceUrls } from './config';

const built = { http: 'https://api.corvelle.test/quillet/', realtime: 'wss://api.corvelle.test/quillet' };

describe('service addresses', () => {
  it.each([
    ['http://127.0.0.1:43121', 'http://127.0.0.1:43121/quillet', 'ws://127.0.0.1:43121/quillet'],
    ['https://notes.example.test', 'https://notes.example.test/quillet', 'wss://notes.example.test/quillet'],
    ['http://[::1]:8080', 'http://[::1]:8080/quillet', 'ws://[::1]:8080/quillet'],
    ['quillet://localhost', 'https://api.corvelle.test/quillet', 'wss://api.corvelle.test/quillet'],
  ])('a page at %s talks to %s and %s', (href, http, realtime) => {
    const url = new URL(href);
    const location = { protocol: url.protocol, host: url.host, origin: url.protocol.startsWith('http') ? url.origin : 'null' };
    expect(resolveServiceUrls(location, built)).toEqual({ http, realtime });
  });

  it('uses the built addresses when there is no page location', () => {
    expect(resolveServiceUrls(undefined, built).http).toBe('https://api.corvelle.test/quillet');
  });
});
