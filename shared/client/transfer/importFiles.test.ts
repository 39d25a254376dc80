import { strToU8, unzipSync, zipSync } from 'fflate';
import { describe, expect, it } from 'vitest';
import { buildArchive, INDEX_NAME, NOT_OUR_ARCHIVE, type ArchivedDocument } from './archive';
import { EMPTY_FILE, prepareImport, SPREADSHEETS_OFF, TOO_LARGE, UNSUPPORTED_FILE, type IncomingFile } from './importFiles';
import { decodeText, NOT_TEXT, UNKNOWN_ENCODING } from './textEncoding';

const file = (name: string, bytes: Uint8Array | string): IncomingFile => {
  const data = typeof bytes === 'string' ? strToU8(bytes) : bytes;
  return { name, size: data.length, bytes: async () => data };
};
// jsdom's Blob has no arrayBuffer().
const bytesOf = (blob: Blob) =>
  new Promise<Uint8Array>((resolve) => {
    const reader = new FileReader();
    reader.onload = () => resolve(new Uint8Array(reader.result as ArrayBuffer));
    reader.readAsArrayBuffer(blob);
  });
const on = { markdownEnabled: true, spreadsheetEnabled: true };
const off = { markdownEnabled: false, spreadsheetEnabled: false };

// "你好，世界" as GB18030, and as UTF-16 with each byte order mark.
const GB18030 = new Uint8Array([0xc4, 0xe3, 0xba, 0xc3, 0xa3, 0xac, 0xca, 0xc0, 0xbd, 0xe7]);
const utf16 = (littleEndian: boolean) => {
  const units = [...'你好，世界'].map((c) => c.charCodeAt(0));
  const bytes = [littleEndian ? 0xff : 0xfe, littleEndian ? 0xfe : 0xff];
  for (const unit of units) bytes.push(...(littleEndian ? [unit & 0xff, unit >> 8] : [unit >> 8, unit & 0xff]));
  return new Uint8Array(bytes);
};

describe('decoding a text file', () => {
  it.each([
    ['UTF-8', strToU8('你好，世界\r\n'), '你好，世界\r\n'],
    ['UTF-8 with its byte order mark', new Uint8Array([0xef, 0xbb, 0xbf, ...strToU8('你好，世界')]), '你好，世界'],
    ['GB18030', GB18030, '你好，世界'],
    ['UTF-16 little endian', utf16(true), '你好，世界'],
    ['UTF-16 big endian', utf16(false), '你好，世界'],
  ])('%s', (_, bytes, text) => {
    expect(decodeText(bytes)).toMatchObject({ text });
  });

  it.each([
    ['a NUL byte', new Uint8Array([0x68, 0x00, 0x69]), NOT_TEXT],
    ['a PNG header', new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), NOT_TEXT],
    ['Latin-1 that is neither UTF-8 nor GB18030', new Uint8Array([0x63, 0x61, 0x66, 0xe9, 0x20, 0x21]), UNKNOWN_ENCODING],
  ])('refuses %s', (_, bytes, refused) => {
    expect(decodeText(bytes)).toEqual({ refused });
  });
});

