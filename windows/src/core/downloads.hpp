#pragma once

#include <string>
#include <string_view>

#include "core/app_description.hpp"

namespace quillet {

// Whether a navigation to `url` is the page handing over a file it made itself (a blob: address of the
// packaged origin, as an export's link is): saved through the save dialog, never shown in the window.
bool isPageFile(const Origin& origin, std::string_view url);

// The name the save dialog offers for a file the page suggests: without folders, control characters or
// the characters Windows refuses in a name, and without dots or blanks at the ends; "download" when nothing
// is left.
std::string savedFileName(std::string_view suggested);

}  // namespace quillet
