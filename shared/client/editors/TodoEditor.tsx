import { useEffect, useMemo, useRef, useState } from 'react';
import type { FormEvent, KeyboardEvent as ReactKeyboardEvent, MouseEvent, ReactNode } from 'react';
import { createPortal } from 'react-dom';
import type { NativeBridge } from '../service/nativeBridge';
import { Menu } from '../ui/Menu';
import type { EditorProps } from './editorContract';
import {
  addTask,
  commitTaskEdit,
  deleteTask,
  hasSubtasks,
  isCompleted,
  newTaskId,
  normalizeTaskLink,
  readTaskDocument,
  setTaskLink,
  taskListView,
  taskMenuPosition,
  TITLE_MAX_LENGTH,
  toggleCompletion,
  writeTaskList,
} from './taskList';
import type { Task } from './taskList';

export interface TodoEditorProps extends EditorProps {
  readonly bridge: Pick<NativeBridge, 'openExternal'>;
  /** The current time as 24-character ISO 8601 text; replaceable in tests. */
  readonly now?: () => string;
  readonly newId?: () => string;
}

interface TaskMenu {
  readonly taskId: string;
  readonly x: number;
  readonly y: number;
}

interface InlineEdit {
  readonly taskId: string;
  readonly titleOnly: boolean;
}

const isTextField = (target: EventTarget | null) =>
  target instanceof Element && target.closest('input, textarea') !== null;

