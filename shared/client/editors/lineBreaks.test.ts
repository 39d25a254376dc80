import { ChangeSet } from '@codemirror/state';
import { describe, expect, it } from 'vitest';
import { withPlainLineBreaks, withStoredLineBreaks } from './lineBreaks';

/** The stored text after typing `insert` at `at` of its "\n" form (and deleting `remove` characters there). */
function edited(stored: string, at: number, insert: string, remove = 0): string {
  const plain = withPlainLineBreaks(stored);
  return withStoredLineBreaks(stored, ChangeSet.of([{ from: at, to: at + remove, insert }], plain.length));
}

describe('a stored text edited through the field', () => {
  it.each([
    ['no breaks', 'abc', 1, 'X', 0, 'aXbc'],
    ['"\\n" alone', 'a\nb\nc', 2, 'X', 0, 'a\nXb\nc'],
    ['"\\r\\n" alone, typed after a break', 'a\r\nb\r\nc', 2, 'X', 0, 'a\r\nXb\r\nc'],
    ['"\\r\\n" alone, typed before a break', 'a\r\nb\r\nc', 1, 'X', 0, 'aX\r\nb\r\nc'],
    ['"\\r\\n" alone, a new line takes "\\r\\n"', 'a\r\nb', 3, '\nc', 0, 'a\r\nb\r\nc'],
    ['"\\r\\n" alone, a break deleted whole', 'a\r\nb', 1, '', 1, 'ab'],
    ['"\\r" alone, a new line takes "\\r"', 'a\rb', 3, '\nc', 0, 'a\rb\rc'],
    ['mixed, each break kept where it was', 'a\r\nb\nc\rd', 7, 'X', 0, 'a\r\nb\nc\rdX'],
    ['mixed, a new line takes "\\n"', 'a\r\nb\nc', 0, 'Z\n', 0, 'Z\na\r\nb\nc'],
    ['mixed, an edit across breaks', 'a\r\nb\nc\r\nd', 1, '-', 5, 'a-d'],
  ])('%s', (_case, stored, at, insert, remove, expected) => {
    expect(edited(stored, at, insert, remove)).toBe(expected);
  });

  it('keeps a thirty-line text written with "\\r\\n" byte for byte but for the key typed', () => {
    const stored = Array.from({ length: 30 }, (_, i) => `第 ${i} 行`).join('\r\n');
    const result = edited(stored, 0, '!');
    expect(result).toBe(`!${stored}`);
    expect(result.match(/\r/g)).toHaveLength(29);
  });
});
