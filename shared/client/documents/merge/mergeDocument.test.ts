import { describe, expect, it } from 'vitest';
import { mergeDocument, type MergeSide } from './mergeDocument';

const side = (title: string, content: string): MergeSide => ({ title, content });
const tasks = (...titles: string[]) =>
  JSON.stringify({ version: 1, tasks: titles.map((title, i) => ({ id: `t${i}`, parentId: null, title, description: '', link: '', createdAt: 'c', completedAt: null })) });

describe('mergeDocument', () => {
  it.each([
    ['text', 'one two', 'ONE two', 'one TWO', 'ONE TWO'],
    ['markdown', '# 标题\n正文', '# 新标题\n正文', '# 标题\n正文，补充', '# 新标题\n正文，补充'],
    ['todo', tasks('甲', '乙'), tasks('甲改', '乙'), tasks('甲', '乙改'), tasks('甲改', '乙改')],
  ])('merges the contents of a %s document by its rules', (type, base, mine, theirs, content) => {
    expect(mergeDocument(type, side('t', base), side('t', mine), side('t', theirs))).toEqual({ kind: 'merged', title: 't', content });
  });

  it.each([
    ['only theirs changed it', '原', '原', '他的', '他的'],
    ['only mine changed it', '原', '我的', '原', '我的'],
    ['both changed it alike', '原', '同', '同', '同'],
    ['both changed it differently: mine', '原', '我的', '他的', '我的'],
  ])('takes the title three-way: %s', (_, base, mine, theirs, title) => {
    expect(mergeDocument('text', side(base, 'a'), side(mine, 'ab'), side(theirs, 'ca'))).toEqual({ kind: 'merged', title, content: 'cab' });
  });

  it.each([
    ['mine equals theirs', 'b', 'x', 'x', 'x'],
    ['mine is the base', 'b', 'b', 'x', 'x'],
    ['theirs is the base', 'b', 'x', 'b', 'x'],
  ])('merges any type, unknown ones and unreadable content included, when %s', (_, base, mine, theirs, content) => {
    for (const type of ['drawing', 'spreadsheet', 'todo']) {
      expect(mergeDocument(type, side('t', base), side('t', mine), side('t', theirs))).toEqual({ kind: 'merged', title: 't', content });
    }
  });

  it.each([
    ['a type this client cannot read', 'drawing', 'b', 'm', 't'],
    ['a task list that is no task list on one side', 'todo', tasks('甲'), 'not json', tasks('乙')],
    ['a workbook whose cells cannot be matched', 'spreadsheet', '{}', '{"sheets":{"a":{}}}', '{"sheets":{"b":{}}}'],
  ])('leaves %s to a copy', (_, type, base, mine, theirs) => {
    expect(mergeDocument(type, side('t', base), side('我的', mine), side('t', theirs))).toEqual({ kind: 'copy' });
  });
});
