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

bool CloseFlow::requested(Clock::time_point now) {
  if (!wait_.requested(now)) return false;  // already asked; its answer or the deadline closes
  steps_.setTimer(wait_.timeLeft(now));
  steps_.askPage();
  return true;
}

void CloseFlow::answered() {
  if (wait_.answered()) closeNow();
}

void CloseFlow::timerFired(Clock::time_point now) {
  if (wait_.timedOut(now)) {
    closeNow();
  } else if (wait_.waiting()) {
    steps_.setTimer(wait_.timeLeft(now));  // the timer came early: wait the rest
  }
}

void CloseFlow::closeNow() {
  steps_.stopTimer();
  steps_.close();
}

}  // namespace quillet
