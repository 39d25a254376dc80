#include "platform/win32/later.hpp"

#include <windows.h>

#include <map>
#include <utility>

namespace quillet {

namespace {

std::map<UINT_PTR, std::function<void()>> tasks;

}  // namespace

void later(std::function<void()> task) {
  UINT_PTR id = SetTimer(nullptr, 0, 0, [](HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    auto node = tasks.extract(id);
    if (!node.empty()) node.mapped()();
  });
  if (id != 0) tasks.emplace(id, std::move(task));
}

}  // namespace quillet
