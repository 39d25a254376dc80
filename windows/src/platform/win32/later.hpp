#pragma once

#include <functional>

namespace quillet {

// Runs `task` from the message loop once the current event has returned: a web view must not be closed,
// nor the shell be called (it may pump messages or wait), from inside one of its own events.
void later(std::function<void()> task);

}  // namespace quillet
