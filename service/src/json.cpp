#include "json.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>

namespace quillet {

namespace {

// Builds the members of the top object that are asked for, as boost::json::parser would, and reads through the
// others: their text is checked (JSON, UTF-8, depth) but nothing of them is kept, however large.
class MemberHandler {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  explicit MemberHandler(std::initializer_list<std::string_view> keys) : keys_(keys) {}

  json::value_stack built;
  bool not_object = false, too_many_values = false;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_object_begin(boost::system::error_code&) {
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t n, boost::system::error_code& ec) {
    --depth_;
    return end_value([&] { built.push_object(depth_ == 0 ? kept_ : n); }, ec);
  }
  bool on_array_begin(boost::system::error_code&) {
    top_value();
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t n, boost::system::error_code& ec) {
    --depth_;
    return end_value([&] { built.push_array(n); }, ec);
  }

  bool on_key_part(json::string_view s, std::size_t, boost::system::error_code&) {
    if (skipping()) return true;
    if (depth_ > 1)
      built.push_chars(s);
    else if (key_.size() <= kLongestKey)
      key_.append(s.data(), std::min(s.size(), kLongestKey + 1 - key_.size()));
    return true;
  }
  bool on_key(json::string_view s, std::size_t n, boost::system::error_code& ec) {
    if (skipping()) return true;
    if (depth_ > 1) {
      built.push_key(s);
      return true;
    }
    on_key_part(s, n, ec);
    if (key_.size() <= kLongestKey && std::find(keys_.begin(), keys_.end(), key_) != keys_.end()) {
      built.push_key(key_);
      ++kept_;
    } else {
      skip_from_ = depth_;  // the member's value, whatever it holds, is read through
    }
    key_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, boost::system::error_code&) {
    top_value();
    if (!skipping()) built.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, boost::system::error_code& ec) {
    top_value();
    return end_value([&] { built.push_string(s); }, ec);
  }
  bool on_number_part(json::string_view, boost::system::error_code&) {
    top_value();
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, boost::system::error_code& ec) {
    top_value();
    return end_value([&] { built.push_int64(i); }, ec);
  }
  bool on_uint64(std::uint64_t u, json::string_view, boost::system::error_code& ec) {
    top_value();
    return end_value([&] { built.push_uint64(u); }, ec);
  }
  bool on_double(double d, json::string_view, boost::system::error_code& ec) {
    top_value();
    return end_value([&] { built.push_double(d); }, ec);
  }
  bool on_bool(bool b, boost::system::error_code& ec) {
    top_value();
    return end_value([&] { built.push_bool(b); }, ec);
  }
  bool on_null(boost::system::error_code& ec) {
    top_value();
    return end_value([&] { built.push_null(); }, ec);
  }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // No route knows a key longer than this: a longer one is unknown without keeping all of it.
  static constexpr std::size_t kLongestKey = 64;

  // A value read through (an unknown member's, or a whole document that is not an object) began at depth
  // `skip_from_`.
  bool skipping() const { return skip_from_ != kNone; }

  // A document that is not an object is read through, to tell broken JSON from JSON of another kind.
  void top_value() {
    if (depth_ == 0 && !skipping()) {
      not_object = true;
      skip_from_ = 0;
    }
  }

  // A value is complete: built, unless it is read through, and counted, so that what a body builds is bounded
  // in values whatever it holds.
  template <class Push>
  bool end_value(Push push, boost::system::error_code& ec) {
    if (skipping()) {
      if (depth_ == skip_from_) skip_from_ = kNone;
      return true;
    }
    if (++values_ > kMaxJsonValues) {
      too_many_values = true;
      ec = json::error::exception;
      return false;
    }
    push();
    return true;
  }

  std::initializer_list<std::string_view> keys_;
  std::string key_;  // the top object's member being read, up to kLongestKey + 1 characters of it
  std::size_t depth_ = 0, skip_from_ = kNone, kept_ = 0, values_ = 0;
};

}  // namespace

MemberParse parse_members(std::string_view text, std::initializer_list<std::string_view> keys, json::object& out) {
  json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  json::basic_parser<MemberHandler> parser(options, keys);
  MemberHandler& h = parser.handler();
  h.built.reset();
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (h.too_many_values) return MemberParse::TooManyValues;
  if (ec || used < text.size()) return MemberParse::NotJson;
  if (h.not_object) return MemberParse::NotObject;
  out = std::move(h.built.release().as_object());
  return MemberParse::Ok;
}

}  // namespace quillet
