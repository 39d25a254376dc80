#include "core/web_permissions.hpp"

#include <algorithm>

#include "core/navigation.hpp"

namespace quillet {

bool grantsWebPermission(const AppDescription& app, WebPermission permission, std::string_view pageUri) {
  const auto& granted = app.permissions.operations;
  return permission == WebPermission::clipboardRead && onPackagedOrigin(app.origin, pageUri) &&
         std::find(granted.begin(), granted.end(), "clipboard.readText") != granted.end();
}

}  // namespace quillet
