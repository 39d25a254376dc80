import { useEffect, useRef, useState } from 'react';
import type { MouseEvent, RefObject } from 'react';
import { Menu } from '../ui/Menu';
import { isCompleted, taskMenuPosition } from './taskList';
import type { Task } from './taskList';

interface OpenTaskMenu {
  readonly taskId: string;
  readonly x: number;
  readonly y: number;
}

const isTextField = (target: EventTarget | null) => target instanceof Element && target.closest('input, textarea') !== null;

/** Second-level tasks can be added only under a top-level task in progress; its menu has a fourth item for it. */
const takesSubtasks = (task: Task) => task.parentId === null && !isCompleted(task);

/**
 * The task menu's place and its opening and closing: it closes on a press outside it, any scroll, a resize
 * and Escape.
 */
export function useTaskMenu() {
  const [open, setOpen] = useState<OpenTaskMenu | null>(null);
  const ref = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const close = () => setOpen(null);
    const onPress = (event: PointerEvent) => {
      if (!(event.target instanceof Node && ref.current?.contains(event.target))) close();
    };
    const onKey = (event: KeyboardEvent) => {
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
  }, [open]);

  const openAt = (task: Task, x: number, y: number) =>
    setOpen({ taskId: task.id, ...taskMenuPosition({ x, y }, { width: window.innerWidth, height: window.innerHeight }, takesSubtasks(task)) });

  return {
    open,
    ref,
    openAt,
    close: () => setOpen(null),
    /** A secondary click on a card: the innermost card's task, except in text fields, which keep the system menu. */
    onContextMenu: (task: Task) => (event: MouseEvent) => {
      event.stopPropagation();
      if (isTextField(event.target)) return;
      event.preventDefault();
      openAt(task, event.clientX, event.clientY);
    },
  };
}

export interface TaskMenuActions {
  readonly addSubtask: (task: Task) => void;
  readonly edit: (task: Task) => void;
  readonly editLink: (task: Task) => void;
  readonly remove: (task: Task) => void;
}

/** The menu of `task` at its place; an item closes it by its own action. */
export function TaskMenu({
  task,
  at,
  menuRef,
  onClose,
  on,
}: {
  task: Task;
  at: { readonly x: number; readonly y: number };
  menuRef: RefObject<HTMLDivElement | null>;
  onClose: () => void;
  on: TaskMenuActions;
}) {
  return (
    <Menu ref={menuRef} className="todo-context-menu" style={{ left: at.x, top: at.y }} onClose={onClose}>
      {takesSubtasks(task) && (
        <button type="button" role="menuitem" onClick={() => on.addSubtask(task)}>
          ＋ 添加二级任务
        </button>
      )}
      <button type="button" role="menuitem" onClick={() => on.edit(task)}>
        编辑任务
      </button>
      <button type="button" role="menuitem" onClick={() => on.editLink(task)}>
        跳转链接
      </button>
      <button type="button" role="menuitem" className="danger" onClick={() => on.remove(task)}>
        删除任务
      </button>
    </Menu>
  );
}
