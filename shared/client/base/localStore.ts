/** The interface's persistent string key–value store. */
export interface LocalStore {
  get(key: string): string | null;
  /** False when the storage refused the value (full, disabled); the key then holds nothing. */
  set(key: string, value: string): boolean;
  remove(key: string): void;
}

/** Keys and their owners are listed once here so that no two features pick the same name. */
export const StoreKeys = {
  token: 'quillet-token',
  phone: 'quillet-phone',
  clipboardDeviceId: 'quillet-clipboard-device-id',
  clipboardAutoEnabled: 'quillet-clipboard-auto-enabled',
  onboardingSeen: 'quillet-onboarding-v1-seen',
  sidebarCollapsed: 'quillet-sidebar-collapsed',
  editorMinimalEnabled: 'quillet-editor-minimal-enabled',
  markdownEnabled: 'quillet-markdown-enabled',
  spreadsheetEnabled: 'quillet-spreadsheet-enabled',
  spreadsheetFullEnabled: 'quillet-spreadsheet-full-enabled',
  /** The index of edits the service has not acknowledged yet. */
  unsentEdits: 'quillet-unsent-edits',
  /** Followed by a document id: the text of its unacknowledged edit. */
  unsentEditPrefix: 'quillet-unsent-edit-',
  /** Followed by a document id: the text that edit was built on, for a three-way merge at the next start. */
  unsentBasePrefix: 'quillet-unsent-base-',
} as const;

/**
 * The page's localStorage. A storage that refuses (quota, disabled storage) must not take the interface
 * down: reads then see nothing and writes are dropped, which at worst means signing in again next time.
 */
export function browserLocalStore(storage: Storage | undefined = safeLocalStorage()): LocalStore {
  return {
    get(key) {
      try {
        return storage ? storage.getItem(key) : null;
      } catch {
        return null;
      }
    },
    set(key, value) {
      try {
        if (!storage) return false;
        storage.setItem(key, value);
        return true;
      } catch (error) {
        console.warn('LocalStore write failed', key, error);
        // A refused write must not leave an older value standing in for the new one.
        try {
          storage?.removeItem(key);
        } catch {
          // Nothing more to do: reads fall back to nothing.
        }
        return false;
      }
    },
    remove(key) {
      try {
        storage?.removeItem(key);
      } catch (error) {
        console.warn('LocalStore remove failed', key, error);
      }
    },
  };
}

function safeLocalStorage(): Storage | undefined {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
}

/** An in-memory store for tests and for pages without storage. */
export function memoryLocalStore(initial: Record<string, string> = {}): LocalStore & { dump(): Record<string, string> } {
  const data = new Map(Object.entries(initial));
  return {
    get: (key) => data.get(key) ?? null,
    set: (key, value) => {
      data.set(key, value);
      return true;
    },
    remove: (key) => void data.delete(key),
    dump: () => Object.fromEntries(data),
  };
}
