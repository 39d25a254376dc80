#pragma once
// What the route files share: the types behind `Api`'s plumbing, reading a request's body, and the records
// as clients read them.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api.hpp"
#include "json.hpp"

namespace quillet {

struct Api::Route {
  const char* method;
  std::vector<const char*> pattern;  // "*" captures one segment
  bool admin;
  std::function<void(std::shared_ptr<Call>, std::vector<std::string>)> handler;
  Metrics::RouteId counted = Metrics::kUnknownRoute;
};

struct Api::Call {
  Request req;
  Respond respond;
  std::once_flag once;
  Metrics::RouteId route = Metrics::kUnknownRoute;
};

// What one unit of store work decided: an answer or an error, and what to push once it is durable.
struct Api::Outcome {
  std::optional<Response> response;
  std::optional<ApiError> error;
  std::function<void()> after_commit;

  void ok(Json body, unsigned status = 200) { response = Response{status, std::move(body)}; }
  void fail(ErrorCode code, std::string message = {}) { error = ApiError(code, std::move(message)); }
  // A refusal that the work decided without writing, answered with `details` beside the code and message: the
  // work's transaction is not undone for it, so a batch it shares is not run again.
  void refuse(ErrorCode code, json::object details) {
    json::object body = error_body(ApiError(code));
    for (auto& [key, value] : details) body[key] = std::move(value);
    response = Response{http_status(code), std::move(body)};
  }
};

// The time stamp of this moment, as every record carries it.
std::string now();
// The body's members named in `fields`, or a 400 that says why not (not JSON, not an object, more values than a
// route takes). Other members are checked as JSON but never built, so that they cost no memory.
json::object parse_object(const std::string& body, std::initializer_list<std::string_view> fields);
std::string required_string(const json::object& body, const char* key);
std::optional<std::string> optional_string(const json::object& body, const char* key);
// A non-negative integer, or nullopt when the field is absent or null; a 400 for anything else.
std::optional<long long> optional_whole_number(const json::object& body, const char* key);
// Characters as clients count them (code points); bytes when the text is not UTF-8.
std::size_t chars(const std::string& s);

// What an account of a phone typed this way may be kept under: exactly as typed (accounts made before phones
// were normalised keep signing in as they were typed), then, when it differs, its normal form, last.
std::vector<std::string> phone_keys(const std::string& typed);

// A version number from the path; a 400 unless it is a positive integer.
long long version_number(const std::string& text);

Json document_json(const DocumentRecord& d);
// A version as lists show it (no text) or with its text.
Json version_json(const DocumentVersion& v, bool with_content);
Json clipboard_json(const ClipboardRecord& c);
Json feedback_json(const FeedbackRecord& f, bool with_account = false);

}  // namespace quillet
