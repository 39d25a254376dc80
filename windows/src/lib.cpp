/*
 * Wires the core to the platform: makes the back end, registers the services on the bridge, hands
 * both file serving and the bridge to the window, then runs the event loop. A standard exception
 * on the way is printed and becomes status 1.
 */
#include "lib.hpp"

#include <cstdio>
#include <exception>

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
    // onMessage keeps a reference to bridge, which therefore has to live until the event loop has
    // returned.
    PageSetup page{
        .serve = [files, &app](const SchemeRequest& request) { return servePackaged(files, app.origin, request); },
        .onMessage = [&bridge](const CallContext& context, std::string_view message,
                               std::function<void(std::string)> send) {
          bridge.handle(context, message, std::move(send));
        },
        .pageScripts = bridge.pageScripts(),
    };
    backend->createMainWindow(app, iconFiles(), std::move(page));
    return backend->runEventLoop();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "error while running %.*s: %s\n", static_cast<int>(app.identity.displayName.size()),
                 app.identity.displayName.data(), error.what());
    return 1;
  }
}

}  // namespace quillet
