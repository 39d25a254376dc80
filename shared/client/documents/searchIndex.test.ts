import { describe, expect, it } from 'vitest';
import { markWords, queryWords, SearchIndex, searchIndexInbox, snippetAt, type IndexAnswer, type SearchMatch } from './searchIndex';

const tasks = (...items: Array<{ title: string; description?: string }>) =>
  JSON.stringify({
    version: 1,
    tasks: items.map((item, i) => ({ id: `t${i}`, parentId: null, createdAt: '2026-01-01T00:00:00.000Z', description: '', ...item })),
  });

const workbook = (cells: Record<string, unknown>) =>
  JSON.stringify({ id: 'sheet-x', name: 'Book', sheets: { s1: { name: 'Sheet1', cellData: { 0: cells } } } });

/** The marked parts of a text, as the row shows them. */
const marked = (text: string, marks: SearchMatch['title']) => marks.map(([from, to]) => text.slice(from, to));

function found(title: string, type: string, content: string, query: string): SearchMatch | undefined {
  const index = new SearchIndex();
  index.put('d', title, type, content);
  return index.search(queryWords(query))[0]?.[1];
}

describe('finding a document', () => {
  it.each([
    // query, title, type, content, found?
    ['every word, in title or text', '周报', 'text', '本周完成 Report 与测试', 'report 周报', true],
    ['one word missing', '周报', 'text', '本周完成', '周报 预算', false],
    ['a CJK substring', '三月周报', 'text', '', '周报', true],
    ['a Latin substring', 'x', 'text', 'the quarterly report', 'port', true],
    ['case', 'x', 'text', 'Hello WORLD', 'hello world', true],
    ['full-width letters and digits in the text', 'x', 'text', 'ＡＢＣ１２３', 'abc123', true],
    ['full-width query, half-width text', 'x', 'text', 'abc123', 'ＡＢＣ１２３', true],
    ['half-width kana', 'x', 'text', 'ｶﾀｶﾅ', 'カタカナ', true],
    ['an ideographic space between words', 'x', 'text', 'alpha beta', 'alpha\u3000beta', true],
    ['task titles and descriptions', 'x', 'todo', tasks({ title: '买牛奶' }, { title: '写周报', description: '周五之前' }), '周五 牛奶', true],
    ['not a task list\'s JSON', 'x', 'todo', tasks({ title: '买牛奶' }), 'parentId', false],
    ['a task list that cannot be read, by its text', 'x', 'todo', 'not json 计划', '计划', true],
    ['cell values', 'x', 'spreadsheet', workbook({ 0: { v: '预算' }, 1: { v: 4200 }, 2: { p: { body: { dataStream: '富文本\r\n' } } } }), '预算 4200 富文本', true],
    ['not a workbook\'s JSON', 'x', 'spreadsheet', workbook({ 0: { v: '预算' } }), 'cellData', false],
    ['a type this version does not know, by its title only', '幻灯片', 'slides', '{"slide":"内容"}', '内容', false],
  ])('%s', (_name, title, type, content, query, expected) => {
    expect(found(title, type, content, query) !== undefined).toBe(expected);
  });

  it('a blank query finds nothing', () => {
    expect(queryWords(' \u3000\t')).toEqual([]);
    const index = new SearchIndex();
    index.put('d', 'a', 'text', 'a');
    expect(index.search([])).toEqual([]);
  });
});

