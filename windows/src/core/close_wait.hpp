#pragma once

// Closing the window: the page is first asked to send what the user typed (`window.__quilletBeforeClose()`,
// which answers "flushed" once every save has answered). The window closes on the page's answer, whatever
// it is, or once two seconds have passed without one, whichever comes first, and only once. CloseWait holds
// the rule and the time; CloseFlow runs it on the steps each back end does natively (ask the page, set a
// timer, close the window).

#include <chrono>
#include <functional>
#include <utility>

namespace quillet {

// The page's side of a close, as the body of an async function of `keys`: its promise settles with the
// answer, or with "flushed" at once on a page that has nothing to send. `keys` is how many key presses the
// window handed to the page since it loaded: the page waits, briefly, for those still on their way, so the
// last keys typed before a close are sent too. A back end that cannot count them (WebView2 reports only
// keys that type nothing) passes undefined, and the page waits until keys stop coming for a moment.
inline constexpr const char* kBeforeCloseBody =
    "return typeof window.__quilletBeforeClose === 'function' ? await window.__quilletBeforeClose(keys) : 'flushed';";

class CloseWait {
 public:
  using Clock = std::chrono::steady_clock;

  // A close request (the close button, Alt+F4, the system) at `now`. True for the first one only: the caller
  // then asks the page and sets a timer for timeLeft(now). A later request while the page is asked changes
  // nothing, its time included.
  bool requested(Clock::time_point now);

  // The page answered. True the first time only, while it is asked: the caller closes the window now.
  bool answered();

  // The caller's timer fired at `now`. True once, when the page has had its whole wait without answering:
  // the caller closes the window now. False before then (a timer that fired early is set again for
  // timeLeft(now)), and once the wait has settled.
  bool timedOut(Clock::time_point now);

  // How long from `now` until the wait runs out, rounded up to whole milliseconds so that a timer set for it
  // never fires early; zero when nothing is waited for.
  std::chrono::milliseconds timeLeft(Clock::time_point now) const;

  // True from the first request until the window is to close.
  bool waiting() const { return state_ == State::asked; }

 private:
  enum class State { open, asked, closing };
  State state_ = State::open;
  Clock::time_point deadline_{};
};

// One window's close, on its back end's native steps. The back end calls requested() on a close request,
// answered() when the page answered (whatever it answered, a failure too), and timerFired() when the timer
// it was told to set fires; each step happens once, as CloseWait says.
class CloseFlow {
 public:
  using Clock = CloseWait::Clock;
  struct Steps {
    std::function<void()> askPage;                            // its answer comes back through answered()
    std::function<void(std::chrono::milliseconds)> setTimer;  // one-shot; fires into timerFired()
    std::function<void()> stopTimer;                          // a timer that is not set stays so
    std::function<void()> close;                              // closes the window now
  };

  explicit CloseFlow(Steps steps) : steps_(std::move(steps)) {}

  // True for the request that asked the page; a later one changes nothing.
  bool requested(Clock::time_point now = Clock::now());
  void answered();
  void timerFired(Clock::time_point now = Clock::now());

  std::chrono::milliseconds timeLeft(Clock::time_point now = Clock::now()) const { return wait_.timeLeft(now); }

 private:
  void closeNow();

  CloseWait wait_;
  Steps steps_;
};

}  // namespace quillet
