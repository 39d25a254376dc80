#include "platform/win32/later.hpp"

#include <utility>

namespace quillet {

namespace {

constexpr wchar_t kLaterWindowClass[] = L"QuilletLater";

}  // namespace

Later::~Later() {
  if (window_ != nullptr) DestroyWindow(window_);
}

void Later::post(std::function<void()> task) {
  if (window_ == nullptr) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &Later::windowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kLaterWindowClass;
    RegisterClassExW(&windowClass);  // fails harmlessly when an earlier owner registered it
    window_ = CreateWindowExW(0, kLaterWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
    if (window_ == nullptr) return;
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  const UINT_PTR id = ++lastId_;
  if (SetTimer(window_, id, 0, nullptr) != 0) tasks_.emplace(id, std::move(task));
}

LRESULT CALLBACK Later::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != WM_TIMER) return DefWindowProcW(window, message, wParam, lParam);
  KillTimer(window, wParam);
  auto* self = reinterpret_cast<Later*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) return 0;
  // Out of the table before it runs: a task may post another, or end its owner.
  auto node = self->tasks_.extract(wParam);
  if (!node.empty()) node.mapped()();
  return 0;
}

}  // namespace quillet
