#pragma once

#include <string_view>

#include "core/app_description.hpp"

namespace quillet {

// What the window does with a navigation of its top frame: the window stays on the packaged origin, and
// an address the URL opener accepts is handed to the system instead of being shown in the window.
enum class NavigationVerdict { allow, refuse, openOutside };

NavigationVerdict judgeNavigation(const AppDescription& app, std::string_view url);

// Whether the URL opener may hand this address to the system: well formed, of a granted scheme.
bool openableAddress(const PermissionSet& granted, std::string_view url);

// Whether the address lies on the packaged origin.
bool onPackagedOrigin(const Origin& origin, std::string_view url);

}  // namespace quillet
