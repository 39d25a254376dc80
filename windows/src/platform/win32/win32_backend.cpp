// The Windows back end around the web view: Win32 window, Win32 clipboard, ShellExecute.

#include "platform/win32/win32_backend.hpp"

#include <commctrl.h>
#include <dwmapi.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <utility>

#include "core/close_wait.hpp"
#include "core/start_failure.hpp"
#include "platform/win32/later.hpp"
#include "platform/win32/text.hpp"

namespace quillet {

namespace {

// Missing from mingw-w64's dwmapi.h; Windows 10 20H1 and later.
constexpr DWORD kUseImmersiveDarkMode = 20;

// Whether the user chose dark for applications (Settings, Personalisation, Colours).
bool systemPrefersDark() {
  DWORD light = 1;
  DWORD size = sizeof light;
  return RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                      L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) == ERROR_SUCCESS &&
         light == 0;
}

class ClipboardLock {
 public:
  explicit ClipboardLock(HWND owner) {
    // Another program may hold the clipboard for a moment.
    for (int attempt = 0; attempt < 10 && !(open_ = OpenClipboard(owner)); ++attempt) Sleep(10);
  }
  ~ClipboardLock() {
    if (open_) CloseClipboard();
  }
  ClipboardLock(const ClipboardLock&) = delete;
  ClipboardLock& operator=(const ClipboardLock&) = delete;
  explicit operator bool() const { return open_ != FALSE; }

 private:
  BOOL open_ = FALSE;
};

class Win32Backend final : public Backend {
 public:
  explicit Win32Backend(WebViewFactory makeView) : makeView_(std::move(makeView)) {}

  ~Win32Backend() override {
    view_.reset();
    if (window_ != nullptr) DestroyWindow(window_);
    if (icon_ != nullptr) DestroyIcon(icon_);
    if (background_ != nullptr) DeleteObject(background_);
    if (comReady_) CoUninitialize();
  }

  void createMainWindow(const AppDescription& app, FileTable, PageSetup page) override {
    app_ = &app;
    page_ = std::move(page);
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(com)) throw StartError("cannot initialise COM: " + describe(com));
    comReady_ = true;
    // Sizes are logical pixels: the manifest makes the process per-monitor DPI aware before any window
    // exists (COM's hidden one included), which a call here would be too late for.
    createWindow();
    view_ = makeView_(window_, app, page_, *this, [this](StartError error) {
      if (!fatal_) fatal_ = std::move(error);
      PostQuitMessage(1);
    });
    resize();
  }

  int runEventLoop() override {
    MSG message{};
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (fatal_) throw *fatal_;
    return static_cast<int>(message.wParam);
  }

  void readClipboardText(Reply reply) override {
    ClipboardLock lock(window_);
    if (!lock) return reply(Outcome::failure("the clipboard is in use by another program"));
    HANDLE data = IsClipboardFormatAvailable(CF_UNICODETEXT) ? GetClipboardData(CF_UNICODETEXT) : nullptr;
    if (data == nullptr) return reply(Outcome::failure("the clipboard holds no text"));
    const auto* text = static_cast<const wchar_t*>(GlobalLock(data));
    if (text == nullptr) return reply(Outcome::failure("the clipboard text cannot be read"));
    // Up to the terminating NUL, never past the block a careless owner did not terminate.
    std::string utf8 = narrow(std::wstring_view(text, wcsnlen(text, GlobalSize(data) / sizeof(wchar_t))));
    GlobalUnlock(data);
    reply(Outcome::success(std::move(utf8)));
  }

  Outcome writeClipboardText(const std::string& text) override {
    // The clipboard's text ends at the first NUL; a NUL would silently cut it short.
    if (text.find('\0') != std::string::npos) return Outcome::failure("clipboard text cannot contain NUL");
    std::wstring wide = widen(text);
    std::size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
    HGLOBAL data = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (data == nullptr) return Outcome::failure("out of memory");
    std::memcpy(GlobalLock(data), wide.c_str(), bytes);
    GlobalUnlock(data);
    ClipboardLock lock(window_);
    if (!lock || !EmptyClipboard() || SetClipboardData(CF_UNICODETEXT, data) == nullptr) {
      std::string why = describe(HRESULT_FROM_WIN32(GetLastError()));
      GlobalFree(data);
      return Outcome::failure("the clipboard cannot be written: " + why);
    }
    return Outcome::success();  // the clipboard owns `data` now
  }

