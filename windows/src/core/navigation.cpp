/*
 * Decides where an address may go: one on the packaged origin is allowed, else one of a granted
 * scheme goes outside, and the rest is refused.
 */
#include "core/navigation.hpp"

#include <algorithm>

#include "core/uri.hpp"

namespace quillet {

bool onPackagedOrigin(const Origin& origin, std::string_view url) {
  auto parts = splitUri(url);
  // The authority arrives in lower case with its port, so origin.host must be lower case and
  // "app:80" does not match "app".
  return parts && equalsIgnoringCase(parts->scheme, origin.scheme) && parts->authority == origin.host;
}

bool openableAddress(const PermissionSet& granted, std::string_view url) {
  auto scheme = schemeOf(url);
  return scheme && std::find(granted.openUrlSchemes.begin(), granted.openUrlSchemes.end(), *scheme) !=
                       granted.openUrlSchemes.end();
}

NavigationVerdict judgeNavigation(const AppDescription& app, std::string_view url) {
  if (onPackagedOrigin(app.origin, url)) return NavigationVerdict::allow;
  return openableAddress(app.permissions, url) ? NavigationVerdict::openOutside : NavigationVerdict::refuse;
}

}  // namespace quillet
