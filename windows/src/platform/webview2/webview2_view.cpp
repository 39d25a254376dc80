// The web view of the Windows program: Microsoft Edge WebView2 inside the Win32 window.
//
// Compiled with mingw-w64 against the WebView2 SDK the build restores; WebView2Loader.dll is loaded at
// run time from beside the program. Under Wine the tests drive this unit through a stand-in loader
// (tests/webview2_stand_in.cpp), never the real runtime.

#include <WebView2.h>
#include <commdlg.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/bridge_script.hpp"
#include "core/close_wait.hpp"
#include "core/downloads.hpp"
#include "core/navigation.hpp"
#include "core/page_policy.hpp"
#include "core/restart_budget.hpp"
#include "core/web_permissions.hpp"
#include "platform/webview2/com.hpp"
#include "platform/webview2/environment_options.hpp"
#include "platform/win32/later.hpp"
#include "platform/win32/text.hpp"
#include "platform/win32/win32_backend.hpp"

namespace quillet {

namespace {

using com::handler;
using com::Ref;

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

// What the page posts once it has answered a close (see beforeClose); the bridge's own messages are JSON.
constexpr const char* kFlushedMessage = "quillet:flushed";

using CreateEnvironment = decltype(&CreateCoreWebView2EnvironmentWithOptions);

void check(HRESULT result, const char* what) {
  if (FAILED(result)) throw StartError(std::string(what) + ": " + describe(result));
}

// Takes a CoTaskMem string from a WebView2 getter.
std::wstring wideTake(LPWSTR text) {
  std::wstring out = text != nullptr ? text : L"";
  CoTaskMemFree(text);
  return out;
}

std::string take(LPWSTR text) {
  return narrow(wideTake(text));
}

StartError startFailure(HRESULT result) {
  // What the loader answers when it finds no runtime (neither the Evergreen runtime nor an Edge channel).
  if (result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
    return StartError("cannot start the web view: the WebView2 Runtime is not installed", StartProblem::webViewRuntime);
  }
  return StartError("cannot start the web view: " + describe(result));
}

// Custom schemes (ICoreWebView2EnvironmentOptions4) came with runtime 111; an older one would hand the
// packaged page's address to the system, which offers to find an app for it.
constexpr int kOldestRuntime = 111;

// Why this runtime cannot show the packaged page, if it cannot.
std::optional<StartError> tooOld(ICoreWebView2Environment* environment) {
  LPWSTR text = nullptr;
  if (FAILED(environment->get_BrowserVersionString(&text))) return std::nullopt;
  std::string version = take(text);
  int major = std::atoi(version.c_str());  // "109.0.1518.78"; a channel's suffix follows the numbers
  if (major <= 0 || major >= kOldestRuntime) return std::nullopt;
  return StartError("cannot start the web view: the WebView2 Runtime " + version + " is too old (version " +
                        std::to_string(kOldestRuntime) + " or later is needed)",
                    StartProblem::webViewRuntime);
}

// CreateCoreWebView2EnvironmentWithOptions from the WebView2Loader.dll beside the program, never one found
// elsewhere on the search path. The library stays loaded for the program's life.
CreateEnvironment loadLoader() {
  std::wstring path(MAX_PATH, L'\0');
  DWORD length = 0;
  while ((length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()))) == path.size()) {
    path.resize(path.size() * 2);
  }
  path.resize(length);
  path = path.substr(0, path.find_last_of(L'\\') + 1) + L"WebView2Loader.dll";
  HMODULE loader = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (loader == nullptr) {
    throw StartError("cannot start the web view: WebView2Loader.dll is missing beside the program (" +
                     describe(HRESULT_FROM_WIN32(GetLastError())) + ")");
  }
  auto create = reinterpret_cast<CreateEnvironment>(
      reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
  if (create == nullptr) throw StartError("cannot start the web view: WebView2Loader.dll is not a WebView2 loader");
  return create;
}

std::wstring dataFolder(const AppDescription& app) {
  // Per-user data named after the identifier, so web storage (the sign-in) survives a restart.
  PWSTR localAppData = nullptr;
  HRESULT found = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &localAppData);
  std::wstring base = SUCCEEDED(found) ? localAppData : L"";
  CoTaskMemFree(localAppData);  // also on failure, where it may hold an allocation
  check(found, "cannot find the user's data folder");
  return base + L"\\" + widen(app.identity.identifier);
}