  void openUrl(const std::string& url, Reply reply) override {
    // Asked from inside a web view's event; the shell may pump messages or wait on its own.
    later_.post([url, reply = std::move(reply)] { reply(openWithSystem(url)); });
  }

 private:
  void createWindow() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    // The system's large-icon size; 32 pixels when it reports none.
    int iconSize = GetSystemMetrics(SM_CXICON) > 0 ? GetSystemMetrics(SM_CXICON) : 32;
    // A missing icon is no reason to refuse to start: the class then has the system's default.
    if (FAILED(LoadIconWithScaleDown(instance, MAKEINTRESOURCEW(kIconResource), iconSize, iconSize, &icon_))) {
      icon_ = nullptr;
    }

    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &Win32Backend::windowProc;
    windowClass.hInstance = instance;
    windowClass.hIcon = icon_;
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // The page's colour, so that nothing white flashes before the web view paints.
    background_ = CreateSolidBrush(kPageColour);
    windowClass.hbrBackground = background_ != nullptr ? background_ : reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    windowClass.lpszClassName = kMainWindowClass;
    if (RegisterClassExW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      throw StartError("cannot register the window class: " + describe(HRESULT_FROM_WIN32(GetLastError())));
    }

    window_ =
        CreateWindowExW(0, kMainWindowClass, widen(app_->window.title).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, this);
    if (window_ == nullptr) {
      throw StartError("cannot create the window: " + describe(HRESULT_FROM_WIN32(GetLastError())));
    }
    applyTheme();

    // Logical pixels of the inner area, centred on the work area of the window's monitor.
    RECT outer = outerRect(app_->window.width, app_->window.height, GetDpiForWindow(window_));
    int width = outer.right - outer.left, height = outer.bottom - outer.top;
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY), &monitor);
    const RECT& work = monitor.rcWork;
    int left = app_->window.centred ? work.left + (work.right - work.left - width) / 2 : work.left;
    int top = app_->window.centred ? work.top + (work.bottom - work.top - height) / 2 : work.top;
    SetWindowPos(window_, nullptr, left, top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    ShowWindow(window_, SW_SHOWNORMAL);
    SetForegroundWindow(window_);
  }

  static RECT outerRect(int innerWidth, int innerHeight, UINT dpi) {
    RECT rect{0, 0, MulDiv(innerWidth, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
              MulDiv(innerHeight, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
    AdjustWindowRectExForDpi(&rect, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
    return rect;
  }

  // The title bar follows the system's light or dark setting; older systems ignore the attribute.
  void applyTheme() {
    BOOL dark = systemPrefersDark();
    DwmSetWindowAttribute(window_, kUseImmersiveDarkMode, &dark, sizeof dark);
  }

  // The system is ending the session: once WM_ENDSESSION returns, the process may end at any moment, so the
  // page's flush is waited for here, bounded as a close is.
  void flushBeforeSessionEnds() {
    if (view_ == nullptr) return;
    close_.requested();
    for (auto left = close_.timeLeft(); left.count() > 0; left = close_.timeLeft()) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left.count()), QS_ALLINPUT);
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
          PostQuitMessage(static_cast<int>(message.wParam));
          return;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
    }
    close_.timerFired();
  }

  void askPageToFlush() {
    view_->beforeClose([window = window_] { PostMessageW(window, kFlushedMessage, 0, 0); });
  }

  void resize() {
    if (view_ == nullptr || window_ == nullptr) return;
    RECT bounds;
    GetClientRect(window_, &bounds);
    view_->resize(bounds);
  }

  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32Backend*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
      case WM_SIZE:
        if (self != nullptr) self->resize();
        return 0;
      case WM_MOVE:
        if (self != nullptr && self->view_ != nullptr) self->view_->moved();
        return 0;
      // The page keeps the keys: focus moves into the web view when the window gets it or is activated.
      case WM_SETFOCUS:
        if (self != nullptr && self->view_ != nullptr) self->view_->focus();
        return 0;
      case WM_ACTIVATE:
        if (self != nullptr && self->view_ != nullptr && LOWORD(wParam) != WA_INACTIVE && HIWORD(wParam) == 0) {
          self->view_->focus();
          return 0;
        }
        return DefWindowProcW(window, message, wParam, lParam);
      case WM_SETTINGCHANGE:
        if (self != nullptr && lParam != 0 &&
            std::wcscmp(reinterpret_cast<const wchar_t*>(lParam), L"ImmersiveColorSet") == 0) {
          self->applyTheme();
        }
        return DefWindowProcW(window, message, wParam, lParam);
      case WM_QUERYENDSESSION:
        return TRUE;
      case WM_ENDSESSION:
        if (self != nullptr && wParam != FALSE) self->flushBeforeSessionEnds();
        return 0;
      case WM_GETMINMAXINFO:
        if (self != nullptr && self->app_ != nullptr) {
          RECT least = outerRect(self->app_->window.minWidth, self->app_->window.minHeight, GetDpiForWindow(window));
          auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
          info->ptMinTrackSize = {least.right - least.left, least.bottom - least.top};
        }
        return 0;
      case WM_DPICHANGED: {
        const auto* suggested = reinterpret_cast<const RECT*>(lParam);
        SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      // A close request first lets the page flush (core/close_wait.hpp): its answer or the timer closes.
      case WM_CLOSE:
        if (self == nullptr || self->view_ == nullptr) return DefWindowProcW(window, message, wParam, lParam);
        self->close_.requested();
        return 0;
      case WM_TIMER:
        if (wParam != kFlushTimer) return DefWindowProcW(window, message, wParam, lParam);
        KillTimer(window, kFlushTimer);
        if (self != nullptr) self->close_.timerFired();
        return 0;
      case kFlushedMessage:
        if (self != nullptr) self->close_.answered();
        return 0;
      case WM_DESTROY:
        if (self != nullptr) {
          // The web view goes first, while its parent window still exists.
          self->view_.reset();
          self->window_ = nullptr;
        }
        PostQuitMessage(0);
        return 0;
      default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
  }

  static constexpr UINT_PTR kFlushTimer = 1;
  static constexpr UINT kFlushedMessage = WM_APP + 1;

  WebViewFactory makeView_;
  std::optional<StartError> fatal_;  // why the web view could not go on, once it could not
  CloseFlow close_{{
      .askPage = [this] { askPageToFlush(); },
      .setTimer =
          [this](std::chrono::milliseconds left) {
            SetTimer(window_, kFlushTimer, static_cast<UINT>(left.count()), nullptr);
          },
      .stopTimer =
          [this] {
            if (window_ != nullptr) KillTimer(window_, kFlushTimer);
          },
      .close =
          [this] {
            if (window_ != nullptr) DestroyWindow(window_);
          },
  }};
  Later later_;
  const AppDescription* app_ = nullptr;
  PageSetup page_;
  bool comReady_ = false;
  HICON icon_ = nullptr;
  HBRUSH background_ = nullptr;
  HWND window_ = nullptr;
  std::unique_ptr<WebViewHost> view_;
};

}  // namespace

