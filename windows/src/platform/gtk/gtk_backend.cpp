// The Linux back end: GTK 3 window, WebKitGTK 4.1 web view, GTK clipboard, xdg-open.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/bridge_script.hpp"
#include "core/close_wait.hpp"
#include "core/downloads.hpp"
#include "core/navigation.hpp"
#include "core/page_policy.hpp"
#include "core/start_failure.hpp"
#include "core/web_permissions.hpp"
#include "platform/backend.hpp"

namespace quillet {

namespace {

// Script world that alone can reach the native message channel. Pages see only the bridge object; a
// page of another origin, or a frame inside ours, gets neither the object nor the channel.
constexpr const char* kBridgeWorld = "quillet-bridge";
constexpr const char* kChannel = "quillet";

// The bridge object's channel: DOM events to and from the relay in the bridge world.
constexpr const char* kBridgeTransport = R"JS(() => {
    const dispatch = window.dispatchEvent.bind(window);
    const Event = window.CustomEvent;
    return {
      send: (message) => dispatch(new Event('quillet-bridge-call', { detail: message })),
      listen: (deliver) => window.addEventListener('quillet-bridge-reply', (event) => deliver(event.detail)),
    };
  })JS";

// Runs in the bridge world: forwards calls to native code and hands the replies back to the page.
constexpr const char* kRelayScript = R"JS((() => {
  'use strict';
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillet;
  if (!channel) return;
  const answer = (reply) => window.dispatchEvent(new CustomEvent('quillet-bridge-reply', { detail: reply }));
  window.addEventListener('quillet-bridge-call', (event) => {
    const message = event.detail;
    if (typeof message !== 'string') return;
    channel.postMessage(message).then(answer, (error) => {
      let id = null;
      try {
        id = JSON.parse(message).id;
      } catch {}
      answer(JSON.stringify({ id, ok: false, error: String(error) }));
    });
  });
})();
)JS";

