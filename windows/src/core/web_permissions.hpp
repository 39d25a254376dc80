#pragma once

#include <string_view>

#include "core/app_description.hpp"

namespace quillet {

// The browser permissions a page may ask its web view for, in our own terms: reading the clipboard
// (the spreadsheet engine reads it on every paste into its grid) and everything else.
enum class WebPermission { clipboardRead, other };

// Whether the web view grants the request at once, without asking the user and without keeping the
// answer in the profile (a kept "Block" would break the paste for good): reading the clipboard only for
// the packaged page, as the permission set grants it reading clipboard text; nothing else, for no one.
bool grantsWebPermission(const AppDescription& app, WebPermission permission, std::string_view pageUri);

}  // namespace quillet
