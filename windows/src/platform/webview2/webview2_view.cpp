// The web view of the Windows program: Microsoft Edge WebView2 inside the Win32 window.
//
// Compiled only when the WebView2 SDK is given (QUILLET_WEBVIEW2_SDK, the SDK's include directory and
// its WebView2LoaderStatic library beside it). This project's machines cannot install that SDK, so this
// unit has not been compiled or run here; everything around it (window, clipboard, URL opener, resources,
// packed table, core) is built and tested under Wine.

#include <windows.h>
#include <shlwapi.h>
#include <shlobj.h>
#include <wrl.h>

#include <WebView2.h>
#include <WebView2EnvironmentOptions.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/bridge_script.hpp"
#include "core/close_wait.hpp"
#include "core/navigation.hpp"
#include "platform/win32/text.hpp"
#include "platform/win32/win32_backend.hpp"

namespace quillet {

namespace {

using Microsoft::WRL::Callback;
using Microsoft::WRL::ComPtr;
using Microsoft::WRL::Make;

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

void check(HRESULT result, const char* what) {
  if (FAILED(result)) throw StartError(std::string(what) + ": " + describe(result));
}

// Takes a CoTaskMem string from a WebView2 getter.
std::string take(LPWSTR text) {
  std::string out = text != nullptr ? narrow(text) : std::string();
  CoTaskMemFree(text);
  return out;
}

// What the asynchronous creation hands back. Shared with the completion handlers, which may run after
// the waiting function has given up (the window was closed during start-up).
struct Creation {
  bool done = false;
  HRESULT outcome = S_OK;
  ComPtr<ICoreWebView2Environment> environment;
  ComPtr<ICoreWebView2Controller> controller;
};

class WebView2Host final : public WebViewHost {
 public:
  WebView2Host(const AppDescription& app, PageSetup& page, NativeCapabilities& native, ComPtr<ICoreWebView2Environment> environment,
               ComPtr<ICoreWebView2Controller> controller)
      : app_(app), page_(page), native_(native), environment_(std::move(environment)), controller_(std::move(controller)) {
    origin_ = std::string(app.origin.scheme) + "://" + std::string(app.origin.host);
    configure();
  }

  ~WebView2Host() override {
    view_ = nullptr;
    if (controller_ != nullptr) controller_->Close();
  }

  void resize(const RECT& bounds) override { controller_->put_Bounds(bounds); }

  // ExecuteScript does not wait for a promise, so the page posts a message once its answer is in (or it
  // failed); a script that cannot run answers at once.
  void beforeClose(std::function<void()> answered) override {
    flushed_ = std::move(answered);
    std::string script = std::string("(async (keys) => { ") + kBeforeCloseBody + " })().then(() => 0, () => 0)" +
                         ".then(() => window.chrome.webview.postMessage('" + kFlushedMessage + "'));";
    HRESULT asked = view_->ExecuteScript(widen(script).c_str(),
                                         Callback<ICoreWebView2ExecuteScriptCompletedHandler>([this](HRESULT result, LPCWSTR) {
                                           if (FAILED(result)) pageAnswered();
                                           return S_OK;
                                         }).Get());
    if (FAILED(asked)) pageAnswered();
  }

 private:
  void configure() {
    check(controller_->get_CoreWebView2(&view_), "cannot reach the web view");
    ComPtr<ICoreWebView2Settings> settings;
    check(view_->get_Settings(&settings), "cannot reach the web view's settings");
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    ComPtr<ICoreWebView2Settings3> settings3;
    if (SUCCEEDED(settings.As(&settings3))) settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);

    std::string transport = kBridgeTransport;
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

    // The window stays on its page: the top frame's navigations are judged before they start, and a
    // request for a second window is never granted.
    check(view_->add_NavigationStarting(
              Callback<ICoreWebView2NavigationStartingEventHandler>(
                  [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                    LPWSTR uri = nullptr;
                    args->get_Uri(&uri);
                    if (!judge(take(uri), true)) args->put_Cancel(TRUE);
                    return S_OK;
                  })
                  .Get(),
              nullptr),
          "cannot guard the page");
    check(view_->add_NewWindowRequested(
              Callback<ICoreWebView2NewWindowRequestedEventHandler>(
                  [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                    LPWSTR uri = nullptr;
                    args->get_Uri(&uri);
                    judge(take(uri), false);
                    args->put_Handled(TRUE);
                    return S_OK;
                  })
                  .Get(),
              nullptr),
          "cannot guard the page");
    limitContextMenu();

    std::wstring start = widen(origin_ + "/" + std::string(app_.window.page));
    check(view_->Navigate(start.c_str()), "cannot load the packaged page");
  }

  // True when the window may go there itself; web and mail addresses go to the system instead.
  bool judge(const std::string& uri, bool inWindow) {
    NavigationVerdict verdict = judgeNavigation(app_, uri);
    if (verdict == NavigationVerdict::openOutside) native_.openUrl(uri);
    return inWindow && verdict == NavigationVerdict::allow;
  }

  // The web view's own menu would offer to open links and images, reload, print, inspect: only the
  // editing items stay.
  void limitContextMenu() {
    ComPtr<ICoreWebView2_11> view11;
    if (FAILED(view_.As(&view11))) {
      ComPtr<ICoreWebView2Settings> settings;
      if (SUCCEEDED(view_->get_Settings(&settings))) settings->put_AreDefaultContextMenusEnabled(FALSE);
      return;
    }
    view11->add_ContextMenuRequested(
        Callback<ICoreWebView2ContextMenuRequestedEventHandler>(
            [](ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args) {
              ComPtr<ICoreWebView2ContextMenuItemCollection> items;
              if (FAILED(args->get_MenuItems(&items))) return S_OK;
              UINT32 count = 0;
              items->get_Count(&count);
              for (UINT32 i = count; i-- > 0;) {
                ComPtr<ICoreWebView2ContextMenuItem> item;
                if (FAILED(items->GetValueAtIndex(i, &item))) continue;
                LPWSTR name = nullptr;
                item->get_Name(&name);
                std::string kept = take(name);
                if (kept != "cut" && kept != "copy" && kept != "paste" && kept != "selectAll") items->RemoveValueAtIndex(i);
              }
              items->get_Count(&count);
              if (count == 0) args->put_Handled(TRUE);  // no menu at all
              return S_OK;
            })
            .Get(),
        nullptr);
  }