class WebView2Host final : public WebViewHost {
 public:
  // Why the web view did not start; nothing when it did.
  using Failure = std::optional<StartError>;
  // `onStarted` gets nothing once the web view shows the page, or why it cannot.
  using Started = std::function<void(Failure failure)>;

  WebView2Host(HWND window, const AppDescription& app, PageSetup& page, NativeCapabilities& native, WebViewFatal fatal)
      : window_(window),
        app_(app),
        page_(page),
        native_(native),
        fatal_(std::move(fatal)),
        createEnvironment_(loadLoader()),
        dataFolder_(dataFolder(app)) {
    origin_ = std::string(app.origin.scheme) + "://" + std::string(app.origin.host);
  }

  ~WebView2Host() override {
    alive_.reset();  // late completions find nothing from here on
    detach();
  }

  // Creates the environment and the web view in the window, asynchronously; `onStarted` is called once,
  // unless this host is gone by then. Returns why it cannot even begin, or nothing.
  Failure start(Started onStarted) {
    // The allowed origin: the page's own fetches and module scripts are CORS requests.
    auto options = environmentOptions(widen(app_.origin.scheme), widen(origin_));
    std::weak_ptr<WebView2Host*> alive = alive_;
    auto finish = [alive, onStarted](Failure failure) {
      if (!alive.expired()) onStarted(std::move(failure));
    };
    auto controllerMade = handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [alive, finish](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
          auto self = alive.lock();
          if (self == nullptr) {
            if (controller != nullptr) controller->Close();
            return S_OK;
          }
          if (FAILED(result)) return finish(startFailure(result)), S_OK;
          finish((*self)->attach(Ref<ICoreWebView2Controller>(controller)));
          return S_OK;
        });
    HWND window = window_;
    auto environmentMade = handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [alive, finish, window, controllerMade](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
          auto self = alive.lock();
          if (self == nullptr) return S_OK;
          if (FAILED(result)) return finish(startFailure(result)), S_OK;
          if (!IsWindow(window)) return finish(StartError("the window was closed")), S_OK;
          if (auto old = tooOld(environment)) return finish(std::move(old)), S_OK;
          (*self)->environment_ = Ref<ICoreWebView2Environment>(environment);
          HRESULT asked = environment->CreateCoreWebView2Controller(window, controllerMade.get());
          if (FAILED(asked)) finish(startFailure(asked));
          return S_OK;
        });
    HRESULT started = createEnvironment_(nullptr, dataFolder_.c_str(), options.get(), environmentMade.get());
    if (FAILED(started)) return startFailure(started);
    return std::nullopt;
  }

  void resize(const RECT& bounds) override {
    if (controller_) controller_->put_Bounds(bounds);
  }

  void focus() override {
    if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }

  void moved() override {
    if (controller_) controller_->NotifyParentWindowPositionChanged();
  }

  // ExecuteScript does not wait for a promise, so the page posts a message once its answer is in (or it
  // failed); a script that cannot run answers at once. The runtime tells the host of no key that types a
  // character (AcceleratorKeyPressed is raised only for the others), so no count is passed: the page
  // lets the keys still on their way settle first.
  void beforeClose(std::function<void()> answered) override {
    closing_ = true;
    flushed_ = std::move(answered);
    if (!view_) return pageAnswered();
    std::string script = std::string("(async (keys) => { ") + kBeforeCloseBody + " })()" + ".then(() => 0, () => 0)" +
                         ".then(() => window.chrome.webview.postMessage('" + kFlushedMessage + "'));";
    std::weak_ptr<WebView2Host*> alive = alive_;
    HRESULT asked = view_->ExecuteScript(widen(script).c_str(), handler<ICoreWebView2ExecuteScriptCompletedHandler>(
                                                                    IID_ICoreWebView2ExecuteScriptCompletedHandler,
                                                                    [alive](HRESULT result, LPCWSTR) -> HRESULT {
                                                                      // The window may have closed (and this host gone)
                                                                      // on the deadline.
                                                                      auto self = alive.lock();
                                                                      if (self != nullptr && FAILED(result))
                                                                        (*self)->pageAnswered();
                                                                      return S_OK;
                                                                    })
                                                                    .get());
    if (FAILED(asked)) pageAnswered();
  }

 private:
  // Sets up a new web view on the packaged page; returns why it cannot, or nothing.
  Failure attach(Ref<ICoreWebView2Controller> controller) {
    try {
      if (!IsWindow(window_)) {
        controller->Close();
        return StartError("the window was closed");
      }
      controller_ = std::move(controller);
      RECT bounds;
      GetClientRect(window_, &bounds);
      controller_->put_Bounds(bounds);
      configure();
      focus();
      return std::nullopt;
    } catch (const StartError& error) {
      detach();
      return error;
    }
  }

  void detach() {
    view_.reset();
    if (controller_) controller_->Close();
    controller_.reset();
    environment_.reset();
  }

  void configure() {
    check(controller_->get_CoreWebView2(view_.put()), "cannot reach the web view");
    applySettings();
    addBridge();
    serveScheme();
    guardPage();
    limitContextMenu();
    takeDownloads();
    std::wstring start = widen(origin_ + "/" + std::string(app_.window.page));
    check(view_->Navigate(start.c_str()), "cannot load the packaged page");
  }

  void applySettings() {
    // Until the page paints, the web view shows this instead of a white flash.
    if (auto controller2 = com::query<ICoreWebView2Controller2>(controller_.get(), IID_ICoreWebView2Controller2)) {
      COREWEBVIEW2_COLOR page{255, GetRValue(kPageColour), GetGValue(kPageColour), GetBValue(kPageColour)};
      controller2->put_DefaultBackgroundColor(page);
    }
    Ref<ICoreWebView2Settings> settings;
    check(view_->get_Settings(settings.put()), "cannot reach the web view's settings");
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    if (auto settings3 = com::query<ICoreWebView2Settings3>(settings.get(), IID_ICoreWebView2Settings3)) {
      settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    }
    // A browser's own helpers the interface does not want: form and address suggestions over its fields,
    // pinch zoom of the whole page, and swiping back and forth through a history it does not have.
    if (auto settings4 = com::query<ICoreWebView2Settings4>(settings.get(), IID_ICoreWebView2Settings4)) {
      settings4->put_IsGeneralAutofillEnabled(FALSE);
      settings4->put_IsPasswordAutosaveEnabled(FALSE);
    }
    if (auto settings5 = com::query<ICoreWebView2Settings5>(settings.get(), IID_ICoreWebView2Settings5)) {
      settings5->put_IsPinchZoomEnabled(FALSE);
    }
    if (auto settings6 = com::query<ICoreWebView2Settings6>(settings.get(), IID_ICoreWebView2Settings6)) {
      settings6->put_IsSwipeNavigationEnabled(FALSE);
    }
  }

  // The bridge object and the services' scripts in every document before its own scripts run, and the
  // page's messages to the host.
  void addBridge() {
    std::string transport = kBridgeTransport;
    transport.replace(transport.find("%ORIGIN%"), 8, origin_);
    addScript(bridgeObjectScript(transport));
    for (const auto& extra : page_.pageScripts) addScript(extra);
    listen(view_->add_WebMessageReceived(
               handler<ICoreWebView2WebMessageReceivedEventHandler>(
                   IID_ICoreWebView2WebMessageReceivedEventHandler,
                   [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) { return onMessage(args); })
                   .get(),
               &token_),
           "cannot listen to the page");
  }

  // The packaged files, answered for every request to the packaged origin.
  void serveScheme() {
    std::wstring filter = widen(origin_) + L"/*";
    check(view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
          "cannot serve the packaged files");
    listen(view_->add_WebResourceRequested(
               handler<ICoreWebView2WebResourceRequestedEventHandler>(
                   IID_ICoreWebView2WebResourceRequestedEventHandler,
                   [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) { return serve(args); })
                   .get(),
               &token_),
           "cannot serve the packaged files");
  }

  // The events that keep the window on its page and the page on its rights: navigations of the page and
  // of its frames are judged before they start, a request for a second window is never granted, the
  // page's permission requests are answered, and a process that died is brought back.
  void guardPage() {
    auto guard = [this](bool frame) {
      return handler<ICoreWebView2NavigationStartingEventHandler>(
          IID_ICoreWebView2NavigationStartingEventHandler,
          [this, frame](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
            LPWSTR uri = nullptr;
            args->get_Uri(&uri);
            std::string target = take(uri);
            if (frame && madeByThePage(target)) return S_OK;
            BOOL byUser = FALSE;
            if (FAILED(args->get_IsUserInitiated(&byUser))) byUser = FALSE;
            if (!judge(target, !frame && byUser)) args->put_Cancel(TRUE);
            return S_OK;
          });
    };
    listen(view_->add_NavigationStarting(guard(false).get(), &token_), "cannot guard the page");
    listen(view_->add_FrameNavigationStarting(guard(true).get(), &token_), "cannot guard the page's frames");
    listen(view_->add_NewWindowRequested(
               handler<ICoreWebView2NewWindowRequestedEventHandler>(
                   IID_ICoreWebView2NewWindowRequestedEventHandler,
                   [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
                     LPWSTR uri = nullptr;
                     args->get_Uri(&uri);
                     BOOL byUser = FALSE;
                     if (FAILED(args->get_IsUserInitiated(&byUser))) byUser = FALSE;
                     judge(take(uri), byUser);
                     args->put_Handled(TRUE);
                     return S_OK;
                   })
                   .get(),
               &token_),
           "cannot guard the page");
    listen(view_->add_PermissionRequested(handler<ICoreWebView2PermissionRequestedEventHandler>(
                                              IID_ICoreWebView2PermissionRequestedEventHandler,
                                              [this](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
                                                return onPermissionRequested(args);
                                              })
                                              .get(),
                                          &token_),
           "cannot answer the page's permission requests");
    listen(view_->add_ProcessFailed(
               handler<ICoreWebView2ProcessFailedEventHandler>(
                   IID_ICoreWebView2ProcessFailedEventHandler,
                   [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) { return onProcessFailed(args); })
                   .get(),
               &token_),
           "cannot watch the web view's processes");
  }

  static void listen(HRESULT added, const char* what) { check(added, what); }

  // True when the window may go there itself. Web and mail addresses go to the system instead, but only
  // when the user asked for them in the top frame: a frame or a page's own script never opens the browser.
  bool judge(const std::string& uri, bool userAskedInTopFrame) {
    NavigationVerdict verdict = judgeNavigation(app_, uri);
    if (verdict == NavigationVerdict::openOutside && userAskedInTopFrame) native_.openUrl(uri, [](Outcome) {});
    return verdict == NavigationVerdict::allow;
  }

  // The runtime would otherwise ask the user (the spreadsheet reads the clipboard on every paste) and
  // keep a "Block" in the profile for good: every request is answered here, and nothing is kept.
  HRESULT onPermissionRequested(ICoreWebView2PermissionRequestedEventArgs* args) {
    COREWEBVIEW2_PERMISSION_KIND kind{};
    LPWSTR uri = nullptr;
    if (FAILED(args->get_PermissionKind(&kind))) kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
    args->get_Uri(&uri);
    WebPermission asked =
        kind == COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ ? WebPermission::clipboardRead : WebPermission::other;
    bool granted = grantsWebPermission(app_, asked, take(uri));
    if (auto args3 = com::query<ICoreWebView2PermissionRequestedEventArgs3>(
            args, IID_ICoreWebView2PermissionRequestedEventArgs3)) {
      args3->put_SavesInProfile(FALSE);
    }
    return args->put_State(granted ? COREWEBVIEW2_PERMISSION_STATE_ALLOW : COREWEBVIEW2_PERMISSION_STATE_DENY);
  }

  // A file the page hands over (an export) is saved where the user says in the system's save dialog, never
  // through the browser's download flyout; any other download is refused. A runtime without the event
  // (before 1.0.902) keeps its own download flow.
  void takeDownloads() {
    auto view4 = com::query<ICoreWebView2_4>(view_.get(), IID_ICoreWebView2_4);
    if (!view4) return;
    listen(view4->add_DownloadStarting(handler<ICoreWebView2DownloadStartingEventHandler>(
                                           IID_ICoreWebView2DownloadStartingEventHandler,
                                           [this](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
                                             return onDownloadStarting(args);
                                           })
                                           .get(),
                                       &token_),
           "cannot take the page's downloads");
  }

  // The dialog is modal, so it runs once this event has returned, with the download held by its deferral
  // until the user has answered.
  HRESULT onDownloadStarting(ICoreWebView2DownloadStartingEventArgs* args) {
    args->put_Handled(TRUE);
    Ref<ICoreWebView2DownloadOperation> download;
    LPWSTR uri = nullptr;
    if (SUCCEEDED(args->get_DownloadOperation(download.put())) && download) download->get_Uri(&uri);
    Ref<ICoreWebView2Deferral> deferral;
    if (closing_ || !isPageFile(app_.origin, take(uri)) || FAILED(args->GetDeferral(deferral.put()))) {
      return args->put_Cancel(TRUE);
    }
    LPWSTR suggested = nullptr;
    args->get_ResultFilePath(&suggested);
    later_.post([this, held = Ref<ICoreWebView2DownloadStartingEventArgs>(args), deferral, path = wideTake(suggested)] {
      std::optional<std::wstring> chosen = closing_ ? std::nullopt : askWhereToSave(path);
      if (chosen) {
        held->put_ResultFilePath(chosen->c_str());
      } else {
        held->put_Cancel(TRUE);
      }
      deferral->Complete();
    });
    return S_OK;
  }

  // The system's save dialog, in the folder the runtime chose (the user's downloads) and with the name the
  // page suggested, made safe; nothing when the user cancels.
  std::optional<std::wstring> askWhereToSave(const std::wstring& suggested) {
    const auto slash = suggested.find_last_of(L"\\/");
    const std::wstring folder = slash == std::wstring::npos ? L"" : suggested.substr(0, slash);
    std::wstring file =
        widen(savedFileName(narrow(slash == std::wstring::npos ? suggested : suggested.substr(slash + 1))));
    // Room for any path the user may choose; the dialog writes its answer into this buffer.
    file.resize(std::max<std::size_t>(file.size() + 1, 32768), L'\0');
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = window_;
    dialog.lpstrFile = file.data();
    dialog.nMaxFile = static_cast<DWORD>(file.size());
    dialog.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
    dialog.Flags = OFN_EXPLORER | OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
    if (!GetSaveFileNameW(&dialog)) return std::nullopt;
    return std::wstring(file.c_str());
  }

  // A dead renderer leaves a blank page: load it again. A dead browser process takes the whole web view
  // with it: make a new one in the window. Within the restart budget, and never once the window is
  // closing (the page has nothing left to send: the close goes on at once).
  HRESULT onProcessFailed(ICoreWebView2ProcessFailedEventArgs* args) {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
    if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
    bool renderer = kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
    if (!renderer && kind != COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) return S_OK;
    if (closing_) {
      pageAnswered();
      return S_OK;
    }
    if (!restarts_.allow(RestartBudget::Clock::now())) {
      fatal_(StartError(std::string("the web view's ") + (renderer ? "page" : "browser") + " process ended " +
                        std::to_string(RestartBudget::kRestarts + 1) + " times within a minute"));
      return S_OK;
    }
    if (renderer) {
      view_->Reload();
    } else {
      later_.post([this] { restart(); });
    }
    return S_OK;
  }

  void restart() {
    detach();
    Failure failure = start([this](Failure failure) { restarted(std::move(failure)); });
    if (failure) restarted(std::move(failure));
  }

  // The window cannot show anything any more: the program ends as a failed start does.
  void restarted(Failure failure) {
    if (failure && IsWindow(window_)) fatal_(std::move(*failure));
  }

  static MenuItem menuItem(const std::string& name) {
    if (name == "cut") return MenuItem::cut;
    if (name == "copy") return MenuItem::copy;
    if (name == "paste") return MenuItem::paste;
    if (name == "selectAll") return MenuItem::selectAll;
    return MenuItem::other;
  }

  void limitContextMenu() {
    auto view11 = com::query<ICoreWebView2_11>(view_.get(), IID_ICoreWebView2_11);
    HRESULT added = E_NOINTERFACE;
    if (view11) {
      added = view11->add_ContextMenuRequested(
          handler<ICoreWebView2ContextMenuRequestedEventHandler>(
              IID_ICoreWebView2ContextMenuRequestedEventHandler,
              [](ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args) -> HRESULT {
                Ref<ICoreWebView2ContextMenuItemCollection> items;
                if (FAILED(args->get_MenuItems(items.put()))) return S_OK;
                UINT32 count = 0;
                items->get_Count(&count);
                for (UINT32 i = count; i-- > 0;) {
                  Ref<ICoreWebView2ContextMenuItem> item;
                  if (FAILED(items->GetValueAtIndex(i, item.put()))) continue;
                  LPWSTR name = nullptr;
                  item->get_Name(&name);
                  if (!keptInContextMenu(menuItem(take(name)))) items->RemoveValueAtIndex(i);
                }
                items->get_Count(&count);
                if (count == 0) args->put_Handled(TRUE);  // no menu at all
                return S_OK;
              })
              .get(),
          &token_);
    }
    if (FAILED(added)) {
      // A runtime without the menu event: no menu rather than the full one.
      Ref<ICoreWebView2Settings> settings;
      if (SUCCEEDED(view_->get_Settings(settings.put()))) settings->put_AreDefaultContextMenusEnabled(FALSE);
    }
  }

  void addScript(const std::string& source) {
    check(view_->AddScriptToExecuteOnDocumentCreated(widen(source).c_str(), nullptr), "cannot prepare the page");
  }

  HRESULT serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
    Ref<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put()))) return S_OK;
    LPWSTR uri = nullptr, method = nullptr;
    request->get_Uri(&uri);
    request->get_Method(&method);
    std::string uriText = take(uri), methodText = take(method);
    SchemeResponse answer = page_.serve(SchemeRequest{uriText, methodText});

    auto body = Ref<IStream>::adopt(
        SHCreateMemStream(reinterpret_cast<const BYTE*>(answer.body.data()), static_cast<UINT>(answer.body.size())));
    std::wstring headers;
    for (const auto& [name, value] : responseHeaders(answer)) {
      headers += (headers.empty() ? L"" : L"\r\n") + widen(name) + L": " + widen(value);
    }
    std::wstring reason = answer.status == 200 ? L"OK" : answer.status == 404 ? L"Not Found" : L"Error";
    Ref<ICoreWebView2WebResourceResponse> response;
    HRESULT made = environment_->CreateWebResourceResponse(body.get(), answer.status, reason.c_str(), headers.c_str(),
                                                           response.put());
    return SUCCEEDED(made) ? args->put_Response(response.get()) : made;
  }

  HRESULT onMessage(ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR source = nullptr, text = nullptr;
    args->get_Source(&source);
    std::string sourceText = take(source);
    if (FAILED(args->TryGetWebMessageAsString(&text))) return S_OK;  // not a call
    std::string message = take(text);
    if (message == kFlushedMessage) {
      if (onPackagedOrigin(app_.origin, sourceText)) pageAnswered();
      return S_OK;
    }
    // Judged by the document that sent the message, as the web view reports it.
    CallContext context{app_.window.label, sourceText};
    std::weak_ptr<WebView2Host*> alive = alive_;
    page_.onMessage(context, message, [alive](std::string reply) {
      auto self = alive.lock();
      if (self == nullptr || !(*self)->view_) return;
      // A reply goes only to a packaged page: never hand a result to whatever page replaced the caller.
      LPWSTR shown = nullptr;
      (*self)->view_->get_Source(&shown);
      if (!onPackagedOrigin((*self)->app_.origin, take(shown))) return;
      (*self)->view_->PostWebMessageAsString(widen(reply).c_str());
    });
    return S_OK;
  }

  void pageAnswered() {
    if (!flushed_) return;
    auto answered = std::move(flushed_);
    flushed_ = nullptr;
    answered();
  }

  HWND window_;
  const AppDescription& app_;
  PageSetup& page_;
  NativeCapabilities& native_;
  WebViewFatal fatal_;
  CreateEnvironment createEnvironment_;
  std::wstring dataFolder_;
  std::string origin_;
  std::function<void()> flushed_;  // set while the page is asked to flush before the window closes
  bool closing_ = false;           // from the first close or session end on
  RestartBudget restarts_;
  Later later_;                     // the restarts, run once the event that asked for them has returned
  EventRegistrationToken token_{};  // handlers go with the web view; their tokens are not needed
  Ref<ICoreWebView2Environment> environment_;
  Ref<ICoreWebView2Controller> controller_;
  Ref<ICoreWebView2> view_;
  // Completions that may come after this host is gone (the window closed meanwhile) hold it weakly.
  std::shared_ptr<WebView2Host*> alive_ = std::make_shared<WebView2Host*>(this);
};

}  // namespace

std::unique_ptr<WebViewHost> makeWebView(HWND window, const AppDescription& app, PageSetup& page,
                                         NativeCapabilities& native, WebViewFatal fatal) {
  auto host = std::make_unique<WebView2Host>(window, app, page, native, std::move(fatal));
  struct Outcome {
    bool done = false;
    WebView2Host::Failure failure;
  };
  auto outcome = std::make_shared<Outcome>();
  auto failure = host->start([outcome](WebView2Host::Failure why) {
    outcome->done = true;
    outcome->failure = std::move(why);
  });
  if (failure) throw *failure;

  // The seam is synchronous: wait here, still pumping messages, until the web view exists or fails.
  MSG message{};
  BOOL got = TRUE;
  while (!outcome->done && (got = GetMessageW(&message, nullptr, 0, 0)) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  if (!outcome->done) {
    // The program is ending (the window was closed first): leave the quit for the event loop.
    PostQuitMessage(got == 0 ? static_cast<int>(message.wParam) : 0);
    return nullptr;
  }
  // Closed during start-up: whatever creation answered, the user asked for nothing more.
  if (!IsWindow(window)) return nullptr;
  if (outcome->failure) throw *outcome->failure;
  return host;
}

}  // namespace quillet
