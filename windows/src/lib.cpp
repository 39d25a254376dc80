#include "lib.hpp"

#include <exception>

#include "core/content_policy.hpp"
#include "description.hpp"
#include "platform/backend.hpp"

namespace quillet {

int run() {
  const AppDescription& app = kAppDescription;
  try {
    auto backend = makeBackend();

    // The URL opener first (it also brings the link-interception script), then the clipboard.
    Bridge bridge(app);
    bridge.add(urlOpener(*backend, app.permissions.openUrlSchemes));
    bridge.add(clipboardText(*backend));

    FileTable files = packagedFiles();
    const std::string policy = packagedPagePolicy(files).value_or("");
    PageSetup page{
        .serve = [files, &app,
                  policy](const SchemeRequest& request) { return servePackaged(files, app.origin, request, policy); },
        .onMessage = [&bridge](
                         const CallContext& context, std::string_view message,
                         std::function<void(std::string)> send) { bridge.handle(context, message, std::move(send)); },
        .pageScripts = bridge.pageScripts(),
    };
    backend->createMainWindow(app, iconFiles(), std::move(page));
    return backend->runEventLoop();
  } catch (const StartError& error) {
    // The window and web view are gone by now (the back end was destroyed on the way here).
    reportStartFailure(app, error);
    return 1;
  } catch (const std::exception& error) {
    reportStartFailure(app, StartError(error.what()));
    return 1;
  }
}

}  // namespace quillet
