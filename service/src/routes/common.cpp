#include "routes/common.hpp"

#include <stdexcept>

#include "text.hpp"

namespace quillet {

std::vector<Route> api_routes() {
  std::vector<Route> all;
  for (const auto part : {client_routes, auth_routes, document_routes, version_routes, clipboard_routes,
                          feedback_routes, admin_routes, metrics_routes})
    for (Route& route : part()) all.push_back(route);
  return all;
}

Fields::Fields(const std::string& body, std::initializer_list<std::string_view> names) {
  // Rejects ill-formed UTF-8 too, also in the members read through, so nothing that is not text reaches the store.
  switch (parse_members(body, names, members_)) {
    case MemberParse::Ok:
      return;
    case MemberParse::NotJson:
      fail(ErrorCode::BadRequest, "请求内容不是有效的 JSON");
      return;
    case MemberParse::NotObject:
      fail(ErrorCode::BadRequest, "请求内容必须是 JSON 对象");
      return;
    case MemberParse::TooManyValues:
      break;
  }
  fail(ErrorCode::BadRequest, "请求内容的值过多");
}

void Fields::fail(ErrorCode code, std::string message) {
  if (!failure_) failure_ = ApiError(code, std::move(message));
}

void Fields::check(bool ok, const char* message) {
  if (!ok) fail(ErrorCode::BadRequest, message);
}

void Fields::check(bool ok, ErrorCode code) {
  if (!ok) fail(code, {});
}

const Json* Fields::field(const char* key) const {
  if (failure_) return nullptr;
  const Json* v = members_.if_contains(key);
  return !v || v->is_null() ? nullptr : v;
}

std::string Fields::string(const char* key) {
  const Json* v = field(key);
  if (!v) {
    fail(ErrorCode::BadRequest, std::string("缺少字段 ") + key);
    return {};
  }
  if (!v->is_string()) {
    fail(ErrorCode::BadRequest, std::string("字段 ") + key + " 必须是字符串");
    return {};
  }
  return std::string(v->get_string());
}

std::optional<std::string> Fields::optional_string(const char* key) {
  if (!field(key)) return std::nullopt;
  return string(key);
}

std::optional<long long> Fields::optional_whole_number(const char* key) {
  const Json* v = field(key);
  if (!v) return std::nullopt;
  // Exactly: 3.0 is 3, while 3.5, 1e300 and numbers past a long long's range are refused.
  boost::system::error_code ec;
  const long long n = v->is_number() ? v->to_number<long long>(ec) : -1;
  if (ec || n < 0) {
    fail(ErrorCode::BadRequest, std::string("字段 ") + key + " 必须是非负整数");
    return std::nullopt;
  }
  return n;
}

Response refusal(ErrorCode code, json::object details) {
  json::object body = error_body(ApiError(code));
  for (auto& [key, value] : details) body[key] = std::move(value);
  return Response{http_status(code), std::move(body)};
}

Quota::Quota(Store& store, const ApiOptions& options, const std::string& account_id, long long bytes,
             long long documents)
    : account_id_(account_id), max_bytes_(options.quota_bytes) {
  const long long max_documents = options.quota_documents;
  if ((!max_bytes_ || bytes == 0) && (!max_documents || documents == 0)) return;
  const Usage before = store.usage(account_id);
  if (max_documents && documents > 0 && before.documents + documents > max_documents) {
    refused_ = ApiError(ErrorCode::QuotaExceeded, "存储空间已满：文档数量已达上限，请删除不需要的文档后再试");
    return;
  }
  if (max_bytes_ && before.bytes + bytes > max_bytes_) before_ = before;
}

std::optional<ApiError> Quota::after(Store& store) const {
  if (!before_) return std::nullopt;
  // A change that does not grow the account is never refused, however full it is.
  const auto too_much = [&](const Usage& now) { return now.bytes > max_bytes_ && now.bytes > before_->bytes; };
  const Usage now = store.usage(account_id_);
  if (!too_much(now)) return std::nullopt;
  store.prune_versions(account_id_, now.bytes - max_bytes_);
  if (too_much(store.usage(account_id_))) return ApiError(ErrorCode::QuotaExceeded);
  return std::nullopt;
}

std::string now() {
  return iso_time(Clock::now());
}

// Falls back to the byte count when utf8_length gives no result, so a length limit still applies.
std::size_t chars(const std::string& s) {
  return utf8_length(s).value_or(s.size());
}

std::vector<std::string> phone_keys(const std::string& typed) {
  std::vector<std::string> keys{typed};
  if (auto normal = normal_phone(typed); normal && *normal != typed) keys.push_back(std::move(*normal));
  return keys;
}

std::optional<long long> version_number(const std::string& text) {
  try {
    // Digits only: stoll alone would take " 7" and "+7" too.
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos)
      if (const long long number = std::stoll(text); number >= 1) return number;
  } catch (const std::out_of_range&) {
  }
  return std::nullopt;
}

ApiError bad_version_number() {
  return ApiError(ErrorCode::BadRequest, "版本号必须是正整数");
}

VersionLimits version_limits(const ApiOptions& options) {
  return VersionLimits{options.versions_keep, iso_time(Clock::now() - options.versions_max_age)};
}

long long keep_days(const ApiOptions& options) {
  constexpr long long kSecondsPerDay = 24 * 3600;
  return std::max(1LL,
                  (static_cast<long long>(options.versions_max_age.count()) + kSecondsPerDay - 1) / kSecondsPerDay);
}

}  // namespace quillet
