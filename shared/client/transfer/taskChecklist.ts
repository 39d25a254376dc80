// A task list as a GitHub-style checklist, readable in any Markdown viewer: one item per task, newest first
// as the editor shows them, subtasks nested under their task, a description and a link as paragraphs of
// the item they belong to.
import { compareTasksNewestFirst, isCompleted, parseTaskList, type Task } from '../editors/taskList';

// Characters that would turn a title into markup, escaped wherever they stand.
const INLINE_MARKUP = /[\\`*_[\]<>~|]/g;
// What starts a block (a heading, a quote, a list, a numbered list) at the start of a line.
const BLOCK_START = /^(#|>|[-+]\s|\d+[.)]\s)/;

/** One line of text as Markdown shows it: as written, blanks at the start dropped (they would make code). */
function plainLine(line: string): string {
  const text = line.trimStart().replace(INLINE_MARKUP, '\\$&');
  return BLOCK_START.test(text) ? `\\${text}` : text;
}

/** A link as an autolink when it is one, else as text. */
function linkLine(link: string): string {
  return /^https?:\/\/[^\s<>]+$/.test(link) ? `<${link}>` : plainLine(link);
}

function taskItem(task: Task, indent: string): string[] {
  const lines = [`${indent}- [${isCompleted(task) ? 'x' : ' '}] ${plainLine(task.title.replace(/[\r\n]+/g, ' ')) || ' '}`];
  const inner = `${indent}  `;
  const description = task.description.split(/\r\n|\r|\n/).filter((line) => line.trim() !== '');
  if (description.length > 0) lines.push('', ...description.map((line) => `${inner}${plainLine(line)}`));
  if (task.link) lines.push('', `${inner}${linkLine(task.link)}`);
  return lines;
}

/** The content's tasks as Markdown; a list with no tasks gives the empty text. */
export function taskListMarkdown(content: string): string {
  const tasks = [...parseTaskList(content)].sort(compareTasksNewestFirst);
  const ids = new Set(tasks.filter((task) => task.parentId === null).map((task) => task.id));
  // A subtask whose task is gone stands on its own, as the editor's completed panel shows it.
  const topLevel = tasks.filter((task) => task.parentId === null || !ids.has(task.parentId));
  const lines: string[] = [];
  for (const task of topLevel) {
    lines.push(...taskItem(task, ''));
    for (const sub of tasks.filter((candidate) => candidate.parentId === task.id && task.parentId === null)) {
      lines.push(...taskItem(sub, '  '));
    }
  }
  return lines.length > 0 ? `${lines.join('\n')}\n` : '';
}
