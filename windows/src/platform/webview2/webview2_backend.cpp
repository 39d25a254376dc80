// The Windows back end: Win32 window, Microsoft Edge WebView2, Win32 clipboard, ShellExecute.
//
// NOT COMPILED ON THIS MACHINE. The project is built and tested on Linux, where only the GTK back end
// (src/platform/gtk) is built; this file needs the Windows SDK and the WebView2 SDK (WebView2.h,
// WebView2LoaderStatic.lib) and has never been compiled or run. Treat it as a careful draft of the Windows
// back end against the same seam (platform/backend.hpp), to be built and tested on Windows before use.

#ifndef _WIN32
#error "the WebView2 back end is built on Windows only"
#endif

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <wrl.h>

#include <WebView2.h>
#include <WebView2EnvironmentOptions.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "core/bridge_script.hpp"
#include "platform/backend.hpp"

namespace quillet {

namespace {

using Microsoft::WRL::Callback;
using Microsoft::WRL::ComPtr;

constexpr wchar_t kWindowClass[] = L"QuilletWindowsMain";
constexpr int kIconResource = 1;  // see windows/resources/corvelle.rc

// UTF-8 to UTF-16 in two passes: the first call only measures, the second fills. Passing the
// length explicitly keeps a terminator out of the count, so "é" goes from two bytes to exactly one
// wchar_t. Empty text returns early because the API rejects a length of zero.
std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
  return out;
}

// The reverse of `widen`, with the same measure-then-fill passes. The view need not be terminated,
// which the clipboard reader relies on.
std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length, nullptr, nullptr);
  return out;
}

// Takes a CoTaskMem string from a WebView2 getter.
std::string take(LPWSTR text) {
  // A null string becomes empty text. The conversion must come before the free, and CoTaskMemFree
  // accepts null.
  std::string out = text != nullptr ? narrow(text) : std::string();
  CoTaskMemFree(text);
  return out;
}

// Gives the system's message followed by the code, or just "error 0x80004005" when the system has
// no text for it. The buffer is allocated by FormatMessageW, which is why the address of `message`
// is passed and LocalFree releases it. The code takes ten characters and a terminator, so it fits
// in 16.
std::string describe(HRESULT result) {
  wchar_t* message = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 static_cast<DWORD>(result), 0, reinterpret_cast<LPWSTR>(&message), 0, nullptr);
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(result));
  std::string out = message != nullptr ? narrow(message) + " (" + code + ")" : std::string("error ") + code;
  LocalFree(message);
  return out;
}

// Turns a failed HRESULT into a StartError that names the step. It belongs to start-up; the
// clipboard and URL methods report trouble through an Outcome instead.
void check(HRESULT result, const char* what) {
  if (FAILED(result)) throw StartError(std::string(what) + ": " + describe(result));
}

// The bridge object's channel: the web view's own messages. Only the packaged page's top frame gets a
// bridge; only the top-level document's messages reach the host, which checks their source again.
constexpr const char* kBridgeTransport = R"JS(() => {
    if (window !== window.top || location.origin !== '%ORIGIN%' || !window.chrome || !window.chrome.webview) {
      return null;
    }
    const webview = window.chrome.webview;
    return {
      send: (message) => webview.postMessage(message),
      listen: (deliver) => webview.addEventListener('message', (event) => deliver(event.data)),
    };
  })JS";

// Holds the clipboard open for one scope, so every early return closes it again. Callers must test
// the lock before touching the clipboard, as opening can still fail after ten tries spread over
// roughly 100 ms. The calling thread sleeps during that wait.
class ClipboardLock {
 public:
  explicit ClipboardLock(HWND owner) {
    // Another program may hold the clipboard for a moment.
    for (int attempt = 0; attempt < 10 && !(open_ = OpenClipboard(owner)); ++attempt) Sleep(10);
  }
  ~ClipboardLock() {
    if (open_) CloseClipboard();
  }
  explicit operator bool() const { return open_ != FALSE; }

 private:
  BOOL open_ = FALSE;
};

