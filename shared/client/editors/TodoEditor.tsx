import { useMemo, useState } from 'react';
import type { ReactNode } from 'react';
import { createPortal } from 'react-dom';
import type { NativeBridge } from '../service/nativeBridge';
import { ConfirmDialog } from '../ui/Dialog';
import type { EditorProps } from './editorContract';
import { TaskCard } from './TaskCard';
import type { TaskCardActions } from './TaskCard';
import { TaskForm } from './TaskForm';
import { TaskLinkDialog } from './TaskLinkDialog';
import { TaskMenu, useTaskMenu } from './TaskMenu';
import type { TaskMenuActions } from './TaskMenu';
import {
  addTask,
  commitTaskEdit,
  deleteTask,
  hasSubtasks,
  newTaskId,
  readTaskDocument,
  setTaskLink,
  taskListView,
  toggleCompletion,
  writeTaskList,
} from './taskList';
import type { Task } from './taskList';
import * as rules from './todoEditing';

export interface TodoEditorProps extends EditorProps {
  readonly bridge: Pick<NativeBridge, 'openExternal'>;
  /** The current time as 24-character ISO 8601 text; replaceable in tests. */
  readonly now?: () => string;
  readonly newId?: () => string;
}

/** Dialogs and the menu stand above the whole page, outside the editor's own boxes. */
const aboveAll = (node: ReactNode) => createPortal(node, window.document.body);

