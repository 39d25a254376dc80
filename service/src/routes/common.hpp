#pragma once
// What the route files share: reading a request's body, the account's quota, and each file's part of the
// route table.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api.hpp"
#include "json.hpp"
#include "records.hpp"

namespace quillet {

// Each file's routes, gathered by api_routes().
std::vector<Route> client_routes();
std::vector<Route> auth_routes();
std::vector<Route> document_routes();
std::vector<Route> version_routes();
std::vector<Route> clipboard_routes();
std::vector<Route> feedback_routes();
std::vector<Route> admin_routes();
std::vector<Route> metrics_routes();

// A request body's members as a route reads them. A read that fails keeps why (unless a failure came first)
// and gives an empty value: a route reads and checks what it needs, then asks failure() once.
class Fields {
 public:
  // The members named in `names`, or a failure that says why not (not JSON, not an object, more values than a
  // route takes). Other members are checked as JSON but never built, so that they cost no memory.
  Fields(const std::string& body, std::initializer_list<std::string_view> names);

  std::string string(const char* key);  // required
  std::optional<std::string> optional_string(const char* key);
  // A non-negative integer, or nullopt when the member is absent or null.
  std::optional<long long> optional_whole_number(const char* key);
  // Fails with a 400 saying `message`, or with `code` and its own message, unless `ok`.
  void check(bool ok, const char* message);
  void check(bool ok, ErrorCode code);

  const std::optional<ApiError>& failure() const { return failure_; }

 private:
  const Json* field(const char* key) const;
  void fail(ErrorCode code, std::string message);

  json::object members_;
  std::optional<ApiError> failure_;
};

// An answer that refuses with `details` beside the code and message: from store work, a refusal decided without
// writing, which undoes nothing, so that a batch the work shares is not run again.
Response refusal(ErrorCode code, json::object details);

// The account's quota around a change that adds at most `bytes` and `documents`: its use read before the change
// when the change could take it past its quota.
class Quota {
 public:
  Quota(Store& store, const ApiOptions& options, const std::string& account_id, long long bytes, long long documents);

  // Refused before the change: a document past the count.
  const std::optional<ApiError>& refused() const { return refused_; }
  // After the change: refused when it took the account past its quota, once its oldest versions have made what
  // room they can. They go first, so that an ordinary user never meets the quota.
  std::optional<ApiError> after(Store& store) const;

 private:
  std::string account_id_;
  long long max_bytes_;
  std::optional<Usage> before_;
  std::optional<ApiError> refused_;
};

// The time stamp of this moment, as every record carries it.
std::string now();
// Characters as clients count them (code points); bytes when the text is not UTF-8.
std::size_t chars(const std::string& s);

// What an account of a phone typed this way may be kept under: exactly as typed (accounts made before phones
// were normalised keep signing in as they were typed), then, when it differs, its normal form, last.
std::vector<std::string> phone_keys(const std::string& typed);

// A version number from the path: a positive integer, else nullopt, answered as bad_version_number() says.
std::optional<long long> version_number(const std::string& text);
ApiError bad_version_number();

// Which replaced versions a change keeps.
VersionLimits version_limits(const ApiOptions& options);
// How long a deleted document stays in the trash, in whole days rounded up, as clients tell their users.
long long keep_days(const ApiOptions& options);

}  // namespace quillet
