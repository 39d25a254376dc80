#pragma once

#include <WebView2.h>

#include <string>

#include "platform/webview2/com.hpp"

namespace quillet {

// The options the web view's environment is created with: the packaged origin's scheme registered as
// secure, with an authority, and open to CORS requests from `allowedOrigin`. The SDK's own options class
// is WRL-made, so this is ours.
com::Ref<ICoreWebView2EnvironmentOptions> environmentOptions(const std::wstring& scheme, const std::wstring& allowedOrigin);

}  // namespace quillet
