// The spreadsheet's content is the engine's workbook snapshot as JSON text. The wrapper reads and writes
// only `id` and `name`; every other member is the engine's, carried through untouched.

/** A workbook snapshot as the engine reads and writes it. */
export type WorkbookSnapshot = Record<string, unknown>;

export const UNTITLED_WORKBOOK = '无标题表格';

/**
 * A text that is no snapshot at all rides along in the new workbook under this member, so the first real
 * change does not destroy what another client wrote: it can still be recovered from the stored content.
 */
export const UNREADABLE_CONTENT = 'unreadableContent';

/** The workbook the wrapper makes for a document: "sheet-" and the document id, named after the title. */
export function newWorkbook(documentId: string, title: string): WorkbookSnapshot {
  return { id: `sheet-${documentId}`, name: title === '' ? UNTITLED_WORKBOOK : title };
}

/**
 * The snapshot a content opens as. Blank content is a new workbook; a JSON object is the snapshot itself;
 * anything else (not JSON, or JSON that cannot be a workbook) is a new workbook that keeps the text.
 */
export function parseWorkbookContent(content: string, documentId: string, title: string): WorkbookSnapshot {
  if (content.trim() === '') return newWorkbook(documentId, title);
  let parsed: unknown;
  try {
    parsed = JSON.parse(content);
  } catch {
    return unreadableWorkbook(content, documentId, title);
  }
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) {
    return unreadableWorkbook(content, documentId, title);
  }
  return parsed as WorkbookSnapshot;
}

/** A new workbook holding a content the engine could not take. */
export function unreadableWorkbook(content: string, documentId: string, title: string): WorkbookSnapshot {
  return { ...newWorkbook(documentId, title), [UNREADABLE_CONTENT]: content };
}

interface Resource {
  readonly name: string;
}

function resourcesOf(snapshot: WorkbookSnapshot): readonly unknown[] {
  return Array.isArray(snapshot.resources) ? snapshot.resources : [];
}

function resourceName(resource: unknown): string | undefined {
  const name = (resource as Partial<Resource> | null)?.name;
  return typeof name === 'string' ? name : undefined;
}

/**
 * The engine writes back only the extra data of the features it runs. Another client's extra data (filters,
 * comments, conditional formats from a fuller engine) is kept from the snapshot the workbook was opened
 * from, after the engine's own, so saving here never strips what this build cannot show.
 */
export function keepForeignResources(saved: WorkbookSnapshot, opened: WorkbookSnapshot): WorkbookSnapshot {
  const own = resourcesOf(saved);
  const ownNames = new Set(own.map(resourceName));
  const foreign = resourcesOf(opened).filter((resource) => !ownNames.has(resourceName(resource)));
  if (foreign.length === 0) return saved;
  return { ...saved, resources: [...own, ...foreign] };
}

/** One sheet's shown cell values: its rows in order, each row's cells by column with empty ones as "". */
export interface SheetValues {
  readonly name: string;
  readonly rows: ReadonlyArray<readonly string[]>;
}

/**
 * The values a workbook shows, sheet by sheet in tab order, for reading it as text (finding it, comparing
 * its versions). Null: the content is no JSON object, so it is no workbook at all.
 */
export function workbookValues(content: string): SheetValues[] | null {
  let snapshot: unknown;
  try {
    snapshot = JSON.parse(content);
  } catch {
    return null;
  }
  if (!isRecord(snapshot)) return null;
  const sheets = isRecord(snapshot.sheets) ? snapshot.sheets : {};
  const order = Array.isArray(snapshot.sheetOrder) ? snapshot.sheetOrder.filter((id): id is string => typeof id === 'string' && id in sheets) : [];
  return [...new Set([...order, ...Object.keys(sheets)])].map((id) => {
    const sheet = sheets[id];
    const name = isRecord(sheet) && typeof sheet.name === 'string' ? sheet.name : id;
    const rows = isRecord(sheet) && isRecord(sheet.cellData) ? sheet.cellData : {};
    return {
      name,
      rows: indexed(rows).map(([, row]) => {
        const cells: string[] = [];
        for (const [column, cell] of indexed(isRecord(row) ? row : {})) cells[column] = cellValue(cell);
        return Array.from(cells, (value) => value ?? '');
      }),
    };
  });
}

/** A cell's shown value: its rich text when it has one, else its plain value. */
function cellValue(cell: unknown): string {
  if (!isRecord(cell)) return '';
  const body = isRecord(cell.p) && isRecord(cell.p.body) ? cell.p.body : null;
  if (body && typeof body.dataStream === 'string') return body.dataStream.replace(/\r\n$/, '').replace(/[\r\n]+/g, ' ');
  const value = cell.v;
  return typeof value === 'string' || typeof value === 'number' || typeof value === 'boolean' ? String(value) : '';
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** The members keyed by whole numbers (rows, columns), in numeric order. */
function indexed(object: Record<string, unknown>): Array<[number, unknown]> {
  return Object.entries(object)
    .map(([key, value]) => [Number(key), value] as [number, unknown])
    .filter(([index]) => Number.isInteger(index) && index >= 0 && index < 1_000_000)
    .sort((a, b) => a[0] - b[0]);
}
