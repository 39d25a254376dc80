import { describe, expect, it } from 'vitest';
import {
  addTask,
  commitTaskEdit,
  compareTasksNewestFirst,
  deleteTask,
  newTaskId,
  normalizeTaskLink,
  parseTaskList,
  readTaskDocument,
  taskListView,
  taskMenuPosition,
  toggleCompletion,
  writeTaskList,
  type Task,
} from './taskList';

const T0 = '2026-01-01T08:00:00.000Z';
const T1 = '2026-01-02T08:00:00.000Z';
const T2 = '2026-01-03T08:00:00.000Z';
const NOW = '2026-02-01T00:00:00.000Z';

function task(id: string, parentId: string | null, createdAt = T0, completedAt: string | null = null, title = id): Task {
  return { id, parentId, title, description: '', link: '', createdAt, completedAt };
}

const content = (tasks: unknown[], extra: Record<string, unknown> = {}) => JSON.stringify({ version: 1, tasks, ...extra });

describe('parseTaskList', () => {
  it.each([
    ['empty', ''],
    ['white space', ' \n\t '],
    ['not JSON', 'buy milk'],
    ['a JSON array', '[]'],
    ['a JSON string', '"x"'],
    ['no tasks member', '{"version":1}'],
    ['tasks not an array', '{"tasks":{}}'],
  ])('%s gives no tasks', (_, text) => {
    expect(parseTaskList(text)).toEqual([]);
  });

  it('keeps only elements with string id, title, createdAt and a present parentId of null or string', () => {
    const ok = { id: 'a', parentId: null, title: 'A', createdAt: T0 };
    const tasks = parseTaskList(
      content([
        ok,
        { ...ok, id: 'b', parentId: 'a' },
        { id: 'c', title: 'C', createdAt: T0 },
        { ...ok, id: 'd', parentId: 3 },
        { ...ok, id: 5 },
        { ...ok, id: 'e', title: null },
        { ...ok, id: 'f', createdAt: 1 },
        'g',
        null,
        [ok],
      ]),
    );
    expect(tasks.map((t) => t.id)).toEqual(['a', 'b']);
  });

  it('fills description, link and completedAt, adding absent ones after the members read', () => {
    const [read] = parseTaskList(
      content([{ extra: { n: 1 }, link: 7, id: 'a', parentId: null, title: 'A', createdAt: T0, completedAt: 12 }]),
    );
    expect(read).toMatchObject({ extra: { n: 1 }, link: '', id: 'a', parentId: null, title: 'A', createdAt: T0, completedAt: null, description: '' });
    expect(Object.keys(read!)).toEqual(['extra', 'link', 'id', 'parentId', 'title', 'createdAt', 'completedAt', 'description']);
  });
});

