import { StoreKeys, type LocalStore } from '../base/localStore';
import { Store } from '../base/store';

export interface FeatureSettings {
  /** On by default: the editor area has no header. */
  readonly minimalModeEnabled: boolean;
  /** Gates only the chooser's Markdown option; Markdown documents open whatever it says. */
  readonly markdownEnabled: boolean;
  /** Gates the chooser's spreadsheet option and whether the full-spreadsheet switch can be used. */
  readonly spreadsheetEnabled: boolean;
  /** The spreadsheet editor's full tool set, which it gets only while minimal mode is off. */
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

/** What the spreadsheet editor gets as `fullFeatures`. */
export function spreadsheetFullFeatures(settings: FeatureSettings): boolean {
  return settings.spreadsheetFullEnabled && !settings.minimalModeEnabled;
}

const keyOf = {
  minimalModeEnabled: StoreKeys.editorMinimalEnabled,
  markdownEnabled: StoreKeys.markdownEnabled,
  spreadsheetEnabled: StoreKeys.spreadsheetEnabled,
  spreadsheetFullEnabled: StoreKeys.spreadsheetFullEnabled,
} as const satisfies Record<keyof FeatureSettings, string>;

/**
 * Owner of the feature flags: read once at start, then memory and the `LocalStore` change together. They
 * are this machine's preferences, so no session end or sign-in touches them.
 */
export class FeatureSettingsModel {
  readonly store: Store<FeatureSettings>;

  constructor(private readonly localStore: LocalStore) {
    this.store = new Store<FeatureSettings>(readFeatureSettings(localStore));
  }

  get state(): FeatureSettings {
    return this.store.get();
  }

  toggleMinimalMode(): void {
    this.set({ minimalModeEnabled: !this.state.minimalModeEnabled });
  }

  toggleMarkdown(): void {
    this.set({ markdownEnabled: !this.state.markdownEnabled });
  }

  /** Turning spreadsheets off takes the full tool set with it, so turning them on again starts without it. */
  toggleSpreadsheet(): void {
    if (this.state.spreadsheetEnabled) this.set({ spreadsheetEnabled: false, spreadsheetFullEnabled: false });
    else this.set({ spreadsheetEnabled: true });
  }

  /** Does nothing while spreadsheets are off. */
  toggleSpreadsheetFull(): void {
    if (this.state.spreadsheetEnabled) this.set({ spreadsheetFullEnabled: !this.state.spreadsheetFullEnabled });
  }

  private set(patch: Partial<FeatureSettings>): void {
    for (const [flag, on] of Object.entries(patch) as [keyof FeatureSettings, boolean][]) {
      this.localStore.set(keyOf[flag], on ? 'true' : 'false');
    }
    this.store.update(patch);
  }
}
