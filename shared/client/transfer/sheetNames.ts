import { workbookValues } from '../editors/workbookContent';

/** A workbook's sheet names in tab order, for the CSV choices; none when the content is no workbook. */
export function sheetNamesOf(content: string): string[] {
  return (workbookValues(content) ?? []).map((sheet) => sheet.name);
}
