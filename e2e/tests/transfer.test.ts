// Documents out as files and files in as documents, in the web build: the downloads a browser saves, the
// file input's chooser and a drop on the list, with the new documents on a second device.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Download, Page } from '@playwright/test';
import { apiDevice, device, expect, freshPhone, PASSWORD, test } from './fixtures';

const rowTitles = (page: Page) => page.locator('.document-row .document-row-title strong');
const row = (page: Page, title: string) => page.locator('.document-row', { hasText: title });

/** The names and texts a zip holds, read by Python's zipfile (nothing of ours). */
function unzip(path: string): Record<string, string> {
  const script = 'import json,sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nprint(json.dumps({n: z.read(n).decode("utf-8", "replace") for n in z.namelist()}))';
  return JSON.parse(execFileSync('python3', ['-c', script, path], { encoding: 'utf8' }));
}

async function saved(download: Download): Promise<string> {
  const path = join(mkdtempSync(join(tmpdir(), 'quillet-download-')), download.suggestedFilename());
  await download.saveAs(path);
  return path;
}

const TASKS = JSON.stringify({
  version: 1,
  tasks: [{ id: 't1', parentId: null, title: '买菜', description: '', link: '', createdAt: '2026-01-01T08:00:00.000Z', completedAt: null }],
});
const WORKBOOK = JSON.stringify({
  id: 'sheet-x',
  name: '预算',
  sheetOrder: ['s1'],
  sheets: { s1: { id: 's1', name: '一月', cellData: { 0: { 0: { v: 2, t: 2 }, 1: { v: 3, t: 2 }, 2: { f: '=A1+B1', v: 5 } } } } },
});

