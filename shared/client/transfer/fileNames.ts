// Names of the files a document leaves as, and the titles files come in with.

/** What an empty title is saved as. */
export const UNTITLED_FILE = '无标题文档';

// Characters no common file system takes in a name (Windows' reserved ones, the path separators, control
// characters), and the names Windows keeps for devices.
const UNSAFE_CHARACTERS = /[\\/:*?"<>|\u0000-\u001f\u007f]/g;
const DEVICE_NAMES = /^(con|prn|aux|nul|com[0-9]|lpt[0-9])$/i;
/** Room for the extension and a " (12)" in a name most file systems cut at 255 bytes. */
const MAX_STEM_CHARACTERS = 120;

/**
 * The stem of the file a document is saved as: its title with each character a file name cannot hold
 * replaced by "_", no dots or blanks at the ends (Windows drops them), "无标题文档" when nothing is left.
 */
export function fileStem(title: string): string {
  const cleaned = Array.from(title.replace(UNSAFE_CHARACTERS, '_').replace(/^[\s.]+|[\s.]+$/g, ''))
    .slice(0, MAX_STEM_CHARACTERS)
    .join('')
    .replace(/[\s.]+$/, '');
  if (cleaned === '') return UNTITLED_FILE;
  return DEVICE_NAMES.test(cleaned) ? `${cleaned}_` : cleaned;
}

export function fileName(title: string, extension: string): string {
  return `${fileStem(title)}.${extension}`;
}

/** Gives out names unique within one folder, case aside: the second "a.txt" is "a (2).txt". */
export function uniqueNames(): (name: string) => string {
  const taken = new Set<string>();
  return (name) => {
    const dot = name.lastIndexOf('.');
    const [stem, extension] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ''];
    let candidate = name;
    for (let n = 2; taken.has(candidate.toLowerCase()); n++) candidate = `${stem} (${n})${extension}`;
    taken.add(candidate.toLowerCase());
    return candidate;
  };
}

/** A file name's extension, lower-cased, without the dot; empty when it has none. */
export function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}

/** A title's limit in characters for a title made from a file name, as the rename dialog holds one. */
const TITLE_FROM_NAME_MAX = 100;

/** The title a file comes in with: its name without folders and extension, blanks trimmed, cut to 100 characters. */
export function titleFromFileName(name: string): string {
  const base = name.slice(Math.max(name.lastIndexOf('/'), name.lastIndexOf('\\')) + 1);
  const dot = base.lastIndexOf('.');
  const stem = (dot > 0 ? base.slice(0, dot) : base).trim();
  return Array.from(stem).slice(0, TITLE_FROM_NAME_MAX).join('');
}

/** The backup zip's name: the day it was made, in the user's own time. */
export function archiveName(now: Date): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `文档备份-${now.getFullYear()}${pad(now.getMonth() + 1)}${pad(now.getDate())}.zip`;
}