describe('writeTaskList', () => {
  it('writes compact JSON with version 1 first and non-ASCII as itself', () => {
    const first = addTask([], { id: 'id-1', parentId: null, title: ' 买菜 ', description: ' 土豆\n ', now: NOW })!;
    expect(writeTaskList(readTaskDocument(''), first)).toBe(
      '{"version":1,"tasks":[{"id":"id-1","parentId":null,"title":"买菜","description":"土豆","link":"","createdAt":"2026-02-01T00:00:00.000Z","completedAt":null}]}',
    );
  });

  it('keeps what another client wrote: hidden elements, other members, and a newer version is replaced by 1', () => {
    const text = content([{ id: 'x', title: 'no parent', createdAt: T0 }, task('a', null)], { version: 3, owner: { name: 'm' } });
    const document = readTaskDocument(text);
    const written = JSON.parse(writeTaskList(document, deleteTask(document.tasks, 'a')));
    expect(written).toEqual({ version: 1, tasks: [{ id: 'x', title: 'no parent', createdAt: T0 }], owner: { name: 'm' } });
  });

  it('keeps a content that is not a task list whole beside the new tasks, and again at the next write', () => {
    const original = '# 购物\n- 牛奶';
    const once = writeTaskList(readTaskDocument(original), [task('a', null)]);
    expect(JSON.parse(once)).toEqual({ version: 1, tasks: [task('a', null)], unreadableContent: original });
    const twice = writeTaskList(readTaskDocument(once), []);
    expect(JSON.parse(twice).unreadableContent).toBe(original);
  });

  it('writes back a non-string description, link or completedAt as it was, until an edit sets the member', () => {
    const text = content([{ id: 'a', parentId: null, title: 'A', createdAt: T0, description: { rich: [1] }, link: null, completedAt: 1700000000 }]);
    const document = readTaskDocument(text);
    expect(document.tasks[0]).toMatchObject({ description: '', link: '', completedAt: null });
    expect(writeTaskList(document, document.tasks)).toBe(text);
    const completed = toggleCompletion(document.tasks, 'a', NOW);
    const edited = commitTaskEdit(completed, 'a', { title: 'B', description: '新' })!;
    expect(JSON.parse(writeTaskList(document, edited)).tasks[0]).toEqual({
      id: 'a', parentId: null, title: 'B', createdAt: T0, description: '新', link: null, completedAt: NOW,
    });
  });

  it('writes unchanged tasks, hidden elements and other members back as they were read, only compacted', () => {
    const text = `{ "tasks": [
      { "id": "a", "parentId": null, "title": "A \\u00e9 \\"q\\"", "createdAt": "${T0}", "n": 12345678901234567890, "f": 1.50, "2": {"b": [1e3, true]} },
      { "id": "b", "parentId": null, "title": "B", "createdAt": "${T1}" },
      { "bad": 1.0 }
    ], "version": 2, "meta": { "z": 1, "1": 2.0 } }`;
    const document = readTaskDocument(text);
    const written = writeTaskList(document, toggleCompletion(document.tasks, 'b', NOW));
    expect(written).toBe(
      '{"version":1,"tasks":[' +
        `{"id":"a","parentId":null,"title":"A \\u00e9 \\"q\\"","createdAt":"${T0}","n":12345678901234567890,"f":1.50,"2":{"b":[1e3,true]},"description":"","link":"","completedAt":null},` +
        `{"id":"b","parentId":null,"title":"B","createdAt":"${T1}","description":"","link":"","completedAt":"${NOW}"},` +
        '{"bad":1.0}],"meta":{"z":1,"1":2.0}}',
    );
  });

  it('falls back to re-serialising when a top-level key repeats', () => {
    const text = `{"tasks":[],"tasks":[{"id":"a","parentId":null,"title":"A","createdAt":"${T0}"}],"x":1}`;
    const document = readTaskDocument(text);
    expect(document.tasks.map((t) => t.id)).toEqual(['a']);
    expect(JSON.parse(writeTaskList(document, document.tasks))).toEqual({ version: 1, tasks: [{ ...task('a', null), title: 'A' }], x: 1 });
  });

  it('gives a repeated id a fresh one, the task otherwise written as read; subtasks stay with the first', () => {
    const text = `{"version":1,"tasks":[{"id":"a","parentId":null,"title":"A","createdAt":"${T0}"},{"id":"s","parentId":"a","title":"S","createdAt":"${T0}"},{ "title":"B", "id":"a","parentId":null,"createdAt":"${T1}","n":1.50}]}`;
    let ids = 0;
    const document = readTaskDocument(text, () => `new-${++ids}`);
    expect(document.tasks.map((t) => [t.id, t.parentId, t.title])).toEqual([
      ['a', null, 'A'],
      ['s', 'a', 'S'],
      ['new-1', null, 'B'],
    ]);
    const added = ',"description":"","link":"","completedAt":null}';
    expect(writeTaskList(document, document.tasks)).toBe(
      '{"version":1,"tasks":[' +
        `{"id":"a","parentId":null,"title":"A","createdAt":"${T0}"${added},` +
        `{"id":"s","parentId":"a","title":"S","createdAt":"${T0}"${added},` +
        `{"title":"B","id":"new-1","parentId":null,"createdAt":"${T1}","n":1.50${added}]}`,
    );
  });

  it('gives back the same text for a list it wrote, member order kept', () => {
    const text = '{"version":1,"tasks":[{"title":"A","id":"a","createdAt":"x","parentId":null,"description":"","link":"","completedAt":null}]}';
    const document = readTaskDocument(text);
    expect(writeTaskList(document, document.tasks)).toBe(text);
  });
});

