import type { Page } from '@playwright/test';
import { apiDevice, device, PASSWORD, expect, freshPhone, shoot, test } from './fixtures';

const titles = (page: Page, scope: string) => page.locator(`${scope} .todo-task-title`);

test.describe('task lists on two devices of one account', () => {
  test('a task list made and edited on one shows on the other', async ({ browser, service }) => {
    const phone = freshPhone();
    const a = await device(browser, service, phone, true);
    const b = await device(browser, service, phone);
    const other = await apiDevice(service, phone, PASSWORD);

    await a.page.getByRole('button', { name: '＋ 新建文档' }).click();
    await a.page.getByRole('dialog', { name: '新建文档' }).getByRole('button', { name: /新建 TODO 任务列表/ }).click();
    await expect(a.page.locator('.todo-empty')).toBeVisible();
    await expect(b.page.locator('.todo-empty')).toBeVisible();

    await a.page.getByRole('button', { name: '新建任务' }).click();
    const title = a.page.getByRole('textbox', { name: '任务标题' });
    await title.fill('准备周会材料');
    await a.page.getByRole('textbox', { name: '详细描述（选填）' }).fill('整理上周数据\n写三页幻灯片');
    await shoot(a.page, 'todo-1120-form');
    await title.press('Enter');
    await title.fill('回复客户邮件');
    await title.press('Enter');
    await a.page.getByRole('button', { name: '新建任务' }).click();

    // A second-level task through the task menu, opened by a secondary click on the card.
    await a.page.locator('.todo-group', { hasText: '准备周会材料' }).locator('.todo-task').first().click({ button: 'right' });
    await a.page.getByRole('menuitem', { name: '＋ 添加二级任务' }).click();
    const subtask = a.page.getByRole('textbox', { name: '二级任务标题' });
    await expect(subtask).toBeFocused();
    await subtask.fill('导出销售报表');
    await shoot(a.page, 'todo-1120-subtask-form');
    await subtask.press('Enter');

    // A link on the first task.
    await a.page.getByRole('button', { name: '准备周会材料的操作菜单' }).click();
    await a.page.getByRole('menuitem', { name: '跳转链接' }).click();
    await a.page.getByRole('textbox', { name: '网址' }).fill('localhost:8080');
    await a.page.getByRole('button', { name: '保存' }).click();
    await expect(a.page.getByRole('alert')).toHaveText('请输入有效的 http:// 或 https:// 网址');
    await shoot(a.page, 'todo-1120-link-dialog');
    await a.page.getByRole('textbox', { name: '网址' }).fill('Example.com/weekly');
    await a.page.getByRole('button', { name: '保存' }).click();
    await expect(a.page.locator('.todo-link-dialog')).toHaveCount(0);

    await a.page.getByRole('checkbox', { name: '完成：回复客户邮件' }).click();

    // The other device follows after the pause.
    await expect(titles(b.page, '.todo-active')).toHaveText(['准备周会材料', '导出销售报表']);
    await expect(b.page.locator('.todo-count')).toHaveText('2 项进行中');
    await expect(b.page.getByRole('button', { name: '已完成 1' })).toBeVisible();
    await b.page.getByRole('button', { name: '已完成 1' }).click();
    await expect(titles(b.page, '.todo-completed')).toHaveText(['回复客户邮件']);
    await expect(titles(b.page, '.todo-completed')).toHaveCSS('text-decoration-line', 'line-through');
    await expect(b.page.locator('.todo-task-description')).toHaveText('整理上周数据\n写三页幻灯片');
    await expect(a.page.locator('.editor-footer')).toContainText('TODO 任务 · 自动保存');

    const [stored] = await other.list();
    const list = JSON.parse(stored!.content) as { version: number; tasks: Array<Record<string, unknown>> };
    expect(list.version).toBe(1);
    expect(list.tasks).toHaveLength(3);
    const first = list.tasks.find((t) => t.title === '准备周会材料')!;
    expect(first).toMatchObject({ parentId: null, link: 'https://example.com/weekly', completedAt: null });
    expect(list.tasks.find((t) => t.title === '导出销售报表')).toMatchObject({ parentId: first.id });
    expect(Object.keys(first)).toEqual(['id', 'parentId', 'title', 'description', 'link', 'createdAt', 'completedAt']);

    await a.page.getByRole('button', { name: '已完成 1' }).click();
    await shoot(a.page, 'todo-1120');
    await a.page.getByRole('button', { name: '准备周会材料的操作菜单' }).click();
    await shoot(a.page, 'todo-1120-menu');
    await a.page.keyboard.press('Escape');

    // The narrow window: one pane at a time, the panel below the active column.
    const narrow = await device(browser, service, phone, false, 600);
    await narrow.page.locator('.document-row').first().click();
    await narrow.page.getByRole('button', { name: '已完成 1' }).click();
    await expect(titles(narrow.page, '.todo-completed')).toHaveText(['回复客户邮件']);
    await shoot(narrow.page, 'todo-600');

    await Promise.all([a.context.close(), b.context.close(), narrow.context.close()]);
  });

  test('content written by another client is kept when this one edits the list', async ({ browser, service }) => {
    const phone = freshPhone();
    const a = await device(browser, service, phone, true);
    const other = await apiDevice(service, phone, PASSWORD);
    const foreign = {
      version: 2,
      tasks: [
        { id: 'b7', parentId: null, title: '别的客户端的任务', createdAt: '2026-01-01T00:00:00.000Z', priority: 'high' },
        { id: 'x1', title: '没有 parentId', createdAt: '2026-01-01T00:00:00.000Z' },
      ],
      board: { columns: 3 },
    };
    const made = await other.create('共享清单', JSON.stringify(foreign), 'todo');
    await expect(a.page.locator('.todo-editor')).toBeVisible();
    await expect(titles(a.page, '.todo-active')).toHaveText(['别的客户端的任务']);

    await a.page.getByRole('checkbox', { name: '完成：别的客户端的任务' }).click();
    await expect.poll(async () => (await other.list()).find((d) => d.id === made.id)!.content).toContain('completedAt":"20');
    const saved = JSON.parse((await other.list()).find((d) => d.id === made.id)!.content);
    expect(saved.board).toEqual({ columns: 3 });
    expect(saved.tasks[0]).toMatchObject({ id: 'b7', priority: 'high', description: '', link: '' });
    expect(saved.tasks[1]).toEqual(foreign.tasks[1]);
    await a.context.close();
  });
});
