// The task list format and every edit made to it, as pure functions. The editor component only renders
// what these give and hands the written text to `onChange`.
//
// Other clients share these documents, so nothing they wrote is thrown away when this client writes:
// elements of `tasks` that are not tasks stay in the array (hidden), members beside `version` and `tasks`
// stay, and a content that is not a task list at all is kept whole under `UNREADABLE_CONTENT_KEY`.

export interface Task {
  id: string;
  parentId: string | null;
  title: string;
  description: string;
  link: string;
  createdAt: string;
  completedAt: string | null;
  /** Members this client does not know, kept in the order they were read. */
  [member: string]: unknown;
  /** Values of `description`, `link` or `completedAt` that were read as the default because they were no strings. */
  [REPLACED_ON_READ]?: Partial<Record<DefaultedMember, unknown>>;
}

type DefaultedMember = 'description' | 'link' | 'completedAt';
const DEFAULTS: Record<DefaultedMember, string | null> = { description: '', link: '', completedAt: null };

// A symbol member rides along when a task is copied with spread and never reaches the JSON text.
const REPLACED_ON_READ = Symbol('replacedOnRead');

/** Where a content that could not be read as a task list is kept once this client writes the document. */
export const UNREADABLE_CONTENT_KEY = 'unreadableContent';

export const TITLE_MAX_LENGTH = 160;

/** Everything read from a content: the tasks shown, and what is kept only to be written back. */
export interface TaskDocument {
  readonly tasks: readonly Task[];
  /** Elements of `tasks` that are not valid tasks, written back unchanged after the tasks. */
  readonly hiddenElements: readonly unknown[];
  /** Top-level members other than `version` and `tasks`, in their order. */
  readonly otherMembers: readonly (readonly [string, unknown])[];
}

const EMPTY_DOCUMENT: TaskDocument = { tasks: [], hiddenElements: [], otherMembers: [] };

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function isTaskElement(value: unknown): value is Record<string, unknown> {
  return (
    isPlainObject(value) &&
    typeof value.id === 'string' &&
    typeof value.title === 'string' &&
    typeof value.createdAt === 'string' &&
    'parentId' in value &&
    (value.parentId === null || typeof value.parentId === 'string')
  );
}

function normalizeTask(element: Record<string, unknown>): Task {
  // Spreading keeps the members' order; the defaults then replace values in place or follow at the end.
  const task = { ...element } as Task;
  const replaced: Partial<Record<DefaultedMember, unknown>> = {};
  for (const member of ['description', 'link', 'completedAt'] as const) {
    const read = element[member];
    if (typeof read === 'string') continue;
    if (member in element && read !== DEFAULTS[member]) replaced[member] = read;
    (task as Record<string, unknown>)[member] = DEFAULTS[member];
  }
  if (Object.keys(replaced).length > 0) task[REPLACED_ON_READ] = replaced;
  return task;
}

/** Reads a content; never fails. */
export function readTaskDocument(content: string): TaskDocument {
  if (content.trim() === '') return EMPTY_DOCUMENT;
  let parsed: unknown;
  try {
    parsed = JSON.parse(content);
  } catch {
    return unreadable(content);
  }
  if (!isPlainObject(parsed) || !Array.isArray(parsed.tasks)) return unreadable(content);
  const tasks: Task[] = [];
  const hiddenElements: unknown[] = [];
  for (const element of parsed.tasks as unknown[]) {
    if (isTaskElement(element)) tasks.push(normalizeTask(element));
    else hiddenElements.push(element);
  }
  const otherMembers = Object.entries(parsed).filter(([key]) => key !== 'version' && key !== 'tasks');
  return { tasks, hiddenElements, otherMembers };
}

function unreadable(content: string): TaskDocument {
  return { tasks: [], hiddenElements: [], otherMembers: [[UNREADABLE_CONTENT_KEY, content]] };
}

/** The tasks a content holds. */
export function parseTaskList(content: string): Task[] {
  return [...readTaskDocument(content).tasks];
}

/** The compact JSON text of the document with `tasks` in place of the ones read. */
export function writeTaskList(document: TaskDocument, tasks: readonly Task[]): string {
  const list: Record<string, unknown> = { version: 1, tasks: [...tasks.map(withValuesReplacedOnRead), ...document.hiddenElements] };
  for (const [key, value] of document.otherMembers) list[key] = value;
  return JSON.stringify(list);
}

/**
 * A value another client wrote where this one expects a string (a number, an object) is shown as the default
 * but written back as it was, unless an edit has since given the member a value of its own.
 */
function withValuesReplacedOnRead(task: Task): Task {
  const replaced = task[REPLACED_ON_READ];
  if (!replaced) return task;
  const copy = { ...task };
  for (const [member, value] of Object.entries(replaced) as [DefaultedMember, unknown][]) {
    if (copy[member] === DEFAULTS[member]) (copy as Record<string, unknown>)[member] = value;
  }
  return copy;
}

/** Later `createdAt` first; equal ones by greater `id` first. */
export function compareTasksNewestFirst(a: Task, b: Task): number {
  return b.createdAt.localeCompare(a.createdAt) || b.id.localeCompare(a.id);
}

export const isCompleted = (task: Task): boolean => typeof task.completedAt === 'string' && task.completedAt !== '';

// ---- links ----------------------------------------------------------------------------------------

