import type { Page } from '@playwright/test';
import { apiDevice, device, expect, freshPhone, newContext, PASSWORD, shoot, signIn, test } from './fixtures';

// The engine's chunk is large and the machine is shared: loading it may take a while.
const ENGINE_LOAD = { timeout: 120_000 };
/** The engine's files: its editor's chunk and the chunks of its packages, with their style sheets. */
const ENGINE_FILE = /\/assets\/(SpreadsheetEditor|engine)-[^/]*\.(js|css)$/;
/** What kinds of engine files were fetched, each once. */
const kinds = (urls: readonly string[]) => [...new Set(urls.map((url) => url.replace(/.*\.(js|css)$/, '$1')))].sort();

type Cells = Record<string, Record<string, { v?: unknown; f?: string }>>;
interface Workbook {
  id: string;
  name: string;
  sheetOrder: string[];
  sheets: Record<string, { rowCount: number; columnCount: number; cellData: Cells }>;
  resources?: Array<{ name: string; data: string }>;
  [member: string]: unknown;
}

const grid = (page: Page) => page.locator('.spreadsheet-canvas canvas[id^="univer-sheet"]').first();

/** The grid is shown and its engine has settled, so that what is typed now is kept. */
async function gridReady(page: Page) {
  gridBoxes.delete(page);
  await expect(grid(page)).toBeVisible(ENGINE_LOAD);
  await expect(page.locator('.spreadsheet-loading')).toHaveCount(0);
  await expect(page.locator('.spreadsheet-editor')).toHaveAttribute('aria-busy', 'false');
}

/**
 * A deliberate quiet period, for a write that must not happen: well past the 220 ms report and the 650 ms
 * pause before a save, so one that was coming would have been sent.
 */
async function quietPeriod(page: Page, ms = 1500) {
  await page.waitForTimeout(ms);
}

/**
 * Waits until the page has had the events of every change made before now: they reach a device in order,
 * so once a document made now has come into its list and gone again, the earlier ones have reached it too.
 */
async function caughtUp(page: Page, other: Awaited<ReturnType<typeof apiDevice>>) {
  const probe = await other.create('探针');
  await expect(page.locator('.document-row', { hasText: '探针' })).toHaveCount(1);
  await other.remove(probe.id);
  await expect(page.locator('.document-row', { hasText: '探针' })).toHaveCount(0);
}

/** Double-clicks a cell ("C5") of the grid, as the hint says, and types into it. */
async function typeInto(page: Page, cell: string, text: string) {
  await point(page, cell, 'dblclick');
  await page.keyboard.insertText(text);
  await page.keyboard.press('Enter');
}

/** Where a cell is on screen; the grid stays put while a page shows it, so it is measured once. */
const gridBoxes = new WeakMap<Page, { x: number; y: number }>();

async function point(page: Page, cell: string, action: 'click' | 'dblclick' = 'click') {
  const column = cell.charCodeAt(0) - 65;
  const row = Number(cell.slice(1)) - 1;
  let box = gridBoxes.get(page);
  if (!box) gridBoxes.set(page, (box = (await grid(page).boundingBox())!));
  // Default geometry: a 46 px row header, a 20 px column header, cells of 88 × 24 px.
  const x = box.x + 46 + column * 88 + 44;
  const y = box.y + 20 + row * 24 + 12;
  if (action === 'dblclick') await page.mouse.dblclick(x, y);
  else await page.mouse.click(x, y);
}

/** The values of a workbook's first sheet by cell reference. */
function values(workbook: Workbook): Record<string, unknown> {
  const cells = workbook.sheets[workbook.sheetOrder[0]!]!.cellData;
  const out: Record<string, unknown> = {};
  for (const [row, columns] of Object.entries(cells)) {
    for (const [column, cell] of Object.entries(columns)) {
      if (cell?.v != null || cell?.f != null) out[`${String.fromCharCode(65 + Number(column))}${Number(row) + 1}`] = cell.f ?? cell.v;
    }
  }
  return out;
}

/** PATCH requests a page sends for one document. */
function countSaves(page: Page, id: () => string) {
  const sent: string[] = [];
  page.on('request', (request) => {
    if (request.method() === 'PATCH' && id() && request.url().endsWith(`/api/documents/${id()}`)) sent.push(request.url());
  });
  return sent;
}

