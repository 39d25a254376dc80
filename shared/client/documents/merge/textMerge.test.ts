import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { mergeText } from './textMerge';

const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;

describe('mergeText', () => {
  it.each([
    ['edits apart both apply', 'one two three', 'ONE two three', 'one two THREE', 'ONE two THREE'],
    ['an edit made on both sides applies once', 'alpha beta gamma', 'Alpha beta gamma!', 'alpha beta gamma!', 'Alpha beta gamma!'],
    ['our own save coming back while we typed on', 'Hello', 'Hello world', 'Hello wor', 'Hello world'],
    ['typed on inside our own save', 'note: ', 'note: buy green tea', 'note: buy tea', 'note: buy green tea'],
    ['our own replacement coming back as an insertion beside it', 'abc', 'aXc', 'abXc', 'aXc'],
    ['a deletion around the other side\'s change keeps the change', 'keep this sentence here', 'keep here', 'keep this phrase here', 'keep this phrase here'],
    ['a deletion around the other side\'s insertion keeps it', 'abcdef', 'af', 'abcXdef', 'abcXdef'],
    ['overlapping deletions: the union goes', 'abcdefgh', 'aefgh', 'abgh', 'agh'],
    ['deletions apart both go', 'abcdefgh', 'acdefgh', 'abcdefh', 'acdefh'],
    ['an insertion at a deletion\'s edge and the deletion both apply', 'abcdef', 'abef', 'abXcdef', 'abXef'],
    ['insertions at one place are both kept, the smaller first', 'ab', 'aYb', 'aXb', 'aXYb'],
    ['conflicting replacements keep both versions', 'the cat sat', 'the dog sat', 'the cow sat', 'the cowdog sat'],
    ['an astral character stays whole', 'a😀b', 'a😃b', 'a😀bc', 'a😃bc'],
    ['two astral replacements keep both, each whole', 'x😀y', 'x😃y', 'x😄y', 'x😃😄y'],
    ['line ends stay as they come', 'l1\r\nl2', 'l1\r\nl2\r\nl3', 'l0\r\nl1\r\nl2', 'l0\r\nl1\r\nl2\r\nl3'],
    ['one unchanged side gives the other', 'same', 'same', 'changed', 'changed'],
    ['all deleted on one side, text appended at its edge on the other', 'abc', '', 'abcd', 'd'],
    ['empty base, both wrote', '', 'mine', 'theirs', 'minetheirs'],
  ])('%s', (_, base, mine, theirs, merged) => {
    expect(mergeText(base, mine, theirs)).toBe(merged);
    expect(mergeText(base, theirs, mine)).toBe(merged);
    expect(merged).not.toMatch(LONE_SURROGATE);
  });

  it('keeps a passage one side rewrote whole beside the other side\'s edit of it, not letter by letter', () => {
    const before = 'The committee met on Tuesday to review the budget for the coming year and agreed to postpone the decision on the new building until spring.';
    const after = 'Our team gathered last week, discussed several proposals at length, and finally chose to fund the library renovation instead of a new gym.';
    const base = `标题\n${before}\n结尾`;
    const mine = `标题\n${after}\n新的一行\n结尾`;
    const theirs = base.replace('Tuesday', 'Wednesday');
    expect(mergeText(base, mine, theirs)).toBe(`标题\n${after}\n新的一行${before.replace('Tuesday', 'Wednesday')}\n结尾`);
  });

  it('merges few edits in a large text at both ends and in the middle', () => {
    const line = (i: number) => `第 ${i} 行：一些文字 some words 😀\n`;
    const base = Array.from({ length: 20_000 }, (_, i) => line(i)).join('');
    const mine = `开头\n${base.replace(line(10_000), `${line(10_000)}我的插入\n`)}`;
    const theirs = `${base.replace(line(15_000), '')}结尾\n`;
    expect(mergeText(base, mine, theirs)).toBe(`开头\n${base.replace(line(10_000), `${line(10_000)}我的插入\n`).replace(line(15_000), '')}结尾\n`);
  });
});

// ---- generated edits ---------------------------------------------------------------------------------
// Every base character and every inserted run is made of code points no other one has, so that each can be
// found in the result and counted. Half are astral and share their high surrogate with others, which
// tempts a diff to cut between the halves of a pair.

