// The text of a file whose encoding nobody said: UTF-8 (most files), UTF-16 with its byte order mark, or
// GB18030 (what Chinese editions of Windows save by default). Anything else is refused rather than shown
// as mojibake.

export type DecodedText = { readonly text: string; readonly encoding: string } | { readonly refused: string };

export const NOT_TEXT = '不是文本文件';
export const UNKNOWN_ENCODING = '无法识别文件的编码，请另存为 UTF-8 后再导入';

function decode(bytes: Uint8Array, encoding: string): string | null {
  try {
    return new TextDecoder(encoding, { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch {
    return null;
  }
}

// Control characters no text file holds (tab, line breaks and form feed aside): a sign of a binary file.
const BINARY = /[\u0000-\u0008\u000e-\u001a\u001c-\u001f]/;

/** The file's text, its byte order mark dropped; or why it cannot be read as text. */
export function decodeText(bytes: Uint8Array): DecodedText {
  const [a, b, c] = bytes;
  const withMark = (encoding: string, skip: number): DecodedText => {
    const text = decode(bytes.subarray(skip), encoding);
    return text === null ? { refused: UNKNOWN_ENCODING } : BINARY.test(text) ? { refused: NOT_TEXT } : { text, encoding };
  };
  if (a === 0xef && b === 0xbb && c === 0xbf) return withMark('utf-8', 3);
  if (a === 0xff && b === 0xfe) return withMark('utf-16le', 2);
  if (a === 0xfe && b === 0xff) return withMark('utf-16be', 2);
  if (bytes.includes(0)) return { refused: NOT_TEXT };
  for (const encoding of ['utf-8', 'gb18030']) {
    const text = decode(bytes, encoding);
    if (text !== null) return BINARY.test(text) ? { refused: NOT_TEXT } : { text, encoding };
  }
  return { refused: UNKNOWN_ENCODING };
}
