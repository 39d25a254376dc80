import type { UpdatePolicy } from '../service/records';
import { Store } from '../service/store';

export interface FrameState {
  /** The shared error text: the toast on the main screen, the error box on the sign-in screen. */
  readonly errorText: string;
}

/** Owner of the frame's interface state. */
export class FrameModel {
  readonly store = new Store<FrameState>({ errorText: '' });

  get state(): FrameState {
    return this.store.get();
  }

  /** An empty text clears the error. */
  showError(text: string): void {
    this.store.update({ errorText: text });
  }
}

export type Screen = 'force-update' | 'onboarding' | 'main' | 'auth';

/** The first rule that applies fills the window. */
export function chooseScreen(input: { policy: UpdatePolicy; showOnboarding: boolean; token: string }): Screen {
  if (input.policy === 'required') return 'force-update';
  if (input.showOnboarding) return 'onboarding';
  if (input.token) return 'main';
  return 'auth';
}
