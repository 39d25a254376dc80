#include "core/start_failure.hpp"

namespace quillet {

std::string startFailureMessage(const AppDescription& app, std::string_view description) {
  return "error while running " + std::string(app.identity.displayName) + ": " + std::string(description);
}

}  // namespace quillet
