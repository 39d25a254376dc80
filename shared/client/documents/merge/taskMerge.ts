// Three-way merge of task lists, per task (by id) and per member. What this client does not know (members of
// a task, elements that are no tasks, top-level members) is merged alongside and written back as read.
import { isReadableTaskList, readTaskDocument, writeTaskList, type Task, type TaskDocument } from '../../editors/taskList';
import { mergeText } from './textMerge';

/** Members merged as text when both sides changed them; any other member changed on both takes mine. */
const TEXT_MEMBERS: ReadonlySet<string> = new Set(['title', 'description', 'link']);

/**
 * Ids for tasks whose id an earlier task already has, the same sequence for each of the three texts, so
 * that one such task read from each is still matched as one task.
 */
function repeatableIds(): () => string {
  let next = 0;
  return () => `00000000-0000-4000-8000-${(++next).toString(16).padStart(12, '0')}`;
}

const sameValue = (a: unknown, b: unknown) => a === b || (a !== undefined && b !== undefined && JSON.stringify(a) === JSON.stringify(b));

const memberKeys = (...tasks: (Task | undefined)[]) => [...new Set(tasks.flatMap((task) => (task ? Object.keys(task) : [])))];

const sameTask = (a: Task, b: Task) => memberKeys(a, b).every((key) => sameValue(a[key], b[key]));

/** One task kept on both sides; `base` is missing when both added a task of that id. */
function mergeTask(base: Task | undefined, mine: Task, theirs: Task): Task {
  if (sameTask(mine, theirs) || (base && sameTask(base, mine))) return theirs;
  if (base && sameTask(base, theirs)) return mine;
  // Built on theirs, so that what its reading kept aside rides along.
  const merged: Record<string, unknown> = { ...theirs };
  for (const key of memberKeys(theirs, mine, base)) {
    const [was, m, t] = [base?.[key], mine[key], theirs[key]];
    let value: unknown;
    if (sameValue(m, t)) value = m;
    else if (base && sameValue(was, m)) value = t;
    else if (base && sameValue(was, t)) value = m;
    else if (TEXT_MEMBERS.has(key) && typeof m === 'string' && typeof t === 'string') value = mergeText(typeof was === 'string' ? was : '', m, t);
    else value = m;
    if (value === undefined) delete merged[key];
    else merged[key] = value;
  }
  return merged as Task;
}

/** Lists of JSON texts (elements that are no tasks): theirs, less what mine removed, with what mine added. */
function mergeTextList(base: readonly string[], mine: readonly string[], theirs: readonly string[]): string[] {
  const count = (list: readonly string[]) => list.reduce((counts, text) => counts.set(text, (counts.get(text) ?? 0) + 1), new Map<string, number>());
  const [inBase, inMine, inTheirs] = [count(base), count(mine), count(theirs)];
  const removed = new Map([...inBase].map(([text, n]) => [text, Math.max(0, n - (inMine.get(text) ?? 0))]));
  const merged = theirs.filter((text) => {
    const left = removed.get(text) ?? 0;
    if (left > 0) removed.set(text, left - 1);
    return left === 0;
  });
  const seen = new Map<string, number>();
  for (const text of mine) {
    const n = (seen.get(text) ?? 0) + 1;
    seen.set(text, n);
    if (n > Math.max(inBase.get(text) ?? 0, inTheirs.get(text) ?? 0)) merged.push(text);
  }
  return merged;
}

/** The key of a top-level member's text `"key":value`. */
const memberKey = (member: string) => Object.keys(JSON.parse(`{${member}}`) as object)[0]!;

/**
 * Top-level members by key: one side's change stands; both changed, mine; removed on one side and changed on
 * the other, the change stays. Theirs' order, then what only mine has.
 */
function mergeMembers(base: readonly string[], mine: readonly string[], theirs: readonly string[]): string[] {
  const keyed = (list: readonly string[]) => new Map(list.map((member) => [memberKey(member), member]));
  const [inBase, inMine, inTheirs] = [keyed(base), keyed(mine), keyed(theirs)];
  const merged: string[] = [];
  for (const [key, t] of inTheirs) {
    const [was, m] = [inBase.get(key), inMine.get(key)];
    if (m === undefined) {
      if (was !== t) merged.push(t);
    } else merged.push(was === m ? t : m);
  }
  for (const [key, m] of inMine) if (!inTheirs.has(key) && inBase.get(key) !== m) merged.push(m);
  return merged;
}

/** The merged content, or null when a side is no task list that this client reads (it is kept as a copy instead). */
export function mergeTaskList(base: string, mine: string, theirs: string): string | null {
  if (![base, mine, theirs].every(isReadableTaskList)) return null;
  const [b, m, t] = [base, mine, theirs].map((content) => readTaskDocument(content, repeatableIds())) as [TaskDocument, TaskDocument, TaskDocument];
  const byId = (document: TaskDocument) => new Map(document.tasks.map((task) => [task.id, task]));
  const [inBase, inMine, inTheirs] = [byId(b), byId(m), byId(t)];

  // A task deleted on one side stays when the other side changed it (or added it).
  const kept = new Map<string, Task>();
  for (const id of new Set([...inTheirs.keys(), ...inMine.keys()])) {
    const [was, mineTask, theirsTask] = [inBase.get(id), inMine.get(id), inTheirs.get(id)];
    if (mineTask && theirsTask) kept.set(id, mergeTask(was, mineTask, theirsTask));
    else {
      const task = (mineTask ?? theirsTask)!;
      if (!was || !sameTask(was, task)) kept.set(id, task);
    }
  }
  // The parent of a kept second-level task stays too, or the task would have no place in the list.
  for (let added = true; added; ) {
    added = false;
    for (const task of [...kept.values()]) {
      const parent = task.parentId === null || kept.has(task.parentId) ? undefined : (inTheirs.get(task.parentId) ?? inMine.get(task.parentId));
      if (parent) {
        kept.set(parent.id, parent);
        added = true;
      }
    }
  }

  // Theirs' order; a task only mine has follows the task before it in mine that is kept.
  const order = t.tasks.filter((task) => kept.has(task.id)).map((task) => task.id);
  let after: string | null = null;
  for (const task of m.tasks) {
    if (!kept.has(task.id)) continue;
    if (!inTheirs.has(task.id)) order.splice(after === null ? 0 : order.indexOf(after) + 1, 0, task.id);
    after = task.id;
  }

  const tasks = order.map((id) => kept.get(id)!);
  const merged: TaskDocument = {
    tasks,
    hiddenElements: mergeTextList(b.hiddenElements, m.hiddenElements, t.hiddenElements),
    otherMembers: mergeMembers(b.otherMembers, m.otherMembers, t.otherMembers),
    readTexts: new Map([...m.readTexts, ...t.readTexts]),
  };
  return writeTaskList(merged, tasks);
}
