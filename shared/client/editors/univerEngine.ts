import { DISABLE_AUTO_FOCUS_KEY, SetRangeValuesMutation, UniverSheetsCorePreset, type ISetRangeValuesMutationParams } from '@univerjs/preset-sheets-core';
import zhCN from '@univerjs/preset-sheets-core/locales/zh-CN';
import {
  CommandType,
  createUniver,
  IContextService,
  IUniverInstanceService,
  LocaleType,
  mergeLocales,
  UniverInstanceType,
  type Workbook,
} from '@univerjs/presets';
import '@univerjs/preset-sheets-core/lib/index.css';
import type { SpreadsheetEngine } from './spreadsheetWrapper';
import type { SheetCells } from './workbookCells';
import type { WorkbookSnapshot } from './workbookContent';

/** A sheet added from the tab bar, in either tool set. */
export const NEW_SHEET_ROWS = 100;
export const NEW_SHEET_COLUMNS = 20;

/**
 * The engine's settings for one tool set. The core preset alone is loaded: no filters, sorting, comments,
 * drawings, charts or collaboration, none of which the editor offers. The light set keeps the grid, the
 * formula bar, the cell menu and the sheet tabs; the full set adds the engine's header bar with its tabbed
 * toolbar, the selection statistics, the footer menus and zoom.
 */
export function univerSettings(container: HTMLElement, fullFeatures: boolean) {
  return {
    container,
    // The engine draws its header bar (menus and toolbar) only with the toolbar, while its header flag also
    // carries the formula bar: so that flag stays on, and the toolbar alone decides the header bar.
    header: true,
    toolbar: fullFeatures,
    ribbonType: fullFeatures ? ('classic' as const) : ('simple' as const),
    formulaBar: true,
    contextMenu: true,
    // Opening a document must not pull the keyboard away from wherever the user clicked.
    disableAutoFocus: true as const,
    footer: {
      sheetBar: true,
      statisticBar: fullFeatures,
      menus: fullFeatures,
      zoomSlider: fullFeatures,
      addSheetButtonConfig: { show: true, defaultRowCount: NEW_SHEET_ROWS, defaultColumnCount: NEW_SHEET_COLUMNS },
    },
  };
}

/**
 * Starts the spreadsheet engine in an element of its own inside `parent`, in Simplified Chinese with the
 * engine's own texts. Its element goes when it ends, so a new engine never shares one with an old.
 */
export function startUniverEngine(parent: HTMLElement, fullFeatures: boolean): SpreadsheetEngine {
  const container = document.createElement('div');
  container.className = 'spreadsheet-engine';
  parent.appendChild(container);
  const { univer, univerAPI } = createUniver({
    locale: LocaleType.ZH_CN,
    locales: { [LocaleType.ZH_CN]: mergeLocales(zhCN) },
    presets: [UniverSheetsCorePreset(univerSettings(container, fullFeatures))],
  });
  // The engine's switch that keeps it from taking the keyboard on open also keeps typing on a selected cell
  // from starting to edit it. So it holds only until the user points or tabs into the grid.
  const context = univer.__getInjector().get(IContextService);
  const userCameIn = () => context.setContextValue(DISABLE_AUTO_FOCUS_KEY, false);
  container.addEventListener('pointerdown', userCameIn, { capture: true });
  container.addEventListener('focusin', userCameIn);

  return {
    createWorkbook(snapshot: WorkbookSnapshot): string {
      // The engine keeps and changes the object it is given; the wrapper's copy stays as it was read.
      const data = structuredClone(snapshot);
      const before = new Set(unitIds());
      try {
        return univerAPI.createWorkbook(data).getId();
      } catch (error) {
        // A snapshot refused halfway may leave a unit behind; it must not become the active workbook.
        for (const id of unitIds()) if (!before.has(id)) univerAPI.disposeUnit(id);
        throw error;
      }
    },
    disposeWorkbook(id: string): void {
      univerAPI.disposeUnit(id);
    },
    activeSnapshot(): WorkbookSnapshot | null {
      return (univerAPI.getActiveWorkbook()?.save() as WorkbookSnapshot | undefined) ?? null;
    },
    setCells(changes: readonly SheetCells[]): void {
      const unitId = univerAPI.getActiveWorkbook()?.getId();
      if (!unitId) throw new Error('no workbook is open');
      // A mutation, not a command: commands are what the undo history records, and they move the selection.
      // Each changed cell is cleared first, so that it ends up exactly as the other device left it instead of
      // merged with what it held here.
      const write = (subUnitId: string, cellValue: ISetRangeValuesMutationParams['cellValue'], isOverrideStyle: boolean) => {
        const params: ISetRangeValuesMutationParams = { unitId, subUnitId, cellValue, isOverrideStyle };
        if (!univerAPI.syncExecuteCommand(SetRangeValuesMutation.id, params)) throw new Error(`sheet ${subUnitId} refused its cells`);
      };
      for (const { sheetId, cells } of changes) {
        const cleared = Object.fromEntries(Object.entries(cells).map(([row, columns]) => [row, Object.fromEntries(Object.keys(columns).map((column) => [column, null]))]));
        const written = Object.fromEntries(
          Object.entries(cells)
            .map(([row, columns]) => [row, Object.fromEntries(Object.entries(columns).filter(([, cell]) => cell !== null))] as const)
            .filter(([, columns]) => Object.keys(columns).length > 0),
        );
        write(sheetId, cleared, false);
        if (Object.keys(written).length > 0) write(sheetId, written as ISetRangeValuesMutationParams['cellValue'], true);
      }
    },
    onCommand(listener: (isMutation: boolean) => void): () => void {
      const subscription = univerAPI.addEvent(univerAPI.Event.CommandExecuted, (event) =>
        listener(event.type === CommandType.MUTATION),
      );
      return () => subscription.dispose();
    },
    undo(): void {
      void univerAPI.undo().catch(() => undefined);
    },
    redo(): void {
      void univerAPI.redo().catch(() => undefined);
    },
    activeCell(): { row: number; column: number } | null {
      const range = univerAPI.getActiveWorkbook()?.getActiveRange();
      return range ? { row: range.getRow(), column: range.getColumn() } : null;
    },
    endCellEdit(): Promise<void> | null {
      const workbook = univerAPI.getActiveWorkbook();
      if (!workbook?.isCellEditing()) return null;
      return workbook.endEditingAsync(true).then(() => undefined);
    },
    insertRowBelow(row: number): void {
      univerAPI.getActiveWorkbook()?.getActiveSheet().insertRowAfter(row);
    },
    insertColumnRight(column: number): void {
      univerAPI.getActiveWorkbook()?.getActiveSheet().insertColumnAfter(column);
    },
    end(): void {
      univer.dispose();
      container.remove();
    },
  };

  function unitIds(): string[] {
    const units = univer.__getInjector().get(IUniverInstanceService).getAllUnitsForType<Workbook>(UniverInstanceType.UNIVER_SHEET);
    return units.map((unit) => unit.getUnitId());
  }
}
