// Three-way merge of workbook snapshots, per cell and per field, with the sheets' other maps (row and column
// sizes, merged ranges, the shared styles, the engine's extra data) per key. Where a side moved cells (rows
// or columns inserted or removed) and the other side's edits cannot be placed for certain, or both sides
// changed the layout, nothing is merged: the caller keeps mine as a copy.

type Json = Record<string, unknown>;

/** Thrown deep inside the merge where the two sides' cells cannot be matched. */
class CannotMatch extends Error {}

const isRecord = (value: unknown): value is Json => typeof value === 'object' && value !== null && !Array.isArray(value);

/** The JSON text with members in key order, so that two writers' member orders do not count as a change. */
function canonical(value: unknown): string {
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
  if (isRecord(value)) {
    const keys = Object.keys(value)
      .filter((key) => value[key] !== undefined)
      .sort();
    return `{${keys.map((key) => `${JSON.stringify(key)}:${canonical(value[key])}`).join(',')}}`;
  }
  return JSON.stringify(value) ?? 'undefined';
}

const same = (a: unknown, b: unknown) => a === b || canonical(a) === canonical(b);

/** A whole value: one side's change stands; both changed it differently, mine. Absent is undefined. */
function pick(base: unknown, mine: unknown, theirs: unknown): unknown {
  return same(base, mine) ? theirs : mine;
}

type MergeEntry = (base: unknown, mine: unknown, theirs: unknown) => unknown;

/** A map merged key by key with `entry` when both sides changed it; theirs' order, then what only mine has. */
function mergeKeyed(base: unknown, mine: unknown, theirs: unknown, entry: MergeEntry = pick): unknown {
  if (same(mine, theirs) || same(base, mine)) return theirs;
  if (same(base, theirs)) return mine;
  if (![base, mine, theirs].every((value) => value === undefined || isRecord(value))) return mine;
  const [b, m, t] = [base, mine, theirs].map((value) => (value ?? {}) as Json) as [Json, Json, Json];
  const merged: Json = {};
  for (const key of new Set([...Object.keys(t), ...Object.keys(m), ...Object.keys(b)])) {
    const value = entry(b[key], m[key], t[key]);
    if (value !== undefined) merged[key] = value;
  }
  return merged;
}

/** A record of fields (a cell, a row's or a column's size), field by field. */
const mergeFields: MergeEntry = (base, mine, theirs) => mergeKeyed(base, mine, theirs);

/** Cells by row, then by column, then field by field. */
const mergeCells: MergeEntry = (base, mine, theirs) => mergeKeyed(base, mine, theirs, (b, m, t) => mergeKeyed(b, m, t, mergeFields));

interface Range {
  readonly startRow: number;
  readonly endRow: number;
  readonly startColumn: number;
  readonly endColumn: number;
}

const isRange = (value: unknown): value is Range =>
  isRecord(value) && ['startRow', 'endRow', 'startColumn', 'endColumn'].every((key) => typeof value[key] === 'number');

const rangesMeet = (a: Range, b: Range) =>
  a.startRow <= b.endRow && b.startRow <= a.endRow && a.startColumn <= b.endColumn && b.startColumn <= a.endColumn;

/**
 * A list of entries by identity (merged cells, the engine's extra data by name): theirs, less what mine
 * removed, with what mine added; an entry of one name changed on both sides takes mine.
 */
function mergeEntries(base: unknown, mine: unknown, theirs: unknown, identity: (entry: unknown) => string): unknown {
  if (same(mine, theirs) || same(base, mine)) return theirs;
  if (same(base, theirs)) return mine;
  if (![base, mine, theirs].every((value) => value === undefined || Array.isArray(value))) return mine;
  const byIdentity = (list: unknown) => new Map(((list ?? []) as unknown[]).map((entry) => [identity(entry), entry]));
  const [b, m, t] = [byIdentity(base), byIdentity(mine), byIdentity(theirs)];
  const merged: unknown[] = [];
  for (const key of new Set([...t.keys(), ...m.keys()])) {
    const value = pick(b.get(key), m.get(key), t.get(key));
    if (value !== undefined) merged.push(value);
  }
  return merged;
}

/** Merged cells, each range as a whole; two ranges that now overlap cannot both stand. */
function mergeRanges(base: unknown, mine: unknown, theirs: unknown): unknown {
  const merged = mergeEntries(base, mine, theirs, canonical);
  const ranges = Array.isArray(merged) ? merged.filter(isRange) : [];
  if (ranges.some((a, i) => ranges.some((b, j) => j > i && rangesMeet(a, b)))) throw new CannotMatch();
  return merged;
}

const resourceName = (resource: unknown) => (isRecord(resource) && typeof resource.name === 'string' ? `name ${resource.name}` : canonical(resource));

/** Where the rows (or columns) of the base are in a side that inserted or removed some: null where unsure. */
type LineMap = (index: number) => number | null;

