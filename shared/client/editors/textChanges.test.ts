import { makeDiff } from '@sanity/diff-match-patch';
import { describe, expect, it, onTestFinished, vi } from 'vitest';
import { CHANGED_LINES_UP_TO, CHARACTER_DIFF_UP_TO, changedStretches, DIFF_BUDGET_MS, replacement, type TextChange } from './textChanges';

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
    // Untimed, so the smallest stretches are found however busy the machine; the bound itself is tested below.
    const found = changedStretches(from, to, false);
    expect(found).toEqual(stretches);
    expect(applied(from, found)).toBe(to);
  });

  describe('a huge text', () => {
    const lines = Array.from({ length: 100_000 }, (_, i) => `第 ${i} 行`);
    const huge = lines.join('\n');
    const edited = (change: (line: string, index: number) => string) => lines.map(change).join('\n');

    it('diffs by characters only what lies between the common ends, with a bound on its time', () => {
      vi.mocked(makeDiff).mockClear();
      // The clock stands still, so a busy machine cannot spend the budget on the scan before the diff.
      const clock = vi.spyOn(performance, 'now').mockReturnValue(1_000);
      onTestFinished(() => clock.mockRestore());
      const one = `${huge.slice(0, 500_000)}改${huge.slice(500_001)}`;
      expect(changedStretches(huge, one)).toEqual([{ from: 500_000, to: 500_001, insert: '改' }]);
      expect(vi.mocked(makeDiff).mock.calls).toEqual([[huge[500_000], '改', { timeout: expect.any(Number), checkLines: false }]]);
      const { timeout } = vi.mocked(makeDiff).mock.calls[0]![2]!;
      expect(timeout).toBeGreaterThan(0);
      expect(timeout).toBeLessThanOrEqual(DIFF_BUDGET_MS / 1000);
    });

    it.each([
      ['grown at both ends', `开头\n${huge}\n结尾`, [{ from: 0, to: 0, insert: '开头\n' }, { from: huge.length, to: huge.length, insert: '\n结尾' }]],
      ['cut at both ends', huge.slice(4, -3), [{ from: 0, to: 4, insert: '' }, { from: huge.length - 3, to: huge.length, insert: '' }]],
      ['three lines far apart', edited((line, i) => (i % 40_000 === 10_000 ? `${line}改` : line)), [10_000, 50_000, 90_000].map((i) => {
        const end = lines.slice(0, i + 1).join('\n').length;
        return { from: end, to: end, insert: '改' };
      })],
    ])('%s: only the lines that differ are diffed by characters', (_name, to, stretches) => {
      vi.mocked(makeDiff).mockClear();
      const found = changedStretches(huge, to, false);
      expect(found).toEqual(stretches);
      expect(applied(huge, found)).toBe(to);
      for (const [from, into] of vi.mocked(makeDiff).mock.calls) expect(from!.length + into!.length).toBeLessThanOrEqual(CHARACTER_DIFF_UP_TO);
    });

    it('is replaced as one stretch when more lines changed than are worth diffing', () => {
      const everywhere = edited((line, i) => (i % 400 === 0 ? `${line}改` : line));
      expect(lines.length / 400).toBeGreaterThan(CHANGED_LINES_UP_TO);
      const found = changedStretches(huge, everywhere, false);
      expect(found).toHaveLength(1);
      expect(applied(huge, found)).toBe(everywhere);
    });
  });

  it('still gives the new text when the diff gives up refining two unrelated huge texts', () => {
    let seed = 7;
    const random = (length: number) => Array.from({ length }, () => String.fromCharCode(97 + ((seed = (seed * 48271) % 2147483647) % 26))).join('');
    const from = random(200_000);
    const to = random(200_000);
    expect(applied(from, changedStretches(from, to))).toBe(to);
  });
});
