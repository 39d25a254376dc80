import { StoreKeys, type LocalStore } from '../service/localStore';
import { Store } from '../service/store';

export interface FeatureSettings {
  /** On by default: the editor area has no header. */
  readonly minimalModeEnabled: boolean;
  readonly markdownEnabled: boolean;
  readonly spreadsheetEnabled: boolean;
  readonly spreadsheetFullEnabled: boolean;
}

/** A flag that is on by default is off only for exactly "false"; one that is off is on only for exactly "true". */
export function readFeatureSettings(localStore: LocalStore): FeatureSettings {
  return {
    minimalModeEnabled: localStore.get(StoreKeys.editorMinimalEnabled) !== 'false',
    markdownEnabled: localStore.get(StoreKeys.markdownEnabled) === 'true',
    spreadsheetEnabled: localStore.get(StoreKeys.spreadsheetEnabled) === 'true',
    spreadsheetFullEnabled: localStore.get(StoreKeys.spreadsheetFullEnabled) === 'true',
  };
}

/** Owner of the feature flags, read once at start. */
export class FeatureSettingsModel {
  readonly store: Store<FeatureSettings>;

  constructor(localStore: LocalStore) {
    this.store = new Store<FeatureSettings>(readFeatureSettings(localStore));
  }

  get state(): FeatureSettings {
    return this.store.get();
  }
}
