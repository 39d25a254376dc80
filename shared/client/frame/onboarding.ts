import { StoreKeys, type LocalStore } from '../base/localStore';
import { Store } from '../base/store';

export interface Slide {
  readonly picture: string;
  /** Also the picture's alternative text. */
  readonly caption: string;
}

export const SLIDES: readonly Slide[] = [
  { picture: '/onboarding/multi-device.png', caption: '换台设备，接着刚才写' },
  { picture: '/onboarding/phone-to-desktop.png', caption: '手机记录，电脑完成' },
  { picture: '/onboarding/minimal-mode.png', caption: '界面做减法，专注做加法' },
];

/** A horizontal drag shorter than this is a tap or a wobble, not a swipe. */
export const SWIPE_THRESHOLD_PX = 48;

export interface OnboardingState {
  readonly showOnboarding: boolean;
  readonly slideIndex: number;
}

/** Only the exact stored text "true" means the introduction was finished on this machine. */
export function onboardingSeen(stored: string | null): boolean {
  return stored === 'true';
}

/**
 * The slide a swipe of `distance` px (release minus press) leads to: leftwards the next, rightwards the
 * previous, never past either end.
 */
export function slideAfterSwipe(index: number, distance: number, count = SLIDES.length): number {
  if (Math.abs(distance) < SWIPE_THRESHOLD_PX) return index;
  return distance < 0 ? Math.min(index + 1, count - 1) : Math.max(index - 1, 0);
}

/** Owner of the first-run introduction: whether it shows, the slide shown and the swipe in progress. */
export class OnboardingModel {
  readonly store: Store<OnboardingState>;
  private swipeStartX: number | null = null;

  constructor(private readonly localStore: LocalStore) {
    this.store = new Store<OnboardingState>({
      showOnboarding: !onboardingSeen(localStore.get(StoreKeys.onboardingSeen)),
      slideIndex: 0,
    });
  }

  get state(): OnboardingState {
    return this.store.get();
  }

  /** For good on this machine: nothing else ever sets the flag back. */
  finishOnboarding(): void {
    this.localStore.set(StoreKeys.onboardingSeen, 'true');
    this.store.update({ showOnboarding: false });
  }

  /** The last slide's button starts the program; the others page on. */
  nextSlide(): void {
    const { slideIndex } = this.state;
    if (slideIndex >= SLIDES.length - 1) this.finishOnboarding();
    else this.store.update({ slideIndex: slideIndex + 1 });
  }

  showSlide(index: number): void {
    if (Number.isInteger(index) && index >= 0 && index < SLIDES.length) this.store.update({ slideIndex: index });
  }

  swipeStart(x: number): void {
    this.swipeStartX = x;
  }

  /** The release of a press that began in the picture area; a swipe never finishes the introduction. */
  swipeEnd(x: number): void {
    if (this.swipeStartX === null) return;
    const distance = x - this.swipeStartX;
    this.swipeStartX = null;
    this.store.update({ slideIndex: slideAfterSwipe(this.state.slideIndex, distance) });
  }

  swipeCancel(): void {
    this.swipeStartX = null;
  }
}