export function TodoEditor({ value, onChange, bridge, now = () => new Date().toISOString(), newId = () => newTaskId() }: TodoEditorProps) {
  // Read once per value: a fresh id given to a repeated one must stay the same until it is written.
  const document = useMemo(() => readTaskDocument(value, newId), [value]);
  const tasks = document.tasks;
  const view = useMemo(() => taskListView(tasks), [tasks]);
  const byId = useMemo(() => new Map(tasks.map((t) => [t.id, t] as const)), [tasks]);

  const [state, update] = useState(rules.initialTodoEditing);
  const menu = useTaskMenu();

  const write = (next: readonly Task[]) => onChange(writeTaskList(document, next));

  const submitNewTask = () => {
    const { newTask, draft } = state;
    const next = addTask(tasks, { id: newId(), parentId: newTask?.parentId ?? null, title: draft.title, description: draft.description, now: now() });
    if (!next) return;
    write(next);
    update(rules.taskAdded);
  };

  const removeTask = (taskId: string) => {
    write(deleteTask(tasks, taskId));
    update((s) => rules.taskRemoved(s, taskId));
  };

  const card: TaskCardActions = {
    toggle: (task) => write(toggleCompletion(tasks, task.id, now())),
    startEdit: (task, titleOnly) => {
      menu.close();
      update((s) => rules.startEdit(s, task.id, titleOnly));
    },
    typeEdit: (fields) => update((s) => rules.typeEdit(s, fields)),
    commitEdit: () => {
      const { edit } = state;
      if (!edit) return;
      const next = commitTaskEdit(tasks, edit.taskId, rules.editedFields(edit, byId.get(edit.taskId)));
      if (next) write(next);
      update(rules.endEdit);
    },
    cancelEdit: () => update(rules.endEdit),
    openMenu: menu.openAt,
    menuOnContext: menu.onContextMenu,
    openLink: (url) => bridge.openExternal(url).catch((error: unknown) => console.error('Failed to open task link', error)),
  };

  const menuItems: TaskMenuActions = {
    addSubtask: (task) => {
      menu.close();
      update((s) => rules.openSubtaskForm(s, task.id));
    },
    edit: (task) => card.startEdit(task, false),
    editLink: (task) => {
      menu.close();
      update((s) => rules.openDialog(s, { kind: 'link', taskId: task.id }));
    },
    remove: (task) => {
      menu.close();
      if (hasSubtasks(tasks, task.id)) update((s) => rules.openDialog(s, { kind: 'delete', taskId: task.id }));
      else removeTask(task.id);
    },
  };

  const newTaskForm = (subtask: boolean) => (
    <TaskForm
      className={subtask ? 'todo-new-form todo-new-subtask' : 'todo-new-form'}
      titleLabel={subtask ? '二级任务标题' : '任务标题'}
      titlePlaceholder={subtask ? '二级任务标题（必填）' : '添加一项任务（标题必填）'}
      autoFocus={subtask}
      value={state.draft}
      onChange={(fields) => update((s) => rules.typeDraft(s, fields))}
      submitLabel={subtask ? '添加二级任务' : '添加任务'}
      onSubmit={submitNewTask}
      onCancel={subtask ? () => update(rules.closeNewTaskForm) : undefined}
    />
  );
  const taskCard = (task: Task, asSubtask: boolean) => (
    <TaskCard key={task.id} task={task} asSubtask={asSubtask} edit={state.edit?.taskId === task.id ? state.edit : null} on={card} />
  );

  const topFormOpen = state.newTask?.parentId === null;
  const menuTask = menu.open ? byId.get(menu.open.taskId) : undefined;
  const dialogTask = state.dialog ? byId.get(state.dialog.taskId) : undefined;
  const bodyClasses = ['todo-body'];
  if (state.showCompleted) bodyClasses.push('with-completed');

  return (
    <div className="todo-editor">
      <div className="todo-toolbar">
        <div className="todo-toolbar-heading">
          <h2>任务列表</h2>
          <span className="todo-count">{view.inProgressCount} 项进行中</span>
        </div>
        <div className="todo-toolbar-actions">
          <button
            type="button"
            className={topFormOpen ? 'todo-new-toggle active' : 'todo-new-toggle'}
            aria-label="新建任务"
            title="新建任务"
            aria-expanded={topFormOpen}
            aria-controls="todo-new-task-form"
            onClick={() => {
              menu.close();
              update(rules.toggleNewTaskForm);
            }}
          >
            ＋
          </button>
          <button
            type="button"
            className={state.showCompleted ? 'todo-completed-toggle active' : 'todo-completed-toggle'}
            aria-expanded={state.showCompleted}
            onClick={() => update(rules.toggleCompleted)}
          >
            已完成 {view.completedCount}
          </button>
        </div>
      </div>
      <div className={bodyClasses.join(' ')}>
        <section className="todo-active" aria-label="进行中任务">
          {topFormOpen && <div id="todo-new-task-form">{newTaskForm(false)}</div>}
          {view.activeGroups.length === 0 ? (
            <p className="todo-empty">
              还没有进行中的任务。
              <br />
              点击右上角的“＋”添加第一项吧。
            </p>
          ) : (
            view.activeGroups.map(({ task, subtasks, caption }) => (
              <div key={task.id} className="todo-group" onContextMenu={menu.onContextMenu(task)}>
                {caption !== null && <div className="todo-task-caption">↳ {caption}</div>}
                {taskCard(task, caption !== null)}
                {subtasks.map((subtask) => taskCard(subtask, true))}
                {state.newTask?.parentId === task.id && newTaskForm(true)}
              </div>
            ))
          )}
        </section>
        {state.showCompleted && (
          <section className="todo-completed" aria-label="已完成任务">
            <h3>已完成 {view.completedCount}</h3>
            {view.completedItems.length === 0 ? (
              <p className="todo-completed-empty">完成的任务会显示在这里。</p>
            ) : (
              view.completedItems.map(({ task, caption }) => (
                <div key={task.id} className="todo-completed-item" onContextMenu={menu.onContextMenu(task)}>
                  {caption !== null && <div className="todo-task-caption">↳ {caption}</div>}
                  {taskCard(task, task.parentId !== null)}
                </div>
              ))
            )}
          </section>
        )}
      </div>

      {menu.open && menuTask && aboveAll(<TaskMenu task={menuTask} at={menu.open} menuRef={menu.ref} onClose={menu.close} on={menuItems} />)}

      {dialogTask &&
        state.dialog?.kind === 'delete' &&
        aboveAll(
          <ConfirmDialog
            heading="删除这项任务？"
            text={`“${dialogTask.title}”删除后无法恢复。${dialogTask.parentId === null ? '其二级任务也会一并删除。' : ''}`}
            confirmLabel="确认删除"
            onCancel={() => update(rules.closeDialog)}
            onConfirm={() => removeTask(dialogTask.id)}
          />,
        )}

      {dialogTask &&
        state.dialog?.kind === 'link' &&
        aboveAll(
          <TaskLinkDialog
            task={dialogTask}
            onSave={(url) => {
              write(setTaskLink(tasks, dialogTask.id, url));
              update(rules.closeDialog);
            }}
            onClose={() => update(rules.closeDialog)}
          />,
        )}
    </div>
  );
}
