#pragma once
// Expected failures are values: a code, mapped by one table to its HTTP status and default message.
#include <string>

#include "json.hpp"

namespace quillet {

enum class ErrorCode {
  BadRequest,
  Unauthorized,
  SessionRevoked,
  AccountDisabled,
  InvalidCredentials,
  InvalidPassword,
  InvalidPhone,
  PhoneTaken,
  RevisionConflict,
  NotFound,
  MethodNotAllowed,
  RequestTimeout,
  PayloadTooLarge,
  ClipboardTooLarge,
  HeadersTooLarge,
  RateLimited,
  OriginNotAllowed,
  QuotaExceeded,
  StorageFull,
  Unavailable,
  Internal,
};

struct ApiError {
  ErrorCode code;
  std::string message;  // empty: the code's default message

  ApiError(ErrorCode c, std::string m = {}) : code(c), message(std::move(m)) {}
};

unsigned http_status(ErrorCode code);
const char* code_name(ErrorCode code);
const char* default_message(ErrorCode code);

// A failure as clients read it: `{ "error": CODE, "message": 中文 }`.
json::object error_body(const ApiError& error);

}  // namespace quillet
