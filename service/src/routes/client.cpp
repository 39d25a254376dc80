// What any client may ask without signing in: whether the service is up, and its update policy.
#include "routes/common.hpp"

namespace quillet {

namespace {

void health(Api& api, const std::shared_ptr<Call>& call) {
  api.finish(call, Response{200, json::object{{"ok", true}, {"time", now()}}});
}

void bootstrap(Api& api, const std::shared_ptr<Call>& call) {
  const Request& req = call->req;
  const Json info = api.policy().info_for({req.product, req.platform, req.version, req.build});
  api.finish(call, Response{200, json::object{{"update", info}, {"deletedKeepDays", keep_days(api.options())}}});
}

}  // namespace

std::vector<Route> client_routes() {
  return {
      {"GET", "/quillet/health", health},
      {"GET", "/quillet/api/client/bootstrap", bootstrap},
  };
}

}  // namespace quillet
