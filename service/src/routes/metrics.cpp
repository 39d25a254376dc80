// The metrics, for operators under the admin key (a listener of their own serves them without it).
#include "metrics.hpp"

#include "routes/common.hpp"

namespace quillet {

namespace {

void serve_metrics(Api& api, const std::shared_ptr<Call>& call) {
  Response response(200);
  response.text = metrics().exposition();
  response.content_type = Metrics::kContentType;
  api.finish(call, std::move(response));
}

}  // namespace

std::vector<Route> metrics_routes() {
  return {{"GET", "/quillet/metrics", serve_metrics, {.admin = true}}};
}

}  // namespace quillet