Outcome openWithSystem(const std::string& url) {
  // The scheme was checked before we got here; the address is passed as it is, never to a shell.
  auto result =
      reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) return Outcome::failure("cannot hand the address to the system (" + std::to_string(result) + ")");
  return Outcome::success();
}

std::unique_ptr<Backend> makeWin32Backend(WebViewFactory makeView) {
  return std::make_unique<Win32Backend>(std::move(makeView));
}

std::unique_ptr<Backend> makeBackend() {
  return makeWin32Backend(&makeWebView);
}

void reportStartFailure(const AppDescription& app, const StartError& error) {
  const StartFailureNotice notice = startFailureNotice(app, error, "Microsoft Edge WebView2 Runtime");
  // For the tests and for a console that started the program; a GUI program's stream goes nowhere else.
  std::fprintf(stderr, "%s\n", notice.message.c_str());
  std::fflush(stderr);
  // The destroyed window left a quit message, which would end the message box's own loop at once.
  MSG quit;
  while (PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
  }
  const std::wstring caption = widen(app.identity.displayName);
  if (!notice.offer) {
    MessageBoxW(nullptr, widen(notice.message).c_str(), caption.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    return;
  }
  if (MessageBoxW(nullptr, widen(*notice.offer).c_str(), caption.c_str(), MB_YESNO | MB_ICONERROR | MB_SETFOREGROUND) ==
      IDYES) {
    // The shell wants COM on the calling thread; the back end that had it is gone.
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    openWithSystem(kWebView2RuntimeDownload);
    if (SUCCEEDED(com)) CoUninitialize();
  }
}

}  // namespace quillet
