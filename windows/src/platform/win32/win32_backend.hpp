#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/backend.hpp"

namespace quillet {

// The web view inside the main window: the one piece of the Windows back end that needs the WebView2 SDK.
class WebViewHost {
 public:
  virtual ~WebViewHost() = default;
  virtual void resize(const RECT& bounds) = 0;
  // The window is about to close: asks the page to send what the user typed, and calls `answered` once the
  // page has answered or cannot (never from inside this call's own stack frame being torn down: the window
  // closes on a message posted by `answered`). A view without a page answers at once.
  virtual void beforeClose(std::function<void()> answered) { answered(); }
  // The window became active or got the keyboard focus: the page takes the keys.
  virtual void focus() {}
  // The window moved: what the web view draws outside it (drop-downs, the input method's window) follows.
  virtual void moved() {}
};

// The web view cannot go on (it keeps failing, or cannot be made again): the program ends with this start
// failure once the event loop has unwound. Safe to call from inside the web view's own events.
using WebViewFatal = std::function<void(StartError)>;

// Makes the web view in the window on the packaged page; throws StartError when it cannot. Returns null
// when the window was closed while the web view was still being made. `page` and `native` outlive it.
using WebViewFactory = std::function<std::unique_ptr<WebViewHost>(
    HWND window, const AppDescription& app, PageSetup& page, NativeCapabilities& native, WebViewFatal fatal)>;

// The web view this program was built with: WebView2, or none in a build without its SDK.
std::unique_ptr<WebViewHost> makeWebView(HWND window, const AppDescription& app, PageSetup& page,
                                         NativeCapabilities& native, WebViewFatal fatal);

// Hands a checked address to the system's handler now, from the message loop (see NativeCapabilities).
Outcome openWithSystem(const std::string& url);

// Window, clipboard, URL opener and event loop around the given web view.
std::unique_ptr<Backend> makeWin32Backend(WebViewFactory makeView);

inline constexpr wchar_t kMainWindowClass[] = L"QuilletWindowsMain";
// Where a user without the WebView2 Runtime gets it (the Evergreen runtime's download page).
inline constexpr char kWebView2RuntimeDownload[] = "https://developer.microsoft.com/microsoft-edge/webview2/";
inline constexpr int kIconResource = 1;  // see resources/corvelle.rc
// The interface's page colour (--page-bg), shown before the page paints.
inline constexpr COLORREF kPageColour = RGB(0xf2, 0xf4, 0xef);

}  // namespace quillet
