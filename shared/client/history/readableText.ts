// A document's text as a person reads it, for comparing versions: a task list and a spreadsheet are JSON
// underneath, and a difference in that JSON (a reordered member, a style id) says nothing to the user.
import { chooseEditor } from '../editors/documentTypes';
import { isCompleted, parseTaskList, type Task } from '../editors/taskList';
import { isObject } from '../service/records';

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

/** Each sheet in tab order: its name, then its rows with the cells' values separated by tabs. Null: not a workbook. */
function sheetLines(content: string): string | null {
  let workbook: unknown;
  try {
    workbook = JSON.parse(content);
  } catch {
    return null;
  }
  if (!isObject(workbook) || !isObject(workbook.sheets)) return null;
  const sheets = workbook.sheets;
  const order = Array.isArray(workbook.sheetOrder) ? workbook.sheetOrder.filter((id): id is string => typeof id === 'string' && id in sheets) : [];
  const ids = [...order, ...Object.keys(sheets).filter((id) => !order.includes(id))];
  const blocks = ids.map((id) => {
    const sheet = sheets[id];
    const name = isObject(sheet) && typeof sheet.name === 'string' ? sheet.name : id;
    const rows = isObject(sheet) && isObject(sheet.cellData) ? sheet.cellData : {};
    const lines = indexed(rows).map(([, row]) => {
      const cells: string[] = [];
      for (const [column, cell] of indexed(isObject(row) ? row : {})) cells[column] = cellText(cell);
      return Array.from(cells, (value) => value ?? '').join('\t');
    });
    return [`【${name}】`, ...lines].join('\n');
  });
  return blocks.join('\n\n');
}

/** The members of an object keyed by whole numbers, in numeric order. */
function indexed(object: Record<string, unknown>): Array<[number, unknown]> {
  return Object.entries(object)
    .map(([key, value]) => [Number(key), value] as [number, unknown])
    .filter(([index]) => Number.isInteger(index) && index >= 0 && index < 1_000_000)
    .sort((a, b) => a[0] - b[0]);
}

/** A cell's shown value: its value, else its rich text, else its formula. Line breaks inside a cell become spaces. */
function cellText(cell: unknown): string {
  if (!isObject(cell)) return '';
  let value: unknown = cell.v;
  if (value === undefined || value === null) {
    const body = isObject(cell.p) && isObject(cell.p.body) ? cell.p.body : null;
    value = body && typeof body.dataStream === 'string' ? body.dataStream : cell.f;
  }
  if (typeof value !== 'string' && typeof value !== 'number' && typeof value !== 'boolean') return '';
  return String(value).replace(/[\r\n]+/g, ' ').trim();
}
