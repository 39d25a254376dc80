#pragma once

#include <string>
#include <string_view>

#include "core/app_description.hpp"

namespace quillet {

// What the user is told when the program cannot start, or cannot go on showing its page:
// "error while running Corvelle: " and the description.
std::string startFailureMessage(const AppDescription& app, std::string_view description);

}  // namespace quillet
