// Two devices (or two tabs) editing one document at the same moment: whatever both typed ends on the
// service once, each screen shows what the service holds, and neither device's save undoes the other's.
import type { Browser, BrowserContext, Page } from '@playwright/test';
import { apiDevice, device, editorText, expect, freshPhone, PASSWORD, registerAccount, shoot, test, type RunningService } from './fixtures';

const editor = (page: Page) => page.getByRole('textbox', { name: '文档正文' });
const saveState = (page: Page) => page.locator('.save-state');

/** Minimal mode off: the editor header shows the save state and "历史版本". */
const HEADER_SHOWN = { 'quillet-editor-minimal-enabled': 'false' };

type Api = Awaited<ReturnType<typeof apiDevice>>;

/**
 * Two devices of a fresh account, each signed in on its own, on one document made before they open (the
 * only one, so both open it). With `saves: 'page'` the second device sends its requests from the page,
 * where the context's routes can hold them, instead of from its request worker.
 */
async function twoDevices(browser: Browser, service: RunningService, make: (api: Api) => Promise<{ id: string }>, saves: 'worker' | 'page' = 'worker') {
  const phone = freshPhone();
  await registerAccount(service, phone);
  const api = await apiDevice(service, phone, PASSWORD);
  const made = await make(api);
  const [a, b] = await Promise.all([device(browser, service, phone, false, 1120, HEADER_SHOWN), device(browser, service, phone, false, 1120, HEADER_SHOWN)]);
  if (saves === 'page') {
    await b.context.route(/requestWorker-[^/]*\.js$/, (route) => route.abort());
    await b.page.reload();
  }
  const held = async () => (await api.list()).find((d) => d.id === made.id)?.content;
  return { a, b, api, id: made.id, held, close: () => Promise.all([a.context.close(), b.context.close()]) };
}

/**
 * Holds the saves (PATCH) a context sends from its pages until `release()`: `first` resolves once one is
 * held, so that another device's change can be made to land while that save is on its way.
 */
async function holdSaves(context: BrowserContext) {
  let release!: () => void;
  let firstHeld!: () => void;
  const gate = new Promise<void>((done) => (release = done));
  const first = new Promise<void>((done) => (firstHeld = done));
  await context.route(/\/api\/documents\/[^/]+$/, async (route) => {
    if (route.request().method() === 'PATCH') {
      firstHeld();
      await gate;
    }
    await route.continue();
  });
  return { first, release };
}

/**
 * Waits until the pages are quiet on one text: every page shows the text the service holds and reads
 * "已同步". The snapshot is returned whole on a failure, so the report shows what each side had.
 */
async function settledOn(pages: Page[], held: () => Promise<string | undefined>): Promise<string> {
  const snapshot = async () => {
    const service = await held();
    const shown = await Promise.all(pages.map((page) => editorText(page)));
    const states = await Promise.all(pages.map((page) => saveState(page).textContent()));
    return { service, shown, states, settled: shown.every((text) => text === service) && states.every((state) => state === '已同步') };
  };
  await expect.poll(snapshot, { timeout: 30_000 }).toMatchObject({ settled: true });
  return (await held())!;
}

/** Types `keys` one by one, `pause` ms apart: the rhythm is the point, so this one waits on the clock. */
async function typeKeys(page: Page, keys: string, pause: number): Promise<void> {
  for (const key of keys) {
    await page.keyboard.type(key);
    await page.waitForTimeout(pause);
  }
}

/** Puts the caret at the start (column 0) or the end of a line (0-based) by the keyboard. */
async function caretAt(page: Page, line: number, where: 'start' | 'end'): Promise<void> {
  await editor(page).click();
  await page.keyboard.press('Control+Home');
  for (let i = 0; i < line; i++) await page.keyboard.press('ArrowDown');
  await page.keyboard.press(where === 'start' ? 'Home' : 'End');
}