export type LinkResult = { readonly valid: true; readonly url: string } | { readonly valid: false };

const SCHEME = /^[A-Za-z][A-Za-z0-9+.-]*:/;

/** A typed link as the stored URL, "" for none, or invalid. */
export function normalizeTaskLink(text: string): LinkResult {
  const trimmed = text.trim();
  if (trimmed === '') return { valid: true, url: '' };
  const candidate = SCHEME.test(trimmed) ? trimmed : `https://${trimmed}`;
  let url: URL;
  try {
    url = new URL(candidate);
  } catch {
    return { valid: false };
  }
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.hostname === '') return { valid: false };
  return { valid: true, url: url.href };
}

// ---- what the editor shows ------------------------------------------------------------------------

export interface ActiveGroup {
  readonly task: Task;
  readonly subtasks: readonly Task[];
}

export interface CompletedItem {
  readonly task: Task;
  /** For a second-level task: its parent's title, or "二级任务" when no top-level task has that id. */
  readonly caption: string | null;
}

export interface TaskListView {
  readonly inProgressCount: number;
  readonly completedCount: number;
  readonly activeGroups: readonly ActiveGroup[];
  readonly completedItems: readonly CompletedItem[];
}

export function taskListView(tasks: readonly Task[]): TaskListView {
  const sorted = [...tasks].sort(compareTasksNewestFirst);
  const completed = sorted.filter(isCompleted);
  const topLevel = new Map(tasks.filter((t) => t.parentId === null).map((t) => [t.id, t] as const));
  const activeGroups = sorted
    .filter((t) => t.parentId === null && !isCompleted(t))
    .map((task) => ({ task, subtasks: sorted.filter((s) => s.parentId === task.id && !isCompleted(s)) }));
  const completedItems = completed.map((task) => ({
    task,
    caption: task.parentId === null ? null : (topLevel.get(task.parentId)?.title ?? '二级任务'),
  }));
  return { inProgressCount: tasks.length - completed.length, completedCount: completed.length, activeGroups, completedItems };
}

// ---- edits ----------------------------------------------------------------------------------------

export interface NewTaskInput {
  readonly id: string;
  readonly parentId: string | null;
  readonly title: string;
  readonly description: string;
  readonly now: string;
}

/** The list with a new task appended, or null when the title is blank. */
export function addTask(tasks: readonly Task[], input: NewTaskInput): Task[] | null {
  const title = input.title.trim();
  if (title === '') return null;
  const task: Task = {
    id: input.id,
    parentId: input.parentId,
    title,
    description: input.description.trim(),
    link: '',
    createdAt: input.now,
    completedAt: null,
  };
  return [...tasks, task];
}

/**
 * Completing stamps the task and, for a top-level task, all of its second-level tasks (completed ones get
 * the new time too). Restoring clears only the task itself.
 */
export function toggleCompletion(tasks: readonly Task[], taskId: string, now: string): Task[] {
  const target = tasks.find((t) => t.id === taskId);
  if (!target) return [...tasks];
  if (isCompleted(target)) return tasks.map((t) => (t === target ? { ...t, completedAt: null } : t));
  const withChildren = target.parentId === null;
  return tasks.map((t) => (t === target || (withChildren && t.parentId === taskId) ? { ...t, completedAt: now } : t));
}

/** The list after an inline edit, or null when the title is blank (nothing changes). */
export function commitTaskEdit(
  tasks: readonly Task[],
  taskId: string,
  edit: { readonly title: string; readonly description?: string },
): Task[] | null {
  const title = edit.title.trim();
  if (title === '') return null;
  return tasks.map((t) =>
    t.id === taskId ? { ...t, title, ...(edit.description === undefined ? {} : { description: edit.description.trim() }) } : t,
  );
}

export function setTaskLink(tasks: readonly Task[], taskId: string, link: string): Task[] {
  return tasks.map((t) => (t.id === taskId ? { ...t, link } : t));
}

export function hasSubtasks(tasks: readonly Task[], taskId: string): boolean {
  return tasks.some((t) => t.parentId === taskId);
}

/** Removes the task and every task whose parent it is. */
export function deleteTask(tasks: readonly Task[], taskId: string): Task[] {
  return tasks.filter((t) => t.id !== taskId && t.parentId !== taskId);
}

// ---- the task menu --------------------------------------------------------------------------------

export const TASK_MENU_WIDTH = 176;

/** Where the task menu opens: inside the viewport with 8 px to spare; four items for a top-level task in progress. */
export function taskMenuPosition(
  pointer: { readonly x: number; readonly y: number },
  viewport: { readonly width: number; readonly height: number },
  fourItems: boolean,
): { x: number; y: number } {
  const height = fourItems ? 162 : 126;
  return {
    x: Math.max(8, Math.min(pointer.x, viewport.width - 184)),
    y: Math.max(8, Math.min(pointer.y, viewport.height - height)),
  };
}

// ---- new values -----------------------------------------------------------------------------------

/** A random version 4 UUID in lower case, also where `crypto.randomUUID` is missing (a page not served securely). */
export function newTaskId(source: Pick<Crypto, 'getRandomValues'> & Partial<Pick<Crypto, 'randomUUID'>> = crypto): string {
  if (typeof source.randomUUID === 'function') return source.randomUUID().toLowerCase();
  const bytes = source.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6]! & 0x0f) | 0x40;
  bytes[8] = (bytes[8]! & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}
