import { describe, expect, it } from 'vitest';
import { Text } from '@codemirror/state';
import { NO_QUERY, type FindOptions } from './findCommands';
import { matchCountText, matchPosition, searchQueryOf } from './textFind';

const query = (search: string, options: Partial<FindOptions> = {}) => searchQueryOf({ ...NO_QUERY, search, ...options });

const docOf = (text: string) => Text.of(text.split('\n'));

/** Every match of the query in the text, as the stretches it covers. */
function matches(text: string, search: string, options: Partial<FindOptions> = {}): string[] {
  const q = query(search, options);
  if (!q.valid) return [];
  const found: string[] = [];
  const cursor = q.getCursor(docOf(text));
  for (let next = cursor.next(); !next.done; next = cursor.next()) found.push(`${next.value.from}-${next.value.to}`);
  return found;
}

describe('finding a query in a text', () => {
  it.each([
    ['case folded by default', 'Apple apple APPLE', 'apple', {}, ['0-5', '6-11', '12-17']],
    ['case kept when asked', 'Apple apple APPLE', 'apple', { caseSensitive: true }, ['6-11']],
    ['whole words only', 'cat concat cat.', 'cat', { wholeWord: true }, ['0-3', '11-14']],
    ['CJK as it is written', '三月周报，周报模板', '周报', {}, ['2-4', '5-7']],
    ['a query taken as written: no pattern, no escapes', 'a.b axb a\\nb', 'a.b', {}, ['0-3']],
    ['backslash n stays two characters', 'x\\ny\nx', '\\n', {}, ['1-3']],
    ['a regular expression when asked', 'a1 b22 c', '[a-z]\\d+', { regexp: true }, ['0-2', '3-6']],
    ['an invalid expression finds nothing', 'a(b', '(', { regexp: true }, []],
    ['an empty query finds nothing', 'abc', '', {}, []],
  ])('%s', (_name, text, search, options, expected) => {
    expect(matches(text, search, options)).toEqual(expected);
  });

  it.each([
    ['on a match', { from: 6, to: 11 }, '第 2 / 3 个'],
    ['between matches', { from: 5, to: 5 }, '共 3 个'],
    ['on the last match', { from: 12, to: 17 }, '第 3 / 3 个'],
    ['past the last match', { from: 17, to: 17 }, '共 3 个'],
  ])('counts the matches with the selection %s', (_name, selection, text) => {
    expect(matchCountText(matchPosition(docOf('Apple apple APPLE'), query('apple'), selection))).toBe(text);
  });

  it('counts again once the text or the query changes, not when only the selection moves', () => {
    expect(matchPosition(docOf('apple'), query('apple'), { from: 0, to: 5 })).toMatchObject({ current: 1, total: 1 });
    expect(matchPosition(docOf('apple apple'), query('apple'), { from: 6, to: 11 })).toMatchObject({ current: 2, total: 2 });
    expect(matchPosition(docOf('apple apple'), query('APPLE', { caseSensitive: true }), { from: 6, to: 11 })).toMatchObject({ total: 0 });
  });

  it('says when there is no match, and when there are more than it counts', () => {
    expect(matchCountText(matchPosition(docOf('abc'), query('x'), { from: 0, to: 0 }))).toBe('无结果');
    const many = matchPosition(docOf('a'.repeat(10_005)), query('a'), { from: 0, to: 1 });
    expect(matchCountText(many)).toBe('第 1 / 9999+ 个');
  });
});