test.describe('documents in and out', () => {
  test('a document leaves as a file from its menu and the header, a spreadsheet as .xlsx or CSV, and the account as one zip', async ({ browser, service }) => {
    const phone = freshPhone();
    const a = await device(browser, service, phone, true, 1120, { 'quillet-editor-minimal-enabled': 'false' });
    const api = await apiDevice(service, phone, PASSWORD);
    await api.create('周报 2026/01', '第一行\r\n😀 第二行\n');
    await api.create('清单', TASKS, 'todo');
    await api.create('预算', WORKBOOK, 'spreadsheet');
    await expect(rowTitles(a.page)).toHaveCount(3);

    const viaMenu = async (title: string) => {
      await row(a.page, title).click({ button: 'right' });
      const download = a.page.waitForEvent('download');
      await a.page.getByRole('menuitem', { name: '导出' }).click();
      return download;
    };
    const text = await viaMenu('周报 2026/01');
    expect(text.suggestedFilename()).toBe('周报 2026_01.txt');
    expect(readFileSync(await saved(text), 'utf8')).toBe('第一行\r\n😀 第二行\n');

    const checklist = await viaMenu('清单');
    expect(checklist.suggestedFilename()).toBe('清单.md');
    expect(readFileSync(await saved(checklist), 'utf8')).toBe('- [ ] 买菜\n');

    // The open spreadsheet, from the editor header: the chooser offers the workbook and each sheet.
    await row(a.page, '预算').click();
    await a.page.locator('.editor-header').getByRole('button', { name: '导出' }).click();
    const chooser = a.page.getByRole('dialog', { name: '导出表格' });
    await expect(chooser.locator('.document-type-option strong')).toHaveText(['Excel 工作簿（.xlsx）', 'CSV（.csv）：一月']);
    let download = a.page.waitForEvent('download');
    await chooser.getByRole('button', { name: /Excel 工作簿/ }).click();
    const xlsx = await saved(await download);
    expect(xlsx.endsWith('预算.xlsx')).toBe(true);
    const sheet = unzip(xlsx)['xl/worksheets/sheet1.xml']!;
    expect(sheet).toContain('<f>A1+B1</f><v>5</v>');
    await a.page.locator('.editor-header').getByRole('button', { name: '导出' }).click();
    download = a.page.waitForEvent('download');
    await a.page.getByRole('dialog', { name: '导出表格' }).getByRole('button', { name: /CSV/ }).click();
    expect(readFileSync(await saved(await download), 'utf8')).toBe('\ufeff2,3,5\r\n');

    // Everything, from the settings page, with documents.json holding each content as stored.
    await a.page.locator('.account-trigger').click();
    await a.page.getByRole('menuitem', { name: /设置/ }).click();
    download = a.page.waitForEvent('download');
    await a.page.getByRole('button', { name: '导出 ›' }).click();
    const zip = await saved(await download);
    expect(zip).toMatch(/文档备份-\d{8}\.zip$/);
    const files = unzip(zip);
    expect(Object.keys(files).sort()).toEqual(['documents.json', '任务列表/清单.md', '文本/周报 2026_01.txt', '表格/预算.xlsx'].sort());
    const index = JSON.parse(files['documents.json']!);
    expect(index.documents.map((d: { title: string; type: string; content: string }) => [d.title, d.type, d.content]).sort()).toEqual(
      [['周报 2026/01', 'text', '第一行\r\n😀 第二行\n'], ['清单', 'todo', TASKS], ['预算', 'spreadsheet', WORKBOOK]].sort(),
    );
    await a.context.close();
  });

  test('files come in by the file input and by a drop on the list, and show on a second device', async ({ browser, service }) => {
    const phone = freshPhone();
    const a = await device(browser, service, phone, true, 1120, { 'quillet-markdown-enabled': 'true' });
    const b = await device(browser, service, phone);
    const folder = mkdtempSync(join(tmpdir(), 'quillet-import-'));
    const write = (name: string, bytes: string | Uint8Array) => {
      writeFileSync(join(folder, name), bytes);
      return join(folder, name);
    };
    const files = [
      write('会议纪要.txt', '议题一\n议题二'),
      write('说明.md', '# 标题\n\n正文'),
      // "你好，世界" as a Chinese edition of Windows saves it.
      write('旧文件.txt', new Uint8Array([0xc4, 0xe3, 0xba, 0xc3, 0xa3, 0xac, 0xca, 0xc0, 0xbd, 0xe7])),
      write('空.txt', ''),
    ];

    await a.page.getByRole('button', { name: '＋ 新建文档' }).click();
    const chooserOpened = a.page.waitForEvent('filechooser');
    await a.page.getByRole('dialog', { name: '新建文档' }).getByRole('button', { name: /导入文件/ }).click();
    await (await chooserOpened).setFiles(files);
    const report = a.page.getByRole('dialog', { name: '导入完成' });
    await expect(report).toContainText('已导入 3 个文档，1 个未导入');
    await expect(report.locator('li')).toHaveText(['空.txt文件为空']);
    await report.getByRole('button', { name: '知道了' }).click();
    // Created four at a time, so in whatever order the service answers.
    for (const page of [a.page, b.page]) await expect.poll(async () => (await rowTitles(page).allTextContents()).sort()).toEqual(['会议纪要', '旧文件', '说明'].sort());

    // A drop on the list: the files the system's file manager would hand over.
    await a.page.locator('.document-list').evaluate((list) => {
      const transfer = new DataTransfer();
      transfer.items.add(new File(['拖进来的正文'], '拖放.txt', { type: 'text/plain' }));
      for (const type of ['dragenter', 'dragover', 'drop']) list.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer }));
    });
    await expect(rowTitles(b.page).first()).toHaveText('拖放');
    const api = await apiDevice(service, phone, PASSWORD);
    const stored = Object.fromEntries((await api.list()).map((d) => [d.title, d.content]));
    expect(stored).toEqual({ 拖放: '拖进来的正文', 旧文件: '你好，世界', 说明: '# 标题\n\n正文', 会议纪要: '议题一\n议题二' });
    expect((await api.list()).find((d) => d.title === '说明')).toMatchObject({ type: 'markdown' });
    await a.context.close();
    await b.context.close();
  });
});
