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
  /** Elements of `tasks` that are not valid tasks, as their JSON texts, written back after the tasks. */
  readonly hiddenElements: readonly string[];
  /** Top-level members other than `version` and `tasks`, each as its JSON text `"key":value`, in their order. */
  readonly otherMembers: readonly string[];
  /** The JSON text each task had when read (with the members reading added), written again while it is unchanged. */
  readonly readTexts: ReadonlyMap<Task, string>;
}

const EMPTY_DOCUMENT: TaskDocument = { tasks: [], hiddenElements: [], otherMembers: [], readTexts: new Map() };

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

/**
 * Reads a content; never fails. A task whose id an earlier task already has gets a fresh one from `newId`,
 * so that an edit reaches one task only; the rest of its content stays as read, and the next write stores
 * the new id.
 */
export function readTaskDocument(content: string, newId: () => string = newTaskId): TaskDocument {
  if (content.trim() === '') return EMPTY_DOCUMENT;
  const parsed = parsedTaskList(content);
  if (parsed === null) return unreadable(content);
  // The texts are taken from the content itself, so numbers, escapes and member order stay exactly as written.
  const members = topLevelMemberTexts(content);
  const tasksText = members?.filter((m) => m.key === 'tasks');
  const elementTexts = tasksText?.length === 1 ? arrayElementTexts(tasksText[0]!.value) : null;
  const exact = members !== null && elementTexts !== null && elementTexts.length === parsed.tasks.length;
  const tasks: Task[] = [];
  const hiddenElements: string[] = [];
  const readTexts = new Map<Task, string>();
  const ids = new Set<string>();
  parsed.tasks.forEach((read, index) => {
    let text: string | null = exact ? elementTexts[index]! : JSON.stringify(read);
    if (!isTaskElement(read)) {
      hiddenElements.push(text);
      return;
    }
    let element = read;
    let id = read.id as string;
    if (ids.has(id)) {
      id = newId();
      element = { ...read, id };
      text = withMemberText(text, 'id', JSON.stringify(id));
    }
    ids.add(id);
    const task = normalizeTask(element);
    tasks.push(task);
    if (!exact || text === null) return;
    const added = (['description', 'link', 'completedAt'] as const).filter((member) => !(member in element));
    const suffix = added.map((member) => `,${JSON.stringify(member)}:${JSON.stringify(task[member])}`).join('');
    readTexts.set(task, suffix === '' ? text : `${text.slice(0, -1)}${suffix}}`);
  });
  const otherMembers = exact
    ? members.filter((m) => m.key !== 'version' && m.key !== 'tasks').map((m) => `${m.keyText}:${m.value}`)
    : Object.entries(parsed)
        .filter(([key]) => key !== 'version' && key !== 'tasks')
        .map(([key, value]) => `${JSON.stringify(key)}:${JSON.stringify(value)}`);
  return { tasks, hiddenElements, otherMembers, readTexts };
}

type TaskListJson = Record<string, unknown> & { tasks: unknown[] };

/** The parsed content when it is a task list at all: a JSON object with a `tasks` array. */
function parsedTaskList(content: string): TaskListJson | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(content);
  } catch {
    return null;
  }
  return isPlainObject(parsed) && Array.isArray(parsed.tasks) ? (parsed as TaskListJson) : null;
}

/** Whether the reader takes tasks from a content, rather than keeping it whole under `UNREADABLE_CONTENT_KEY`. */
export function isReadableTaskList(content: string): boolean {
  return content.trim() === '' || parsedTaskList(content) !== null;
}

function unreadable(content: string): TaskDocument {
  return { ...EMPTY_DOCUMENT, otherMembers: [`${JSON.stringify(UNREADABLE_CONTENT_KEY)}:${JSON.stringify(content)}`] };
}

/** The tasks a content holds. */
export function parseTaskList(content: string): Task[] {
  return [...readTaskDocument(content).tasks];
}

/** The compact JSON text of the document with `tasks` in place of the ones read. */
export function writeTaskList(document: TaskDocument, tasks: readonly Task[]): string {
  const elements = [
    ...tasks.map((task) => document.readTexts.get(task) ?? JSON.stringify(withValuesReplacedOnRead(task))),
    ...document.hiddenElements,
  ];
  return `{"version":1,"tasks":[${elements.join(',')}]${document.otherMembers.map((m) => `,${m}`).join('')}}`;
}

