import type { DocumentListState } from '../documents/documentList';
import type { ReadableStore } from '../base/store';
import type { FeatureSettings } from './featureSettings';

export interface SpreadsheetPreloadDeps {
  readonly list: ReadableStore<DocumentListState>;
  readonly features: ReadableStore<FeatureSettings>;
  /** Runs a task once the page has nothing else to do. */
  readonly whenIdle: (task: () => void) => void;
  /** Fetches (and where it can, compiles) the engine without running it. */
  readonly preload: () => void;
}

/**
 * The spreadsheet engine is most of the client's code, and fetching and compiling it made the first
 * spreadsheet open far slower than the next. So once the loaded list holds a spreadsheet and spreadsheets
 * are on, that happens while the page is idle, once; a user without spreadsheets never fetches it. Returns
 * the stop.
 */
export function preloadSpreadsheetEngine(deps: SpreadsheetPreloadDeps): () => void {
  const due = () => {
    const { documents, documentsLoading } = deps.list.get();
    return deps.features.get().spreadsheetEnabled && !documentsLoading && documents.some((entry) => entry.type === 'spreadsheet');
  };
  let watching: Array<() => void> = [];
  const stop = () => {
    for (const unsubscribe of watching) unsubscribe();
    watching = [];
  };
  const check = () => {
    if (!due()) return;
    stop();
    deps.whenIdle(deps.preload);
  };
  watching = [deps.list.subscribe(check), deps.features.subscribe(check)];
  check();
  return stop;
}
