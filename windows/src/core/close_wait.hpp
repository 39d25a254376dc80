#pragma once

// Closing the window: the page is first asked to send what the user typed (`window.__quilletBeforeClose()`,
// which answers "flushed" once every save has answered). The window closes on the page's answer, whatever
// it is, or once kFlushWaitMs have passed without one, whichever comes first, and only once. Each back end
// asks the page and keeps the time its own way; this class holds the rule they share.

namespace quillet {

// How long a close waits for the page's answer.
inline constexpr unsigned kFlushWaitMs = 2000;

// The page's side of a close, as the body of an async function of `keys`: its promise settles with the
// answer, or with "flushed" at once on a page that has nothing to send. `keys` is how many key presses the
// window handed to the page since it loaded (undefined where the back end cannot count them): the page
// waits, briefly, for those still on their way, so the last keys typed before a close are sent too.
inline constexpr const char* kBeforeCloseBody =
    "return typeof window.__quilletBeforeClose === 'function' ? await window.__quilletBeforeClose(keys) : 'flushed';";

class CloseWait {
 public:
  // A close request (the close button, Alt+F4, the system). True for the first one only: the caller then
  // asks the page and starts the kFlushWaitMs timer. A later request while the page is asked changes nothing.
  bool requested();

  // The page answered, or the wait ran out. True the first time only: the caller closes the window now.
  bool settled();

  // True from the first request until the window is to close.
  bool waiting() const { return state_ == State::asked; }

 private:
  enum class State { open, asked, closing };
  State state_ = State::open;
};

}  // namespace quillet
