import { describe, expect, it } from 'vitest';
import { chooseEditor, isSupportedDocumentType, newerFormatLabel, normalizeDocumentType } from './documentTypes';

describe('normalizeDocumentType', () => {
  it.each([
    [undefined, 'text'],
    [null, 'text'],
    [42, 'text'],
    ['', 'text'],
    ['   ', 'text'],
    ['\t\n', 'text'],
    [['markdown'], 'text'],
    ['markdown', 'markdown'],
    ['Markdown', 'Markdown'],
    [' markdown', ' markdown'],
    ['slides', 'slides'],
  ])('%j gives %j', (value, type) => {
    expect(normalizeDocumentType(value)).toBe(type);
  });
});

describe('types and editors', () => {
  it.each([
    ['text', true, 'text'],
    ['markdown', true, 'markdown'],
    ['todo', true, 'todo'],
    ['spreadsheet', true, 'spreadsheet'],
    ['Markdown', false, 'unsupported'],
    [' markdown', false, 'unsupported'],
    ['TEXT', false, 'unsupported'],
    ['slides', false, 'unsupported'],
  ])('%j: supported %s, shown in %s', (type, supported, editor) => {
    expect(isSupportedDocumentType(type)).toBe(supported);
    expect(chooseEditor(type)).toBe(editor);
  });
});

describe('newerFormatLabel', () => {
  it.each([
    ['ppt', 'PPT'],
    ['PPT', 'PPT'],
    ['Slides', 'PPT'],
    ['presentation', 'PPT'],
    ['flowchart', '流程图'],
    ['Diagram', '流程图'],
    ['mindmap', '新版文档'],
    ['Markdown', '新版文档'],
    [' markdown', '新版文档'],
    [' ppt', '新版文档'],
  ])('%j gives %j', (type, label) => {
    expect(newerFormatLabel(type)).toBe(label);
  });
});
