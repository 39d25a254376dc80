// The web view of a build made without the WebView2 SDK: the program starts, and reports that it cannot
// show its page.

#include "platform/win32/win32_backend.hpp"

namespace quillet {

std::unique_ptr<WebViewHost> makeWebView(HWND, const AppDescription&, PageSetup&, NativeCapabilities&, WebViewFatal) {
  throw StartError("this build has no web view (it was made without the WebView2 SDK)");
}

}  // namespace quillet
