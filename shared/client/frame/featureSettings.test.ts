import { describe, expect, it } from 'vitest';
import { memoryLocalStore } from '../base/localStore';
import { documentTypeOptions } from './documentTypeOptions';
import { FeatureSettingsModel, readFeatureSettings, spreadsheetFullFeatures, type FeatureSettings } from './featureSettings';

const KEYS = {
  minimal: 'quillet-editor-minimal-enabled',
  markdown: 'quillet-markdown-enabled',
  spreadsheet: 'quillet-spreadsheet-enabled',
  full: 'quillet-spreadsheet-full-enabled',
};

describe('reading the stored flags', () => {
  // Minimal mode is on unless exactly "false"; the others are on only for exactly "true".
  it.each([
    [undefined, true, false],
    ['', true, false],
    ['true', true, true],
    ['false', false, false],
    ['TRUE', true, false],
    ['1', true, false],
    ['False', true, false],
    [' true', true, false],
  ])('stored %j: minimal %s, the off-by-default flags %s', (stored, minimal, others) => {
    const store = memoryLocalStore(
      stored === undefined ? {} : { [KEYS.minimal]: stored, [KEYS.markdown]: stored, [KEYS.spreadsheet]: stored, [KEYS.full]: stored },
    );
    expect(readFeatureSettings(store)).toEqual({
      minimalModeEnabled: minimal,
      markdownEnabled: others,
      spreadsheetEnabled: others,
      spreadsheetFullEnabled: others,
    });
  });
});

describe('switching', () => {
  it('writes every change at once as "true" or "false", and a new model reads it back', () => {
    const store = memoryLocalStore();
    const features = new FeatureSettingsModel(store);
    features.toggleMinimalMode();
    features.toggleMarkdown();
    expect(store.dump()).toEqual({ [KEYS.minimal]: 'false', [KEYS.markdown]: 'true' });
    features.toggleMarkdown();
    expect(store.dump()[KEYS.markdown]).toBe('false');
    expect(new FeatureSettingsModel(store).state).toEqual(features.state);
  });

  it('turning spreadsheets off turns the full tool set off and stores both; on again leaves it off', () => {
    const store = memoryLocalStore({ [KEYS.spreadsheet]: 'true', [KEYS.full]: 'true' });
    const features = new FeatureSettingsModel(store);
    features.toggleSpreadsheet();
    expect(features.state).toMatchObject({ spreadsheetEnabled: false, spreadsheetFullEnabled: false });
    expect(store.dump()).toEqual({ [KEYS.spreadsheet]: 'false', [KEYS.full]: 'false' });
    features.toggleSpreadsheet();
    expect(features.state).toMatchObject({ spreadsheetEnabled: true, spreadsheetFullEnabled: false });
    features.toggleSpreadsheetFull();
    expect(features.state.spreadsheetFullEnabled).toBe(true);
    expect(store.dump()[KEYS.full]).toBe('true');
  });

  it('ignores the full switch while spreadsheets are off, in memory and in the store', () => {
    const store = memoryLocalStore();
    const features = new FeatureSettingsModel(store);
    features.toggleSpreadsheetFull();
    expect(features.state.spreadsheetFullEnabled).toBe(false);
    expect(store.dump()).toEqual({});
  });

  it.each([
    [true, true, false],
    [true, false, true],
    [false, false, false],
  ])('full flag %s with minimal mode %s gives the spreadsheet editor fullFeatures %s', (full, minimal, expected) => {
    const settings: FeatureSettings = { minimalModeEnabled: minimal, markdownEnabled: false, spreadsheetEnabled: true, spreadsheetFullEnabled: full };
    expect(spreadsheetFullFeatures(settings)).toBe(expected);
  });
});

describe('the chooser offers the types the flags allow', () => {
  const flags = (markdownEnabled: boolean, spreadsheetEnabled: boolean, spreadsheetFullEnabled: boolean): FeatureSettings => ({
    minimalModeEnabled: true,
    markdownEnabled,
    spreadsheetEnabled,
    spreadsheetFullEnabled,
  });

  it.each([
    [flags(false, false, false), ['text', 'todo'], undefined],
    [flags(true, false, false), ['text', 'todo', 'markdown'], undefined],
    [flags(false, true, false), ['text', 'todo', 'spreadsheet'], '轻量、简单的单元格编辑'],
    [flags(true, true, true), ['text', 'todo', 'markdown', 'spreadsheet'], '使用完整表格编辑工具'],
  ])('%j', (settings, types, spreadsheetDescription) => {
    const options = documentTypeOptions(settings);
    expect(options.map((option) => option.type)).toEqual(types);
    expect(options.find((option) => option.type === 'spreadsheet')?.description).toBe(spreadsheetDescription);
  });

  it('names each option and its tile as the chooser shows them', () => {
    expect(documentTypeOptions(flags(true, true, false)).map(({ icon, name, description }) => [icon, name, description])).toEqual([
      ['T', '新建文本文档', '简单、快速的纯文本编辑'],
      ['✓', '新建 TODO 任务列表', '任务、二级任务与完成清单'],
      ['M↓', '新建 Markdown 文档', '支持格式工具栏和实时预览'],
      ['▦', '新建 Excel 表格', '轻量、简单的单元格编辑'],
    ]);
  });
});
