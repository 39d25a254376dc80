import { describe, expect, it } from 'vitest';
import { NO_QUERY, type FindOptions } from './findCommands';
import { docOf, matchCountText, matchPosition, nextMatch, previousMatch, replaceAll, replaceNext, searchQueryOf } from './textFind';

const query = (search: string, options: Partial<FindOptions> = {}) => searchQueryOf({ ...NO_QUERY, search, ...options });

/** Every match of the query in the text, as the stretches it covers. */
function matches(text: string, search: string, options: Partial<FindOptions> = {}): string[] {
  const found: string[] = [];
  const q = query(search, options);
  let at = { from: 0, to: 0 };
  for (let match = nextMatch(docOf(text), q, at); match && match.from >= at.to && !(match.from === at.from && match.to === at.to); match = nextMatch(docOf(text), q, at)) {
    found.push(`${match.from}-${match.to}`);
    at = match;
  }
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

  it('steps to the next and previous match, going round at the ends and past the selected one', () => {
    const doc = docOf('one two one two one');
    const q = query('one');
    expect(nextMatch(doc, q, { from: 0, to: 0 })).toEqual({ from: 0, to: 3 });
    expect(nextMatch(doc, q, { from: 0, to: 3 })).toEqual({ from: 8, to: 11 });
    expect(nextMatch(doc, q, { from: 16, to: 19 })).toEqual({ from: 0, to: 3 });
    expect(previousMatch(doc, q, { from: 8, to: 11 })).toEqual({ from: 0, to: 3 });
    expect(previousMatch(doc, q, { from: 0, to: 3 })).toEqual({ from: 16, to: 19 });
    expect(previousMatch(doc, q, { from: 5, to: 5 })).toEqual({ from: 0, to: 3 });
    expect(nextMatch(doc, query('zzz'), { from: 0, to: 0 })).toBeNull();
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

describe('replacing', () => {
  it('selects the next match first, then replaces the selected one and selects the one after', () => {
    const q = query('cat', { replace: 'dog' });
    expect(replaceNext('a cat, a cat', q, { from: 0, to: 0 })).toEqual({ select: { from: 2, to: 5 } });
    expect(replaceNext('a cat, a cat', q, { from: 2, to: 5 })).toEqual({ edit: { text: 'a dog, a cat', selectionStart: 9, selectionEnd: 12 } });
    // The last one replaced: nothing after it to select, the caret follows the replacement.
    expect(replaceNext('a dog, a cat', q, { from: 9, to: 12 })).toEqual({ edit: { text: 'a dog, a dog', selectionStart: 12, selectionEnd: 12 } });
    expect(replaceNext('a dog', q, { from: 0, to: 0 })).toBeNull();
  });

  it.each([
    ['literal text, "$&" included', 'a.b a.b axb', 'a.b', '$&!', {}, '$&! $&! axb'],
    ['groups of an expression', 'x=1, y=22', '(\\w)=(\\d+)', '$2:$1 ($&) $$', { regexp: true }, '1:x (x=1) $, 22:y (y=22) $'],
    ['an unknown group stays as written', 'ab', '(a)', '$2$1', { regexp: true }, '$2ab'],
    ['case folded matches, each replaced', 'Cat cAT', 'cat', 'dog', {}, 'dog dog'],
    ['CJK into an empty replacement', '周报：周报', '周报', '', {}, '：'],
  ])('all at once: %s', (_name, text, search, replace, options, expected) => {
    expect(replaceAll(text, query(search, { replace, ...options }), { from: 0, to: 0 })?.text).toBe(expected);
  });

  it.each([
    ['after the matches', 'aa x aa', 7, 'bbb x bbb', 9],
    ['inside a match', 'aa x aa', 1, 'bbb x bbb', 0],
    ['before every match', 'x aa', 1, 'x bbb', 1],
  ])('all at once keeps the caret before the same text: %s', (_name, text, caret, replaced, moved) => {
    expect(replaceAll(text, query('aa', { replace: 'bbb' }), { from: caret, to: caret })).toEqual({ text: replaced, selectionStart: moved, selectionEnd: moved });
  });

  it('replaces nothing when nothing matches', () => {
    expect(replaceAll('abc', query('x', { replace: 'y' }), { from: 0, to: 0 })).toBeNull();
  });
});
