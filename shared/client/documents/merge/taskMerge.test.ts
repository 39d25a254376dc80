import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { parseTaskList, readTaskDocument } from '../../editors/taskList';
import { mergeTaskList } from './taskMerge';

type TaskFields = { id: string; title?: string; parentId?: string | null; completedAt?: string | null; [member: string]: unknown };

const task = ({ id, ...rest }: TaskFields) => ({
  id,
  parentId: null,
  title: `任务${id}`,
  description: '',
  link: '',
  createdAt: '2025-01-01T00:00:00.000Z',
  completedAt: null,
  ...rest,
});

const list = (tasks: TaskFields[], extra: Record<string, unknown> = {}) => JSON.stringify({ version: 1, tasks: tasks.map((t) => ('id' in t ? task(t) : t)), ...extra });

const merged = (base: string, mine: string, theirs: string) => {
  const content = mergeTaskList(base, mine, theirs);
  if (content === null) throw new Error('not merged');
  return content;
};
const tasksOf = (content: string) => parseTaskList(content).map(({ id, title, completedAt, parentId, ...rest }) => ({ id, title, completedAt, parentId, ...rest }));

const DONE_MINE = '2025-02-01T00:00:00.000Z';
const DONE_THEIRS = '2025-03-01T00:00:00.000Z';

describe('mergeTaskList', () => {
  it.each([
    {
      rule: 'changes of different members of a task both apply',
      base: [{ id: 'a' }],
      mine: [{ id: 'a', title: '买两盒牛奶' }],
      theirs: [{ id: 'a', completedAt: DONE_THEIRS }],
      expected: [{ id: 'a', title: '买两盒牛奶', completedAt: DONE_THEIRS }],
    },
    {
      rule: 'a title changed on both sides is merged as text',
      base: [{ id: 'a', title: '买牛奶' }],
      mine: [{ id: 'a', title: '买两盒牛奶' }],
      theirs: [{ id: 'a', title: '买牛奶和面包' }],
      expected: [{ id: 'a', title: '买两盒牛奶和面包' }],
    },
    {
      rule: 'done on both sides at different times takes mine',
      base: [{ id: 'a' }],
      mine: [{ id: 'a', completedAt: DONE_MINE }],
      theirs: [{ id: 'a', completedAt: DONE_THEIRS }],
      expected: [{ id: 'a', completedAt: DONE_MINE }],
    },
    {
      rule: 'tasks added on both sides keep their places: theirs\' order, mine\'s after their predecessor in mine',
      base: [{ id: 'a' }, { id: 'b' }],
      mine: [{ id: 'new-mine-1' }, { id: 'a' }, { id: 'new-mine-2' }, { id: 'new-mine-3' }, { id: 'b' }],
      theirs: [{ id: 'a' }, { id: 'b' }, { id: 'new-theirs' }],
      expected: [{ id: 'new-mine-1' }, { id: 'a' }, { id: 'new-mine-2' }, { id: 'new-mine-3' }, { id: 'b' }, { id: 'new-theirs' }],
    },
    {
      rule: 'a new task of mine follows a predecessor that theirs deleted by the one before it',
      base: [{ id: 'a' }, { id: 'b' }],
      mine: [{ id: 'a' }, { id: 'b' }, { id: 'new' }],
      theirs: [{ id: 'a' }],
      expected: [{ id: 'a' }, { id: 'new' }],
    },
    {
      rule: 'deleted on one side and edited on the other: kept with the edit',
      base: [{ id: 'a' }, { id: 'b' }],
      mine: [{ id: 'a', title: '改过' }, { id: 'b' }],
      theirs: [{ id: 'b', title: '也改过' }],
      expected: [{ id: 'a', title: '改过' }, { id: 'b', title: '也改过' }],
    },
    {
      rule: 'deleted on one side and unchanged on the other: deleted',
      base: [{ id: 'a' }, { id: 'b' }, { id: 'c' }],
      mine: [{ id: 'b' }, { id: 'c' }],
      theirs: [{ id: 'a' }, { id: 'c' }],
      expected: [{ id: 'c' }],
    },
    {
      rule: 'a kept second-level task keeps its parent, which the other side deleted with it',
      base: [{ id: 'p' }, { id: 'c', parentId: 'p' }],
      mine: [{ id: 'p' }, { id: 'c', parentId: 'p', title: '子任务改过' }],
      theirs: [],
      expected: [{ id: 'p' }, { id: 'c', parentId: 'p', title: '子任务改过' }],
    },
    {
      rule: 'members this client does not know: one side\'s change stands, both changed take mine',
      base: [{ id: 'a', priority: 1, tags: ['x'] }],
      mine: [{ id: 'a', priority: 2, tags: ['x'] }],
      theirs: [{ id: 'a', priority: 3, tags: ['x', 'y'], colour: 'red' }],
      expected: [{ id: 'a', priority: 2, tags: ['x', 'y'], colour: 'red' }],
    },
    {
      rule: 'a task added on both sides with one id is one task',
      base: [],
      mine: [{ id: 'a', title: '新任务加了字' }],
      theirs: [{ id: 'a', title: '新任务' }],
      expected: [{ id: 'a', title: '新任务加了字' }],
    },
  ])('$rule', ({ base, mine, theirs, expected }) => {
    expect(tasksOf(merged(list(base), list(mine), list(theirs)))).toEqual(tasksOf(list(expected)));
  });

  it('merges what the reader keeps aside: elements that are no tasks and other top-level members', () => {
    const base = list([{ id: 'a' }, { note: 'old' } as never], { theme: 'light', owner: 'x' });
    const mine = list([{ id: 'a' }, { note: 'old' } as never, { note: 'mine' } as never], { theme: 'dark', owner: 'x' });
    const theirs = list([{ id: 'a' }], { theme: 'light', sharedWith: ['y'] });
    const document = readTaskDocument(merged(base, mine, theirs));
    expect(document.hiddenElements).toEqual(['{"note":"mine"}']);
    expect(document.otherMembers).toEqual(['"theme":"dark"', '"sharedWith":["y"]']);
  });

  it('writes a task unchanged since it was read exactly as it was written', () => {
    const base = '{"version":1,"tasks":[{"id":"a","parentId":null,"title":"甲","createdAt":"t","score":1.50,"description":7}]}';
    const theirs = base.replace(']}', ',{"id":"b","parentId":null,"title":"乙","createdAt":"t"}]}');
    const mine = base.replace('"title":"甲"', '"title":"甲改"');
    expect(merged(base, mine, theirs)).toContain('"score":1.50,"description":7');
  });

  it('matches tasks whose ids repeat the same way on every side', () => {
    const twice = (title: string) => list([{ id: 'a' }, { id: 'a', title }]);
    expect(tasksOf(merged(twice('原'), twice('原'), twice('改'))).map((t) => t.title)).toEqual(['任务a', '改']);
  });

  it.each([
    ['base', '{"version":1', list([]), list([])],
    ['mine', list([]), '[1,2]', list([])],
    ['theirs', list([]), list([]), 'not json'],
  ])('does not merge when %s is no task list', (_, base, mine, theirs) => {
    expect(mergeTaskList(base, mine, theirs)).toBeNull();
  });
});