/** True when `merged` is `first` and `second` interleaved, each in its own order. */
function interleaves(merged: string, first: string, second: string): boolean {
  let i = 0;
  let j = 0;
  for (const ch of merged) {
    if (ch === first[i]) i++;
    else if (ch === second[j]) j++;
    else return false;
  }
  return i === first.length && j === second.length;
}

// Twenty lines with no Latin letter in them, so that each typed key is found exactly where it went.
const LINES = Array.from({ length: 20 }, (_, i) => `第${String(i + 1).padStart(2, '0')}行：床前明月光，疑是地上霜。`);
const TEXT = LINES.join('\n');
const KEYS_A = 'abcdefgh';
const KEYS_B = 'stuvwxyz';
/** Where line `line` (0-based) starts or ends in TEXT. */
const offsetOf = (line: number, where: 'start' | 'end') => LINES.slice(0, line).join('\n').length + (line > 0 ? 1 : 0) + (where === 'end' ? LINES[line]!.length : 0);

const PLACES = [
  { place: 'at both ends', a: [0, 'start'], b: [19, 'end'] },
  { place: 'in the same line', a: [9, 'start'], b: [9, 'end'] },
  { place: 'at the same spot', a: [9, 'end'], b: [9, 'end'] },
] as const;
const RHYTHMS = [
  { rhythm: 'a key every 200 ms (one save each at the end)', pause: 200 },
  { rhythm: 'a key every 700 ms (a save a key, crossing)', pause: 700 },
  { rhythm: 'a key every 60 ms', pause: 60 },
] as const;

test.describe('two devices typing into one text at once', () => {
  for (const { rhythm, pause } of RHYTHMS) {
    for (const { place, a: [lineA, whereA], b: [lineB, whereB] } of PLACES) {
      test(`${place}, ${rhythm}: every key on the service once, both screens on it`, async ({ browser, service }) => {
        test.setTimeout(90_000);
        const { a, b, api, held, close } = await twoDevices(browser, service, (api) => api.create('同时打字', TEXT));
        for (const page of [a.page, b.page]) await settledOn([page], held);
        await caretAt(a.page, lineA, whereA);
        await caretAt(b.page, lineB, whereB);

        await Promise.all([typeKeys(a.page, KEYS_A, pause), typeKeys(b.page, KEYS_B, pause)]);
        const final = await settledOn([a.page, b.page], held);

        const [at, bt] = [offsetOf(lineA, whereA), offsetOf(lineB, whereB)];
        if (at === bt) {
          // Keys typed at one spot at once may interleave; each device's keys stay in the order it typed them.
          for (const key of KEYS_A + KEYS_B) expect(final.split(key).length - 1, `key ${key} once in ${JSON.stringify(final)}`).toBe(1);
          const spot = final.slice(at, at + KEYS_A.length + KEYS_B.length);
          expect(interleaves(spot, KEYS_A, KEYS_B), `"${spot}" interleaves ${KEYS_A} and ${KEYS_B}`).toBe(true);
          expect(final.slice(0, at) + final.slice(at + spot.length)).toBe(TEXT);
        } else {
          expect(final).toBe(TEXT.slice(0, at) + KEYS_A + TEXT.slice(at, bt) + KEYS_B + TEXT.slice(bt));
        }
        // Nothing had to be set aside as a copy.
        expect((await api.list()).map((d) => d.title)).toEqual(['同时打字']);
        await expect(a.page.locator('.error-toast')).toHaveCount(0);
        await expect(b.page.locator('.error-toast')).toHaveCount(0);
        if (pause === 700 && at === bt) {
          await shoot(a.page, 'concurrent-same-spot-a');
          await shoot(b.page, 'concurrent-same-spot-b');
        }
        await close();
      });
    }
  }
});

type Task = { id: string; parentId: string | null; title: string; description: string; link: string; createdAt: string; completedAt: string | null };
const task = (id: string, title: string, minute: number): Task => ({
  id,
  parentId: null,
  title,
  description: '',
  link: '',
  createdAt: `2026-01-01T00:0${minute}:00.000Z`,
  completedAt: null,
});

