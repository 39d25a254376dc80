#include "core/close_wait.hpp"

namespace quillet {

bool CloseWait::requested() {
  if (state_ != State::open) return false;
  state_ = State::asked;
  return true;
}

bool CloseWait::settled() {
  if (state_ != State::asked) return false;
  state_ = State::closing;
  return true;
}

}  // namespace quillet
