import { strFromU8, strToU8, unzipSync } from 'fflate';
import { describe, expect, it } from 'vitest';
import { doc, signedIn } from '../test/documents';
import { flush } from '../test/harness';

/** A file as the file input or a drop hands it over. */
const file = (name: string, text: string) => {
  const bytes = strToU8(text);
  return { name, size: bytes.length, arrayBuffer: async () => bytes.buffer } as unknown as File;
};

// The kit's chunk (the spreadsheet library with it) is loaded on first use, which takes a while on a busy machine.
const until = async (condition: () => boolean) => {
  const deadline = Date.now() + 10_000;
  while (!condition() && Date.now() < deadline) await new Promise((resume) => setTimeout(resume, 5));
  expect(condition()).toBe(true);
};

function saved() {
  const files: Array<{ name: string; blob: Blob }> = [];
  return { files, saveFile: (name: string, blob: Blob) => files.push({ name, blob }) };
}

const bytesOf = (blob: Blob) =>
  new Promise<Uint8Array>((resolve) => {
    const reader = new FileReader();
    reader.onload = () => resolve(new Uint8Array(reader.result as ArrayBuffer));
    reader.readAsArrayBuffer(blob);
  });

describe('importing files', { timeout: 20_000 }, () => {
  it('creates a document per file, four requests at a time, and lists what was refused or failed with its reason', async () => {
    const h = await signedIn([doc('old')]);
    const names = ['一.txt', '二.txt', '三.txt', '四.txt', '五.txt', '六.txt'];
    const done = h.app.transfer.importFiles([...names.map((name) => file(name, `正文 ${name}`)), file('图.png', 'x')]);
    const creates = () => h.service.to('/api/documents', 'POST');
    await until(() => creates().length === 4);
    expect(h.app.transfer.state.progress).toEqual({ action: 'import', done: 0, total: 6 });
    let n = 0;
    const answer = (request: ReturnType<typeof creates>[number]) => {
      const body = JSON.parse(request.body!);
      expect(body.type).toBe('text');
      if (body.title === '三') return request.reply(413, { error: 'QUOTA_EXCEEDED', message: '存储空间已满' });
      request.reply(201, { document: doc(`new-${++n}`, { title: body.title, content: body.content, updatedAt: `2026-02-0${n}T00:00:00.000Z` }) });
    };
    creates().slice(0, 4).forEach(answer);
    await until(() => creates().length === 6);
    creates().slice(4).forEach(answer);
    await done;
    expect(h.app.transfer.state.progress).toBeNull();
    expect(h.app.documents.state.documents.map((d) => d.title)).toEqual(['六', '五', '四', '二', '一', '文档 old']);
    expect(h.app.transfer.state.report).toEqual({
      imported: 5,
      refused: [
        { name: '图.png', reason: expect.stringContaining('不支持的文件类型') },
        { name: '三.txt', reason: '存储空间已满' },
      ],
    });
  });

  it('one file imported opens as its document, and a clean import shows no report', async () => {
    const h = await signedIn([doc('old')]);
    h.app.frame.openCreateDialog();
    const done = h.app.transfer.importFiles([file('周报.md', '# 本周')]);
    await until(() => h.service.to('/api/documents', 'POST').length === 1);
    const request = h.service.last('/api/documents', 'POST');
    // Markdown is off on a fresh machine: the source comes in as plain text.
    expect(JSON.parse(request.body!)).toEqual({ title: '周报', content: '# 本周', type: 'text' });
    request.reply(201, { document: doc('new', { title: '周报', content: '# 本周', updatedAt: '2026-02-01T00:00:00.000Z' }) });
    await done;
    await flush();
    expect(h.app.editing.state.openDocumentId).toBe('new');
    expect(h.app.frame.state.createDialogOpen).toBe(false);
    expect(h.app.transfer.state.report).toBeNull();
  });
});

describe('exporting', () => {
  it('the open document leaves as the user sees it, its waiting edit included; a spreadsheet asks for its format first', async () => {
    const out = saved();
    const sheet = doc('s', { type: 'spreadsheet', title: '表', content: '{"id":"sheet-s","name":"表","sheetOrder":["a","b"],"sheets":{"a":{"name":"一月"},"b":{"name":"二月","cellData":{"0":{"0":{"v":"二月数据","t":1}}}}}}' });
    const h = await signedIn([doc('a', { title: '笔记', content: '旧' }), sheet], {}, { saveFile: out.saveFile });
    h.app.editing.openDocument(h.app.documents.find('a')!);
    h.app.editing.editContentOf('a', '新写的');
    h.app.transfer.exportDocument(h.app.documents.find('a')!);
    await until(() => out.files.length === 1);
    expect(out.files[0]!.name).toBe('笔记.txt');
    expect(strFromU8(await bytesOf(out.files[0]!.blob))).toBe('新写的');

    h.app.transfer.exportDocument(h.app.documents.find('s')!);
    expect(h.app.transfer.state.exportTarget?.id).toBe('s');
    await h.app.transfer.exportAs(h.app.transfer.state.exportTarget!, 'csv', 1);
    expect(h.app.transfer.state.exportTarget).toBeNull();
    expect(out.files[1]!.name).toBe('表.csv');
    expect(strFromU8(await bytesOf(out.files[1]!.blob))).toBe('二月数据\r\n');
  });

  it('everything leaves as one zip with documents.json of the list as stored, the progress shown while it builds', async () => {
    const out = saved();
    const list = [doc('a', { title: '甲', createdAt: '2026-01-01T00:00:00.000Z', revision: 2 }), doc('b', { title: '乙', type: 'todo', content: '' })];
    const h = await signedIn(list, {}, { saveFile: out.saveFile, clock: { now: () => Date.UTC(2026, 4, 7, 12) } });
    const seen: unknown[] = [];
    const stop = h.app.transfer.store.subscribe(() => seen.push(h.app.transfer.state.progress));
    await h.app.transfer.exportAll();
    stop();
    expect(seen).toEqual([
      { action: 'export', done: 0, total: 2 },
      { action: 'export', done: 1, total: 2 },
      { action: 'export', done: 2, total: 2 },
      null,
    ]);
    expect(out.files.map((f) => f.name)).toEqual(['文档备份-20260507.zip']);
    const files = unzipSync(await bytesOf(out.files[0]!.blob));
    const index = JSON.parse(strFromU8(files['documents.json']!));
    expect(index.documents.map((d: { id: string; content: string; revision: unknown }) => [d.id, d.content, d.revision])).toEqual([
      ['a', '内容 a', 2],
      ['b', '', null],
    ]);
  });

  it('an account without documents says so instead of saving an empty zip', async () => {
    const out = saved();
    const h = await signedIn([], {}, { saveFile: out.saveFile });
    await h.app.transfer.exportAll();
    expect(out.files).toEqual([]);
    expect(h.app.frame.state.errorText).toBe('还没有可以导出的文档');
  });
});
