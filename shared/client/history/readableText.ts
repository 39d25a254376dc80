// A document's text as a person reads it, for comparing versions: a task list and a spreadsheet are JSON
// underneath, and a difference in that JSON (a reordered member, a style id) says nothing to the user.
import { chooseEditor } from '../editors/documentTypes';
import { isCompleted, parseTaskList, type Task } from '../editors/taskList';
import { workbookValues } from '../editors/workbookContent';

/** The text shown for a content of that type: tasks and cell values as lines, other types as they are. */
export function readableText(type: string, content: string): string {
  switch (chooseEditor(type)) {
    case 'todo':
      return taskLines(content);
    case 'spreadsheet':
      return sheetLines(content) ?? content;
    default:
      return content;
  }
}

/** One line per task in stored order, a subtask indented under its parent; a description and a link follow indented. */
function taskLines(content: string): string {
  const tasks = parseTaskList(content);
  const children = new Map<string, Task[]>();
  const ids = new Set(tasks.map((task) => task.id));
  for (const task of tasks) {
    if (task.parentId !== null && ids.has(task.parentId)) children.set(task.parentId, [...(children.get(task.parentId) ?? []), task]);
  }
  const lines: string[] = [];
  const write = (task: Task, indent: string) => {
    lines.push(`${indent}${isCompleted(task) ? '☑' : '☐'} ${task.title}`);
    for (const line of task.description ? task.description.split('\n') : []) lines.push(`${indent}    ${line}`);
    if (task.link) lines.push(`${indent}    ${task.link}`);
  };
  for (const task of tasks) {
    if (task.parentId !== null && ids.has(task.parentId)) continue;
    write(task, '');
    for (const child of children.get(task.id) ?? []) write(child, '    ');
  }
  return lines.join('\n');
}

/**
 * Each sheet in tab order: its name, then its rows with the cells' values separated by tabs (a line break
 * inside a cell reads as a space, so a row stays one line). Null: not a workbook.
 */
function sheetLines(content: string): string | null {
  const sheets = workbookValues(content);
  if (!sheets) return null;
  return sheets
    .map((sheet) => [`【${sheet.name}】`, ...sheet.rows.map((row) => row.map((value) => value.replace(/[\r\n]+/g, ' ')).join('\t'))].join('\n'))
    .join('\n\n');
}