test('a task checked on one device while the other renames another: both changes kept everywhere', async ({ browser, service }) => {
  const list = { version: 1, tasks: [task('t1', '写周报', 1), task('t2', '订会议室', 2), task('t3', '买咖啡', 3)] };
  const { a, b, held, api, close } = await twoDevices(browser, service, (api) => api.create('本周', JSON.stringify(list), 'todo'));
  // Newest first.
  for (const page of [a.page, b.page]) await expect(page.locator('.todo-active .todo-task-title')).toHaveText(['买咖啡', '订会议室', '写周报']);

  await Promise.all([
    a.page.getByRole('checkbox', { name: '完成：写周报' }).click(),
    (async () => {
      await b.page.locator('.todo-task-title', { hasText: '订会议室' }).click();
      const title = b.page.getByRole('textbox', { name: '任务标题' });
      await title.fill('订大会议室');
      await title.press('Enter');
    })(),
  ]);

  await expect
    .poll(async () => {
      const tasks = (JSON.parse((await held()) ?? '{}') as { tasks?: Task[] }).tasks ?? [];
      return tasks.map((t) => [t.id, t.title, t.completedAt !== null]);
    })
    .toEqual([
      ['t1', '写周报', true],
      ['t2', '订大会议室', false],
      ['t3', '买咖啡', false],
    ]);
  for (const page of [a.page, b.page]) {
    await expect(page.locator('.todo-active .todo-task-title')).toHaveText(['买咖啡', '订大会议室']);
    await expect(page.getByRole('button', { name: '已完成 1' })).toBeVisible();
    await expect(saveState(page)).toHaveText('已同步');
  }
  expect((await api.list()).map((d) => d.title)).toEqual(['本周']);
  await close();
});

test.describe('a spreadsheet edited on two devices at once', () => {
  // The engine loads on both pages; on a shared machine that alone can take most of a minute.
  test.slow();

  const grid = (page: Page) => page.locator('.spreadsheet-canvas canvas[id^="univer-sheet"]').first();
  /** Where a cell is, with the engine's default geometry (a 46 px row header, 20 px column header, 88 × 24 px cells). */
  const cellPoint = async (page: Page, cell: string) => {
    const box = (await grid(page).boundingBox())!;
    return { x: box.x + 46 + (cell.charCodeAt(0) - 65) * 88 + 44, y: box.y + 20 + (Number(cell.slice(1)) - 1) * 24 + 12 };
  };
  const typeInto = async (page: Page, cell: string, text: string) => {
    const { x, y } = await cellPoint(page, cell);
    await page.mouse.dblclick(x, y);
    await page.keyboard.insertText(text);
    await page.keyboard.press('Enter');
  };
  /**
   * What a cell holds on screen, copied as a user would: the grid and its formula bar are drawn, so the
   * clipboard is what a test can read. A mark written first tells the copy's text from an older one.
   */
  const shownIn = async (page: Page, cell: string) => {
    const { x, y } = await cellPoint(page, cell);
    await page.mouse.click(x, y);
    await page.evaluate(() => navigator.clipboard.writeText('\u0000'));
    await page.keyboard.press('Control+C');
    let copied = '\u0000';
    await expect.poll(async () => (copied = await page.evaluate(() => navigator.clipboard.readText()))).not.toBe('\u0000');
    return copied.trim();
  };
  const values = (content: string | undefined) => {
    if (!content) return {};
    const workbook = JSON.parse(content) as { sheetOrder: string[]; sheets: Record<string, { cellData: Record<string, Record<string, { v?: unknown }>> }> };
    const out: Record<string, unknown> = {};
    for (const [row, columns] of Object.entries(workbook.sheets[workbook.sheetOrder[0]!]!.cellData)) {
      for (const [column, cell] of Object.entries(columns)) if (cell?.v != null) out[`${String.fromCharCode(65 + Number(column))}${Number(row) + 1}`] = cell.v;
    }
    return out;
  };

  test('B2 on one and C3 on the other: both values on the service and on both screens', async ({ browser, service }) => {
    const workbook = {
      id: 'wb-concurrent',
      name: '预算',
      sheetOrder: ['s1'],
      sheets: { s1: { id: 's1', name: '工作表1', rowCount: 100, columnCount: 20, cellData: { 0: { 0: { v: '表头' } } } } },
    };
    const { a, b, held, api, close } = await twoDevices(browser, service, (api) => api.create('预算', JSON.stringify(workbook), 'spreadsheet'));
    for (const { context } of [a, b]) await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(service.pageUrl).origin });
    for (const page of [a.page, b.page]) {
      await expect(grid(page)).toBeVisible({ timeout: 120_000 });
      await expect(page.locator('.spreadsheet-loading')).toHaveCount(0);
      await expect(page.locator('.spreadsheet-editor')).toHaveAttribute('aria-busy', 'false');
    }

    await Promise.all([typeInto(a.page, 'B2', '甲'), typeInto(b.page, 'C3', '乙')]);

    await expect.poll(async () => values(await held()), { timeout: 30_000 }).toEqual({ A1: '表头', B2: '甲', C3: '乙' });
    for (const page of [a.page, b.page]) {
      await expect(saveState(page)).toHaveText('已同步');
      expect({ A1: await shownIn(page, 'A1'), B2: await shownIn(page, 'B2'), C3: await shownIn(page, 'C3') }).toEqual({ A1: '表头', B2: '甲', C3: '乙' });
    }
    expect((await api.list()).map((d) => d.title)).toEqual(['预算']);
    await close();
  });
});