/** Every request a page makes to a host other than the service's. */
function foreignRequests(page: Page, origin: string) {
  const foreign: string[] = [];
  page.on('request', (request) => {
    const url = request.url();
    if (!url.startsWith(origin) && !url.startsWith('data:') && !url.startsWith('blob:')) foreign.push(url);
  });
  return foreign;
}

async function openSettings(page: Page) {
  await page.locator('.account-trigger').click();
  await page.getByRole('menuitem', { name: '设置' }).click();
}

test.describe('spreadsheets on two devices of one account', () => {
  // Each test loads the engine on one or more pages; on a shared machine that alone can take most of a minute.
  test.slow();

  test('made from the chooser, typed into, echoed, replaced from the other device', async ({ browser, service }) => {
    const phone = freshPhone();
    const a = await device(browser, service, phone, true);
    const b = await device(browser, service, phone);
    const other = await apiDevice(service, phone, PASSWORD);
    const origin = new URL(service.pageUrl).origin;
    const foreignA = foreignRequests(a.page, origin);
    const foreignB = foreignRequests(b.page, origin);

    // The engine is not part of start-up.
    const engineLoads: string[] = [];
    a.page.on('request', (request) => {
      if (ENGINE_FILE.test(request.url())) engineLoads.push(request.url());
    });

    await openSettings(a.page);
    await a.page.getByRole('switch', { name: '开启 Excel 文档' }).click();
    await a.page.getByRole('button', { name: '＋ 新建文档' }).click();
    await a.page.getByRole('dialog', { name: '新建文档' }).getByRole('button', { name: /新建 Excel 表格/ }).click();
    await gridReady(a.page);
    expect(kinds(engineLoads)).toEqual(['css', 'js']);
    await expect(a.page.locator('.spreadsheet-editor')).toHaveClass(/spreadsheet-light/);
    await gridReady(b.page);

    let id = '';
    const savesA = countSaves(a.page, () => id);
    const savesB = countSaves(b.page, () => id);
    id = (await other.list())[0]!.id;

    // Opening, selecting and scrolling write nothing.
    await point(a.page, 'D4');
    await a.page.mouse.wheel(0, 200);
    await a.page.mouse.wheel(0, -200);
    await quietPeriod(a.page);
    expect(savesA).toHaveLength(0);
    expect((await other.list())[0]!.content).toBe('');

    // Typed cells are saved with their values and formulas. (On a busy machine a typed cell can take seconds
    // here, so a burst of edits is made below with the toolbar.)
    await typeInto(a.page, 'A1', '42');
    await typeInto(a.page, 'B1', '=A1*2');
    await typeInto(a.page, 'C1', '预算');
    // Until the first save lands the stored content is still empty, which is no workbook yet.
    await expect.poll(async () => { const content = (await other.list())[0]!.content; return content ? values(JSON.parse(content)) : {}; }).toEqual({ A1: 42, B1: '=A1*2', C1: '预算' });
    await quietPeriod(a.page);
    // Each save carried a new edit: none came from loading, a formula's result or an echo.
    expect(savesA.length).toBeGreaterThan(0);
    expect(savesA.length).toBeLessThanOrEqual(3);
    const saved = JSON.parse((await other.list())[0]!.content) as Workbook;
    expect(saved).toMatchObject({ id: `sheet-${id}`, name: '无标题表格', locale: 'zhCN' });
    await shoot(a.page, 'spreadsheet-1120-light');

    // The same text coming back changes nothing: undo still takes back the last edit.
    const current = (await other.list())[0]!;
    await other.save(id, current.title, current.content);
    await caughtUp(a.page, other);
    await a.page.getByRole('button', { name: '撤销' }).click();
    await expect.poll(async () => values(JSON.parse((await other.list())[0]!.content))).toEqual({ A1: 42, B1: '=A1*2' });

    // The other device took each version; its own edit now carries A's cells, and A takes B's version whole.
    await typeInto(b.page, 'D1', '乙');
    await expect.poll(async () => values(JSON.parse((await other.list())[0]!.content))).toEqual({ A1: 42, B1: '=A1*2', D1: '乙' });
    await caughtUp(a.page, other);
    await typeInto(a.page, 'E1', '甲');
    await expect.poll(async () => values(JSON.parse((await other.list())[0]!.content))).toEqual({ A1: 42, B1: '=A1*2', D1: '乙', E1: '甲' });
    await shoot(b.page, 'spreadsheet-1120-other-device');

    // "＋ 行" with C5 selected inserts an empty row 6; "＋ 列" an empty column D.
    await typeInto(a.page, 'C5', '五');
    await typeInto(a.page, 'C6', '六');
    await point(a.page, 'C5');
    await a.page.getByRole('button', { name: '＋ 行' }).click();
    await expect.poll(async () => values(JSON.parse((await other.list())[0]!.content))).toMatchObject({ C5: '五', C7: '六' });
    expect(values(JSON.parse((await other.list())[0]!.content))).not.toHaveProperty('C6');
    await point(a.page, 'C5');
    await a.page.getByRole('button', { name: '＋ 列' }).click();
    await expect.poll(async () => values(JSON.parse((await other.list())[0]!.content))).toMatchObject({ C5: '五', E1: '乙', F1: '甲' });

    // Three edits in one burst give one report, so one save carrying all three: three rows below C5.
    await quietPeriod(a.page);
    const beforeBurst = savesA.length;
    await point(a.page, 'C5');
    await a.page.evaluate(() => {
      const addRow = [...document.querySelectorAll<HTMLButtonElement>('.spreadsheet-light-toolbar button')].find((button) => button.textContent?.includes('＋ 行'))!;
      for (let i = 0; i < 3; i++) addRow.click();
    });
    await expect.poll(async () => values(JSON.parse((await other.list())[0]!.content))).toMatchObject({ C5: '五', C10: '六' });
    await quietPeriod(a.page);
    expect(savesA.length - beforeBurst).toBe(1);

    // A sheet added from the tab bar has 100 rows and 20 columns.
    await a.page.locator('[data-u-comp="sheet-bar-append-button"]').first().click();
    await expect.poll(async () => (JSON.parse((await other.list())[0]!.content) as Workbook).sheetOrder.length).toBe(2);
    const withSheet = JSON.parse((await other.list())[0]!.content) as Workbook;
    expect(withSheet.sheets[withSheet.sheetOrder[1]!]).toMatchObject({ rowCount: 100, columnCount: 20 });

    // Quiet devices stay quiet: no save answers another device's save.
    await quietPeriod(a.page);
    const quiet = [savesA.length, savesB.length];
    await quietPeriod(a.page, 2500);
    expect([savesA.length, savesB.length]).toEqual(quiet);

    expect(foreignA).toEqual([]);
    expect(foreignB).toEqual([]);
    await a.context.close();
    await b.context.close();
  });

  test('an edit made just before another document opens is saved to its own spreadsheet', async ({ browser, service }) => {
    const phone = freshPhone();
    const a = await device(browser, service, phone, true);
    const other = await apiDevice(service, phone, PASSWORD);
    const note = await other.create('便签', '原样');
    const sheet = await other.create('名单', '', 'spreadsheet');
    await a.page.locator('.document-row', { hasText: '名单' }).click();
    await gridReady(a.page);

    // The cell is committed and the other document opened in one step, well within the 220 ms.
    await point(a.page, 'A1', 'dblclick');
    await a.page.keyboard.insertText('最后一格');
    await a.page.evaluate(() => {
      const editor = document.activeElement!;
      editor.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', code: 'Enter', keyCode: 13, bubbles: true, cancelable: true }));
      [...document.querySelectorAll<HTMLElement>('.document-row')].find((row) => row.textContent?.includes('便签'))!.click();
    });
    await expect(a.page.locator('.editor .cm-content')).toBeVisible();
    await expect.poll(async () => {
      const stored = (await other.list()).find((d) => d.id === sheet.id)!;
      return stored.content ? values(JSON.parse(stored.content)) : {};
    }).toEqual({ A1: '最后一格' });
    await quietPeriod(a.page);
    const docs = await other.list();
    expect(docs.find((d) => d.id === note.id)).toMatchObject({ title: '便签', content: '原样' });
    expect(docs.find((d) => d.id === sheet.id)!.title).toBe('名单');
    await a.context.close();
  });

  test('content it cannot read stays until the first change, and other clients\' members pass through', async ({ browser, service }) => {
    const phone = freshPhone();
    const a = await device(browser, service, phone, true);
    const other = await apiDevice(service, phone, PASSWORD);
    const foreign = {
      id: 'wb-other',
      name: '外部',
      sheetOrder: ['s1'],
      sheets: { s1: { id: 's1', name: '数据', rowCount: 50, columnCount: 8, cellData: { 0: { 0: { v: 'x' } } } } },
      resources: [{ name: 'SHEET_FILTER_PLUGIN', data: '{"s1":{"ref":{"startRow":0}}}' }],
      futureMember: { kept: true },
    };
    const readable = await other.create('外部', JSON.stringify(foreign), 'spreadsheet');
    const unreadable = await other.create('旧格式', 'Q1: 1200; Q2: 900', 'spreadsheet');

    await a.page.locator('.document-row', { hasText: '旧格式' }).click();
    await gridReady(a.page);
    await quietPeriod(a.page);
    expect((await other.list()).find((d) => d.id === unreadable.id)!.content).toBe('Q1: 1200; Q2: 900');
    await typeInto(a.page, 'A1', '新');
    await expect.poll(async () => (await other.list()).find((d) => d.id === unreadable.id)!.content).toContain('"unreadableContent":"Q1: 1200; Q2: 900"');

    await a.page.locator('.document-row', { hasText: '外部' }).click();
    await expect(a.page.locator('.document-row', { hasText: '外部' })).toHaveClass(/active/);
    await gridReady(a.page);
    // Typing on a selected cell edits it, as in any spreadsheet: no double-click needed.
    await point(a.page, 'B1');
    await a.page.keyboard.type('y');
    await a.page.keyboard.press('Enter');
    await expect.poll(async () => {
      const stored = JSON.parse((await other.list()).find((d) => d.id === readable.id)!.content) as Workbook;
      return values(stored);
    }).toEqual({ A1: 'x', B1: 'y' });
    const stored = JSON.parse((await other.list()).find((d) => d.id === readable.id)!.content) as Workbook;
    expect(stored).toMatchObject({ id: 'wb-other', name: '外部', futureMember: { kept: true } });
    expect(stored.resources).toContainEqual(foreign.resources[0]);
    await a.context.close();
  });

  test('a cell still being typed into when another device deletes its sheet is kept, in the document or a copy', async ({ browser, service }) => {
    const phone = freshPhone();
    const a = await device(browser, service, phone, true);
    const other = await apiDevice(service, phone, PASSWORD);
    const workbook = {
      id: 'wb-two',
      name: '两张表',
      sheetOrder: ['s1', 's2'],
      sheets: {
        s1: { id: 's1', name: '收入', rowCount: 50, columnCount: 8, cellData: { 0: { 0: { v: '收' } } } },
        s2: { id: 's2', name: '支出', rowCount: 50, columnCount: 8, cellData: { 0: { 0: { v: '支' } } } },
      },
    };
    const created = await other.create('两张表', JSON.stringify(workbook), 'spreadsheet');
    await a.page.locator('.document-row', { hasText: '两张表' }).click();
    await gridReady(a.page);
    await quietPeriod(a.page);
    // The cell editor stays open: nothing typed has reached the workbook yet.
    await point(a.page, 'B2', 'dblclick');
    await a.page.keyboard.insertText('未按回车');
    const { s1: _removed, ...rest } = workbook.sheets;
    await other.save(created.id, '两张表', JSON.stringify({ ...workbook, sheetOrder: ['s2'], sheets: rest }));
    await expect
      .poll(async () => (await other.list()).filter((d) => d.content.includes('未按回车')).length, { timeout: 30_000 })
      .toBeGreaterThan(0);
    await a.context.close();
  });

  test('the engine is fetched ahead only once a spreadsheet is listed, and a failed fetch ahead still opens', async ({ browser, service }) => {
    const phone = freshPhone();
    const a = await device(browser, service, phone, true, 1120, { 'quillet-spreadsheet-enabled': 'true' });
    const other = await apiDevice(service, phone, PASSWORD);
    const engineLoads: string[] = [];
    a.page.on('request', (request) => {
      if (ENGINE_FILE.test(request.url())) engineLoads.push(request.url());
    });
    // The fetch ahead of the editor's chunk fails; the first open fetches it itself.
    let refused = false;
    await a.page.route(/\/assets\/SpreadsheetEditor-[^/]*\.js$/, (route) => (refused ? route.continue() : ((refused = true), route.abort())));

    // An account without spreadsheets never fetches the engine: well past the idle wait, nothing came.
    await other.create('便签', '文字');
    await expect(a.page.locator('.document-row', { hasText: '便签' })).toHaveCount(1);
    await quietPeriod(a.page, 4000);
    expect(engineLoads).toEqual([]);

    // One arrives from another device: the engine is fetched while the page is idle, with nothing opened.
    await other.create('预算', '', 'spreadsheet');
    await expect(a.page.locator('.document-row', { hasText: '预算' })).toHaveCount(1);
    await expect.poll(() => kinds(engineLoads), { timeout: 15_000 }).toEqual(['css', 'js']);
    expect(refused).toBe(true);
    await expect(a.page.locator('.spreadsheet-editor')).toHaveCount(0);

    await a.page.locator('.document-row', { hasText: '预算' }).click();
    await gridReady(a.page);
    expect(engineLoads.filter((url) => /\/SpreadsheetEditor-[^/]*\.js$/.test(url))).toHaveLength(2);
    await a.context.close();
  });

  test('the full tool set, the narrow toolbar, and a failed load that writes nothing', async ({ browser, service }) => {
    const phone = freshPhone();
    const a = await device(browser, service, phone, true);
    const other = await apiDevice(service, phone, PASSWORD);
    const sheet = await other.create('预算', '', 'spreadsheet');
    await gridReady(a.page);

    await openSettings(a.page);
    await a.page.getByRole('switch', { name: '开启 Excel 文档' }).click();
    await a.page.getByRole('switch', { name: '开启完整 Excel 功能' }).click();
    await a.page.getByRole('switch', { name: '开启极简模式' }).click();
    await a.page.getByRole('button', { name: '返回编辑器' }).click();
    await gridReady(a.page);
    await expect(a.page.locator('.spreadsheet-editor')).toHaveClass(/spreadsheet-full/);
    await expect(a.page.getByRole('toolbar', { name: '表格快捷工具' })).toHaveCount(0);
    await expect(a.page.locator('[data-u-comp="headerbar"]')).toBeVisible();
    await shoot(a.page, 'spreadsheet-1120-full');
    await quietPeriod(a.page, 1000);
    expect((await other.list()).find((d) => d.id === sheet.id)!.content).toBe('');

    // Narrow: the toolbar keeps its arrows and drops the words and the hint.
    const narrow = await device(browser, service, phone, false, 600);
    await narrow.page.locator('.document-row', { hasText: '预算' }).click();
    await gridReady(narrow.page);
    await expect(narrow.page.locator('button[title="撤销"]')).toHaveText('↶ 撤销');
    await expect(narrow.page.locator('.spreadsheet-tool-word').first()).toBeHidden();
    await expect(narrow.page.locator('.spreadsheet-hint')).toBeHidden();
    await shoot(narrow.page, 'spreadsheet-600-light');

    // The engine's chunk cannot be fetched: a clear note, and nothing written.
    const offline = await newContext(browser, { viewport: { width: 1120, height: 760 } });
    await offline.route(/\/assets\/SpreadsheetEditor-[^/]*\.js$/, (route) => route.abort());
    const page = await offline.newPage();
    await page.goto(service.pageUrl);
    await signIn(page).submit('login', phone, PASSWORD);
    await expect(page.locator('.editor-load-failed')).toContainText('表格编辑器加载失败', ENGINE_LOAD);
    await shoot(page, 'spreadsheet-1120-load-failed');
    await quietPeriod(page, 1000);
    expect((await other.list()).find((d) => d.id === sheet.id)!.content).toBe('');
    await offline.close();
    await a.context.close();
    await narrow.context.close();
  });
});
