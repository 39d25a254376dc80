import { describe, expect, it } from 'vitest';
import { findCommandOf, selectionQuery } from './findCommands';

const press = (key: string, modifiers: { ctrlKey?: boolean; metaKey?: boolean; altKey?: boolean; shiftKey?: boolean } = {}) => ({
  key,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...modifiers,
});

describe('find keys', () => {
  it.each([
    [press('f', { ctrlKey: true }), 'find'],
    [press('F', { metaKey: true }), 'find'],
    [press('h', { ctrlKey: true }), 'replace'],
    [press('F3'), 'next'],
    [press('F3', { shiftKey: true }), 'previous'],
    [press('Escape'), 'close'],
    // The document search's key, AltGr, and keys that only look alike stay with their owners.
    [press('F', { ctrlKey: true, shiftKey: true }), null],
    [press('f', { ctrlKey: true, altKey: true }), null],
    [press('F3', { ctrlKey: true }), null],
    [press('Escape', { shiftKey: true }), null],
    [press('f'), null],
    [press('k', { ctrlKey: true }), null],
  ])('%j is %s', (key, command) => {
    expect(findCommandOf(key)).toBe(command);
  });

  it.each([
    [{ from: 2, to: 5 }, 'cde'],
    [{ from: 2, to: 2 }, null],
    [{ from: 0, to: 101 }, null],
    [{ from: 5, to: 8 }, null],
  ])('the selection %j opens the bar with the query %j', (selection, query) => {
    expect(selectionQuery(`abcdefg\nhij${'x'.repeat(200)}`, selection)).toBe(query);
  });
});