// The version that is restored, and the text it was replaced by, differ in line 3 only; the typist works at
// the end of line 15, so both changes have a place of their own in the result.
const RESTORED = TEXT;
const EDITED = TEXT.replace('第03行：床前明月光', '第03行：举头望明月');
const WITH_APPLES = LINES.map((line, i) => (i === 1 || i === 5 ? `${line}Apple` : line)).join('\n');
/** `text` with the typist's keys at the end of line 15. */
const typedInto = (text: string) => {
  const lines = text.split('\n');
  lines[14] += KEYS_B;
  return lines.join('\n');
};

/**
 * When the other device's whole-text change lands: while the typist's edit waits for its pause (keys 200 ms
 * apart never reach it), or while the typist's save is on its way (held until the change is in, so that the
 * save names a revision that is no longer the document's).
 */
const CROSSINGS = [
  { when: 'while the typist\'s edit waits', pause: 200, hold: false },
  { when: 'while the typist\'s save is on its way', pause: 700, hold: true },
] as const;

test.describe('a whole-text change on one device while the other types', () => {
  for (const { when, pause, hold } of CROSSINGS) {
    test(`a version restored ${when}: the restore and every key end on the service`, async ({ browser, service }) => {
      test.setTimeout(90_000);
      const { a, b, held, close } = await twoDevices(
        browser,
        service,
        async (api) => {
          const made = await api.create('恢复', RESTORED);
          await api.save(made.id, '恢复', EDITED);
          return made;
        },
        hold ? 'page' : 'worker',
      );
      for (const page of [a.page, b.page]) await settledOn([page], held);
      await a.page.getByRole('button', { name: '历史版本' }).click();
      const panel = a.page.locator('.history-panel');
      await panel.locator('.history-version:not(.current)').first().click();
      // The preview marks what the restore takes out of the text shown.
      await expect(panel.locator('.history-preview .history-text .diff-removed').first()).toContainText('举头望');
      await caretAt(b.page, 14, 'end');
      const saves = hold ? await holdSaves(b.context) : null;

      await Promise.all([
        typeKeys(b.page, KEYS_B, pause),
        (async () => {
          if (saves) await saves.first;
          else await expect.poll(() => editorText(b.page)).toContain(KEYS_B.slice(0, 2));
          await panel.getByRole('button', { name: '恢复此版本' }).click();
          await expect(panel).toHaveCount(0);
          if (saves) {
            await expect.poll(held).toBe(RESTORED);
            saves.release();
          }
        })(),
      ]);

      expect(await settledOn([a.page, b.page], held)).toBe(typedInto(RESTORED));
      await close();
    });

    test(`a replace-all ${when}: the replacements and every key end on the service`, async ({ browser, service }) => {
      test.setTimeout(90_000);
      const { a, b, held, close } = await twoDevices(browser, service, (api) => api.create('替换', WITH_APPLES), hold ? 'page' : 'worker');
      for (const page of [a.page, b.page]) await settledOn([page], held);
      await caretAt(b.page, 14, 'end');
      await editor(a.page).click();
      await a.page.keyboard.press('Control+Home');
      await a.page.keyboard.press('Control+F');
      const bar = a.page.getByRole('search').filter({ has: a.page.getByRole('textbox', { name: '查找' }) });
      await a.page.keyboard.type('Apple');
      await expect(bar.locator('.cm-find-count')).toHaveText('共 2 个');
      await a.page.keyboard.press('Control+H');
      await bar.getByRole('textbox', { name: '替换' }).fill('Pear');
      const saves = hold ? await holdSaves(b.context) : null;
      const replaced = WITH_APPLES.replaceAll('Apple', 'Pear');

      await Promise.all([
        typeKeys(b.page, KEYS_B, pause),
        (async () => {
          if (saves) await saves.first;
          else await expect.poll(() => editorText(b.page)).toContain(KEYS_B.slice(0, 2));
          await bar.getByRole('button', { name: '全部替换' }).click();
          await expect(bar.locator('.cm-find-count')).toHaveText('无结果');
          await a.page.keyboard.press('Escape');
          if (saves) {
            await expect.poll(held).toBe(replaced);
            saves.release();
          }
        })(),
      ]);

      expect(await settledOn([a.page, b.page], held)).toBe(typedInto(replaced));
      await close();
    });
  }
});

