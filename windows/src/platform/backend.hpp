#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_description.hpp"
#include "core/bridge.hpp"
#include "core/packaged_files.hpp"
#include "core/services.hpp"
#include "core/start_failure.hpp"

namespace quillet {

// What the core hands a back end for the page: file serving, the bridge, and the services' scripts.
struct PageSetup {
  std::function<SchemeResponse(const SchemeRequest&)> serve;
  std::function<void(const CallContext&, std::string_view message, std::function<void(std::string)> send)> onMessage;
  std::vector<std::string> pageScripts;  // run in every packaged page, after the bridge object exists
};

// One platform's window, web view and native services. A back end adapts types and marshals to the UI
// thread; every decision (what to serve, whether a call is allowed) is the core's.
class Backend : public NativeCapabilities {
 public:
  // Opens the main window on the packaged page; throws StartError when it cannot.
  virtual void createMainWindow(const AppDescription& app, FileTable icons, PageSetup page) = 0;
  // Runs until the window is closed; returns the exit status, or throws StartError once the loop has
  // ended when the web view could not go on.
  virtual int runEventLoop() = 0;
};

// This platform's back end; cheap, touches no window system yet.
std::unique_ptr<Backend> makeBackend();

// Tells the user why the program ends: always on standard error, and where nobody sees that stream (a
// Windows program started from its icon) in a message box too. Called once the event loop has unwound.
void reportStartFailure(const AppDescription& app, const StartError& error);

}  // namespace quillet
