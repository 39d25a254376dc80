// Another device's changes reach an open editor while the user works in it: what only a real browser shows
// of it (the lines in view, the spreadsheet engine's selection and undo). The caret, the selection and undo
// in every editor are checked row by row in the component tests.
import type { Page } from '@playwright/test';
import { apiDevice, device, expect, freshPhone, PASSWORD, test } from './fixtures';

type Other = Awaited<ReturnType<typeof apiDevice>>;
const stored = async (other: Other, id: string) => (await other.list()).find((d) => d.id === id)?.content ?? '';

/** The text of the line at the top of the plain text editor's view. */
const topLine = (page: Page) =>
  page.evaluate(() => {
    const box = document.querySelector('.editor .cm-scroller')!.getBoundingClientRect();
    return document.elementFromPoint(box.left + box.width / 2, box.top + 4)?.closest('.cm-line')?.textContent ?? null;
  });

test('the plain text editor keeps its lines in view and its caret through changes above and below, and undo keeps to the user\'s edits', async ({ browser, service }) => {
  const phone = freshPhone();
  const a = await device(browser, service, phone, true);
  const other = await apiDevice(service, phone, PASSWORD);
  const lines = Array.from({ length: 400 }, (_, i) => `第 ${i} 行`);
  const doc = await other.create('长笔记', lines.join('\n'));
  await a.page.locator('.document-row', { hasText: '长笔记' }).click();
  const scroller = a.page.locator('.editor .cm-scroller');
  await expect(a.page.locator('.editor .cm-line').first()).toBeVisible();

  // Some 200 lines down, the caret at the end of a line a few lines under the top of the view.
  await scroller.evaluate((element) => (element.scrollTop = element.scrollHeight / 2));
  await expect.poll(() => topLine(a.page)).toMatch(/^第 \d+ 行$/);
  const top = (await topLine(a.page))!;
  const at = Number(/\d+/.exec(top)![0]) + 5;
  await a.page.locator('.editor .cm-line', { hasText: new RegExp(`^第 ${at} 行$`) }).click();
  await a.page.keyboard.press('End');
  await a.page.keyboard.type('U');
  const mine = lines.map((line, i) => (i === at ? `${line}U` : line));
  await expect.poll(() => stored(other, doc.id), { timeout: 10_000 }).toBe(mine.join('\n'));

  // The other device writes at the very top, twenty lines well above the view, and below it to the end.
  const added = Array.from({ length: 20 }, (_, i) => `新加的第 ${i} 行`);
  const theirs = ['最前面', ...mine.slice(0, 50), ...added, ...mine.slice(50, at + 40), '下面新加的一行', ...mine.slice(at + 40), '最后面'];
  await other.save(doc.id, '长笔记', theirs.join('\n'));
  await expect(a.page.locator('.editor-footer')).toContainText(`${theirs.join('\n').length} 个字符`);
  // The same line stays at the top of the view, and typing goes on where the caret was.
  await expect.poll(() => topLine(a.page)).toBe(top);
  await a.page.keyboard.type('V');
  const typed = theirs.map((line) => (line === `第 ${at} 行U` ? `第 ${at} 行UV` : line));
  await expect.poll(() => stored(other, doc.id), { timeout: 10_000 }).toBe(typed.join('\n'));
  expect(await topLine(a.page)).toBe(top);

  // Undo takes back the user's two edits and leaves the other device's lines.
  await a.page.keyboard.press('Control+Z');
  await a.page.keyboard.press('Control+Z');
  await expect.poll(() => stored(other, doc.id), { timeout: 10_000 }).toBe(theirs.map((line) => line.replace(/U$/, '')).join('\n'));
  await a.context.close();
});

// The engine's chunk is large and the machine is shared: loading it may take a while.
const ENGINE_LOAD = { timeout: 120_000 };

interface Workbook {
  sheetOrder: string[];
  sheets: Record<string, { cellData: Record<string, Record<string, { v?: unknown }>> }>;
}