// ---- the texts of a parsed content ------------------------------------------------------------------
// These run only on a text JSON.parse accepted, so they need not check its grammar.

const WHITE_SPACE = new Set([' ', '\t', '\n', '\r']);

function skipSpace(text: string, at: number): number {
  while (at < text.length && WHITE_SPACE.has(text[at]!)) at++;
  return at;
}

/** The index just after the value that starts at `at`. */
function valueEnd(text: string, at: number): number {
  const first = text[at];
  if (first === '"') {
    let i = at + 1;
    while (text[i] !== '"') i += text[i] === '\\' ? 2 : 1;
    return i + 1;
  }
  if (first === '{' || first === '[') {
    let depth = 0;
    let i = at;
    do {
      const c = text[i];
      if (c === '"') {
        i = valueEnd(text, i);
        continue;
      }
      if (c === '{' || c === '[') depth++;
      else if (c === '}' || c === ']') depth--;
      i++;
    } while (depth > 0);
    return i;
  }
  let i = at;
  while (i < text.length && !WHITE_SPACE.has(text[i]!) && text[i] !== ',' && text[i] !== '}' && text[i] !== ']') i++;
  return i;
}

/** The text without white space between tokens; strings are copied as they are. */
function compact(text: string): string {
  let out = '';
  let i = 0;
  while (i < text.length) {
    const c = text[i]!;
    if (c === '"') {
      const end = valueEnd(text, i);
      out += text.slice(i, end);
      i = end;
    } else {
      if (!WHITE_SPACE.has(c)) out += c;
      i++;
    }
  }
  return out;
}

interface MemberText {
  readonly key: string;
  readonly keyText: string;
  readonly value: string;
}

/** The members of the top-level object as texts; null when a key repeats, since the parse kept only the last. */
function topLevelMemberTexts(text: string): MemberText[] | null {
  const members: MemberText[] = [];
  let i = skipSpace(text, 0) + 1;
  for (;;) {
    i = skipSpace(text, i);
    if (text[i] === '}') break;
    const keyEnd = valueEnd(text, i);
    const keyText = text.slice(i, keyEnd);
    const key = JSON.parse(keyText) as string;
    i = skipSpace(text, skipSpace(text, keyEnd) + 1);
    const end = valueEnd(text, i);
    members.push({ key, keyText: JSON.stringify(key), value: compact(text.slice(i, end)) });
    i = skipSpace(text, end);
    if (text[i] === ',') i++;
  }
  return new Set(members.map((m) => m.key)).size === members.length ? members : null;
}

/** An object's text with one member's value replaced; null when a key repeats, as the member is then ambiguous. */
function withMemberText(objectText: string, key: string, valueText: string): string | null {
  const members = topLevelMemberTexts(objectText);
  if (members === null) return null;
  return `{${members.map((m) => `${m.keyText}:${m.key === key ? valueText : m.value}`).join(',')}}`;
}

/** The texts of an array's elements, each with its white space inside kept and around it dropped. */
function arrayElementTexts(text: string): string[] | null {
  if (text[0] !== '[') return null;
  const elements: string[] = [];
  let i = 1;
  for (;;) {
    i = skipSpace(text, i);
    if (text[i] === ']') break;
    const end = valueEnd(text, i);
    elements.push(compact(text.slice(i, end)));
    i = skipSpace(text, end);
    if (text[i] === ',') i++;
  }
  return elements;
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
  /**
   * Null for a top-level task. A task in progress that no top-level task in progress holds (its parent
   * completed, missing, itself, or a task below the top) is a group of its own, with the caption the
   * completed panel gives it, so that every task counted is shown and can be edited.
   */
  readonly caption: string | null;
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
  const caption = (task: Task) => (task.parentId === null ? null : (topLevel.get(task.parentId)?.title ?? '二级任务'));
  const heldByGroup = (task: Task) => {
    const parent = task.parentId === null ? undefined : topLevel.get(task.parentId);
    return parent !== undefined && !isCompleted(parent);
  };
  const activeGroups = sorted
    .filter((t) => !isCompleted(t) && !heldByGroup(t))
    .map((task) => ({
      task,
      subtasks: task.parentId === null ? sorted.filter((s) => s.parentId === task.id && !isCompleted(s)) : [],
      caption: caption(task),
    }));
  const completedItems = completed.map((task) => ({ task, caption: caption(task) }));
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
