import { useEffect, useRef } from 'react';
import { SLIDES, type OnboardingModel } from './onboarding';
import { useStore } from '../ui/useStore';

/** The first-run introduction: three pictures paged by the button, the dots or a swipe, and "跳过". */
export function OnboardingScreen({ onboarding }: { onboarding: OnboardingModel }) {
  const { slideIndex } = useStore(onboarding.store);
  const last = slideIndex === SLIDES.length - 1;
  const next = useRef<HTMLButtonElement>(null);

  // The card is modal: the keyboard starts inside it, on the way forward.
  useEffect(() => next.current?.focus(), []);

  return (
    <div className="onboarding-screen">
      <section className="onboarding-shell" role="dialog" aria-modal="true" aria-label="Corvelle 功能介绍">
        <header className="onboarding-header">
          <h1 className="onboarding-title">功能介绍</h1>
          <button type="button" className="onboarding-skip" onClick={() => onboarding.finishOnboarding()}>
            跳过
          </button>
        </header>
        <div
          className="onboarding-viewport"
          onPointerDown={(event) => {
            onboarding.swipeStart(event.clientX);
            // The release counts wherever it happens, also outside the area.
            event.currentTarget.setPointerCapture?.(event.pointerId);
          }}
          onPointerUp={(event) => onboarding.swipeEnd(event.clientX)}
          onPointerCancel={() => onboarding.swipeCancel()}
        >
          <div className="onboarding-track" style={{ transform: `translateX(-${slideIndex * 100}%)` }}>
            {SLIDES.map((slide, index) => (
              <div key={slide.picture} className="onboarding-slide" aria-hidden={index !== slideIndex}>
                <img src={slide.picture} alt={slide.caption} draggable={false} />
              </div>
            ))}
          </div>
        </div>
        <footer className="onboarding-footer">
          <div className="onboarding-dots" role="group" aria-label={`第 ${slideIndex + 1} 张，共 ${SLIDES.length} 张`}>
            {SLIDES.map((slide, index) => (
              <button
                key={slide.picture}
                type="button"
                className={index === slideIndex ? 'active' : undefined}
                aria-label={`查看第 ${index + 1} 张：${slide.caption}`}
                aria-current={index === slideIndex ? 'step' : undefined}
                onClick={() => onboarding.showSlide(index)}
              />
            ))}
          </div>
          <button ref={next} type="button" className="onboarding-next" onClick={() => onboarding.nextSlide()}>
            {last ? '开始使用' : '下一张'}
          </button>
        </footer>
      </section>
    </div>
  );
}
