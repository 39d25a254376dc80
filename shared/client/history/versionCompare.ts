// What restoring a version would change: the current text against the version's, line by line, and inside a
// changed passage word by word (Chinese character by character), so a one-word edit in a long paragraph
// shows as that word.
import { diffLines, diffWordsWithSpace } from 'diff';
import { readableText } from './readableText';

export type DiffKind = 'same' | 'added' | 'removed';

/** A run of text: in both, only in the version ("added" by a restore) or only in the current text ("removed"). */
export interface DiffPart {
  readonly kind: DiffKind;
  readonly text: string;
}

/** A version as the preview shows it: its readable text, and its runs against the current text when they could be worked out. */
export interface VersionPreview {
  readonly text: string;
  /** Null when the texts are too far apart to compare in reasonable time. */
  readonly parts: readonly DiffPart[] | null;
}

/** Past this the comparison gives up: a diff the user could not read anyway, and seconds of work. */
export const COMPARE_TIMEOUT_MS = 3000;
/** Changed passages are compared word by word up to this length on each side. */
const REFINE_UP_TO = 4000;

export function compareTexts(current: string, version: string): DiffPart[] | null {
  const lines = diffLines(current, version, { timeout: COMPARE_TIMEOUT_MS });
  if (!lines) return null;
  const parts: DiffPart[] = [];
  const push = (kind: DiffKind, text: string) => {
    if (!text) return;
    const last = parts[parts.length - 1];
    if (last && last.kind === kind) parts[parts.length - 1] = { kind, text: last.text + text };
    else parts.push({ kind, text });
  };
  for (let i = 0; i < lines.length; i++) {
    const change = lines[i]!;
    const next = lines[i + 1];
    // A removed run followed by an added one is a changed passage: show what changed inside it.
    if (change.removed && next?.added && change.value.length <= REFINE_UP_TO && next.value.length <= REFINE_UP_TO) {
      const inner = diffWordsWithSpace(change.value, next.value);
      const kept = inner.reduce((sum, run) => sum + (kindOf(run) === 'same' ? run.value.length : 0), 0);
      // A passage rewritten through and through reads better as the old lines and the new ones than as
      // scattered letters the two happen to share.
      if (kept * 3 >= Math.max(change.value.length, next.value.length)) {
        for (const run of inner) push(kindOf(run), run.value);
        i++;
        continue;
      }
    }
    push(kindOf(change), change.value);
  }
  return parts;
}

function kindOf(change: { added: boolean; removed: boolean }): DiffKind {
  return change.added ? 'added' : change.removed ? 'removed' : 'same';
}

/** The preview of a version of a document of `type`, compared as the user reads both texts. */
export function previewVersion(type: string, current: string, version: string): VersionPreview {
  const text = readableText(type, version);
  return { text, parts: compareTexts(readableText(type, current), text) };
}

/** A stretch of the preview as drawn: a run, or unchanged lines folded away. */
export type PreviewBlock = DiffPart | { readonly kind: 'folded'; readonly lines: number };

/**
 * Unchanged stretches longer than twice the context keep only `context` lines next to each change; a long
 * document with one change draws a few lines, not the whole text.
 */
export function foldUnchanged(parts: readonly DiffPart[], context = 3): PreviewBlock[] {
  const blocks: PreviewBlock[] = [];
  parts.forEach((part, index) => {
    if (part.kind !== 'same') return blocks.push(part);
    const lines = part.text.split('\n');
    // The first piece ends the changed line before unless that change ended its line; the last piece
    // starts the changed line after (empty when this stretch ends its line).
    const keepBefore = index > 0 ? context + (parts[index - 1]!.text.endsWith('\n') ? 0 : 1) : 0;
    const keepAfter = index < parts.length - 1 ? context + 1 : 0;
    if (parts.length === 1 || lines.length <= keepBefore + keepAfter + 1) return blocks.push(part);
    const head = lines.slice(0, keepBefore).join('\n');
    const tail = lines.slice(lines.length - keepAfter).join('\n');
    if (head) blocks.push({ kind: 'same', text: `${head}\n` });
    blocks.push({ kind: 'folded', lines: lines.length - keepBefore - keepAfter });
    if (tail) blocks.push({ kind: 'same', text: tail });
  });
  return blocks;
}
