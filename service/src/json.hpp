#pragma once
// The service's one JSON library (Boost.JSON: it validates UTF-8 and keeps keys in insertion order).
#include <boost/json.hpp>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace quillet {

namespace json = boost::json;
using Json = json::value;

constexpr std::size_t kMaxJsonDepth = 64;     // deeper than any request or file of ours nests
constexpr std::size_t kMaxJsonValues = 1024;  // values a request's body may build: its members take a few

// nullopt when the text is not one JSON value of well-formed UTF-8, or nests deeper than kMaxJsonDepth.
inline std::optional<Json> parse_json(std::string_view text) {
  boost::system::error_code ec;
  json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  Json v = json::parse(text, ec, {}, options);
  if (ec) return std::nullopt;
  return v;
}

enum class MemberParse { Ok, NotJson, NotObject, TooManyValues };
// The members of a JSON object named in `keys`, into `out`, built as parse_json builds them, at most
// kMaxJsonValues values in all; every other member's text is checked as JSON (UTF-8 and depth too) but nothing
// of it is built, however large. Not Ok when the text is not one JSON value of well-formed UTF-8, is not an
// object, or builds more values than that.
MemberParse parse_members(std::string_view text, std::initializer_list<std::string_view> keys, json::object& out);

// The string member `key` of an object, or nullptr when `v` is not an object or the member is no string.
inline const json::string* string_member(const Json& v, std::string_view key) {
  const json::object* o = v.if_object();
  const Json* m = o ? o->if_contains(key) : nullptr;
  return m ? m->if_string() : nullptr;
}

}  // namespace quillet
