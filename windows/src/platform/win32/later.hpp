#pragma once

#include <windows.h>

#include <functional>
#include <map>

namespace quillet {

// Runs tasks from the message loop once the current event has returned: a web view must not be closed, nor
// the shell be called (it may pump messages or wait), from inside one of its own events. Each task waits as
// a zero-length timer of a message-only window, so it runs when the loop next finds nothing more urgent to
// do; the tasks still waiting when their owner goes are dropped with it.
class Later {
 public:
  Later() = default;
  ~Later();
  Later(const Later&) = delete;
  Later& operator=(const Later&) = delete;

  void post(std::function<void()> task);

 private:
  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  HWND window_ = nullptr;  // made on the first task
  UINT_PTR lastId_ = 0;
  std::map<UINT_PTR, std::function<void()>> tasks_;
};

}  // namespace quillet