const codePoint = (block: number, i: number) => String.fromCodePoint((i % 2 === 0 ? 0x1f300 : 0x4e00) + block + i);
/**
 * Every third base character is a line feed, so that lines are diffed too; they are not counted. Inserted
 * runs hold none: a diff may as well take a typed line feed for the base's one beside it.
 */
const baseCharacter = (i: number) => (i % 3 === 2 ? '\n' : codePoint(0x100, i));

interface SideEdits {
  /** Indices of base characters this side deleted. */
  readonly deleted: ReadonlySet<number>;
  /** Text this side inserted before the base character of that index (the base length: at the end). */
  readonly inserted: ReadonlyMap<number, string>;
}

const sideEdits = (length: number, block: number) =>
  fc
    .record({
      deletions: fc.array(fc.tuple(fc.nat(length), fc.nat(3)), { maxLength: 3 }),
      insertions: fc.array(fc.tuple(fc.nat(length), fc.integer({ min: 1, max: 3 })), { maxLength: 3 }),
    })
    .map(({ deletions, insertions }): SideEdits => {
      const deleted = new Set<number>();
      for (const [at, count] of deletions) for (let i = at; i < Math.min(length, at + count); i++) deleted.add(i);
      const inserted = new Map<number, string>();
      insertions.forEach(([at, size], run) => {
        const text = Array.from({ length: size }, (_, j) => codePoint(block, run * 4 + j)).join('');
        inserted.set(at, (inserted.get(at) ?? '') + text);
      });
      return { deleted, inserted };
    });

function sideText(base: readonly string[], edits: SideEdits): string {
  let text = '';
  for (let i = 0; i <= base.length; i++) text += (edits.inserted.get(i) ?? '') + (i < base.length && !edits.deleted.has(i) ? base[i] : '');
  return text;
}

const case3 = fc.integer({ min: 0, max: 14 }).chain((length) =>
  fc.record({
    base: fc.constant(Array.from({ length }, (_, i) => baseCharacter(i))),
    mine: sideEdits(length, 0x200),
    theirs: sideEdits(length, 0x300),
  }),
);

const occurrences = (text: string, part: string) => text.split(part).length - 1;

describe('mergeText on generated edits', () => {
  it('keeps every inserted run once, what both kept in order, drops what both deleted, whichever side is mine', () => {
    fc.assert(
      fc.property(case3, ({ base, mine, theirs }) => {
        const baseText = base.join('');
        const merged = mergeText(baseText, sideText(base, mine), sideText(base, theirs));
        expect(mergeText(baseText, sideText(base, theirs), sideText(base, mine))).toBe(merged);
        expect(merged).not.toMatch(LONE_SURROGATE);
        for (const run of [...mine.inserted.values(), ...theirs.inserted.values()]) expect(occurrences(merged, run)).toBe(1);
        let at = -1;
        base.forEach((character, i) => {
          if (character === '\n') return;
          const count = occurrences(merged, character);
          if (mine.deleted.has(i) && theirs.deleted.has(i)) expect(count).toBe(0);
          else expect(count).toBeLessThanOrEqual(1);
          if (!mine.deleted.has(i) && !theirs.deleted.has(i)) {
            expect(count).toBe(1);
            expect(merged.indexOf(character)).toBeGreaterThan(at);
            at = merged.indexOf(character);
          }
        });
      }),
      { numRuns: 2000 },
    );
  });

  it('is the same whichever side is mine, and whole UTF-16, on texts of few characters', () => {
    const text = fc.array(fc.constantFrom('a', 'b', ' ', '\n', '\r\n', '😀', '😃'), { maxLength: 12 }).map((parts) => parts.join(''));
    fc.assert(
      fc.property(text, text, text, (base, mine, theirs) => {
        const merged = mergeText(base, mine, theirs);
        expect(mergeText(base, theirs, mine)).toBe(merged);
        expect(merged).not.toMatch(LONE_SURROGATE);
      }),
      { numRuns: 2000 },
    );
  });

  it('gives the other side when one side is the base', () => {
    fc.assert(
      fc.property(case3, ({ base, theirs }) => {
        const changed = sideText(base, theirs);
        expect(mergeText(base.join(''), base.join(''), changed)).toBe(changed);
        expect(mergeText(base.join(''), changed, base.join(''))).toBe(changed);
      }),
    );
  });
});
