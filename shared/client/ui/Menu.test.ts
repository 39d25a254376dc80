import { describe, expect, it } from 'vitest';
import { menuKeyOutcome } from './Menu';

describe('menu keys', () => {
  it.each([
    // key, item focused (-1: none), items, outcome
    ['ArrowDown', 0, 3, { focus: 1 }],
    ['ArrowDown', 2, 3, { focus: 0 }],
    ['ArrowDown', -1, 3, { focus: 0 }],
    ['ArrowUp', 0, 3, { focus: 2 }],
    ['ArrowUp', 2, 3, { focus: 1 }],
    ['ArrowUp', -1, 3, { focus: 2 }],
    ['Home', 2, 3, { focus: 0 }],
    ['End', 0, 3, { focus: 2 }],
    ['End', 0, 2, { focus: 1 }],
    ['Escape', 1, 3, 'close'],
    ['Tab', 1, 3, 'close'],
    ['Tab', -1, 0, 'close'],
    ['ArrowDown', -1, 0, null],
    ['Enter', 1, 3, null],
    [' ', 1, 3, null],
    ['a', 1, 3, null],
  ] as const)('%j on item %i of %i: %j', (key, focused, count, outcome) => {
    expect(menuKeyOutcome(key, focused, count)).toEqual(outcome);
  });
});