  void addScript(const std::string& source) { view_->AddScriptToExecuteOnDocumentCreated(widen(source).c_str(), nullptr); }

  HRESULT serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    args->get_Request(&request);
    LPWSTR uri = nullptr, method = nullptr;
    request->get_Uri(&uri);
    request->get_Method(&method);
    std::string uriText = take(uri), methodText = take(method);
    SchemeResponse answer = page_.serve(SchemeRequest{uriText, methodText});

    ComPtr<IStream> body;
    body.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(answer.body.data()), static_cast<UINT>(answer.body.size())));
    std::wstring headers = L"Content-Type: " + widen(answer.contentType);
    std::wstring reason = answer.status == 200 ? L"OK" : answer.status == 404 ? L"Not Found" : L"Error";
    ComPtr<ICoreWebView2WebResourceResponse> response;
    HRESULT result =
        environment_->CreateWebResourceResponse(body.Get(), answer.status, reason.c_str(), headers.c_str(), &response);
    return SUCCEEDED(result) ? args->put_Response(response.Get()) : result;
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
    page_.onMessage(context, message, [this](std::string reply) {
      // A reply goes only to a packaged page: never hand a result to whatever page replaced the caller.
      LPWSTR shown = nullptr;
      view_->get_Source(&shown);
      if (!onPackagedOrigin(app_.origin, take(shown))) return;
      view_->PostWebMessageAsString(widen(reply).c_str());
    });
    return S_OK;
  }

  void pageAnswered() {
    if (!flushed_) return;
    auto answered = std::move(flushed_);
    flushed_ = nullptr;
    answered();
  }

  const AppDescription& app_;
  PageSetup& page_;
  NativeCapabilities& native_;
  std::string origin_;
  std::function<void()> flushed_;  // set while the page is asked to flush before the window closes
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> view_;
};

std::wstring dataFolder(const AppDescription& app) {
  // Per-user data named after the identifier, so web storage (the sign-in) survives a restart.
  PWSTR localAppData = nullptr;
  check(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &localAppData), "cannot find the user's data folder");
  std::wstring folder = std::wstring(localAppData) + L"\\" + widen(app.identity.identifier);
  CoTaskMemFree(localAppData);
  return folder;
}

}  // namespace

std::unique_ptr<WebViewHost> makeWebView(HWND window, const AppDescription& app, PageSetup& page,
                                         NativeCapabilities& native) {
  // Secure: the page must be a secure context (crypto.randomUUID, https fetches without mixed-content
  // blocking). Allowed origins: the page's own fetches and module scripts are CORS requests.
  std::wstring scheme = widen(app.origin.scheme);
  std::wstring origin = scheme + L"://" + widen(app.origin.host);
  auto options = Make<CoreWebView2EnvironmentOptions>();
  const wchar_t* allowed[] = {origin.c_str()};
  auto registration = Make<CoreWebView2CustomSchemeRegistration>(scheme.c_str());
  registration->put_TreatAsSecure(TRUE);
  registration->put_HasAuthorityComponent(TRUE);
  registration->SetAllowedOrigins(1, allowed);
  ICoreWebView2CustomSchemeRegistration* registrations[] = {registration.Get()};
  ComPtr<ICoreWebView2EnvironmentOptions4> options4;
  check(options.As(&options4), "this WebView2 runtime cannot serve a custom scheme");
  check(options4->SetCustomSchemeRegistrations(1, registrations), "cannot register the packaged origin");

  auto creation = std::make_shared<Creation>();
  HRESULT started = CreateCoreWebView2EnvironmentWithOptions(
      nullptr, dataFolder(app).c_str(), options.Get(),
      Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
          [creation, window](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
            if (FAILED(result) || !IsWindow(window)) {
              creation->outcome = FAILED(result) ? result : E_ABORT;
              creation->done = true;
              return S_OK;
            }
            creation->environment = environment;
            HRESULT asked = environment->CreateCoreWebView2Controller(
                window, Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                            [creation](HRESULT created, ICoreWebView2Controller* controller) -> HRESULT {
                              creation->outcome = created;
                              if (SUCCEEDED(created)) creation->controller = controller;
                              creation->done = true;
                              return S_OK;
                            })
                            .Get());
            if (FAILED(asked)) {
              creation->outcome = asked;
              creation->done = true;
            }
            return S_OK;
          })
          .Get());
  check(started, "cannot start the web view");

  // The seam is synchronous: wait here, still pumping messages, until the web view exists or fails.
  MSG message{};
  BOOL got = TRUE;
  while (!creation->done && (got = GetMessageW(&message, nullptr, 0, 0)) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  if (!creation->done) {
    // The window was closed before the web view was ready: leave the quit for the event loop.
    PostQuitMessage(got == 0 ? static_cast<int>(message.wParam) : 0);
    return nullptr;
  }
  check(creation->outcome, "cannot create the web view");
  if (!IsWindow(window)) {
    creation->controller->Close();
    return nullptr;
  }
  return std::make_unique<WebView2Host>(app, page, native, creation->environment, creation->controller);
}

}  // namespace quillet