test('two tabs of one browser: what tab 1 types shows in tab 2 at once, and tab 2 types on top of it', async ({ browser, service }) => {
  const phone = freshPhone();
  const one = await device(browser, service, phone, true, 1120, HEADER_SHOWN);
  const api = await apiDevice(service, phone, PASSWORD);
  const made = await api.create('两个标签页', TEXT);
  await one.page.reload();
  // The second tab shares the first one's sign-in and storage: it opens signed in, with no form.
  const tab2 = await one.context.newPage();
  await tab2.goto(service.pageUrl);
  await expect(tab2.locator('.account-trigger')).toContainText(phone);
  const tab1 = one.page;
  const held = async () => (await api.list()).find((d) => d.id === made.id)?.content;
  for (const page of [tab1, tab2]) await settledOn([page], held);

  await caretAt(tab1, 19, 'end');
  await tab1.keyboard.type(KEYS_A);
  const first = TEXT + KEYS_A;
  // No reload: the save's event reaches the other tab of the same session.
  await expect.poll(held).toBe(first);
  await expect.poll(() => editorText(tab2), { timeout: 10_000 }).toBe(first);

  await caretAt(tab2, 19, 'end');
  await tab2.keyboard.type(KEYS_B);
  const final = await settledOn([tab1, tab2], held);
  expect(final).toBe(first + KEYS_B);

  // And back the other way, at once: tab 1 keeps typing on what tab 2 saved.
  await caretAt(tab1, 0, 'start');
  await Promise.all([typeKeys(tab1, 'ij', 200), typeKeys(tab2, 'kl', 200)]);
  expect(await settledOn([tab1, tab2], held)).toBe(`ij${first}${KEYS_B}kl`);
  await one.context.close();
});
