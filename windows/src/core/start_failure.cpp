#include "core/start_failure.hpp"

namespace quillet {

std::string startFailureMessage(const AppDescription& app, std::string_view description) {
  return "error while running " + std::string(app.identity.displayName) + ": " + std::string(description);
}

StartFailureNotice startFailureNotice(const AppDescription& app, const StartError& error, std::string_view runtime) {
  StartFailureNotice notice{startFailureMessage(app, error.what()), std::nullopt};
  if (error.problem() == StartProblem::webViewRuntime) {
    notice.offer = notice.message + "\n\n" + std::string(app.identity.displayName) + " shows its window with the " +
                   std::string(runtime) + ". Open the page where it can be downloaded?";
  }
  return notice;
}

}  // namespace quillet