export function TodoEditor({ value, onChange, bridge, now = () => new Date().toISOString(), newId = () => newTaskId() }: TodoEditorProps) {
  // Read once per value: a fresh id given to a repeated one must stay the same until it is written.
  const document = useMemo(() => readTaskDocument(value, newId), [value]);
  const tasks = document.tasks;
  const view = useMemo(() => taskListView(tasks), [tasks]);
  const byId = useMemo(() => new Map(tasks.map((t) => [t.id, t] as const)), [tasks]);

  const [showCompleted, setShowCompleted] = useState(false);
  const [newTaskFormOpen, setNewTaskFormOpen] = useState(false);
  const [subtaskParentId, setSubtaskParentId] = useState<string | null>(null);
  const [draftTitle, setDraftTitle] = useState('');
  const [draftDescription, setDraftDescription] = useState('');
  const [editing, setEditing] = useState<InlineEdit | null>(null);
  // What the user has typed into the edit's fields; null for a field not typed in, which shows the task as it
  // stands now (another device's change too) and is written back as it stands.
  const [editTitle, setEditTitle] = useState<string | null>(null);
  const [editDescription, setEditDescription] = useState<string | null>(null);
  // Read by the blur that follows Escape in the same event turn, before any redraw.
  const editCancelled = useRef(false);
  const [taskMenu, setTaskMenu] = useState<TaskMenu | null>(null);
  const [deleteConfirmTaskId, setDeleteConfirmTaskId] = useState<string | null>(null);
  const [linkDialogTaskId, setLinkDialogTaskId] = useState<string | null>(null);
  const [linkDraft, setLinkDraft] = useState('');
  const [linkError, setLinkError] = useState('');

  const write = (next: readonly Task[]) => onChange(writeTaskList(document, next));

  const submitNewTask = (event: FormEvent) => {
    event.preventDefault();
    const next = addTask(tasks, { id: newId(), parentId: subtaskParentId, title: draftTitle, description: draftDescription, now: now() });
    if (!next) return;
    write(next);
    setDraftTitle('');
    setDraftDescription('');
    setSubtaskParentId(null);
  };

  const toggleNewTaskForm = () => {
    setTaskMenu(null);
    if (subtaskParentId !== null) {
      setSubtaskParentId(null);
      setNewTaskFormOpen(true);
    } else {
      setNewTaskFormOpen((open) => !open);
    }
  };

  const startEdit = (task: Task, titleOnly: boolean) => {
    setTaskMenu(null);
    editCancelled.current = false;
    setEditing({ taskId: task.id, titleOnly });
    setEditTitle(null);
    setEditDescription(null);
  };

  const commitEdit = () => {
    if (!editing) return;
    const task = byId.get(editing.taskId);
    const title = editTitle ?? task?.title ?? '';
    const next = commitTaskEdit(tasks, editing.taskId, editing.titleOnly || editDescription === null ? { title } : { title, description: editDescription });
    if (next) write(next);
    setEditing(null);
  };

  const removeTask = (taskId: string) => {
    write(deleteTask(tasks, taskId));
    if (editing?.taskId === taskId) setEditing(null);
    if (subtaskParentId === taskId) setSubtaskParentId(null);
    setDeleteConfirmTaskId(null);
  };

  const openMenu = (task: Task, x: number, y: number) => {
    const fourItems = task.parentId === null && !isCompleted(task);
    setTaskMenu({ taskId: task.id, ...taskMenuPosition({ x, y }, { width: window.innerWidth, height: window.innerHeight }, fourItems) });
  };

  /** A secondary click on a card: the innermost card's task, except in text fields, which keep the system menu. */
  const menuOnContext = (task: Task) => (event: MouseEvent) => {
    event.stopPropagation();
    if (isTextField(event.target)) return;
    event.preventDefault();
    openMenu(task, event.clientX, event.clientY);
  };

  /** Meta-click opens the task's link, ahead of the title's own click. */
  const openLinkOnMetaClick = (task: Task) => (event: MouseEvent) => {
    if (event.button !== 0 || !event.metaKey || task.link === '') return;
    if (event.target instanceof Element && event.target.closest('.todo-checkbox, .todo-more, input, textarea')) return;
    const link = normalizeTaskLink(task.link);
    if (!link.valid || link.url === '') return;
    event.preventDefault();
    event.stopPropagation();
    bridge.openExternal(link.url).catch((error: unknown) => console.error('Failed to open task link', error));
  };

  // The menu closes on a press outside it, any scroll, a resize and Escape.
  const menuRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!taskMenu) return;
    const close = () => setTaskMenu(null);
    const onPress = (event: PointerEvent) => {
      if (!(event.target instanceof Node && menuRef.current?.contains(event.target))) close();
    };
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key === 'Escape') close();
    };
    window.addEventListener('pointerdown', onPress, true);
    window.addEventListener('scroll', close, true);
    window.addEventListener('resize', close);
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('pointerdown', onPress, true);
      window.removeEventListener('scroll', close, true);
      window.removeEventListener('resize', close);
      window.removeEventListener('keydown', onKey);
    };
  }, [taskMenu]);

  const menuTask = taskMenu ? byId.get(taskMenu.taskId) : undefined;
  const deleteTarget = deleteConfirmTaskId !== null ? byId.get(deleteConfirmTaskId) : undefined;
  const linkTarget = linkDialogTaskId !== null ? byId.get(linkDialogTaskId) : undefined;

  const card = (task: Task, asSubtask: boolean) => {
    const done = isCompleted(task);
    const classes = ['todo-task'];
    if (asSubtask) classes.push('todo-subtask');
    if (done) classes.push('completed');
    const isEditing = editing?.taskId === task.id;
    return (
      <div key={task.id} className={classes.join(' ')} onContextMenu={menuOnContext(task)} onClickCapture={openLinkOnMetaClick(task)}>
        <button
          type="button"
          role="checkbox"
          aria-checked={done}
          className="todo-checkbox"
          aria-label={`${done ? '恢复' : '完成'}：${task.title}`}
          onClick={() => write(toggleCompletion(tasks, task.id, now()))}
        >
          {done ? '✓' : ''}
        </button>
        <div className="todo-task-body">
          {isEditing && editing.titleOnly ? (
            <input
              className="todo-title-input"
              aria-label="任务标题"
              maxLength={TITLE_MAX_LENGTH}
              autoFocus
              value={editTitle ?? task.title}
              onChange={(event) => setEditTitle(event.target.value)}
              onKeyDown={(event) => {
                if (event.key === 'Enter') {
                  event.preventDefault();
                  event.currentTarget.blur();
                } else if (event.key === 'Escape') {
                  editCancelled.current = true;
                  setEditing(null);
                }
              }}
              onBlur={() => {
                if (!editCancelled.current) commitEdit();
              }}
            />
          ) : isEditing ? (
            <form
              className="todo-inline-form"
              onSubmit={(event) => {
                event.preventDefault();
                commitEdit();
              }}
            >
              <input aria-label="任务标题" maxLength={TITLE_MAX_LENGTH} required autoFocus value={editTitle ?? task.title} onChange={(event) => setEditTitle(event.target.value)} />
              <textarea
                rows={2}
                aria-label="详细描述（选填）"
                placeholder="详细描述（选填）"
                value={editDescription ?? task.description}
                onChange={(event) => setEditDescription(event.target.value)}
              />
              <div className="todo-form-actions">
                <button type="submit" className="todo-submit">
                  保存
                </button>
                <button type="button" className="todo-cancel" onClick={() => setEditing(null)}>
                  取消
                </button>
              </div>
            </form>
          ) : (
            <>
              <button
                type="button"
                className="todo-task-title"
                title={task.link !== '' ? '点击编辑标题；按住 Command 点击打开链接' : '点击编辑标题'}
                onClick={() => startEdit(task, true)}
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
            openMenu(task, at ? at.left : event.clientX, at ? at.bottom : event.clientY);
          }}
        >
          ⋯
        </button>
      </div>
    );
  };

  const newTaskForm = (subtask: boolean) => (
    <form className={subtask ? 'todo-new-form todo-new-subtask' : 'todo-new-form'} onSubmit={submitNewTask}>
      <input
        aria-label={subtask ? '二级任务标题' : '任务标题'}
        placeholder={subtask ? '二级任务标题（必填）' : '添加一项任务（标题必填）'}
        maxLength={TITLE_MAX_LENGTH}
        required
        autoFocus={subtask}
        value={draftTitle}
        onChange={(event) => setDraftTitle(event.target.value)}
      />
      <textarea
        rows={2}
        aria-label="详细描述（选填）"
        placeholder="详细描述（选填）"
        value={draftDescription}
        onChange={(event) => setDraftDescription(event.target.value)}
      />
      <div className="todo-form-actions">
        <button type="submit" className="todo-submit">
          {subtask ? '添加二级任务' : '添加任务'}
        </button>
        {subtask && (
          <button type="button" className="todo-cancel" onClick={() => setSubtaskParentId(null)}>
            取消
          </button>
        )}
      </div>
    </form>
  );

  const bodyClasses = ['todo-body'];
  if (showCompleted) bodyClasses.push('with-completed');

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
            className={newTaskFormOpen ? 'todo-new-toggle active' : 'todo-new-toggle'}
            aria-label="新建任务"
            title="新建任务"
            aria-expanded={newTaskFormOpen && subtaskParentId === null}
            aria-controls="todo-new-task-form"
            onClick={toggleNewTaskForm}
          >
            ＋
          </button>
          <button
            type="button"
            className={showCompleted ? 'todo-completed-toggle active' : 'todo-completed-toggle'}
            aria-expanded={showCompleted}
            onClick={() => setShowCompleted((shown) => !shown)}
          >
            已完成 {view.completedCount}
          </button>
        </div>
      </div>
      <div className={bodyClasses.join(' ')}>
        <section className="todo-active" aria-label="进行中任务">
          {newTaskFormOpen && subtaskParentId === null && <div id="todo-new-task-form">{newTaskForm(false)}</div>}
          {view.activeGroups.length === 0 ? (
            <p className="todo-empty">
              还没有进行中的任务。
              <br />
              点击右上角的“＋”添加第一项吧。
            </p>
          ) : (
            view.activeGroups.map(({ task, subtasks, caption }) => (
              <div key={task.id} className="todo-group" onContextMenu={menuOnContext(task)}>
                {caption !== null && <div className="todo-task-caption">↳ {caption}</div>}
                {card(task, caption !== null)}
                {subtasks.map((subtask) => card(subtask, true))}
                {subtaskParentId === task.id && newTaskForm(true)}
              </div>
            ))
          )}
        </section>
        {showCompleted && (
          <section className="todo-completed" aria-label="已完成任务">
            <h3>已完成 {view.completedCount}</h3>
            {view.completedItems.length === 0 ? (
              <p className="todo-completed-empty">完成的任务会显示在这里。</p>
            ) : (
              view.completedItems.map(({ task, caption }) => (
                <div key={task.id} className="todo-completed-item" onContextMenu={menuOnContext(task)}>
                  {caption !== null && <div className="todo-task-caption">↳ {caption}</div>}
                  {card(task, task.parentId !== null)}
                </div>
              ))
            )}
          </section>
        )}
      </div>

      {taskMenu &&
        menuTask &&
        createPortal(
          <Menu ref={menuRef} className="todo-context-menu" style={{ left: taskMenu.x, top: taskMenu.y }} onClose={() => setTaskMenu(null)}>
            {menuTask.parentId === null && !isCompleted(menuTask) && (
              <button
                type="button"
                role="menuitem"
                onClick={() => {
                  setTaskMenu(null);
                  setNewTaskFormOpen(false);
                  setSubtaskParentId(menuTask.id);
                  setDraftTitle('');
                  setDraftDescription('');
                }}
              >
                ＋ 添加二级任务
              </button>
            )}
            <button type="button" role="menuitem" onClick={() => startEdit(menuTask, false)}>
              编辑任务
            </button>
            <button
              type="button"
              role="menuitem"
              onClick={() => {
                setTaskMenu(null);
                setLinkDialogTaskId(menuTask.id);
                setLinkDraft(menuTask.link);
                setLinkError('');
              }}
            >
              跳转链接
            </button>
            <button
              type="button"
              role="menuitem"
              className="danger"
              onClick={() => {
                setTaskMenu(null);
                if (hasSubtasks(tasks, menuTask.id)) setDeleteConfirmTaskId(menuTask.id);
                else removeTask(menuTask.id);
              }}
            >
              删除任务
            </button>
          </Menu>,
          window.document.body,
        )}

      {deleteTarget && (
        <Modal onClose={() => setDeleteConfirmTaskId(null)}>
          <section
            className="delete-dialog"
            role="alertdialog"
            aria-modal="true"
            aria-labelledby="todo-delete-heading"
            aria-describedby="todo-delete-text"
          >
            <div className="delete-dialog-icon" aria-hidden="true">
              !
            </div>
            <h2 id="todo-delete-heading">删除这项任务？</h2>
            <p id="todo-delete-text">
              “{deleteTarget.title}”删除后无法恢复。{deleteTarget.parentId === null ? '其二级任务也会一并删除。' : ''}
            </p>
            <div className="dialog-actions">
              <button type="button" className="dialog-cancel" autoFocus onClick={() => setDeleteConfirmTaskId(null)}>
                取消
              </button>
              <button type="button" className="dialog-confirm" onClick={() => removeTask(deleteTarget.id)}>
                确认删除
              </button>
            </div>
          </section>
        </Modal>
      )}

      {linkTarget && (
        <Modal onClose={() => setLinkDialogTaskId(null)}>
          <section className="todo-link-dialog" role="dialog" aria-modal="true" aria-labelledby="todo-link-heading">
            <h2 id="todo-link-heading">任务跳转链接</h2>
            <p>按住 Command 点击任务可在默认浏览器中打开。</p>
            <form
              onSubmit={(event) => {
                event.preventDefault();
                const link = normalizeTaskLink(linkDraft);
                if (!link.valid) {
                  setLinkError('请输入有效的 http:// 或 https:// 网址');
                  return;
                }
                write(setTaskLink(tasks, linkTarget.id, link.url));
                setLinkDialogTaskId(null);
              }}
            >
              <input
                type="text"
                inputMode="url"
                aria-label="网址"
                placeholder="https://example.com/plan"
                autoFocus
                value={linkDraft}
                onChange={(event) => {
                  setLinkDraft(event.target.value);
                  setLinkError('');
                }}
              />
              {linkError !== '' && (
                <p className="todo-link-error" role="alert">
                  {linkError}
                </p>
              )}
              <div className="todo-link-dialog-actions">
                {linkTarget.link !== '' && (
                  <button
                    type="button"
                    className="todo-link-remove"
                    onClick={() => {
                      setLinkDraft('');
                      write(setTaskLink(tasks, linkTarget.id, ''));
                      setLinkDialogTaskId(null);
                    }}
                  >
                    移除链接
                  </button>
                )}
                <button type="button" className="dialog-cancel" onClick={() => setLinkDialogTaskId(null)}>
                  取消
                </button>
                <button type="submit" className="todo-link-save">
                  保存
                </button>
              </div>
            </form>
          </section>
        </Modal>
      )}
    </div>
  );
}

/** A dialog on the shared backdrop: a press on the backdrop itself or Escape closes it. */
function Modal({ onClose, children }: { onClose: () => void; children: ReactNode }) {
  // Escape counts wherever the focus is, also after a click on the dialog's text.
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key === 'Escape') close.current();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  return createPortal(
    <div
      className="dialog-backdrop todo-dialog-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
      onKeyDown={keepTabInside}
    >
      {children}
    </div>,
    window.document.body,
  );
}

/** Tab and Shift+Tab go round the dialog's own controls, as in any modal dialog. */
function keepTabInside(event: ReactKeyboardEvent<HTMLElement>) {
  if (event.key !== 'Tab') return;
  const items = [...event.currentTarget.querySelectorAll<HTMLElement>('button:not(:disabled), input, textarea')];
  const first = items[0];
  const last = items[items.length - 1];
  if (!first || !last) return;
  if (event.shiftKey && window.document.activeElement === first) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && window.document.activeElement === last) {
    event.preventDefault();
    first.focus();
  }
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