describe('preparing an import', () => {
  it('gives each file its document, titled by its name, and lists the rest with their reasons', async () => {
    const prepared = await prepareImport(
      [
        file('周报.txt', '本周完成'),
        file('说明.md', '# 标题'),
        file('中文.txt', GB18030),
        file('表.csv', '名称,数量\r\n苹果,3\r\n编号,007\r\n'),
        file('空.txt', ''),
        file('空白.txt', '  \n'),
        file('图.png', new Uint8Array([0x89, 0x50])),
        file('二进制.txt', new Uint8Array([1, 2, 0, 3])),
      ],
      on,
    );
    expect(prepared.documents.map(({ title, type }) => [title, type])).toEqual([
      ['周报', 'text'],
      ['说明', 'markdown'],
      ['中文', 'text'],
      ['表', 'spreadsheet'],
    ]);
    expect(prepared.documents[2]!.content).toBe('你好，世界');
    const sheet = JSON.parse(prepared.documents[3]!.content);
    expect(sheet.name).toBe('表');
    expect(sheet.sheets['sheet-1'].cellData).toEqual({
      0: { 0: { v: '名称', t: 1 }, 1: { v: '数量', t: 1 } },
      1: { 0: { v: '苹果', t: 1 }, 1: { v: 3, t: 2 } },
      2: { 0: { v: '编号', t: 1 }, 1: { v: '007', t: 1 } },
    });
    expect(prepared.refused).toEqual([
      { name: '空.txt', reason: EMPTY_FILE },
      { name: '空白.txt', reason: EMPTY_FILE },
      { name: '图.png', reason: UNSUPPORTED_FILE },
      { name: '二进制.txt', reason: NOT_TEXT },
    ]);
  });

  it('with Markdown off a .md is plain text holding its source; with spreadsheets off a table is refused', async () => {
    const prepared = await prepareImport([file('说明.md', '# 标题'), file('表.csv', 'a,b'), file('表.xlsx', 'PK')], off);
    expect(prepared.documents.map(({ type, content }) => [type, content])).toEqual([['text', '# 标题']]);
    expect(prepared.refused.map((r) => r.reason)).toEqual([SPREADSHEETS_OFF, SPREADSHEETS_OFF]);
  });

  // Encoding 16 MB to measure it takes a while on a busy machine.
  it('refuses a document larger than the service takes, and a zip that is not a backup of ours', { timeout: 20_000 }, async () => {
    const big = 'x'.repeat(16 * 1024 * 1024);
    const foreign = zipSync({ 'notes.txt': strToU8('hi') });
    const prepared = await prepareImport([file('大.txt', big), file('别处.zip', foreign)], on);
    expect(prepared.documents).toEqual([]);
    expect(prepared.refused).toEqual([
      { name: '大.txt', reason: TOO_LARGE },
      { name: '别处.zip', reason: NOT_OUR_ARCHIVE },
    ]);
  });
});

describe('the backup zip', () => {
  const documents: ArchivedDocument[] = [
    { id: '1', title: '笔记', type: 'text', content: 'a\r\nb 😀', createdAt: '2026-01-01T08:00:00.000Z', updatedAt: '2026-01-02T08:00:00.000Z', revision: 3 },
    { id: '2', title: '笔记', type: 'text', content: '', updatedAt: '2026-01-02T08:00:00.000Z' },
    { id: '3', title: 'a/b', type: 'markdown', content: '# x', updatedAt: '2026-01-02T08:00:00.000Z', revision: 1 },
    { id: '4', title: '', type: 'todo', content: '{"version":1,"tasks":[]}', updatedAt: '2026-01-02T08:00:00.000Z', revision: 1 },
    { id: '5', title: '表', type: 'spreadsheet', content: '{"id":"sheet-5","name":"表","sheets":{"s":{"name":"S","cellData":{"0":{"0":{"f":"=1+1","v":2}}}}}}', updatedAt: '2026-01-02T08:00:00.000Z', revision: 9 },
    { id: '6', title: 'Deck', type: 'slides', content: '<不是 JSON>', updatedAt: '2026-01-02T08:00:00.000Z', revision: 2 },
  ];

  it('holds each document in its folder and format, and documents.json with every record as stored', async () => {
    const progress: number[] = [];
    const zip = await bytesOf(await buildArchive(documents, '2026-01-03T00:00:00.000Z', (n) => progress.push(n)));
    expect(progress).toEqual([1, 2, 3, 4, 5, 6]);
    const files = unzipSync(zip);
    expect(Object.keys(files).sort()).toEqual(
      ['Markdown/a_b.md', 'documents.json', '任务列表/无标题文档.md', '其他/Deck.json', '文本/笔记 (2).txt', '文本/笔记.txt', '表格/表.xlsx'].sort(),
    );
    expect(new TextDecoder().decode(files['文本/笔记.txt'])).toBe('a\r\nb 😀');
    const index = JSON.parse(new TextDecoder().decode(files[INDEX_NAME]));
    expect(index.documents[0]).toEqual({
      id: '1', title: '笔记', type: 'text', createdAt: '2026-01-01T08:00:00.000Z', updatedAt: '2026-01-02T08:00:00.000Z', revision: 3, file: '文本/笔记.txt', content: 'a\r\nb 😀',
    });
  });

  it('imported again gives the same titles, types and contents, byte for byte', async () => {
    const zip = await bytesOf(await buildArchive(documents, '2026-01-03T00:00:00.000Z'));
    // The switches gate only files of other programs: a backup brings back what it holds.
    const prepared = await prepareImport([file('备份.zip', zip)], off);
    expect(prepared.refused).toEqual([]);
    expect(prepared.documents.map(({ title, type, content }) => ({ title, type, content }))).toEqual(
      documents.map(({ title, type, content }) => ({ title, type, content })),
    );
  });
});
