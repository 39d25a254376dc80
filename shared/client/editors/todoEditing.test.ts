import { describe, expect, it } from 'vitest';
import {
  closeNewTaskForm,
  editedFields,
  initialTodoEditing,
  openDialog,
  openSubtaskForm,
  startEdit,
  taskAdded,
  taskRemoved,
  toggleNewTaskForm,
  typeDraft,
  typeEdit,
} from './todoEditing';
import type { TaskEdit, TodoEditing } from './todoEditing';

const typed = typeDraft(initialTodoEditing, { title: '写周报', description: '周五前' });
const top = toggleNewTaskForm(typed);
const under = openSubtaskForm(top, 'p');

describe('the new-task form', () => {
  it.each<[string, TodoEditing, TodoEditing['newTask'], string]>([
    ['＋ opens the top form, draft kept', top, { parentId: null }, '写周报'],
    ['＋ again closes it, draft kept', toggleNewTaskForm(top), null, '写周报'],
    ['a second-level form replaces the top one, empty', under, { parentId: 'p' }, ''],
    ['＋ moves a second-level form to the top with its draft', toggleNewTaskForm(typeDraft(under, { title: '子项' })), { parentId: null }, '子项'],
    ['a top task added keeps the form open, emptied', taskAdded(top), { parentId: null }, ''],
    ['a second-level task added closes its form, emptied', taskAdded(typeDraft(under, { title: '子项' })), null, ''],
    ['cancel closes a second-level form', closeNewTaskForm(under), null, ''],
    ['removing the parent closes the form under it', taskRemoved(under, 'p'), null, ''],
    ['removing another task leaves it', taskRemoved(under, 'q'), { parentId: 'p' }, ''],
  ])('%s', (_, state, newTask, draftTitle) => {
    expect(state.newTask).toEqual(newTask);
    expect(state.draft.title).toBe(draftTitle);
  });
});

describe('an edit', () => {
  const edit = (fields: Partial<TaskEdit>): TaskEdit => ({ taskId: 'a', titleOnly: false, title: null, description: null, ...fields });
  const current = { title: '他们的标题', description: '他们的说明' };

  it.each<[string, TaskEdit, ReturnType<typeof editedFields>]>([
    ['nothing typed: the title as it stands now', edit({}), { title: '他们的标题' }],
    ['the title typed', edit({ title: '我的' }), { title: '我的' }],
    ['the description typed in the full form', edit({ description: '我的说明' }), { title: '他们的标题', description: '我的说明' }],
    ['a title-only edit never writes the description', edit({ titleOnly: true, description: '我的说明' }), { title: '他们的标题' }],
  ])('writes %s', (_, e, fields) => {
    expect(editedFields(e, current)).toEqual(fields);
  });

  it('starts with nothing typed, and goes with its task, dialog included', () => {
    const editing = typeEdit(startEdit(initialTodoEditing, 'a', true), { title: '改' });
    expect(startEdit(editing, 'b', false).edit).toEqual({ taskId: 'b', titleOnly: false, title: null, description: null });
    const removed = taskRemoved(openDialog(editing, { kind: 'delete', taskId: 'a' }), 'a');
    expect([removed.edit, removed.dialog]).toEqual([null, null]);
    expect(taskRemoved(editing, 'b').edit).toEqual(editing.edit);
  });
});
