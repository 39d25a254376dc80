// The metrics, for operators under the admin key (a listener of their own serves them without it).
#include "metrics.hpp"

#include "api.hpp"
#include "routes/common.hpp"

namespace quillet {

void Api::metrics(std::shared_ptr<Call> call) {
  Response response(200);
  response.text = quillet::metrics().exposition();
  response.content_type = Metrics::kContentType;
  finish(call, std::move(response));
}

}  // namespace quillet
