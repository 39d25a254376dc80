import { describe, expect, it, vi } from 'vitest';
import {
  BRIDGE_GLOBAL,
  CLIPBOARD_READ_UNSUPPORTED,
  CLIPBOARD_WRITE_UNSUPPORTED,
  createNativeBridge,
  NativeFailure,
  type BridgeHost,
} from './nativeBridge';

describe('inside the shell', () => {
  function shellHost(invoke: (op: string, args?: Record<string, unknown>) => Promise<unknown>) {
    const open = vi.fn();
    const clipboard = { readText: vi.fn(), writeText: vi.fn() };
    const host = { [BRIDGE_GLOBAL]: { invoke: vi.fn(invoke) }, open, navigator: { clipboard } };
    return { host, invoke: host[BRIDGE_GLOBAL].invoke, open, clipboard };
  }

  it('calls the native operations with their arguments and never the browser', async () => {
    const { host, invoke, open, clipboard } = shellHost(async (op) => (op === 'clipboard.readText' ? '剪贴板' : null));
    const bridge = createNativeBridge(host);
    expect(bridge.isInsideShell()).toBe(true);
    expect(await bridge.readClipboardText()).toBe('剪贴板');
    await bridge.writeClipboardText('写入');
    await bridge.openExternal('https://example.test/');
    expect(invoke.mock.calls).toEqual([
      ['clipboard.readText', undefined],
      ['clipboard.writeText', { text: '写入' }],
      ['opener.openUrl', { url: 'https://example.test/' }],
    ]);
    expect(open).not.toHaveBeenCalled();
    expect(clipboard.readText).not.toHaveBeenCalled();
  });

  it.each([
    ['readClipboardText', (b: ReturnType<typeof createNativeBridge>) => b.readClipboardText()],
    ['writeClipboardText', (b: ReturnType<typeof createNativeBridge>) => b.writeClipboardText('x')],
    ['openExternal', (b: ReturnType<typeof createNativeBridge>) => b.openExternal('file:///etc/passwd')],
  ])('%s: a native failure carries no text for the user, only its description', async (_name, call) => {
    const { host } = shellHost(async () => {
      throw 'operation not permitted';
    });
    const failure = await call(createNativeBridge(host)).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(NativeFailure);
    expect((failure as NativeFailure).message).toBe('');
    expect((failure as NativeFailure).description).toBe('operation not permitted');
  });

  it('looks for the shell afresh on every call', () => {
    const host: { [BRIDGE_GLOBAL]?: unknown } = {};
    const bridge = createNativeBridge(host as BridgeHost);
    expect(bridge.isInsideShell()).toBe(false);
    host[BRIDGE_GLOBAL] = { invoke: async () => null };
    expect(bridge.isInsideShell()).toBe(true);
  });
});

describe('as a plain web page', () => {
  it('uses the browser clipboard and opens links in a new context without opener or referrer', async () => {
    const open = vi.fn();
    const clipboard = { readText: vi.fn(async () => 'from browser'), writeText: vi.fn(async () => undefined) };
    const bridge = createNativeBridge({ open, navigator: { clipboard } });
    expect(bridge.isInsideShell()).toBe(false);
    expect(await bridge.readClipboardText()).toBe('from browser');
    await bridge.writeClipboardText('to browser');
    await bridge.openExternal('https://example.test/');
    expect(clipboard.writeText).toHaveBeenCalledWith('to browser');
    expect(open).toHaveBeenCalledWith('https://example.test/', '_blank', 'noopener,noreferrer');
  });

  it('fails with its own texts where the browser has no clipboard access', async () => {
    const bridge = createNativeBridge({ navigator: {} });
    await expect(bridge.readClipboardText()).rejects.toThrow(CLIPBOARD_READ_UNSUPPORTED);
    await expect(bridge.writeClipboardText('x')).rejects.toThrow(CLIPBOARD_WRITE_UNSUPPORTED);
  });

  it('passes on the browser refusing clipboard access with its own message', async () => {
    const refusal = new DOMException('Read permission denied.', 'NotAllowedError');
    const bridge = createNativeBridge({ navigator: { clipboard: { readText: () => Promise.reject(refusal) } } });
    await expect(bridge.readClipboardText()).rejects.toBe(refusal);
  });
});
