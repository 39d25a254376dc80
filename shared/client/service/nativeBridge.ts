// The page side of the bridge to the desktop shell, with the plain-web-page fallbacks.
//
// The shell defines `window.__quilletBridge` before any page script runs:
//   invoke(operation, args) → Promise, rejecting with a plain description text.
// Operations: "clipboard.readText" () → string; "clipboard.writeText" ({ text }); "opener.openUrl" ({ url }).

export interface ShellBridge {
  invoke(operation: string, args?: Record<string, unknown>): Promise<unknown>;
}

export const BRIDGE_GLOBAL = '__quilletBridge';

export const CLIPBOARD_READ_UNSUPPORTED = '当前浏览器不支持读取剪贴板，请使用 HTTPS 并检查浏览器权限';
export const CLIPBOARD_WRITE_UNSUPPORTED = '当前浏览器不支持写入剪贴板，请使用 HTTPS 并检查浏览器权限';

/**
 * A native operation that failed. It carries no text for the user (callers show their own fallback);
 * the shell's description is kept for the developer console.
 */
export class NativeFailure extends Error {
  constructor(readonly description: string) {
    super('');
    this.name = 'NativeFailure';
  }
}

export interface NativeBridge {
  isInsideShell(): boolean;
  readClipboardText(): Promise<string>;
  writeClipboardText(text: string): Promise<void>;
  openExternal(url: string): Promise<void>;
}

/** The parts of the page the fallbacks use. */
export interface BridgeHost {
  readonly [BRIDGE_GLOBAL]?: unknown;
  readonly navigator?: { clipboard?: Partial<Pick<Clipboard, 'readText' | 'writeText'>> };
  open?(url: string, target: string, features: string): unknown;
}

function shellOf(host: BridgeHost): ShellBridge | null {
  const candidate = host[BRIDGE_GLOBAL] as Partial<ShellBridge> | undefined;
  return candidate && typeof candidate.invoke === 'function' ? (candidate as ShellBridge) : null;
}

async function invokeNative(shell: ShellBridge, operation: string, args?: Record<string, unknown>): Promise<unknown> {
  try {
    return await shell.invoke(operation, args);
  } catch (error) {
    throw new NativeFailure(typeof error === 'string' ? error : error instanceof Error ? error.message : String(error));
  }
}

/** Each call looks for the shell afresh. */
export function createNativeBridge(host: BridgeHost = globalThis as unknown as BridgeHost): NativeBridge {
  return {
    isInsideShell: () => shellOf(host) !== null,

    async readClipboardText() {
      const shell = shellOf(host);
      if (shell) {
        const text = await invokeNative(shell, 'clipboard.readText');
        if (typeof text !== 'string') throw new NativeFailure('clipboard holds no text');
        return text;
      }
      const clipboard = host.navigator?.clipboard;
      if (typeof clipboard?.readText !== 'function') throw new Error(CLIPBOARD_READ_UNSUPPORTED);
      return clipboard.readText();
    },

    async writeClipboardText(text) {
      const shell = shellOf(host);
      if (shell) {
        await invokeNative(shell, 'clipboard.writeText', { text });
        return;
      }
      const clipboard = host.navigator?.clipboard;
      if (typeof clipboard?.writeText !== 'function') throw new Error(CLIPBOARD_WRITE_UNSUPPORTED);
      await clipboard.writeText(text);
    },

    async openExternal(url) {
      const shell = shellOf(host);
      if (shell) {
        await invokeNative(shell, 'opener.openUrl', { url });
        return;
      }
      host.open?.(url, '_blank', 'noopener,noreferrer');
    },
  };
}
