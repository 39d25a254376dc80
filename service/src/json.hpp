#pragma once
// The service's one JSON library (Boost.JSON: it validates UTF-8 and keeps keys in insertion order).
#include <boost/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quillet {

namespace json = boost::json;
using Json = json::value;

// nullopt when the text is not one JSON value of well-formed UTF-8, or nests deeper than is sane.
inline std::optional<Json> parse_json(std::string_view text) {
  boost::system::error_code ec;
  json::parse_options options;
  options.max_depth = 64;
  Json v = json::parse(text, ec, {}, options);
  if (ec) return std::nullopt;
  return v;
}

// The string member `key` of an object, or nullptr when `v` is not an object or the member is no string.
inline const json::string* string_member(const Json& v, std::string_view key) {
  const json::object* o = v.if_object();
  const Json* m = o ? o->if_contains(key) : nullptr;
  return m ? m->if_string() : nullptr;
}

}  // namespace quillet
