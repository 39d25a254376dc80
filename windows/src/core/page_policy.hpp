#pragma once

// What the page may do in the window beyond the bridge's own checks, for each back end to wire into its web
// view: which items of the web view's own context menu stay, which frame documents belong to the page, and
// the count of keys handed to it that a close waits for.

#include <string_view>

namespace quillet {

// The items of a web view's own context menu, in our terms; each back end names its own.
enum class MenuItem { cut, copy, paste, selectAll, other };

// The web view's own menu would offer to open links and images, reload, go back, print, inspect: only the
// editing items stay, and a menu left with none is not shown at all.
bool keptInContextMenu(MenuItem item);

// Empty and inline frames (about:blank, about:srcdoc) belong to the page that made them: their loads are
// the page's own, whatever the navigation rule says of their addresses.
bool madeByThePage(std::string_view url);

// The key presses the window handed to the page since it loaded, for a close to pass on (kBeforeCloseBody):
// a web view that hands them over one at a time, each after the page took the one before, can still hold
// the last keys typed when a close request overtakes them.
class KeyCount {
 public:
  void pressed() { ++count_; }
  void pageLoaded() { count_ = 0; }
  unsigned count() const { return count_; }

 private:
  unsigned count_ = 0;
};

}  // namespace quillet