/**
 * The base's lines kept at the start keep their index and those kept at the end move by the change of length.
 * Lines between (changed, or where equal neighbours hide where lines went in or out) cannot be placed.
 */
function lineMap(base: readonly string[], side: readonly string[]): LineMap {
  const limit = Math.min(base.length, side.length);
  let prefix = 0;
  while (prefix < limit && base[prefix] === side[prefix]) prefix++;
  if (prefix === base.length && prefix === side.length) return (index) => index;
  let suffix = 0;
  while (suffix < limit && base[base.length - 1 - suffix] === side[side.length - 1 - suffix]) suffix++;
  const low = Math.min(prefix, base.length - suffix);
  const high = Math.max(prefix, base.length - suffix);
  const shift = side.length - base.length;
  return (index) => (index < low ? index : index >= high ? index + shift : null);
}

const indexKeys = (...maps: unknown[]) =>
  [...new Set(maps.flatMap((map) => (isRecord(map) ? Object.keys(map) : [])))].map(Number).filter((n) => Number.isInteger(n) && n >= 0);

const count = (sheet: Json, member: 'rowCount' | 'columnCount') => (typeof sheet[member] === 'number' ? (sheet[member] as number) : 0);

const recordAt = (map: unknown, key: number | string): unknown => (isRecord(map) ? map[key] : undefined);

/** Lines of a sheet along one axis, as texts that are equal where the line's cells and size are. */
function lines(sheet: Json, axis: 'row' | 'column'): string[] {
  const cells = isRecord(sheet.cellData) ? sheet.cellData : {};
  const sizes = axis === 'row' ? sheet.rowData : sheet.columnData;
  const byLine = new Map<number, Json>();
  if (axis === 'row') for (const row of indexKeys(cells)) byLine.set(row, (recordAt(cells, row) ?? {}) as Json);
  else
    for (const row of indexKeys(cells))
      for (const column of indexKeys(recordAt(cells, row))) {
        const line = byLine.get(column) ?? {};
        line[row] = recordAt(recordAt(cells, row), column);
        byLine.set(column, line);
      }
  const length = [...byLine.keys(), ...indexKeys(sizes)].reduce((far, key) => Math.max(far, key + 1), count(sheet, axis === 'row' ? 'rowCount' : 'columnCount'));
  return Array.from({ length }, (_, i) => canonical({ cells: byLine.get(i) ?? {}, size: recordAt(sizes, i) ?? null }));
}

/**
 * The sheet of the side that moved cells along one axis, with the other side's edits put where their cells
 * went. Those edits are only in lines the moving side left as they were, so they stand as the other side made them.
 */
function placeEdits(base: Json, moved: Json, edited: Json, axis: 'row' | 'column'): Json {
  const whereNow = lineMap(lines(base, axis), lines(moved, axis));
  const place = (index: number) => {
    const to = whereNow(index);
    if (to === null) throw new CannotMatch();
    return to;
  };
  const setAt = (record: Json, key: number, value: unknown) => {
    if (value === undefined) delete record[key];
    else record[key] = value;
  };
  const cells: Json = Object.fromEntries(Object.entries(isRecord(moved.cellData) ? moved.cellData : {}).map(([row, columns]) => [row, isRecord(columns) ? { ...columns } : columns]));
  for (const row of indexKeys(base.cellData, edited.cellData)) {
    const [was, now] = [recordAt(base.cellData, row), recordAt(edited.cellData, row)];
    if (same(was, now)) continue;
    if (axis === 'row') {
      setAt(cells, place(row), now);
      continue;
    }
    for (const column of indexKeys(was, now)) {
      const [wasCell, nowCell] = [recordAt(was, column), recordAt(now, column)];
      if (same(wasCell, nowCell)) continue;
      const target = isRecord(cells[row]) ? cells[row] : (cells[row] = {});
      setAt(target, place(column), nowCell);
    }
  }
  const sizesMember = axis === 'row' ? 'rowData' : 'columnData';
  const sizes: Json = { ...(isRecord(moved[sizesMember]) ? (moved[sizesMember] as Json) : {}) };
  for (const index of indexKeys(base[sizesMember], edited[sizesMember])) {
    const now = recordAt(edited[sizesMember], index);
    if (!same(recordAt(base[sizesMember], index), now)) setAt(sizes, place(index), now);
  }
  if (!same(base.mergeData, edited.mergeData)) throw new CannotMatch();
  return { cellData: cells, [sizesMember]: sizes, mergeData: moved.mergeData };
}

const CELL_MEMBERS = new Set(['cellData', 'rowData', 'columnData', 'mergeData']);

