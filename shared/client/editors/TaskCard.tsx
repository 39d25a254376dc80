import { useRef } from 'react';
import type { MouseEvent, MouseEventHandler } from 'react';
import { TaskForm } from './TaskForm';
import type { TaskEdit, TaskFields } from './todoEditing';
import { isCompleted, normalizeTaskLink, TITLE_MAX_LENGTH } from './taskList';
import type { Task } from './taskList';

/** What a card asks of the editor that holds the list. */
export interface TaskCardActions {
  readonly toggle: (task: Task) => void;
  readonly startEdit: (task: Task, titleOnly: boolean) => void;
  readonly typeEdit: (fields: Partial<TaskFields>) => void;
  readonly commitEdit: () => void;
  readonly cancelEdit: () => void;
  readonly openMenu: (task: Task, x: number, y: number) => void;
  readonly menuOnContext: (task: Task) => MouseEventHandler;
  readonly openLink: (url: string) => void;
}

export interface TaskCardProps {
  readonly task: Task;
  readonly asSubtask: boolean;
  /** This task's edit in progress, or null. */
  readonly edit: TaskEdit | null;
  readonly on: TaskCardActions;
}

/** One task: its check, its title (a click edits it in place) or the edit form, and its menu button. */
export function TaskCard({ task, asSubtask, edit, on }: TaskCardProps) {
  const done = isCompleted(task);
  const classes = ['todo-task'];
  if (asSubtask) classes.push('todo-subtask');
  if (done) classes.push('completed');

  /** Meta-click opens the task's link, ahead of the title's own click. */
  const openLinkOnMetaClick = (event: MouseEvent) => {
    if (event.button !== 0 || !event.metaKey || task.link === '') return;
    if (event.target instanceof Element && event.target.closest('.todo-checkbox, .todo-more, input, textarea')) return;
    const link = normalizeTaskLink(task.link);
    if (!link.valid || link.url === '') return;
    event.preventDefault();
    event.stopPropagation();
    on.openLink(link.url);
  };

  return (
    <div className={classes.join(' ')} onContextMenu={on.menuOnContext(task)} onClickCapture={openLinkOnMetaClick}>
      <button
        type="button"
        role="checkbox"
        aria-checked={done}
        className="todo-checkbox"
        aria-label={`${done ? '恢复' : '完成'}：${task.title}`}
        onClick={() => on.toggle(task)}
      >
        {done ? '✓' : ''}
      </button>
      <div className="todo-task-body">
        {edit?.titleOnly ? (
          <TitleInput title={edit.title ?? task.title} on={on} />
        ) : edit ? (
          <TaskForm
            className="todo-inline-form"
            titleLabel="任务标题"
            autoFocus
            value={{ title: edit.title ?? task.title, description: edit.description ?? task.description }}
            onChange={on.typeEdit}
            submitLabel="保存"
            onSubmit={on.commitEdit}
            onCancel={on.cancelEdit}
          />
        ) : (
          <>
            <button
              type="button"
              className="todo-task-title"
              title={task.link !== '' ? '点击编辑标题；按住 Command 点击打开链接' : '点击编辑标题'}
              onClick={() => on.startEdit(task, true)}
            >
              {task.title}
              {task.link !== '' && <LinkIcon />}
            </button>
            {task.description !== '' && <div className="todo-task-description">{task.description}</div>}
          </>
        )}
      </div>
      <button
        type="button"
        className="todo-more"
        aria-label={`${task.title}的操作菜单`}
        aria-haspopup="menu"
        onClick={(event) => {
          // Opened from the keyboard, the click has no pointer position: the menu opens at the button.
          const at = event.detail === 0 ? event.currentTarget.getBoundingClientRect() : null;
          on.openMenu(task, at ? at.left : event.clientX, at ? at.bottom : event.clientY);
        }}
      >
        ⋯
      </button>
    </div>
  );
}

/** The title edited in place: Enter and focus loss save it, Escape leaves it as it was. */
function TitleInput({ title, on }: { title: string; on: TaskCardActions }) {
  // Read by the blur that follows Escape in the same event turn, before any redraw.
  const cancelled = useRef(false);
  return (
    <input
      className="todo-title-input"
      aria-label="任务标题"
      maxLength={TITLE_MAX_LENGTH}
      autoFocus
      value={title}
      onChange={(event) => on.typeEdit({ title: event.target.value })}
      onKeyDown={(event) => {
        if (event.key === 'Enter') {
          event.preventDefault();
          event.currentTarget.blur();
        } else if (event.key === 'Escape') {
          cancelled.current = true;
          on.cancelEdit();
        }
      }}
      onBlur={() => {
        if (!cancelled.current) on.commitEdit();
      }}
    />
  );
}

function LinkIcon() {
  return (
    <svg className="todo-link-icon" viewBox="0 0 24 24" width="14" height="14" aria-hidden="true">
      <path
        d="M10 14a4.5 4.5 0 0 0 6.4 0l3-3a4.5 4.5 0 0 0-6.4-6.4l-1.2 1.2M14 10a4.5 4.5 0 0 0-6.4 0l-3 3a4.5 4.5 0 0 0 6.4 6.4l1.2-1.2"
        fill="none"
        stroke="currentColor"
        strokeWidth="1.8"
        strokeLinecap="round"
        strokeLinejoin="round"
      />
    </svg>
  );
}
