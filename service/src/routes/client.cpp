// What any client may ask without signing in: whether the service is up, and its update policy.
#include "api.hpp"
#include "routes/common.hpp"

namespace quillet {

void Api::health(std::shared_ptr<Call> call) {
  finish(call, Response{200, json::object{{"ok", true}, {"time", now()}}});
}

void Api::bootstrap(std::shared_ptr<Call> call) {
  const Json info = policy_.info_for({call->req.product, call->req.platform, call->req.version, call->req.build});
  finish(call, Response{200, json::object{{"update", info}, {"deletedKeepDays", keep_days()}}});
}

}  // namespace quillet
