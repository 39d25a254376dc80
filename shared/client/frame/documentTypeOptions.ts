import type { SupportedDocumentType } from '../editors/documentTypes';
import type { FeatureSettings } from './featureSettings';

export interface DocumentTypeOption {
  readonly type: SupportedDocumentType;
  readonly icon: string;
  readonly iconClass: string;
  readonly name: string;
  readonly description: string;
}

/**
 * The new-document chooser's options, in their order: plain text and task list always, Markdown and
 * spreadsheet only while their switches are on.
 */
export function documentTypeOptions(settings: FeatureSettings): DocumentTypeOption[] {
  const options: DocumentTypeOption[] = [
    { type: 'text', icon: 'T', iconClass: 'text-icon', name: '新建文本文档', description: '简单、快速的纯文本编辑' },
    { type: 'todo', icon: '✓', iconClass: 'todo-icon', name: '新建 TODO 任务列表', description: '任务、二级任务与完成清单' },
  ];
  if (settings.markdownEnabled) {
    options.push({ type: 'markdown', icon: 'M↓', iconClass: 'markdown-icon', name: '新建 Markdown 文档', description: '支持格式工具栏和实时预览' });
  }
  if (settings.spreadsheetEnabled) {
    options.push({
      type: 'spreadsheet',
      icon: '▦',
      iconClass: 'spreadsheet-icon',
      name: '新建 Excel 表格',
      description: settings.spreadsheetFullEnabled ? '使用完整表格编辑工具' : '轻量、简单的单元格编辑',
    });
  }
  return options;
}
