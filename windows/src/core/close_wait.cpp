#include "core/close_wait.hpp"

namespace quillet {

namespace {

// How long a close waits for the page's answer: its saves are usually answered in well under a second.
constexpr std::chrono::milliseconds kFlushWait{2000};

}  // namespace

bool CloseWait::requested(Clock::time_point now) {
  if (state_ != State::open) return false;
  state_ = State::asked;
  deadline_ = now + kFlushWait;
  return true;
}

bool CloseWait::answered() {
  if (state_ != State::asked) return false;
  state_ = State::closing;
  return true;
}

bool CloseWait::timedOut(Clock::time_point now) {
  if (state_ != State::asked || now < deadline_) return false;
  state_ = State::closing;
  return true;
}

std::chrono::milliseconds CloseWait::timeLeft(Clock::time_point now) const {
  if (state_ != State::asked || now >= deadline_) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now);
}

}  // namespace quillet
