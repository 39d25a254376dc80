#include "routes/common.hpp"

#include <stdexcept>

#include "text.hpp"

namespace quillet {

std::string now() {
  return iso_time(Clock::now());
}

json::object parse_object(const std::string& body, std::initializer_list<std::string_view> fields) {
  json::object out;
  // Rejects ill-formed UTF-8 too, also in the members read through, so nothing that is not text reaches the store.
  switch (parse_members(body, fields, out)) {
    case MemberParse::Ok:
      return out;
    case MemberParse::NotJson:
      throw ApiError(ErrorCode::BadRequest, "请求内容不是有效的 JSON");
    case MemberParse::NotObject:
      throw ApiError(ErrorCode::BadRequest, "请求内容必须是 JSON 对象");
    case MemberParse::TooManyValues:
      break;
  }
  throw ApiError(ErrorCode::BadRequest, "请求内容的值过多");
}

namespace {
const Json* field(const json::object& body, const char* key) {
  const Json* v = body.if_contains(key);
  return !v || v->is_null() ? nullptr : v;
}
}  // namespace

std::string required_string(const json::object& body, const char* key) {
  const Json* v = field(body, key);
  if (!v) throw ApiError(ErrorCode::BadRequest, std::string("缺少字段 ") + key);
  if (!v->is_string()) throw ApiError(ErrorCode::BadRequest, std::string("字段 ") + key + " 必须是字符串");
  return std::string(v->get_string());
}

std::optional<std::string> optional_string(const json::object& body, const char* key) {
  if (!field(body, key)) return std::nullopt;
  return required_string(body, key);
}

std::optional<long long> optional_whole_number(const json::object& body, const char* key) {
  const Json* v = field(body, key);
  if (!v) return std::nullopt;
  // Exactly: 3.0 is 3, while 3.5, 1e300 and numbers past a long long's range are refused.
  boost::system::error_code ec;
  const long long n = v->is_number() ? v->to_number<long long>(ec) : -1;
  if (ec || n < 0) throw ApiError(ErrorCode::BadRequest, std::string("字段 ") + key + " 必须是非负整数");
  return n;
}

std::size_t chars(const std::string& s) {
  return utf8_length(s).value_or(s.size());
}

std::vector<std::string> phone_keys(const std::string& typed) {
  std::vector<std::string> keys{typed};
  if (auto normal = normal_phone(typed); normal && *normal != typed) keys.push_back(std::move(*normal));
  return keys;
}

long long version_number(const std::string& text) {
  try {
    // Digits only: stoll alone would take " 7" and "+7" too.
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos)
      if (const long long number = std::stoll(text); number >= 1) return number;
  } catch (const std::out_of_range&) {
  }
  throw ApiError(ErrorCode::BadRequest, "版本号必须是正整数");
}

Json document_json(const DocumentRecord& d) {
  return json::object{{"id", d.id},
                      {"title", d.title},
                      {"content", d.content},
                      {"type", d.type},
                      {"createdAt", d.created_at},
                      {"updatedAt", d.updated_at},
                      {"revision", d.revision}};
}

Json version_json(const DocumentVersion& v, bool with_content) {
  json::object j{{"number", v.number},          {"title", v.title}, {"type", v.type}, {"updatedAt", v.updated_at},
                 {"replacedAt", v.replaced_at}, {"size", v.size}};
  if (with_content) j["content"] = v.content;
  return j;
}

Json clipboard_json(const ClipboardRecord& c) {
  return json::object{{"id", c.id},
                      {"content", c.content},
                      {"sourceDeviceId", c.source_device_id},
                      {"createdAt", c.created_at},
                      {"expiresAt", c.expires_at}};
}

Json feedback_json(const FeedbackRecord& f, bool with_account) {
  json::object j{
      {"id", f.id}, {"content", f.content}, {"reply", f.reply}, {"read", f.read}, {"createdAt", f.created_at}};
  if (!f.replied_at.empty()) j["repliedAt"] = f.replied_at;
  if (with_account) j["phone"] = f.phone;
  return j;
}

}  // namespace quillet
