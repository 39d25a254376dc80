import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { TodoEditor } from './TodoEditor';

afterEach(cleanup);

const NOW = '2026-02-01T00:00:00.000Z';

function t(id: string, parentId: string | null, extra: Record<string, unknown> = {}) {
  return { id, parentId, title: `任务${id}`, description: '', link: '', createdAt: '2026-01-01T00:00:00.000Z', completedAt: null, ...extra };
}
const list = (...tasks: unknown[]) => JSON.stringify({ version: 1, tasks });

/** The editor inside a holder that feeds every change back as the new value, as the editing session does. */
function show(initial: string) {
  const changes: string[] = [];
  const openExternal = vi.fn(() => Promise.resolve());
  let ids = 0;
  let setOutside: (text: string) => void = () => undefined;
  function Holder() {
    const [value, setValue] = useState(initial);
    setOutside = setValue;
    return (
      <TodoEditor
        value={value}
        onChange={(next) => {
          changes.push(next);
          setValue(next);
        }}
        bridge={{ openExternal }}
        now={() => NOW}
        newId={() => `id-${++ids}`}
      />
    );
  }
  const view = render(<Holder />);
  const last = () => JSON.parse(changes[changes.length - 1]!) as { version: number; tasks: Record<string, unknown>[] };
  /** Another device's version arrives as the new value. */
  const outside = (text: string) => act(() => setOutside(text));
  return { ...view, changes, last, openExternal, outside, user: userEvent.setup() };
}

