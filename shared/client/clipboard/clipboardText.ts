import { StoreKeys, type LocalStore } from '../base/localStore';
import { makeRequestId, type RandomSource } from '../service/requestId';

/** The service refuses anything longer, so nothing longer is ever sent. */
export const CLIPBOARD_MAX_BYTES = 32 * 1024;

export const CLIPBOARD_EMPTY_MESSAGE = '剪贴板中没有纯文本内容';
export const CLIPBOARD_TOO_LONG_MESSAGE = '剪贴板文本超过 32 KB，暂不支持同步';

const encoder = new TextEncoder();

/** Bytes of the text as UTF-8, which is how the service counts the limit. */
export function utf8Length(text: string): number {
  return encoder.encode(text).length;
}

/** Why the text cannot be sent, or null when it can. */
export function clipboardTextProblem(text: string): string | null {
  if (text === '') return CLIPBOARD_EMPTY_MESSAGE;
  // Every UTF-16 unit is at most 3 UTF-8 bytes, so short texts need no encoding at all.
  if (text.length * 3 > CLIPBOARD_MAX_BYTES && utf8Length(text) > CLIPBOARD_MAX_BYTES) return CLIPBOARD_TOO_LONG_MESSAGE;
  return null;
}

/** Fails with the text for the user when the text is not fit to be sent by hand. */
export function validateClipboardText(text: string): string {
  const problem = clipboardTextProblem(text);
  if (problem) throw new Error(problem);
  return text;
}

/**
 * This installation's name as the source of what it publishes: made once and kept for good, across
 * sign-outs and accounts, so that an item this machine sent is recognised when it comes back.
 */
export function getDeviceId(localStore: LocalStore, random?: RandomSource): string {
  const stored = localStore.get(StoreKeys.clipboardDeviceId);
  if (stored) return stored;
  const made = makeRequestId(random);
  localStore.set(StoreKeys.clipboardDeviceId, made);
  return made;
}