describe('what a match shows', () => {
  it('marks every word in the title, on the title\'s own characters', () => {
    const match = found('Ｒｅｐｏｒｔ：周报与report', 'text', '', 'report 周报')!;
    expect(marked('Ｒｅｐｏｒｔ：周报与report', match.title)).toEqual(['Ｒｅｐｏｒｔ', '周报', 'report']);
    expect(match.snippet).toBeNull();
  });

  it('shows the line of the first match in the text, cut around it, with the words marked', () => {
    const line = `${'甲'.repeat(60)}预算表${'乙'.repeat(100)}`;
    const match = found('x', 'text', `第一行\n${line}\n第三行 预算`, '预算')!;
    const snippet = match.snippet!;
    expect(snippet.text.startsWith('…') && snippet.text.endsWith('…')).toBe(true);
    expect(snippet.text).not.toContain('\n');
    expect(marked(snippet.text, snippet.marks)).toEqual(['预算']);
  });

  it('keeps a document\'s HTML as text', () => {
    const match = found('x', 'markdown', 'x <img src=x onerror=alert(1)> y', 'img')!;
    expect(match.snippet!.text).toBe('x <img src=x onerror=alert(1)> y');
    expect(marked(match.snippet!.text, match.snippet!.marks)).toEqual(['img']);
  });

  it('finds the right line after text whose folding changes its length', () => {
    // Each "㈱" folds to three units and each "ﬁ" to two, so places in the folded copy drift from the text's.
    const before = '㈱ﬁ'.repeat(3000) + '\n';
    const match = found('x', 'text', `${before.repeat(3)}目标行 Target\n尾`, 'target')!;
    expect(match.snippet!.text).toBe('目标行 Target');
    expect(marked(match.snippet!.text, match.snippet!.marks)).toEqual(['Target']);
  });

  it.each([
    ['overlapping words join', 'abcd', ['abc', 'bcd'], [[0, 4]]],
    ['a ligature is marked whole', 'oﬁce', ['fi'], [[1, 2]]],
    ['an emoji is never cut', '😀😀x', ['x'], [[4, 5]]],
  ])('markWords: %s', (_name, text, words, ranges) => {
    expect(markWords(text, words)).toEqual(ranges);
  });

  it('never cuts a character in two at a snippet\'s edges', () => {
    const text = '😀'.repeat(100) + 'x' + '😀'.repeat(100);
    const { text: shown } = snippetAt(text, 200, ['x']);
    expect(shown.replace(/…/g, '')).toMatch(/^(?:😀)*x(?:😀)*$/u);
  });
});

describe('the index inbox', () => {
  function inbox() {
    const answers: IndexAnswer[] = [];
    const due: Array<() => void> = [];
    const send = searchIndexInbox((answer) => answers.push(answer), (task) => due.push(task));
    const settle = () => due.splice(0).forEach((task) => task());
    const ids = () => answers.at(-1)?.matches.map(([id]) => id).sort();
    return { answers, send, settle, ids };
  }

  it('answers a standing query again, once, after a burst of changes, and nothing without one', () => {
    const { answers, send, settle, ids } = inbox();
    send({ put: { id: 'a', title: '甲', type: 'text' }, content: '会议纪要' });
    settle();
    expect(answers).toEqual([]);
    send({ query: '纪要' });
    settle();
    expect(ids()).toEqual(['a']);
    send({ put: { id: 'b', title: '乙', type: 'text' }, content: '另一份纪要' });
    send({ change: { id: 'a', title: '甲', type: 'text' }, text: { at: 0, removed: 4, inserted: '日程' } });
    send({ remove: 'zz' });
    settle();
    expect(answers).toHaveLength(2);
    expect(ids()).toEqual(['b']);
    send({ remove: 'b' });
    settle();
    expect(ids()).toEqual([]);
  });

  it('puts a long text together from its pieces, and asks again for one whose change it cannot apply', () => {
    const { answers, send, settle, ids } = inbox();
    send({ query: '中间' });
    send({ piece: 'a'.repeat(10) + '中' });
    send({ piece: '间' + 'b'.repeat(10) });
    send({ put: { id: 'long', title: '长', type: 'text' }, content: null });
    settle();
    expect(ids()).toEqual(['long']);
    send({ change: { id: 'unknown', title: '', type: 'text' }, text: { at: 0, removed: 0, inserted: 'x' } });
    expect(answers.at(-1)).toMatchObject({ missing: 'unknown' });
  });
});
