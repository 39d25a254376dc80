#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_description.hpp"
#include "core/bridge.hpp"
#include "core/packaged_files.hpp"
#include "core/services.hpp"

namespace quillet {

// The main window could not be made; the program reports it and ends.
class StartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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
  // Runs until the window is closed; returns the exit status.
  virtual int runEventLoop() = 0;
};

// This platform's back end; cheap, touches no window system yet.
std::unique_ptr<Backend> makeBackend();

}  // namespace quillet
