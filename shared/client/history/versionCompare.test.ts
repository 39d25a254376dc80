import { describe, expect, it } from 'vitest';
import { readableText } from './readableText';
import { compareTexts, foldUnchanged, previewVersion } from './versionCompare';

const tasks = JSON.stringify({
  version: 1,
  tasks: [
    { id: 't1', parentId: null, title: '写周报', description: '周五前', link: '', createdAt: '2026-01-01T00:00:00.000Z', completedAt: null },
    { id: 't2', parentId: 't1', title: '收数据', description: '', link: '', createdAt: '2026-01-01T00:00:01.000Z', completedAt: '2026-01-02T00:00:00.000Z' },
  ],
});
const workbook = JSON.stringify({
  id: 'wb',
  name: '预算',
  sheetOrder: ['s2', 's1'],
  sheets: {
    s1: { name: '一月', cellData: { 0: { 0: { v: '房租' }, 2: { v: 3000 } }, 10: { 1: { f: '=A1', v: 'x\ny' } } } },
    s2: { name: '二月', cellData: { 1: { 0: { p: { body: { dataStream: '富文本\r\n' } } } } } },
  },
});

describe('readableText', () => {
  it.each([
    ['text', 'a{"b":1}', 'a{"b":1}'],
    ['markdown', '# 标题', '# 标题'],
    // Subtasks under their parent, a tick for a completed one, the description indented below.
    ['todo', tasks, '☐ 写周报\n    周五前\n    ☑ 收数据'],
    // Tabs in tab order, cells by their shown values, empty cells kept so columns line up, empty rows left out.
    ['spreadsheet', workbook, '【二月】\n富文本\n\n【一月】\n房租\t\t3000\n\tx y'],
    // A content the type cannot read is compared as it stands.
    ['spreadsheet', '{"sheets":', '{"sheets":'],
  ])('%s %s', (type, content, expected) => {
    expect(readableText(type, content)).toBe(expected);
  });
});

describe('comparing versions', () => {
  it('marks a changed word inside an unchanged paragraph, not the whole line', () => {
    expect(compareTexts('今天天气很好\n第二行\n', '今天天气不好\n第二行\n')).toEqual([
      { kind: 'same', text: '今天天气' },
      { kind: 'removed', text: '很' },
      { kind: 'added', text: '不' },
      { kind: 'same', text: '好\n第二行\n' },
    ]);
  });

  it('compares task lists by their tasks, not by their JSON', () => {
    const reordered = JSON.stringify({ ...JSON.parse(tasks), extra: { any: 1 } });
    expect(previewVersion('todo', tasks, reordered).parts?.every((part) => part.kind === 'same')).toBe(true);
  });

  it('folds long unchanged stretches to a few lines beside each change', () => {
    const lines = Array.from({ length: 100 }, (_, i) => `line ${i}`);
    const changed = lines.map((line, i) => (i === 50 ? 'changed' : line));
    const blocks = foldUnchanged(compareTexts(lines.join('\n'), changed.join('\n'))!);
    expect(blocks.filter((block) => block.kind === 'folded')).toEqual([
      { kind: 'folded', lines: 47 },
      { kind: 'folded', lines: 46 },
    ]);
    const drawn = blocks.map((block) => ('text' in block ? block.text : '…\n')).join('');
    expect(drawn).toContain('line 47\nline 48\nline 49\n');
    expect(drawn).toContain('line 51\nline 52\nline 53\n');
    expect(drawn).not.toContain('line 10\n');
    // A line rewritten through and through shows whole, not as the letters the two happen to share.
    expect(blocks.filter((block) => block.kind !== 'same' && block.kind !== 'folded')).toEqual([
      { kind: 'removed', text: 'line 50\n' },
      { kind: 'added', text: 'changed\n' },
    ]);
  });
});
