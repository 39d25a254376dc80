import type { Document } from '../service/records';
import { Store } from '../service/store';

export interface DocumentListState {
  readonly documents: readonly Document[];
  /** On from a sign-in until the first list load settles, so the main screen opens in its loading state. */
  readonly documentsLoading: boolean;
}

/** Owner of the account's document list. */
export class DocumentListModel {
  readonly store: Store<DocumentListState>;

  /** `signedIn`: a token was stored at start, so the main screen opens in its loading state. */
  constructor(signedIn: boolean) {
    this.store = new Store<DocumentListState>({ documents: [], documentsLoading: signedIn });
  }

  get state(): DocumentListState {
    return this.store.get();
  }

  setDocumentsLoading(documentsLoading: boolean): void {
    this.store.update({ documentsLoading });
  }

  /** The account's list is gone with its session. */
  resetForSessionEnd(): void {
    this.store.update({ documents: [], documentsLoading: false });
  }
}
