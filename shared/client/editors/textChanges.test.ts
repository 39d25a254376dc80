import { makeDiff } from '@sanity/diff-match-patch';
import { describe, expect, it, vi } from 'vitest';
import { changedStretches, DIFF_TIMEOUT_SECONDS, replacement, type TextChange } from './textChanges';

vi.mock('@sanity/diff-match-patch', async (importOriginal) => {
  const actual = await importOriginal<typeof import('@sanity/diff-match-patch')>();
  return { ...actual, makeDiff: vi.fn(actual.makeDiff) };
});

/** The changes applied to `text`, all at once, as an editor applies a set of changes. */
function applied(text: string, changes: readonly TextChange[]): string {
  let result = '';
  let position = 0;
  for (const change of changes) {
    result += text.slice(position, change.from) + change.insert;
    position = change.to;
  }
  return result + text.slice(position);
}

const long = Array.from({ length: 12_000 }, (_, i) => String.fromCharCode(97 + (i % 23))).join('');

describe('replacement', () => {
  it.each([
    ['same', 'abc', 'abc', null],
    ['insert inside', 'abcd', 'abXcd', { from: 2, to: 2, insert: 'X' }],
    ['delete at the end', 'abcd', 'ab', { from: 2, to: 4, insert: '' }],
    ['replace all', 'abc', 'xyz', { from: 0, to: 3, insert: 'xyz' }],
    ['repeated letters', 'aaa', 'aaaa', { from: 3, to: 3, insert: 'a' }],
    ['from empty', '', 'new', { from: 0, to: 0, insert: 'new' }],
    // Longer than the blocks compared at once: the change lies beyond, at or across their bounds.
    ['long, inserted far in', long, `${long.slice(0, 8193)}字${long.slice(8193)}`, { from: 8193, to: 8193, insert: '字' }],
    ['long, first character replaced', long, `字${long.slice(1)}`, { from: 0, to: 1, insert: '字' }],
    ['long, cut at a block bound', long, long.slice(0, 4096), { from: 4096, to: long.length, insert: '' }],
    ['long, replaced across a bound', long, `${long.slice(0, 4000)}字字${long.slice(4200)}`, { from: 4000, to: 4200, insert: '字字' }],
    ['long, grown at the start', long, `字${long}`, { from: 0, to: 0, insert: '字' }],
  ])('%s', (_name, from, to, change) => {
    expect(replacement(from, to)).toEqual(change);
    if (change) expect(applied(from, [change])).toBe(to);
  });
});

describe('changedStretches', () => {
  it.each([
    ['equal', 'abc', 'abc', []],
    ['one insertion', 'hello world', 'hello brave world', [{ from: 6, to: 6, insert: 'brave ' }]],
    ['near both ends', 'one two three', '0 one two three 4', [{ from: 0, to: 0, insert: '0 ' }, { from: 13, to: 13, insert: ' 4' }]],
    ['removed and added apart', 'first, middle, last', 'first middle, last!', [{ from: 5, to: 6, insert: '' }, { from: 19, to: 19, insert: '!' }]],
    ['replaced at both ends', 'Xab cd efY', 'Zab cd efW', [{ from: 0, to: 1, insert: 'Z' }, { from: 9, to: 10, insert: 'W' }]],
    ['all removed', 'gone', '', [{ from: 0, to: 4, insert: '' }]],
    // A character outside the basic plane is one unit to the user: a stretch never splits its two halves.
    ['astral characters', 'a😀b😀c', 'a😃b😀c!', [{ from: 1, to: 3, insert: '😃' }, { from: 7, to: 7, insert: '!' }]],
    ['long, edited far apart', long, `字${long.slice(0, 6000)}中${long.slice(6000)}尾`, [
      { from: 0, to: 0, insert: '字' },
      { from: 6000, to: 6000, insert: '中' },
      { from: long.length, to: long.length, insert: '尾' },
    ]],
  ])('%s', (_name, from, to, stretches) => {
    // Time enough to find the smallest stretches however busy the machine; the bound itself is tested below.
    const found = changedStretches(from, to, 10);
    expect(found).toEqual(stretches);
    expect(applied(from, found)).toBe(to);
  });

  it('diffs only what lies between the common ends of a huge text, with a bound on its time', () => {
    const huge = 'x'.repeat(5_000_000);
    const edited = `${huge.slice(0, 2_500_000)}ab${huge.slice(2_500_001)}`;
    vi.mocked(makeDiff).mockClear();
    expect(changedStretches(huge, edited)).toEqual([{ from: 2_500_000, to: 2_500_001, insert: 'ab' }]);
    expect(vi.mocked(makeDiff).mock.calls).toEqual([['x', 'ab', { timeout: DIFF_TIMEOUT_SECONDS }]]);
    // An insertion alone is not diffed at all.
    vi.mocked(makeDiff).mockClear();
    expect(changedStretches(huge, `${huge}!`)).toEqual([{ from: 5_000_000, to: 5_000_000, insert: '!' }]);
    expect(makeDiff).not.toHaveBeenCalled();
  });

  it('still gives the new text when the diff gives up refining two unrelated huge texts', () => {
    let seed = 7;
    const random = (length: number) => Array.from({ length }, () => String.fromCharCode(97 + ((seed = (seed * 48271) % 2147483647) % 26))).join('');
    const from = random(200_000);
    const to = random(200_000);
    expect(applied(from, changedStretches(from, to))).toBe(to);
  });
});