describe('compareTasksNewestFirst', () => {
  it('puts later createdAt first, then greater id', () => {
    const tasks = [task('a', null, T0), task('b', null, T2), task('c', null, T1), task('d', null, T1)];
    expect(tasks.sort(compareTasksNewestFirst).map((t) => t.id)).toEqual(['b', 'd', 'c', 'a']);
  });
});

describe('normalizeTaskLink', () => {
  it.each([
    ['', ''],
    ['   ', ''],
    ['example.com', 'https://example.com/'],
    ['  Example.COM/a?b=1  ', 'https://example.com/a?b=1'],
    ['HTTP://Example.com', 'http://example.com/'],
    ['https://例子.中国/路径', 'https://xn--fsqu00a.xn--fiqs8s/%E8%B7%AF%E5%BE%84'],
  ])('%j gives %j', (text, url) => {
    expect(normalizeTaskLink(text)).toEqual({ valid: true, url });
  });

  it.each([['localhost:8080'], ['javascript:alert(1)'], ['mailto:a@b.c'], ['ftp://example.com'], ['https://'], ['http://exa mple.com'], ['file:///etc/passwd']])(
    '%j is invalid',
    (text) => {
      expect(normalizeTaskLink(text)).toEqual({ valid: false });
    },
  );
});

describe('taskListView', () => {
  it('groups top-level tasks in progress with their subtasks, newest first; a subtask of a completed parent stands alone', () => {
    const tasks = [
      task('p1', null, T0),
      task('p2', null, T1),
      task('s1', 'p1', T1),
      task('s2', 'p1', T2),
      task('s3', 'p1', T0, T2),
      task('done', null, T2, T2),
      task('orphan', 'done', T0),
    ];
    const view = taskListView(tasks);
    expect(view.activeGroups.map((g) => [g.task.id, g.subtasks.map((s) => s.id), g.caption])).toEqual([
      ['p2', [], null],
      ['p1', ['s2', 's1'], null],
      ['orphan', [], 'done'],
    ]);
    expect(view.inProgressCount).toBe(5);
    expect(view.completedCount).toBe(2);
  });

  it('lists completed tasks by creation time with the parent caption or "二级任务"', () => {
    const tasks = [
      task('early', null, T0, T2, '早'),
      task('late', null, T1, T1, '晚'),
      task('sub', 'early', T2, T2),
      task('lost', 'gone', T0, T0),
      task('deep', 'sub', T0, T1),
    ];
    expect(taskListView(tasks).completedItems.map((i) => [i.task.id, i.caption])).toEqual([
      ['sub', '早'],
      ['late', null],
      ['lost', '二级任务'],
      ['early', null],
      ['deep', '二级任务'],
    ]);
  });

  // Shapes other clients write, or that completing and restoring leave: every task counted in progress is
  // drawn once in the active column, every completed one once in the completed panel.
  it.each<[string, Task[], Record<string, string | null>]>([
    ['a subtask restored under its completed parent', [task('p', null, T0, T1, '父'), task('s', 'p')], { s: '父' }],
    ['an orphan', [task('o', 'gone')], { o: '二级任务' }],
    ['a third-level task under a parent in progress', [task('p', null), task('s', 'p'), task('d', 's')], { p: null, d: '二级任务' }],
    ['a self-parented task', [task('me', 'me')], { me: '二级任务' }],
    ['two tasks parenting each other', [task('a', 'b'), task('b', 'a')], { a: '二级任务', b: '二级任务' }],
    ['grandchildren left by deleting their grandparent', deleteTask([task('g', null), task('c', 'g'), task('d', 'c', T1), task('e', 'c', T0, T1)], 'g'), { d: '二级任务' }],
  ])('%s: every task is drawn once', (_, tasks, groups) => {
    const view = taskListView(tasks);
    const active = view.activeGroups.flatMap((g) => [g.task, ...g.subtasks]);
    const drawn = [...active, ...view.completedItems.map((i) => i.task)].map((t) => t.id);
    expect([...drawn].sort()).toEqual(tasks.map((t) => t.id).sort());
    expect(active).toHaveLength(view.inProgressCount);
    expect(Object.fromEntries(view.activeGroups.map((g) => [g.task.id, g.caption]))).toEqual(groups);
  });

  it('counts a task whose completedAt is an empty string as in progress', () => {
    expect(taskListView([task('a', null, T0, '')]).inProgressCount).toBe(1);
  });
});

