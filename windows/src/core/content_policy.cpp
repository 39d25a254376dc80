#include "core/content_policy.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "core/uri.hpp"

namespace quillet {

namespace {

// "scheme://host[:port]" of a base URL of one of these schemes, or nothing: an origin is all a policy
// names, and a policy is one header, which a stray character could end or extend.
std::optional<std::string> originOf(const nlohmann::json& address, std::array<std::string_view, 2> schemes) {
  if (!address.is_string()) return std::nullopt;
  auto parts = splitUri(address.get_ref<const std::string&>());
  if (!parts || std::find(schemes.begin(), schemes.end(), parts->scheme) == schemes.end() || parts->authority.empty()) {
    return std::nullopt;
  }
  const bool plain = std::all_of(parts->authority.begin(), parts->authority.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
  });
  if (!plain) return std::nullopt;
  return parts->scheme + "://" + parts->authority;
}

}  // namespace

std::optional<std::string> packagedPagePolicy(FileTable table) {
  const PackagedFile* file = findFile(table, kServiceAddressesFile);
  if (file == nullptr) return std::nullopt;
  std::string connect = "'self'";
  if (auto text = unpack(*file)) {
    const auto addresses = nlohmann::json::parse(*text, nullptr, false);
    if (addresses.is_object()) {
      for (const auto& origin : {originOf(addresses.value("http", nlohmann::json()), {"http", "https"}),
                                 originOf(addresses.value("realtime", nlohmann::json()), {"ws", "wss"})}) {
        if (origin) connect += " " + *origin;
      }
    }
  }
  return "default-src 'self'; connect-src " + connect +
         "; img-src 'self' data: blob: https:; style-src 'self' 'unsafe-inline'; worker-src 'self' blob:; "
         "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace quillet