// Runs the program's one window and the web view inside it. createMainWindow has to come first: it
// sets up COM, the window and the web view, and returns once navigation to the first page has been
// requested. From then on the work is driven by runEventLoop, whose messages also deliver the
// WebView2 callbacks: `serve` answers requests for packaged files and `onMessage` passes page
// calls on and posts the replies. Destroying the window clears the view and controller, then ends
// the loop.
class WebView2Backend final : public Backend {
 public:
  // Only the address of `app` is kept, so the description must outlive this object. The order
  // matters: `origin_` is used while the web view is configured, COM must be ready before WebView2
  // starts, and the web view needs the window as its parent.
  void createMainWindow(const AppDescription& app, FileTable, PageSetup page) override {
    app_ = &app;
    page_ = std::move(page);
    origin_ = std::string(app.origin.scheme) + "://" + std::string(app.origin.host);
    // WebView2 needs a single-threaded apartment with a message loop. If the thread already has
    // one, the call returns S_FALSE, which passes the check; a thread set up with the other model
    // fails here.
    check(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), "cannot initialise COM");
    // Must precede the first window, because the process's DPI awareness cannot be changed once
    // one exists. It makes the later DPI values the monitor's real ones.
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    createWindow();
    createWebView();
  }

  int runEventLoop() override {
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    // After WM_QUIT, wParam holds the code given to PostQuitMessage, which is 0 when the window is
    // destroyed.
    return static_cast<int>(message.wParam);
  }

  void readClipboardText(Reply reply) override {
    ClipboardLock lock(window_);
    if (!lock) return reply(Outcome::failure("the clipboard is in use by another program"));
    // The handle still belongs to the clipboard, so it is locked and unlocked here but not freed,
    // and it is used only while the clipboard stays open.
    HANDLE data = IsClipboardFormatAvailable(CF_UNICODETEXT) ? GetClipboardData(CF_UNICODETEXT) : nullptr;
    if (data == nullptr) return reply(Outcome::failure("the clipboard holds no text"));
    const auto* text = static_cast<const wchar_t*>(GlobalLock(data));
    if (text == nullptr) return reply(Outcome::failure("the clipboard text cannot be read"));
    // The search for the terminator stops at the block's size, as the program that filled it may
    // have left the terminator out. A block of 8 bytes is read for at most 4 characters. The text
    // is copied before the unlock ends access to it.
    std::string utf8 = narrow(std::wstring_view(text, wcsnlen(text, GlobalSize(data) / sizeof(wchar_t))));
    GlobalUnlock(data);
    reply(Outcome::success(std::move(utf8)));
  }

  Outcome writeClipboardText(const std::string& text) override {
    // Readers of this clipboard format stop at the first NUL, so the text would be cut short
    // without notice.
    if (text.find('\0') != std::string::npos) return Outcome::failure("clipboard text cannot contain NUL");
    std::wstring wide = widen(text);
    // The clipboard takes only movable global memory. The size includes the terminator the format
    // requires: "abc" needs (3 + 1) * 2 = 8 bytes.
    HGLOBAL data = GlobalAlloc(GMEM_MOVEABLE, (wide.size() + 1) * sizeof(wchar_t));
    if (data == nullptr) return Outcome::failure("out of memory");
    std::memcpy(GlobalLock(data), wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
    GlobalUnlock(data);
    ClipboardLock lock(window_);
    // The order is fixed: opening comes first, and emptying makes our window the clipboard's
    // owner, which must happen before data is set. Until SetClipboardData succeeds the block is
    // still ours, so the failure path frees it.
    if (!lock || !EmptyClipboard() || SetClipboardData(CF_UNICODETEXT, data) == nullptr) {
      GlobalFree(data);
      return Outcome::failure("the clipboard cannot be written: " + describe(HRESULT_FROM_WIN32(GetLastError())));
    }
    return Outcome::success();  // the clipboard owns `data` now
  }

  Outcome openUrl(const std::string& url) override {
    auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW returns a number dressed up as a handle: above 32 means success, while a small
    // value such as 2 (file not found) is an error code. Success means only that the address was
    // handed over, not that a page opened.
    if (result <= 32) return Outcome::failure("cannot hand the address to the system (" + std::to_string(result) + ")");
    return Outcome::success();
  }

 private:
  void createWindow() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    // The system's large-icon size; 32 pixels when it reports none.
    int iconSize = GetSystemMetrics(SM_CXICON) > 0 ? GetSystemMetrics(SM_CXICON) : 32;
    HICON icon = nullptr;
    // The result is not checked because a missing icon need not stop the start: `icon` stays null
    // and Windows shows its default.
    LoadIconWithScaleDown(instance, MAKEINTRESOURCEW(kIconResource), iconSize, iconSize, &icon);

    WNDCLASSEXW windowClass{sizeof windowClass};
    windowClass.lpfnWndProc = &WebView2Backend::windowProc;
    windowClass.hInstance = instance;
    windowClass.hIcon = icon;
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszClassName = kWindowClass;
    if (RegisterClassExW(&windowClass) == 0) throw StartError("cannot register the window class");

    // `this` travels as the creation parameter and reaches windowProc in WM_NCCREATE. Messages are
    // already delivered during this call, so handlers must cope with `window_` and `controller_`
    // still being null.
    window_ = CreateWindowExW(0, kWindowClass, widen(app_->window.title).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, this);
    if (window_ == nullptr) throw StartError("cannot create the window: " + describe(HRESULT_FROM_WIN32(GetLastError())));

    // Logical pixels of the inner area, centred on the work area of the window's monitor.
    UINT dpi = GetDpiForWindow(window_);
    // The DPI is known only once the window is on a monitor, so the window is created with default
    // placement and given its real size here. It stays hidden until ShowWindow, so the move is not
    // seen.
    RECT outer = outerRect(app_->window.width, app_->window.height, dpi);
    MONITORINFO monitor{sizeof monitor};
    GetMonitorInfoW(MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY), &monitor);
    const RECT& work = monitor.rcWork;
    int width = outer.right - outer.left, height = outer.bottom - outer.top;
    // Half the space left over goes on each side: a 1200-pixel window in a work area 1920 wide
    // starts (1920 - 1200) / 2 = 360 pixels from its left edge.
    SetWindowPos(window_, nullptr, work.left + (work.right - work.left - width) / 2,
                 work.top + (work.bottom - work.top - height) / 2, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    ShowWindow(window_, SW_SHOWNORMAL);
    SetForegroundWindow(window_);
  }

  // Converts an inner size in logical pixels to the whole window's size in physical ones. At 144
  // DPI, a width of 800 becomes 800 * 144 / 96 = 1200, and the frame and title bar are then added.
  // The rectangle's left and top can turn negative, so callers use differences, not right and
  // bottom alone.
  RECT outerRect(int innerWidth, int innerHeight, UINT dpi) const {
    RECT rect{0, 0, MulDiv(innerWidth, dpi, USER_DEFAULT_SCREEN_DPI), MulDiv(innerHeight, dpi, USER_DEFAULT_SCREEN_DPI)};
    AdjustWindowRectExForDpi(&rect, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
    return rect;
  }

  // Creates the environment, then the controller, which WebView2 reports through callbacks on this
  // thread. The callbacks capture `outcome` and `done` by reference, which works because this
  // method waits for them before it returns.
  void createWebView() {
    // Per-user data named after the identifier, so web storage (the sign-in) survives a restart.
    PWSTR localAppData = nullptr;
    check(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &localAppData), "cannot find the user's data folder");
    std::wstring dataFolder = std::wstring(localAppData) + L"\\" + widen(app_->identity.identifier);
    CoTaskMemFree(localAppData);

    // Secure: the page must be a secure context (crypto.randomUUID, https fetches without mixed-content
    // blocking). Allowed origins: the page's own fetches and module scripts are CORS requests.
    auto options = Microsoft::WRL::Make<CoreWebView2EnvironmentOptions>();
    std::wstring scheme = widen(app_->origin.scheme);
    std::wstring origin = widen(origin_);
    const wchar_t* allowed[] = {origin.c_str()};
    auto registration = Microsoft::WRL::Make<CoreWebView2CustomSchemeRegistration>(scheme.c_str());
    registration->put_TreatAsSecure(TRUE);
    registration->put_HasAuthorityComponent(TRUE);
    registration->SetAllowedOrigins(1, allowed);
    ICoreWebView2CustomSchemeRegistration* registrations[] = {registration.Get()};
    ComPtr<ICoreWebView2EnvironmentOptions4> options4;
    // Custom schemes belong to a later options interface, so it is queried from the same object.
    // Registration has to happen before the environment is created, since WebView2 reads the
    // options at that point.
    check(options.As(&options4), "this WebView2 runtime cannot serve a custom scheme");
    check(options4->SetCustomSchemeRegistrations(1, registrations), "cannot register the packaged origin");

    HRESULT outcome = S_OK;
    bool done = false;
    HRESULT started = CreateCoreWebView2EnvironmentWithOptions(
        nullptr, dataFolder.c_str(), options.Get(),
        Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
            [&](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
              // The failure is recorded for the waiting code rather than returned, because the
              // return value goes to WebView2 and would not reach our caller.
              if (FAILED(result)) {
                outcome = result;
                done = true;
                return S_OK;
              }
              // Kept beyond start-up because `serve` needs the environment to create each
              // response.
              environment_ = environment;
              return environment->CreateCoreWebView2Controller(
                  window_, Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                               [&](HRESULT created, ICoreWebView2Controller* controller) -> HRESULT {
                                 outcome = created;
                                 if (SUCCEEDED(created)) controller_ = controller;
                                 done = true;
                                 return S_OK;
                               })
                               .Get());
            })
            .Get());
    // If the call itself failed, no callback will come, so this check must precede the loop or the
    // wait would not end.
    check(started, "cannot start the web view");
    // The seam is synchronous: wait here, still pumping messages, until the web view exists or fails.
    MSG message;
    while (!done && GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    check(outcome, "cannot create the web view");
    configureWebView();
  }

  // Everything here is set up before Navigate, so that the first page already finds the bridge,
  // its files and a listener for its messages.
  void configureWebView() {
    check(controller_->get_CoreWebView2(&view_), "cannot reach the web view");
    ComPtr<ICoreWebView2Settings> settings;
    check(view_->get_Settings(&settings), "cannot reach the web view's settings");
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    // The window got its size before the controller existed, and those WM_SIZE messages were
    // ignored, so the bounds must be set once here.
    resize();

    std::string transport = kBridgeTransport;
    // The 8 is the length of "%ORIGIN%". Only the first occurrence is replaced, and a template
    // without the marker would make `replace` throw.
    transport.replace(transport.find("%ORIGIN%"), 8, origin_);
    addScript(bridgeObjectScript(transport));
    for (const auto& extra : page_.pageScripts) addScript(extra);

    std::wstring filter = widen(origin_) + L"/*";
    check(view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
          "cannot serve the packaged files");
    check(view_->add_WebResourceRequested(
              Callback<ICoreWebView2WebResourceRequestedEventHandler>(
                  [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) { return serve(args); })
                  .Get(),
              nullptr),
          "cannot serve the packaged files");
    check(view_->add_WebMessageReceived(
              Callback<ICoreWebView2WebMessageReceivedEventHandler>(
                  [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) { return onMessage(args); })
                  .Get(),
              nullptr),
          "cannot listen to the page");
    // No second window: a request for one is dropped (links the shell opens never get here).
    view_->add_NewWindowRequested(Callback<ICoreWebView2NewWindowRequestedEventHandler>(
                                      [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                                        // Marking the request as handled without supplying a
                                        // window is what makes WebView2 open nothing.
                                        args->put_Handled(TRUE);
                                        return S_OK;
                                      })
                                      .Get(),
                                  nullptr);
    std::wstring start = widen(origin_ + "/" + std::string(app_->window.page));
    check(view_->Navigate(start.c_str()), "cannot load the packaged page");
  }

  // The script runs in each new document before the page's own scripts, and in frames too, which
  // is why the transport checks for the top window itself. It therefore survives reloads and needs
  // adding only once.
  void addScript(const std::string& source) {
    view_->AddScriptToExecuteOnDocumentCreated(widen(source).c_str(), nullptr);
  }

  // Answers a request for a packaged file: address and method go to the page's `serve`, and its
  // body, type and status become a WebView2 response. A missing file is still a normal response
  // with status 404, so the failure returned here means that the response could not be created.
  HRESULT serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    args->get_Request(&request);
    LPWSTR uri = nullptr, method = nullptr;
    request->get_Uri(&uri);
    request->get_Method(&method);
    std::string uriText = take(uri), methodText = take(method);
    SchemeResponse answer = page_.serve(SchemeRequest{uriText, methodText});

    ComPtr<IStream> body;
    // Attach takes over the new stream's first reference without adding another. The stream copies
    // the bytes, so it does not depend on `answer` staying alive.
    body.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(answer.body.data()),
                                  static_cast<UINT>(answer.body.size())));
    std::wstring headers = L"Content-Type: " + widen(answer.contentType);
    std::wstring reason = answer.status == 200 ? L"OK" : answer.status == 404 ? L"Not Found" : L"Error";
    ComPtr<ICoreWebView2WebResourceResponse> response;
    HRESULT result = environment_->CreateWebResourceResponse(body.Get(), answer.status, reason.c_str(),
                                                             headers.c_str(), &response);
    return SUCCEEDED(result) ? args->put_Response(response.Get()) : result;
  }

  HRESULT onMessage(ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR source = nullptr, text = nullptr;
    args->get_Source(&source);
    std::string sourceText = take(source);
    // The bridge sends strings, so a message of another kind is ignored without an error.
    if (FAILED(args->TryGetWebMessageAsString(&text))) return S_OK;  // not a call
    std::string message = take(text);
    // Judged by the document that sent the message, as the web view reports it.
    CallContext context{app_->window.label, sourceText};
    // The reply may come after the page has changed or the window has closed, so the lambda looks
    // at the view's state when it runs, not when the call arrived.
    page_.onMessage(context, message, [this](std::string reply) {
      // A reply goes only to a packaged page: never hand a result to whatever page replaced the caller.
      if (view_ == nullptr) return;
      LPWSTR shown = nullptr;
      view_->get_Source(&shown);
      std::string current = take(shown);
      if (current.rfind(origin_ + "/", 0) != 0 && current != origin_) return;
      view_->PostWebMessageAsString(widen(reply).c_str());
    });
    return S_OK;
  }

  void resize() {
    // WM_SIZE arrives before the controller is made and can arrive after it is closed; both cases
    // end here.
    if (controller_ == nullptr) return;
    RECT bounds;
    GetClientRect(window_, &bounds);
    controller_->put_Bounds(bounds);
  }

  // Static because Windows calls it without an object; the object's pointer is stored in the
  // window on WM_NCCREATE and read back for every message. WM_NCCREATE still falls through to
  // DefWindowProcW, which must accept it or creation fails.
  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<WebView2Backend*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
      case WM_SIZE:
        if (self != nullptr) self->resize();
        return 0;
      case WM_GETMINMAXINFO:
        // This message is first sent before WM_NCCREATE, when no pointer is stored yet. The
        // minimum is worked out afresh each time from the window's current DPI, so it stays right
        // when the window moves to another monitor.
        if (self != nullptr && self->app_ != nullptr) {
          RECT least = self->outerRect(self->app_->window.minWidth, self->app_->window.minHeight, GetDpiForWindow(window));
          auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
          info->ptMinTrackSize = {least.right - least.left, least.bottom - least.top};
        }
        return 0;
      case WM_DPICHANGED: {
        // Windows suggests a rectangle already scaled for the new DPI. Applying it raises WM_SIZE,
        // which in turn resizes the web view.
        const auto* suggested = reinterpret_cast<const RECT*>(lParam);
        SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_DESTROY:
        if (self != nullptr) {
          // The view is cleared first so that a late reply finds null and is dropped. The
          // controller is closed before its reference goes, because Close is what shuts the web
          // view down; `resize` then does nothing.
          self->view_ = nullptr;
          if (self->controller_ != nullptr) self->controller_->Close();
          self->controller_ = nullptr;
        }
        // Posts the WM_QUIT that makes GetMessageW return 0 and so ends runEventLoop.
        PostQuitMessage(0);
        return 0;
      default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
  }

  const AppDescription* app_ = nullptr;
  PageSetup page_;
  std::string origin_;
  HWND window_ = nullptr;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> view_;
};

}  // namespace

// Construction starts nothing, so a failure to start shows up as a StartError from
// createMainWindow, not here.
std::unique_ptr<Backend> makeBackend() { return std::make_unique<WebView2Backend>(); }

}  // namespace quillet
