#include "core/page_policy.hpp"

namespace quillet {

bool keptInContextMenu(MenuItem item) {
  switch (item) {
    case MenuItem::cut:
    case MenuItem::copy:
    case MenuItem::paste:
    case MenuItem::selectAll:
      return true;
    case MenuItem::other:
      break;
  }
  return false;
}

bool madeByThePage(std::string_view url) {
  return url == "about:blank" || url == "about:srcdoc";
}

}  // namespace quillet