/** One sheet that both sides kept; `base` is missing when both added a sheet of that id. */
function mergeSheet(base: Json, mine: Json, theirs: Json): Json {
  if (same(mine, theirs) || same(base, mine)) return theirs;
  if (same(base, theirs)) return mine;
  const resized = (sheet: Json) => ({ row: !same(sheet.rowCount, base.rowCount), column: !same(sheet.columnCount, base.columnCount) });
  const [mineResized, theirsResized] = [resized(mine), resized(theirs)];
  const mineMoved = mineResized.row || mineResized.column;
  const theirsMoved = theirsResized.row || theirsResized.column;
  if (mineMoved && theirsMoved) throw new CannotMatch();

  const merged = mergeKeyed(base, mine, theirs, pick) as Json;
  for (const member of CELL_MEMBERS) delete merged[member];
  let cells: Json;
  if (!mineMoved && !theirsMoved) {
    cells = {
      cellData: mergeCells(base.cellData, mine.cellData, theirs.cellData),
      rowData: mergeKeyed(base.rowData, mine.rowData, theirs.rowData, mergeFields),
      columnData: mergeKeyed(base.columnData, mine.columnData, theirs.columnData, mergeFields),
      mergeData: mergeRanges(base.mergeData, mine.mergeData, theirs.mergeData),
    };
  } else {
    const [moved, edited, resizedAxes] = mineMoved ? [mine, theirs, mineResized] : [theirs, mine, theirsResized];
    const untouched = [...CELL_MEMBERS].every((member) => same(base[member], edited[member]));
    if (untouched) cells = Object.fromEntries([...CELL_MEMBERS].map((member) => [member, moved[member]]));
    else {
      if (resizedAxes.row && resizedAxes.column) throw new CannotMatch();
      const axis = resizedAxes.row ? 'row' : 'column';
      const otherSizes = axis === 'row' ? 'columnData' : 'rowData';
      cells = {
        ...placeEdits(base, moved, edited, axis),
        [otherSizes]: mergeKeyed(base[otherSizes], mine[otherSizes], theirs[otherSizes], mergeFields),
      };
    }
  }
  // Members keep theirs' order; the cell maps go where theirs (or mine) has them.
  const ordered: Json = {};
  for (const key of new Set([...Object.keys(theirs), ...Object.keys(mine), ...Object.keys(merged), ...Object.keys(cells)])) {
    const value = CELL_MEMBERS.has(key) ? cells[key] : merged[key];
    if (value !== undefined) ordered[key] = value;
  }
  return ordered;
}

const sheetsOf = (workbook: Json): Json => (isRecord(workbook.sheets) ? workbook.sheets : {});

/** Which sheets there are and in what order: a change of it on both sides leaves the cells unmatched. */
const layout = (workbook: Json) => canonical({ order: workbook.sheetOrder ?? null, ids: Object.keys(sheetsOf(workbook)).sort() });

function mergeSheets(base: Json, mine: Json, theirs: Json): Json {
  const [mineChanged, theirsChanged] = [layout(mine) !== layout(base), layout(theirs) !== layout(base)];
  if (mineChanged && theirsChanged && layout(mine) !== layout(theirs)) throw new CannotMatch();
  const [b, m, t] = [sheetsOf(base), sheetsOf(mine), sheetsOf(theirs)];
  const [shaper, other] = mineChanged ? [m, t] : [t, m];
  // A sheet the layout's side removed goes, unless the other side edited it.
  for (const id of Object.keys(b)) if (!(id in shaper) && id in other && !same(b[id], other[id])) throw new CannotMatch();
  const merged: Json = {};
  for (const id of Object.keys(shaper)) {
    const [was, mineSheet, theirsSheet] = [b[id], m[id], t[id]];
    merged[id] =
      isRecord(mineSheet) && isRecord(theirsSheet) ? mergeSheet(isRecord(was) ? was : {}, mineSheet, theirsSheet) : shaper[id];
  }
  return merged;
}

/** The content as a snapshot; blank is a workbook not written yet. Null: no JSON object. */
function parseSnapshot(content: string): Json | null {
  if (content.trim() === '') return {};
  try {
    const parsed: unknown = JSON.parse(content);
    return isRecord(parsed) ? parsed : null;
  } catch {
    return null;
  }
}

/** The merged content, or null when the cells of the two sides cannot be matched or a content is no snapshot. */
export function mergeWorkbook(base: string, mine: string, theirs: string): string | null {
  const [b, m, t] = [parseSnapshot(base), parseSnapshot(mine), parseSnapshot(theirs)];
  if (!b || !m || !t) return null;
  try {
    const merged: Json = {};
    for (const key of new Set([...Object.keys(t), ...Object.keys(m)])) {
      let value: unknown;
      if (key === 'id') value = t.id ?? m.id;
      else if (key === 'sheets') value = mergeSheets(b, m, t);
      else if (key === 'styles') value = mergeKeyed(b.styles, m.styles, t.styles);
      else if (key === 'resources') value = mergeEntries(b.resources, m.resources, t.resources, resourceName);
      else value = pick(b[key], m[key], t[key]);
      if (value !== undefined) merged[key] = value;
    }
    return JSON.stringify(merged);
  } catch (error) {
    if (error instanceof CannotMatch) return null;
    throw error;
  }
}