describe('edits', () => {
  it('adds nothing for a blank title and appends a subtask with its parent', () => {
    expect(addTask([], { id: 'x', parentId: null, title: '  ', description: 'd', now: NOW })).toBeNull();
    const next = addTask([task('p', null)], { id: 'x', parentId: 'p', title: 'S', description: '', now: NOW })!;
    expect(next.map((t) => [t.id, t.parentId])).toEqual([
      ['p', null],
      ['x', 'p'],
    ]);
  });

  it('completing a top-level task stamps it and every subtask; restoring leaves the subtasks', () => {
    const tasks = [task('p', null), task('open', 'p'), task('done', 'p', T0, T1), task('other', null)];
    const completed = toggleCompletion(tasks, 'p', NOW);
    expect(completed.map((t) => t.completedAt)).toEqual([NOW, NOW, NOW, null]);
    const restored = toggleCompletion(completed, 'p', T2);
    expect(restored.map((t) => t.completedAt)).toEqual([null, NOW, NOW, null]);
  });

  it('completing a subtask touches only it', () => {
    const tasks = [task('p', null), task('s', 'p'), task('t', 'p')];
    expect(toggleCompletion(tasks, 's', NOW).map((t) => t.completedAt)).toEqual([null, NOW, null]);
  });

  it.each([
    ['title only keeps the description', { title: ' 新 ' }, { title: '新', description: '旧描述' }],
    ['full form sets both, trimmed', { title: '新', description: ' 新描述 ' }, { title: '新', description: '新描述' }],
  ])('commit: %s', (_, edit, expected) => {
    const [edited] = commitTaskEdit([{ ...task('a', null), description: '旧描述' }], 'a', edit)!;
    expect(edited).toMatchObject(expected);
  });

  it('a blank edit changes nothing', () => {
    expect(commitTaskEdit([task('a', null)], 'a', { title: ' ', description: 'x' })).toBeNull();
  });

  it('deleting removes the task and its subtasks only', () => {
    const tasks = [task('p', null), task('s', 'p'), task('q', null), task('r', 'q')];
    expect(deleteTask(tasks, 'p').map((t) => t.id)).toEqual(['q', 'r']);
  });
});

describe('taskMenuPosition', () => {
  it.each([
    [{ x: 100, y: 100 }, true, { x: 100, y: 100 }],
    [{ x: 0, y: 0 }, true, { x: 8, y: 8 }],
    [{ x: 1000, y: 700 }, true, { x: 1120 - 184, y: 760 - 162 }],
    [{ x: 1000, y: 700 }, false, { x: 1120 - 184, y: 760 - 126 }],
  ])('%j with four items %s opens at %j', (pointer, four, expected) => {
    expect(taskMenuPosition(pointer, { width: 1120, height: 760 }, four)).toEqual(expected);
  });
});

describe('newTaskId', () => {
  it('makes a lower-case version 4 UUID also without randomUUID', () => {
    const pattern = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
    expect(newTaskId()).toMatch(pattern);
    expect(newTaskId({ getRandomValues: (a) => crypto.getRandomValues(a) })).toMatch(pattern);
  });
});