// ---- generated edits ---------------------------------------------------------------------------------

type Edit = 'keep' | 'delete' | 'rename' | 'complete';
interface Side {
  readonly edits: readonly Edit[];
  /** How many new tasks go before each base task's place (the last: at the end). */
  readonly added: readonly number[];
}

const sideOf = (length: number) =>
  fc.record({
    edits: fc.array(fc.constantFrom<Edit>('keep', 'delete', 'rename', 'complete'), { minLength: length, maxLength: length }),
    added: fc.array(fc.nat(2), { minLength: length + 1, maxLength: length + 1 }),
  });

const cases = fc.integer({ min: 0, max: 6 }).chain((length) => fc.record({ length: fc.constant(length), mine: sideOf(length), theirs: sideOf(length) }));

function sideList(length: number, side: Side, name: string, done: string) {
  const tasks: TaskFields[] = [];
  for (let i = 0; i <= length; i++) {
    for (let n = 0; n < side.added[i]!; n++) tasks.push({ id: `${name}-${i}-${n}`, title: `${name}新${i}-${n}` });
    if (i === length) break;
    const edit = side.edits[i]!;
    if (edit === 'delete') continue;
    tasks.push({ id: `b${i}`, title: edit === 'rename' ? `任务b${i}，${name}改` : `任务b${i}`, completedAt: edit === 'complete' ? done : null });
  }
  return tasks;
}

describe('mergeTaskList on generated edits', () => {
  it('keeps every added task once, every edit, and deletes only what the other side left alone', () => {
    fc.assert(
      fc.property(cases, ({ length, mine, theirs }) => {
        const base = list(Array.from({ length }, (_, i) => ({ id: `b${i}` })));
        const mineTasks = sideList(length, mine, '甲', DONE_MINE);
        const theirsTasks = sideList(length, theirs, '乙', DONE_THEIRS);
        const result = tasksOf(merged(base, list(mineTasks), list(theirsTasks)));
        const ids = result.map((t) => t.id);
        expect(new Set(ids).size).toBe(ids.length);
        for (const added of [...mineTasks, ...theirsTasks].filter((t) => !t.id.startsWith('b'))) expect(ids).toContain(added.id);
        // Theirs' tasks that stay keep theirs' order.
        const theirsIds = theirsTasks.map((t) => t.id).filter((id) => ids.includes(id));
        expect(ids.filter((id) => theirsIds.includes(id))).toEqual(theirsIds);
        for (let i = 0; i < length; i++) {
          const [m, t] = [mine.edits[i]!, theirs.edits[i]!];
          const found = result.find((r) => r.id === `b${i}`);
          const deleted = (m === 'delete' && (t === 'delete' || t === 'keep')) || (t === 'delete' && m === 'keep');
          expect(found === undefined).toBe(deleted);
          if (!found) continue;
          if (m === 'rename') expect(found.title).toContain('甲改');
          if (t === 'rename') expect(found.title).toContain('乙改');
          if (m === 'complete') expect(found.completedAt).toBe(DONE_MINE);
          else if (t === 'complete') expect(found.completedAt).toBe(DONE_THEIRS);
        }
      }),
      { numRuns: 500 },
    );
  });

  it('gives the other side when one side is the base', () => {
    fc.assert(
      fc.property(cases, ({ length, theirs }) => {
        const base = list(Array.from({ length }, (_, i) => ({ id: `b${i}` })));
        const changed = list(sideList(length, theirs, '乙', DONE_THEIRS));
        expect(tasksOf(merged(base, base, changed))).toEqual(tasksOf(changed));
        expect(tasksOf(merged(base, changed, base))).toEqual(tasksOf(changed));
      }),
    );
  });
});