describe('TodoEditor', () => {
  it('a new list shows the empty text; the first task makes it a version 1 list', async () => {
    const { user, last, changes, container } = show('');
    expect(container.querySelector('.todo-empty')).toHaveTextContent('还没有进行中的任务。点击右上角的“＋”添加第一项吧。');
    const toggle = screen.getByRole('button', { name: '新建任务' });
    await user.click(toggle);
    expect(toggle).toHaveClass('active');
    await user.type(screen.getByRole('textbox', { name: '任务标题' }), '  写周报  {Enter}');
    expect(changes).toHaveLength(1);
    expect(last()).toEqual({
      version: 1,
      tasks: [{ id: 'id-1', parentId: null, title: '写周报', description: '', link: '', createdAt: NOW, completedAt: null }],
    });
    // The form stays open for the next task, emptied.
    expect(screen.getByRole('textbox', { name: '任务标题' })).toHaveValue('');
    expect(screen.getByText('1 项进行中')).toBeInTheDocument();
  });

  it('a blank title adds nothing', async () => {
    const { user, changes } = show('');
    await user.click(screen.getByRole('button', { name: '新建任务' }));
    await user.type(screen.getByRole('textbox', { name: '任务标题' }), '   {Enter}');
    expect(changes).toEqual([]);
  });

  it('adds a second-level task from the menu, with its form focused and the top-level form closed', async () => {
    const { user, last } = show(list(t('p', null)));
    await user.click(screen.getByRole('button', { name: '新建任务' }));
    await user.click(screen.getByRole('button', { name: '任务p的操作菜单' }));
    await user.click(screen.getByRole('menuitem', { name: '＋ 添加二级任务' }));
    expect(screen.queryByRole('menu')).toBeNull();
    expect(document.getElementById('todo-new-task-form')).toBeNull();
    const input = screen.getByRole('textbox', { name: '二级任务标题' });
    expect(input).toHaveFocus();
    await user.type(input, '子项');
    await user.click(screen.getByRole('button', { name: '添加二级任务' }));
    expect(last().tasks[1]).toMatchObject({ id: 'id-1', parentId: 'p', title: '子项' });
    expect(screen.queryByRole('textbox', { name: '二级任务标题' })).toBeNull();
    expect(document.querySelectorAll('.todo-group .todo-subtask')).toHaveLength(1);
  });

  it('completing a parent moves it and its subtasks to the completed panel with captions', async () => {
    const { user, last, container } = show(list(t('p', null), t('s', 'p')));
    await user.click(screen.getByRole('checkbox', { name: '完成：任务p' }));
    expect(last().tasks.map((x) => x.completedAt)).toEqual([NOW, NOW]);
    expect(container.querySelector('.todo-group')).toBeNull();
    await user.click(screen.getByRole('button', { name: '已完成 2' }));
    const panel = screen.getByRole('region', { name: '已完成任务' });
    expect(within(panel).getByText('↳ 任务p')).toBeInTheDocument();
    expect(within(panel).getByRole('checkbox', { name: '恢复：任务s' })).toHaveAttribute('aria-checked', 'true');
  });

  describe('title-only edit', () => {
    it.each([
      ['Enter', '{Enter}'],
      ['Escape', '{Escape}'],
    ])('left with %s', async (key, keys) => {
      const { user, changes, last } = show(list(t('a', null)));
      await user.click(screen.getByRole('button', { name: '任务a' }));
      const input = screen.getByRole('textbox', { name: '任务标题' });
      expect(input).toHaveFocus();
      await user.type(input, `改${keys}`);
      if (key === 'Escape') {
        expect(changes).toEqual([]);
      } else {
        expect(last().tasks[0]!.title).toBe('任务a改');
      }
      expect(screen.queryByRole('textbox', { name: '任务标题' })).toBeNull();
    });

    it('writes the whole list on focus loss even when nothing changed', async () => {
      const { user, changes } = show(list(t('a', null), t('b', null)));
      await user.click(screen.getByRole('button', { name: '任务a' }));
      await user.click(screen.getByRole('button', { name: '任务b' }));
      expect(changes).toHaveLength(1);
      expect(screen.getByRole('textbox', { name: '任务标题' })).toHaveValue('任务b');
    });
  });

  describe('a list another client wrote with one id twice', () => {
    // The second "a" carries a number JSON.parse would round, to show its text is written as it was read.
    const first = t('a', null, { title: '甲' });
    const second = `${JSON.stringify(t('a', null, { title: '乙' })).slice(0, -1)},"n":12345678901234567890}`;
    const twins = `{"version":1,"tasks":[${JSON.stringify(first)},${second}]}`;

    it('edits one task; the first write gives the other a fresh id and keeps its content', async () => {
      const { user, changes } = show(twins);
      await user.click(screen.getByRole('button', { name: '甲' }));
      await user.type(screen.getByRole('textbox', { name: '任务标题' }), '改{Enter}');
      expect(changes).toEqual([`{"version":1,"tasks":[${JSON.stringify({ ...first, title: '甲改' })},${second.replace('"id":"a"', '"id":"id-1"')}]}`]);
      expect(screen.getAllByRole('button', { name: '乙' })).toHaveLength(1);
      await user.click(screen.getByRole('button', { name: '乙' }));
      await user.type(screen.getByRole('textbox', { name: '任务标题' }), '改{Enter}');
      expect(JSON.parse(changes[1]!).tasks.map((task: { id: string; title: string }) => [task.id, task.title])).toEqual([
        ['a', '甲改'],
        ['id-1', '乙改'],
      ]);
    });

    it('Escape writes nothing and shows each title once', async () => {
      const { user, changes } = show(twins);
      await user.click(screen.getByRole('button', { name: '甲' }));
      expect(screen.getAllByRole('textbox', { name: '任务标题' })).toHaveLength(1);
      await user.type(screen.getByRole('textbox', { name: '任务标题' }), '改{Escape}');
      expect(changes).toEqual([]);
      expect(screen.getAllByRole('button', { name: '甲' })).toHaveLength(1);
      expect(screen.getAllByRole('button', { name: '乙' })).toHaveLength(1);
    });
  });

  it('the full form edits title and description', async () => {
    const { user, last } = show(list(t('a', null)));
    await user.click(screen.getByRole('button', { name: '任务a的操作菜单' }));
    await user.click(screen.getByRole('menuitem', { name: '编辑任务' }));
    const title = screen.getByRole('textbox', { name: '任务标题' });
    await user.clear(title);
    await user.type(title, '新标题');
    await user.type(screen.getByRole('textbox', { name: '详细描述（选填）' }), '第一行{Enter}第二行');
    await user.click(screen.getByRole('button', { name: '保存' }));
    expect(last().tasks[0]).toMatchObject({ title: '新标题', description: '第一行\n第二行' });
    expect(document.querySelector('.todo-task-description')).toHaveTextContent('第一行 第二行');
  });

  describe('another device\'s changes while a task is edited', () => {
    it('leave the typed title, its field and its caret alone; other tasks and checks show at once', async () => {
      const { user, outside, last, changes } = show(list(t('a', null), t('b', null), t('c', null)));
      await user.click(screen.getByRole('button', { name: '任务a' }));
      const input = screen.getByRole('textbox', { name: '任务标题' }) as HTMLInputElement;
      await user.type(input, '改');
      input.setSelectionRange(2, 2);
      outside(list(t('a', null, { description: '他们的说明' }), t('b', null, { title: '他们改的b' }), t('c', null, { completedAt: NOW })));
      expect(screen.getByRole('textbox', { name: '任务标题' })).toBe(input);
      expect(input).toHaveValue('任务a改');
      expect(input).toHaveFocus();
      expect([input.selectionStart, input.selectionEnd]).toEqual([2, 2]);
      expect(screen.getByRole('button', { name: '他们改的b' })).toBeInTheDocument();
      expect(screen.queryByRole('checkbox', { name: '完成：任务c' })).toBeNull();
      expect(screen.getByText('2 项进行中')).toBeInTheDocument();
      expect(changes).toEqual([]);
      await user.keyboard('{Enter}');
      expect(last().tasks).toMatchObject([
        { id: 'a', title: '任务a改', description: '他们的说明' },
        { id: 'b', title: '他们改的b' },
        { id: 'c', completedAt: NOW },
      ]);
    });

    it('in the full form, a field not typed in shows the other device\'s change and is saved as it stands', async () => {
      const { user, outside, last } = show(list(t('a', null, { description: '旧说明' })));
      await user.click(screen.getByRole('button', { name: '任务a的操作菜单' }));
      await user.click(screen.getByRole('menuitem', { name: '编辑任务' }));
      const description = screen.getByRole('textbox', { name: '详细描述（选填）' });
      await user.type(description, '，我的补充');
      outside(list(t('a', null, { title: '他们的标题', description: '旧说明' })));
      expect(screen.getByRole('textbox', { name: '任务标题' })).toHaveValue('他们的标题');
      expect(description).toHaveValue('旧说明，我的补充');
      expect(description).toHaveFocus();
      await user.click(screen.getByRole('button', { name: '保存' }));
      expect(last().tasks[0]).toMatchObject({ title: '他们的标题', description: '旧说明，我的补充' });
    });
  });

  describe('deleting', () => {
    it('a task without subtasks goes at once', async () => {
      const { user, last } = show(list(t('a', null), t('b', null)));
      await user.click(screen.getByRole('button', { name: '任务a的操作菜单' }));
      await user.click(screen.getByRole('menuitem', { name: '删除任务' }));
      expect(last().tasks.map((x) => x.id)).toEqual(['b']);
    });

    it('a task with only completed subtasks asks first, and takes them along', async () => {
      const { user, last, changes } = show(list(t('p', null), t('s', 'p', { completedAt: NOW })));
      await user.click(screen.getByRole('button', { name: '任务p的操作菜单' }));
      await user.click(screen.getByRole('menuitem', { name: '删除任务' }));
      const dialog = screen.getByRole('alertdialog', { name: '删除这项任务？' });
      expect(dialog).toHaveTextContent('“任务p”删除后无法恢复。其二级任务也会一并删除。');
      await user.keyboard('{Escape}');
      expect(screen.queryByRole('alertdialog')).toBeNull();
      expect(changes).toEqual([]);
      await user.click(screen.getByRole('button', { name: '任务p的操作菜单' }));
      await user.click(screen.getByRole('menuitem', { name: '删除任务' }));
      // The focus stays inside the dialog.
      expect(screen.getByRole('button', { name: '取消' })).toHaveFocus();
      await user.tab();
      await user.tab();
      expect(screen.getByRole('button', { name: '取消' })).toHaveFocus();
      await user.tab({ shift: true });
      expect(screen.getByRole('button', { name: '确认删除' })).toHaveFocus();
      await user.click(screen.getByRole('button', { name: '确认删除' }));
      expect(last().tasks).toEqual([]);
    });
  });

  describe('link dialog', () => {
    it('rejects an invalid link, then stores the normalised one', async () => {
      const { user, changes, last, container } = show(list(t('a', null)));
      await user.click(screen.getByRole('button', { name: '任务a的操作菜单' }));
      await user.click(screen.getByRole('menuitem', { name: '跳转链接' }));
      const input = screen.getByRole('textbox', { name: '网址' });
      expect(input).toHaveFocus();
      expect(screen.queryByRole('button', { name: '移除链接' })).toBeNull();
      await user.type(input, 'localhost:8080{Enter}');
      expect(screen.getByRole('alert')).toHaveTextContent('请输入有效的 http:// 或 https:// 网址');
      expect(changes).toEqual([]);
      await user.clear(input);
      expect(screen.queryByRole('alert')).toBeNull();
      await user.type(input, 'Example.com{Enter}');
      expect(last().tasks[0]!.link).toBe('https://example.com/');
      expect(screen.queryByRole('dialog')).toBeNull();
      expect(container.querySelector('.todo-link-icon')).not.toBeNull();
      expect(screen.getByRole('button', { name: '任务a' })).toHaveAttribute('title', '点击编辑标题；按住 Command 点击打开链接');
    });

    it('removes a link', async () => {
      const { user, last } = show(list(t('a', null, { link: 'https://a.example/' })));
      await user.click(screen.getByRole('button', { name: '任务a的操作菜单' }));
      await user.click(screen.getByRole('menuitem', { name: '跳转链接' }));
      await user.click(screen.getByRole('button', { name: '移除链接' }));
      expect(last().tasks[0]!.link).toBe('');
    });
  });

  describe('meta-click', () => {
    it('opens the link instead of editing; Ctrl does not count', async () => {
      const { user, openExternal } = show(list(t('a', null, { link: 'https://a.example/x' })));
      const title = screen.getByRole('button', { name: '任务a' });
      fireEvent.click(title, { metaKey: true });
      expect(openExternal).toHaveBeenCalledWith('https://a.example/x');
      expect(screen.queryByRole('textbox', { name: '任务标题' })).toBeNull();
      await user.keyboard('{Control>}');
      await user.click(title);
      expect(openExternal).toHaveBeenCalledTimes(1);
      expect(screen.getByRole('textbox', { name: '任务标题' })).toBeInTheDocument();
    });

    it('on a task without a link, or a link that is not http(s), edits as usual', () => {
      show(list(t('a', null), t('b', null, { link: 'javascript:alert(1)' })));
      fireEvent.click(screen.getByRole('button', { name: '任务b' }), { metaKey: true });
      expect(screen.getByRole('textbox', { name: '任务标题' })).toHaveValue('任务b');
    });

    it('logs a failure to open', async () => {
      const { openExternal } = show(list(t('a', null, { link: 'https://a.example/' })));
      openExternal.mockRejectedValueOnce(new Error('denied'));
      const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
      fireEvent.click(screen.getByRole('button', { name: '任务a' }), { metaKey: true });
      await act(async () => undefined);
      expect(log).toHaveBeenCalledWith('Failed to open task link', expect.any(Error));
      log.mockRestore();
    });
  });

  describe('task menu', () => {
    it('a secondary click on a subtask opens its menu with three items; Escape closes it', () => {
      show(list(t('p', null), t('s', 'p')));
      const subtask = document.querySelector('.todo-subtask')!;
      // fireEvent answers false when the default (the system menu) was prevented.
      expect(fireEvent.contextMenu(subtask, { clientX: 50, clientY: 60 })).toBe(false);
      const menu = screen.getByRole('menu');
      expect(within(menu).getAllByRole('menuitem').map((i) => i.textContent)).toEqual(['编辑任务', '跳转链接', '删除任务']);
      expect(menu).toHaveStyle({ left: '50px', top: '60px' });
      fireEvent.keyDown(window, { key: 'Escape' });
      expect(screen.queryByRole('menu')).toBeNull();
    });

    it('a secondary click in a text input keeps the system menu', async () => {
      const { user } = show(list(t('p', null)));
      await user.click(screen.getByRole('button', { name: '新建任务' }));
      expect(fireEvent.contextMenu(screen.getByRole('textbox', { name: '任务标题' }))).toBe(true);
      expect(screen.queryByRole('menu')).toBeNull();
    });

    it('closes on a press outside it and on scroll', () => {
      show(list(t('p', null)));
      fireEvent.click(screen.getByRole('button', { name: '任务p的操作菜单' }));
      fireEvent.pointerDown(screen.getByRole('menu'));
      expect(screen.getByRole('menu')).toBeInTheDocument();
      fireEvent.pointerDown(document.body);
      expect(screen.queryByRole('menu')).toBeNull();
      fireEvent.click(screen.getByRole('button', { name: '任务p的操作菜单' }));
      fireEvent.scroll(screen.getByRole('region', { name: '进行中任务' }));
      expect(screen.queryByRole('menu')).toBeNull();
    });
  });

  it('a restored subtask of a completed parent shows in the active column with its parent as caption', async () => {
    const { user } = show(list(t('p', null), t('s', 'p')));
    await user.click(screen.getByRole('checkbox', { name: '完成：任务p' }));
    await user.click(screen.getByRole('button', { name: '已完成 2' }));
    await user.click(screen.getByRole('checkbox', { name: '恢复：任务s' }));
    expect(screen.getByText('1 项进行中')).toBeInTheDocument();
    const active = screen.getByRole('region', { name: '进行中任务' });
    expect(within(active).getByText('↳ 任务p')).toBeInTheDocument();
    expect(within(active).getByRole('checkbox', { name: '完成：任务s' })).toBeInTheDocument();
    expect(within(active).queryByText(/还没有进行中的任务/)).toBeNull();
  });

  // What other clients write: every task the header counts has its card in the active column, whose title
  // and menu edit it, and the content is written back with its shape as it was.
  it.each([
    ['orphaned', [t('o', 'gone')], ['o']],
    ['third-level', [t('p', null), t('s', 'p'), t('d', 's')], ['p', 's', 'd']],
    ['self-parented', [t('me', 'me')], ['me']],
    ['under a completed parent', [t('p', null, { completedAt: NOW }), t('s', 'p')], ['s']],
  ])('a %s task is shown and editable', async (_, tasks, counted) => {
    const { user, last } = show(list(...tasks));
    expect(screen.getByText(`${counted.length} 项进行中`)).toBeInTheDocument();
    const active = screen.getByRole('region', { name: '进行中任务' });
    for (const id of counted) {
      expect(within(active).getByRole('checkbox', { name: `完成：任务${id}` })).toBeInTheDocument();
      await user.click(within(active).getByRole('button', { name: `任务${id}的操作菜单` }));
      await user.click(screen.getByRole('menuitem', { name: '编辑任务' }));
      await user.type(within(active).getByRole('textbox', { name: '任务标题' }), '改{Enter}');
      expect(last().tasks.find((x) => x.id === id)).toMatchObject({ title: `任务${id}改`, parentId: tasks.find((x) => x.id === id)!.parentId });
    }
    expect(last().tasks.map((x) => x.id)).toEqual(tasks.map((x) => x.id));
  });

  it('deleting a parent leaves its grandchildren in view', async () => {
    const { user, last } = show(list(t('g', null), t('c', 'g'), t('d', 'c')));
    await user.click(screen.getByRole('button', { name: '任务g的操作菜单' }));
    await user.click(screen.getByRole('menuitem', { name: '删除任务' }));
    await user.click(screen.getByRole('button', { name: '确认删除' }));
    expect(last().tasks.map((x) => x.id)).toEqual(['d']);
    expect(screen.getByText('1 项进行中')).toBeInTheDocument();
    expect(within(screen.getByRole('region', { name: '进行中任务' })).getByRole('checkbox', { name: '完成：任务d' })).toBeInTheDocument();
  });

  it('content that is not a task list shows as empty and is kept whole at the first change', async () => {
    const { user, last } = show('不是 JSON 的文字');
    await user.click(screen.getByRole('button', { name: '新建任务' }));
    await user.type(screen.getByRole('textbox', { name: '任务标题' }), '第一项{Enter}');
    expect(last()).toMatchObject({ version: 1, unreadableContent: '不是 JSON 的文字' });
  });
});
