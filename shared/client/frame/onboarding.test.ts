import { describe, expect, it } from 'vitest';
import { memoryLocalStore } from '../base/localStore';
import { OnboardingModel, slideAfterSwipe } from './onboarding';

const KEY = 'quillet-onboarding-v1-seen';

describe('the stored flag', () => {
  it.each([
    [undefined, true],
    ['true', false],
    ['TRUE', true],
    ['1', true],
    ['false', true],
    ['', true],
    [' true', true],
  ])('stored %j shows the introduction: %s', (stored, shows) => {
    const model = new OnboardingModel(memoryLocalStore(stored === undefined ? {} : { [KEY]: stored }));
    expect(model.state).toEqual({ showOnboarding: shows, slideIndex: 0 });
  });
});

describe('swipes', () => {
  it.each([
    // slide, release minus press, slide after
    [0, -47, 0],
    [0, 47, 0],
    [0, -48, 1],
    [1, -48, 2],
    [1, 48, 0],
    [1, 47.9, 1],
    [2, -300, 2],
    [0, 300, 0],
    [2, 48, 1],
    [0, 0, 0],
  ])('on slide %i a drag of %d px leads to slide %i', (from, distance, to) => {
    expect(slideAfterSwipe(from, distance)).toBe(to);
  });

  it('measures from the press, forgets it on release and on cancel, and never finishes', () => {
    const store = memoryLocalStore();
    const model = new OnboardingModel(store);
    model.swipeStart(300);
    model.swipeEnd(252);
    expect(model.state.slideIndex).toBe(1);
    // A release without a press of its own (the press was cancelled, or began elsewhere) does nothing.
    model.swipeEnd(0);
    model.swipeStart(300);
    model.swipeCancel();
    model.swipeEnd(0);
    expect(model.state.slideIndex).toBe(1);
    model.swipeStart(400);
    model.swipeEnd(100);
    model.swipeStart(400);
    model.swipeEnd(100);
    expect(model.state).toEqual({ showOnboarding: true, slideIndex: 2 });
    expect(store.get(KEY)).toBeNull();
  });
});

describe('leaving', () => {
  it('"下一张" pages on, and on the last slide stores the flag and ends the introduction', () => {
    const store = memoryLocalStore();
    const model = new OnboardingModel(store);
    model.nextSlide();
    model.nextSlide();
    expect(model.state).toEqual({ showOnboarding: true, slideIndex: 2 });
    expect(store.get(KEY)).toBeNull();
    model.nextSlide();
    expect(model.state.showOnboarding).toBe(false);
    expect(store.dump()).toEqual({ [KEY]: 'true' });
  });

  it('"跳过" on the first slide stores the flag at once', () => {
    const store = memoryLocalStore({ [KEY]: 'TRUE' });
    const model = new OnboardingModel(store);
    model.finishOnboarding();
    expect(model.state.showOnboarding).toBe(false);
    expect(store.get(KEY)).toBe('true');
    expect(new OnboardingModel(store).state.showOnboarding).toBe(false);
  });

  it.each([
    [2, 2],
    [-1, 0],
    [3, 0],
    [1.5, 0],
  ])('a dot for slide %d shows slide %i', (index, shown) => {
    const model = new OnboardingModel(memoryLocalStore());
    model.showSlide(index);
    expect(model.state.slideIndex).toBe(shown);
  });
});
