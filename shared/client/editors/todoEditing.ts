// The task list editor's own state as plain data, and its rules as pure functions over it: which form is
// open, what is typed in it, which task's dialog shows. The component keeps the list itself in its content
// and only applies these.

/** What the new-task form and the full edit form hold. */
export interface TaskFields {
  readonly title: string;
  readonly description: string;
}

/**
 * An edit in progress: the title alone in place, or the full form. A field the user has not typed in is
 * null and shows the task as it stands now (another device's change too), and is written back as it stands.
 */
export interface TaskEdit {
  readonly taskId: string;
  readonly titleOnly: boolean;
  readonly title: string | null;
  readonly description: string | null;
}

export type TaskDialog = { readonly kind: 'delete' | 'link'; readonly taskId: string };

export interface TodoEditing {
  readonly showCompleted: boolean;
  /** The new-task form: at the top (`parentId` null) or under a top-level task; null while closed. */
  readonly newTask: { readonly parentId: string | null } | null;
  /** The new-task form's text, one draft for both places it opens in. */
  readonly draft: TaskFields;
  readonly edit: TaskEdit | null;
  readonly dialog: TaskDialog | null;
}

const EMPTY: TaskFields = { title: '', description: '' };

export const initialTodoEditing: TodoEditing = { showCompleted: false, newTask: null, draft: EMPTY, edit: null, dialog: null };

export const toggleCompleted = (s: TodoEditing): TodoEditing => ({ ...s, showCompleted: !s.showCompleted });

/** The toolbar's "＋": opens the top form, or closes it; a second-level form moves to the top, draft and all. */
export function toggleNewTaskForm(s: TodoEditing): TodoEditing {
  return { ...s, newTask: s.newTask !== null && s.newTask.parentId === null ? null : { parentId: null } };
}

/** The form under `parentId` takes the place of the top one, empty. */
export const openSubtaskForm = (s: TodoEditing, parentId: string): TodoEditing => ({ ...s, newTask: { parentId }, draft: EMPTY });

export const closeNewTaskForm = (s: TodoEditing): TodoEditing => ({ ...s, newTask: null });

export const typeDraft = (s: TodoEditing, fields: Partial<TaskFields>): TodoEditing => ({ ...s, draft: { ...s.draft, ...fields } });

/** After a task is added: the top form stays open for the next one, a second-level form closes; both empty. */
export function taskAdded(s: TodoEditing): TodoEditing {
  return { ...s, newTask: s.newTask?.parentId === null ? s.newTask : null, draft: EMPTY };
}

export const startEdit = (s: TodoEditing, taskId: string, titleOnly: boolean): TodoEditing => ({
  ...s,
  edit: { taskId, titleOnly, title: null, description: null },
});

export const typeEdit = (s: TodoEditing, fields: Partial<TaskFields>): TodoEditing => (s.edit ? { ...s, edit: { ...s.edit, ...fields } } : s);

export const endEdit = (s: TodoEditing): TodoEditing => ({ ...s, edit: null });

/** What an edit writes over `current`, the task as it stands now: the title, and the description when the full form changed it. */
export function editedFields(edit: TaskEdit, current: TaskFields | undefined): { title: string; description?: string } {
  const title = edit.title ?? current?.title ?? '';
  return edit.titleOnly || edit.description === null ? { title } : { title, description: edit.description };
}

/** A removed task takes along its edit, the second-level form under it and its dialog. */
export function taskRemoved(s: TodoEditing, taskId: string): TodoEditing {
  return {
    ...s,
    edit: s.edit?.taskId === taskId ? null : s.edit,
    newTask: s.newTask?.parentId === taskId ? null : s.newTask,
    dialog: null,
  };
}

export const openDialog = (s: TodoEditing, dialog: TaskDialog): TodoEditing => ({ ...s, dialog });

export const closeDialog = (s: TodoEditing): TodoEditing => ({ ...s, dialog: null });