/** The values of a stored workbook's first sheet by cell reference. */
function values(content: string): Record<string, unknown> {
  if (content === '') return {};
  const workbook = JSON.parse(content) as Workbook;
  const out: Record<string, unknown> = {};
  for (const [row, columns] of Object.entries(workbook.sheets[workbook.sheetOrder[0]!]!.cellData)) {
    for (const [column, cell] of Object.entries(columns)) if (cell?.v != null) out[`${String.fromCharCode(65 + Number(column))}${Number(row) + 1}`] = cell.v;
  }
  return out;
}

/** Clicks a cell ("C5") of the grid; double-clicking starts editing it. Default geometry: a 46 px row header, a 20 px column header, cells of 88 × 24 px. */
async function point(page: Page, cell: string, action: 'click' | 'dblclick' = 'click') {
  const box = (await page.locator('.spreadsheet-canvas canvas[id^="univer-sheet"]').first().boundingBox())!;
  const x = box.x + 46 + (cell.charCodeAt(0) - 65) * 88 + 44;
  const y = box.y + 20 + (Number(cell.slice(1)) - 1) * 24 + 12;
  if (action === 'dblclick') await page.mouse.dblclick(x, y);
  else await page.mouse.click(x, y);
}

test('a spreadsheet takes another device\'s cells into the open workbook: the selection stays, and undo takes back the user\'s edit only', async ({ browser, service }) => {
  test.slow();
  const phone = freshPhone();
  const a = await device(browser, service, phone, true);
  const other = await apiDevice(service, phone, PASSWORD);
  const sheet = await other.create('名单', '', 'spreadsheet');
  await a.page.locator('.document-row', { hasText: '名单' }).click();
  await expect(a.page.locator('.spreadsheet-canvas canvas[id^="univer-sheet"]').first()).toBeVisible(ENGINE_LOAD);
  await expect(a.page.locator('.spreadsheet-editor')).toHaveAttribute('aria-busy', 'false', ENGINE_LOAD);

  await point(a.page, 'A1', 'dblclick');
  await a.page.keyboard.insertText('甲');
  await a.page.keyboard.press('Enter');
  await point(a.page, 'D4', 'dblclick');
  await a.page.keyboard.insertText('我的');
  await a.page.keyboard.press('Enter');
  await point(a.page, 'C3');
  const nameBox = a.page.locator('[data-u-comp="defined-name"] input');
  await expect(nameBox).toHaveValue('C3');
  await expect.poll(async () => values(await stored(other, sheet.id)), { timeout: 15_000 }).toEqual({ A1: '甲', D4: '我的' });

  // The other device changes B2 and A1 in the version this one saved.
  const workbook = JSON.parse(await stored(other, sheet.id)) as Workbook;
  const cells = workbook.sheets[workbook.sheetOrder[0]!]!.cellData;
  cells[0]![0] = { v: '乙' };
  (cells[1] ??= {})[1] = { v: '他们的' };
  await other.save(sheet.id, '名单', JSON.stringify(workbook));
  // Changes reach a device in order: once a document made after it has come into the list, so has this one.
  const probe = await other.create('探针');
  await expect(a.page.locator('.document-row', { hasText: '探针' })).toHaveCount(1);
  await other.remove(probe.id);
  await expect(nameBox).toHaveValue('C3');
  await point(a.page, 'E5', 'dblclick');
  await a.page.keyboard.insertText('再写');
  await a.page.keyboard.press('Enter');
  await expect.poll(async () => values(await stored(other, sheet.id)), { timeout: 15_000 }).toEqual({ A1: '乙', B2: '他们的', D4: '我的', E5: '再写' });

  // Undo takes back the user's own edits, newest first, and none of the other device's.
  await point(a.page, 'C3');
  await a.page.getByRole('button', { name: '撤销' }).click();
  await expect.poll(async () => values(await stored(other, sheet.id)), { timeout: 15_000 }).toEqual({ A1: '乙', B2: '他们的', D4: '我的' });
  await a.page.getByRole('button', { name: '撤销' }).click();
  await expect.poll(async () => values(await stored(other, sheet.id)), { timeout: 15_000 }).toEqual({ A1: '乙', B2: '他们的' });
  await a.context.close();
});
