// Request bodies: the first byte picks an operation, the rest is its body, decoded into the operation's
// fields by the real Api (whose database never commits).
#include <cstdint>
#include <iterator>

#include "rig.hpp"

using namespace quillet;

namespace {
struct Operation {
  const char* method;
  const char* path;
  bool admin;
};
constexpr Operation kOperations[] = {
    {"POST", "/quillet/api/auth/register", false},       {"POST", "/quillet/api/auth/login", false},
    {"POST", "/quillet/api/documents", false},           {"PATCH", "/quillet/api/documents/d%2D1", false},
    {"POST", "/quillet/api/clipboard", false},           {"POST", "/quillet/api/feedback", false},
    {"POST", "/quillet/api/feedback/read", false},       {"POST", "/quillet/admin/feedback/f1/reply", true},
    {"POST", "/quillet/admin/accounts/disable", true},   {"POST", "/quillet/admin/accounts/revoke", true},
    {"PUT", "/quillet/admin/update-rules", true},
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Operation& op = kOperations[data[0] % std::size(kOperations)];
  Request r;
  r.method = op.method;
  r.path = op.path;
  r.authorization = std::string("Bearer ") + (op.admin ? fuzz::kAdminKey : "token-of-nobody");
  r.version = "0.0.1";  // under a "required" rule, so the answer carries it
  r.peer = "fuzz";
  r.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  fuzz::rig().handle(std::move(r));
  return 0;
}
