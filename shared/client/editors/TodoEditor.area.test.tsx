import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { AUTOSAVE_DELAY_MS } from '../documents/editingSession';
import { at, doc, saves, signedIn } from '../test/documents';
import { flush } from '../test/harness';
import { App } from '../frame/App';

afterEach(cleanup);

const list = (...titles: string[]) =>
  JSON.stringify({
    version: 1,
    tasks: titles.map((title, i) => ({ id: `t${i}`, parentId: null, title, createdAt: at(i), completedAt: null })),
  });

describe('a task list in the editor area', () => {
  it('opens in TodoEditor, saves its changes after the pause, and starts closed for the next list', async () => {
    const h = await signedIn([doc('a', { type: 'todo', content: list('甲'), updatedAt: at(20) }), doc('b', { type: 'todo', content: list('乙'), updatedAt: at(10) })]);
    const { container } = render(<App app={h.app} />);
    expect(container.querySelector('.editor-footer')).toHaveTextContent('TODO 任务 · 自动保存');

    fireEvent.click(screen.getByRole('checkbox', { name: '完成：甲' }));
    await waitFor(() => expect(saves(h, 'a')).toHaveLength(1), { timeout: AUTOSAVE_DELAY_MS * 3 });
    expect(JSON.parse(JSON.parse(saves(h, 'a')[0]!.body!).content).tasks[0].completedAt).toMatch(/^\d{4}-\d\d-\d\dT.{12}Z$/);

    fireEvent.click(screen.getByRole('button', { name: '新建任务' }));
    fireEvent.click(screen.getByRole('button', { name: '已完成 1' }));
    expect(container.querySelector('#todo-new-task-form')).not.toBeNull();
    const rows = [...container.querySelectorAll<HTMLElement>('.document-row')];
    await act(async () => {
      fireEvent.click(rows.find((row) => row.textContent?.includes('文档 b'))!);
      await flush();
    });
    expect(screen.getByRole('button', { name: '乙' })).toBeInTheDocument();
    expect(container.querySelector('#todo-new-task-form')).toBeNull();
    expect(container.querySelector('.todo-completed')).toBeNull();
  });
});