template <typename T>
struct GObjectDeleter {
  void operator()(T* object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

std::string joinPath(const char* base, std::string_view leaf) {
  gchar* path = g_build_filename(base, std::string(leaf).c_str(), nullptr);
  std::string out(path);
  g_free(path);
  return out;
}

class GtkBackend final : public Backend {
 public:
  ~GtkBackend() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }

  void createMainWindow(const AppDescription& app, FileTable icons, PageSetup page) override {
    if (!gtk_init_check(nullptr, nullptr)) throw StartError("cannot open the display");
    app_ = &app;
    page_ = std::move(page);
    g_set_prgname(std::string(app.identity.identifier).c_str());
    g_set_application_name(std::string(app.identity.displayName).c_str());

    scheme_ = std::string(app.origin.scheme);
    originPattern_ = scheme_ + "://" + std::string(app.origin.host) + "/*";
    pageUri_ = scheme_ + "://" + std::string(app.origin.host) + "/" + std::string(app.window.page);

    // Per-user data named after the identifier, so web storage (the sign-in) survives a restart.
    GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
        "base-data-directory", joinPath(g_get_user_data_dir(), app.identity.identifier).c_str(), "base-cache-directory",
        joinPath(g_get_user_cache_dir(), app.identity.identifier).c_str(), nullptr));
    context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));

    // Secure: without it the page is no secure context, and APIs the interface needs (crypto.randomUUID,
    // fetch to https without mixed-content blocking) are withheld. CORS-enabled: module scripts are
    // fetched in CORS mode, so without it the page could not load its own scripts, and its requests
    // would carry no usable Origin for the service to allow.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme_.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme_.c_str());
    webkit_web_context_register_uri_scheme(context_.get(), scheme_.c_str(), &GtkBackend::onSchemeRequest, this,
                                           nullptr);
    // An export is the page's own download: the user picks where it goes in GTK's save dialog, instead of
    // the engine writing it to the downloads folder unasked.
    g_signal_connect(context_.get(), "download-started", G_CALLBACK(&GtkBackend::onDownloadStarted), this);

    content_.reset(webkit_user_content_manager_new());
    g_signal_connect(content_.get(), (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                     G_CALLBACK(&GtkBackend::onScriptMessage), this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), kChannel,
                                                                                kBridgeWorld)) {
      throw StartError("cannot register the bridge channel");
    }
    addScript(bridgeObjectScript(kBridgeTransport).c_str(), nullptr);
    addScript(kRelayScript, kBridgeWorld);
    for (const auto& script : page_.pageScripts) addScript(script.c_str(), nullptr);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                                         content_.get(), nullptr));
    if (view_ == nullptr) throw StartError("cannot create the web view");
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkBackend::onDecidePolicy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&GtkBackend::onCreate), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(&GtkBackend::onContextMenu), nullptr);
    g_signal_connect(view_, "key-press-event", G_CALLBACK(&GtkBackend::onKeyPress), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkBackend::onLoadChanged), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(&GtkBackend::onPermissionRequest), this);
    // Before the engine's own handler, which may turn a drop the page does not take into a navigation.
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(&GtkBackend::onDragDataReceived), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), std::string(app.window.title).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), app.window.width, app.window.height);
    GdkGeometry limits{};
    limits.min_width = app.window.minWidth;
    limits.min_height = app.window.minHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MIN_SIZE);
    if (app.window.centred) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    setIcons(icons);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkBackend::onDeleteEvent), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkBackend::onDestroy), this);

    webkit_web_view_load_uri(view_, pageUri_.c_str());
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }

  int runEventLoop() override {
    gtk_main();
    return 0;
  }

  void readClipboardText(Reply reply) override {
    // Asks what the owner offers first: some owners answer any request with their data, an image too.
    auto* pending = new Reply(std::move(reply));
    gtk_clipboard_request_targets(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard* clipboard, GdkAtom* targets, gint count, gpointer owned) {
          GdkAtom utf8 = gdk_atom_intern_static_string("UTF8_STRING");
          if (targets == nullptr || !gtk_targets_include_text(targets, count)) {
            onClipboardText(clipboard, nullptr, owned);
          } else if (std::find(targets, targets + count, utf8) != targets + count) {
            // Taken byte for byte: GTK's text conversion rewrites line endings ("\r\n" → "\n"), and a
            // text must read back exactly as it was written.
            gtk_clipboard_request_contents(clipboard, utf8, &GtkBackend::onClipboardUtf8, owned);
          } else {
            gtk_clipboard_request_text(clipboard, &GtkBackend::onClipboardText, owned);
          }
        },
        pending);
  }

  Outcome writeClipboardText(const std::string& text) override {
    // X selections carry text as NUL-terminated; a NUL would silently cut the text short.
    if (text.find('\0') != std::string::npos) return Outcome::failure("clipboard text cannot contain NUL");
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Lets a clipboard manager keep the text after the window closes.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    return Outcome::success();
  }

  void openUrl(const std::string& url, Reply reply) override {
    // Passed as one argument, never through a shell; the scheme was checked before we got here.
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
      std::string description = std::string("cannot hand the address to the system: ") + error->message;
      g_error_free(error);
      return reply(Outcome::failure(description));
    }
    reply(Outcome::success());
  }

  // A navigation's address for the system: nobody waits for the answer.
  void openOutside(const std::string& url) {
    openUrl(url, [](Outcome) {});
  }

 private:
  void addScript(const char* source, const char* world) {
    const gchar* allow[] = {originPattern_.c_str(), nullptr};
    WebKitUserScript* script =
        world == nullptr
            ? webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr)
            : webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, allow, nullptr);
    webkit_user_content_manager_add_script(content_.get(), script);
    webkit_user_script_unref(script);
  }

  void setIcons(FileTable icons) {
    GList* list = nullptr;
    for (const auto& file : icons) {
      auto bytes = unpack(file);
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
      bool loaded = bytes && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()),
                                                     bytes->size(), nullptr);
      loaded = gdk_pixbuf_loader_close(loader, nullptr) && loaded;
      if (GdkPixbuf* pixbuf = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
        list = g_list_append(list, g_object_ref(pixbuf));
      } else {
        // A missing icon is no reason to refuse to start.
        g_printerr("window icon %.*s could not be read\n", static_cast<int>(file.path.size()), file.path.data());
      }
      g_object_unref(loader);
    }
    gtk_window_set_icon_list(GTK_WINDOW(window_), list);
    g_list_free_full(list, g_object_unref);
  }

  static void onClipboardUtf8(GtkClipboard* clipboard, GtkSelectionData* data, gpointer owned) {
    gint length = gtk_selection_data_get_length(data);
    if (length < 0) {
      onClipboardText(clipboard, nullptr, owned);
      return;
    }
    gchar* valid = g_utf8_make_valid(reinterpret_cast<const gchar*>(gtk_selection_data_get_data(data)), length);
    onClipboardText(clipboard, valid, owned);
    g_free(valid);
  }

  static void onClipboardText(GtkClipboard*, const gchar* text, gpointer owned) {
    std::unique_ptr<Reply> reply(static_cast<Reply*>(owned));
    (*reply)(text != nullptr ? Outcome::success(std::string(text)) : Outcome::failure("the clipboard holds no text"));
  }

  static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    SchemeResponse answer = self->page_.serve(SchemeRequest{
        .uri = webkit_uri_scheme_request_get_uri(request),
        .method = method != nullptr ? method : "GET",
    });
    auto* body = new std::string(std::move(answer.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer owned) { delete static_cast<std::string*>(owned); }, body);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
    g_bytes_unref(bytes);
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), answer.contentType.c_str());
    // The content type above is what the engine goes by; the header makes it visible to fetch() as well.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : responseHeaders(answer)) {
      soup_message_headers_replace(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  static gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    std::string message = text != nullptr ? text : "";
    g_free(text);

    // Judged by what the web view shows, not by anything the page says about itself.
    const gchar* shown = webkit_web_view_get_uri(self->view_);
    CallContext context{self->app_->window.label, shown != nullptr ? shown : ""};

    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    self->page_.onMessage(context, message, [js, reply](std::string encoded) {
      JSCValue* answer = jsc_value_new_string(js, encoded.c_str());
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
    return TRUE;
  }

  // Every navigation (a link, a script, a form, a redirect, a dropped file or link, a request for a new
  // window) is judged here, before anything is fetched. WebKitGTK does not say whether the window or a
  // frame inside it navigates, so frames follow the window's rule: the interface embeds nothing from
  // elsewhere; the page's own empty and inline frames are its own.
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* self = static_cast<GtkBackend*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string target = uri != nullptr ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && madeByThePage(target)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // A file the page made (an export) is saved, whatever the link asked for.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && isPageFile(self->app_->origin, target)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    // A link or file dropped where the page did not take it is neither shown here nor handed to the system.
    if (self->wasJustDropped(target)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    NavigationVerdict verdict = judgeNavigation(*self->app_, target);
    // A second window is never made; its address is judged as if the window itself went there.
    if (verdict == NavigationVerdict::allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (verdict == NavigationVerdict::openOutside) self->openOutside(target);
    return TRUE;
  }

  // The addresses a drop carries, noted as it arrives; the engine's navigation to one of them, if the page
  // leaves the drop to it, comes a moment later.
  static void onDragDataReceived(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                                 gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    backend->dropped_.clear();
    backend->droppedAt_ = std::chrono::steady_clock::now();
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
      for (gchar** uri = uris; *uri != nullptr; ++uri) backend->dropped_.emplace_back(*uri);
      g_strfreev(uris);
    }
    if (guchar* text = gtk_selection_data_get_text(data)) {
      gchar** lines = g_strsplit(reinterpret_cast<const gchar*>(text), "\n", -1);
      for (gchar** line = lines; *line != nullptr; ++line) {
        if (gchar* trimmed = g_strstrip(*line); *trimmed != '\0') backend->dropped_.emplace_back(trimmed);
      }
      g_strfreev(lines);
      g_free(text);
    }
  }

  // Long enough for the engine to ask about the drop's navigation, short enough that a link the user
  // clicks later is never taken for it.
  static constexpr std::chrono::seconds kDropNavigationWindow{5};

  bool wasJustDropped(const std::string& target) const {
    return std::chrono::steady_clock::now() - droppedAt_ < kDropNavigationWindow &&
           std::find(dropped_.begin(), dropped_.end(), target) != dropped_.end();
  }

  static void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer self) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(&GtkBackend::onDecideDestination), self);
  }

  // GTK's save dialog, in the downloads folder with the page's name for the file; the download waits for
  // it (answered later, which the engine allows since 2.40) and is cancelled if the user cancels.
  static gboolean onDecideDestination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new("保存文件", self->window_ != nullptr ? GTK_WINDOW(self->window_) : nullptr,
                                    GTK_FILE_CHOOSER_ACTION_SAVE, "保存", "取消");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    const gchar* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    const bool hasDownloads = downloads != nullptr && g_file_test(downloads, G_FILE_TEST_IS_DIR);
    gtk_file_chooser_set_current_folder(chooser, hasDownloads ? downloads : g_get_home_dir());
    gtk_file_chooser_set_current_name(chooser, savedFileName(suggested != nullptr ? suggested : "").c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(&GtkBackend::onSaveChosen), g_object_ref(download));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return TRUE;
  }

  static void onSaveChosen(GtkNativeDialog* dialog, gint response, gpointer owned) {
    auto* download = static_cast<WebKitDownload*>(owned);
    gchar* uri = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog)) : nullptr;
    if (uri != nullptr) {
      // The dialog has asked about replacing an existing file already.
      webkit_download_set_allow_overwrite(download, TRUE);
      webkit_download_set_destination(download, uri);
      g_free(uri);
    } else {
      webkit_download_cancel(download);
    }
    g_object_unref(download);
    g_object_unref(dialog);
  }

  // Reading the clipboard (the spreadsheet does on every paste into its grid) is the packaged page's own;
  // every other request is refused here rather than left to the engine's default.
  static gboolean onPermissionRequest(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    WebPermission asked =
        WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request) ? WebPermission::clipboardRead : WebPermission::other;
    const gchar* shown = webkit_web_view_get_uri(view);
    if (grantsWebPermission(*self->app_, asked, shown != nullptr ? shown : "")) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }

  // A script's request for a second window (window.open): none is made, and a web or mail address it
  // asked for goes to the system.
  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && judgeNavigation(*self->app_, uri) == NavigationVerdict::openOutside) self->openOutside(uri);
    return nullptr;
  }

  static MenuItem menuItem(WebKitContextMenuAction action) {
    switch (action) {
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        return MenuItem::cut;
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        return MenuItem::copy;
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        return MenuItem::paste;
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        return MenuItem::selectAll;
      default:
        return MenuItem::other;
    }
  }

  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*, gpointer) {
    std::vector<WebKitContextMenuItem*> kept;
    for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next) {
      auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
      if (keptInContextMenu(menuItem(webkit_context_menu_item_get_stock_action(entry)))) {
        kept.push_back(static_cast<WebKitContextMenuItem*>(g_object_ref(entry)));
      }
    }
    webkit_context_menu_remove_all(menu);
    for (auto* entry : kept) {
      webkit_context_menu_append(menu, entry);
      g_object_unref(entry);
    }
    return kept.empty();  // TRUE: no menu at all
  }

  // Counted before WebKit's own handler (see KeyCount).
  static gboolean onKeyPress(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkBackend*>(data)->keys_.pressed();
    return FALSE;
  }

  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkBackend*>(data)->keys_.pageLoaded();
  }

  // A close request (the close button, Alt+F4, the window manager) first lets the page flush.
  static gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkBackend*>(data)->close_.requested();
    return TRUE;
  }

  void askPageToFlush() {
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "keys", "u", keys_.count());
    GVariant* keys = g_variant_ref_sink(g_variant_dict_end(&arguments));
    webkit_web_view_call_async_javascript_function(view_, kBeforeCloseBody, -1, keys, nullptr, nullptr, nullptr,
                                                   &GtkBackend::onFlushed, this);
    g_variant_unref(keys);
  }

  // Any answer closes, a failure too: a page that cannot answer has nothing more to send.
  static void onFlushed(GObject* view, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value != nullptr) g_object_unref(value);
    if (error != nullptr) g_error_free(error);
    static_cast<GtkBackend*>(data)->close_.answered();
  }

  void setCloseTimer(std::chrono::milliseconds left) {
    closeDeadline_ = g_timeout_add(static_cast<guint>(left.count()), &GtkBackend::onFlushDeadline, this);
  }

  static gboolean onFlushDeadline(gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    self->closeDeadline_ = 0;
    self->close_.timerFired();
    return G_SOURCE_REMOVE;
  }

  void stopCloseTimer() {
    if (closeDeadline_ != 0) g_source_remove(closeDeadline_);
    closeDeadline_ = 0;
  }

  static void onDestroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    self->window_ = nullptr;
    self->view_ = nullptr;
    gtk_main_quit();
  }

  const AppDescription* app_ = nullptr;
  PageSetup page_;
  std::string scheme_;
  std::string originPattern_;
  std::string pageUri_;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitUserContentManager> content_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  CloseFlow close_{{
      .askPage = [this] { askPageToFlush(); },
      .setTimer = [this](std::chrono::milliseconds left) { setCloseTimer(left); },
      .stopTimer = [this] { stopCloseTimer(); },
      .close =
          [this] {
            if (window_ != nullptr) gtk_widget_destroy(window_);
          },
  }};
  guint closeDeadline_ = 0;  // set while the page is flushing before the window closes
  KeyCount keys_;
  std::vector<std::string> dropped_;  // what the last drop carried
  std::chrono::steady_clock::time_point droppedAt_{};
};

}  // namespace

std::unique_ptr<Backend> makeBackend() {
  return std::make_unique<GtkBackend>();
}

void reportStartFailure(const AppDescription& app, const StartError& error) {
  g_printerr("%s\n", startFailureMessage(app, error.what()).c_str());
}

}  // namespace quillet
