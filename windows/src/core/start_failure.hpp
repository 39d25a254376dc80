#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/app_description.hpp"

namespace quillet {

// What a start failure is about, for what the user can be offered besides the description.
enum class StartProblem {
  other,
  webViewRuntime,  // the web view's runtime is missing or too old: installing it is the remedy
};

// The main window could not be made, or cannot go on showing its page; the program reports it and ends.
class StartError : public std::runtime_error {
 public:
  explicit StartError(const std::string& description, StartProblem problem = StartProblem::other)
      : std::runtime_error(description), problem_(problem) {}
  StartProblem problem() const { return problem_; }

 private:
  StartProblem problem_;
};

// What the user is told when the program cannot start, or cannot go on showing its page:
// "error while running Corvelle: " and the description.
std::string startFailureMessage(const AppDescription& app, std::string_view description);

// How a back end reports a start failure once its event loop has unwound: the message, always on standard
// error (for the tests, and a console that started the program) and in a box where nobody sees that
// stream; when the web view's runtime is the problem, the box also asks whether to open the page where
// `runtime` is downloaded, and that page opens on yes.
struct StartFailureNotice {
  std::string message;
  std::optional<std::string> offer;  // the message and the question, for a yes or no
};

StartFailureNotice startFailureNotice(const AppDescription& app, const StartError& error, std::string_view runtime);

}  // namespace quillet
