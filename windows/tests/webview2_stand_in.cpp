// A stand-in for WebView2Loader.dll, for the tests under Wine, where the real WebView2 Runtime cannot run.
// It exports CreateCoreWebView2EnvironmentWithOptions and implements just the interfaces the web view unit
// (src/platform/webview2/) uses: it records every call as a JSON line, and raises the events a test's
// script asks for. What it proves is the program's glue around WebView2, not the runtime.
//
//   QUILLET_STAND_IN_LOG     the file the records are appended to
//   QUILLET_STAND_IN_SCRIPT  a JSON object: how creation goes ("environmentResult", "closeWhile"), the
//                            runtime ("browserVersion"; "browserDies": its browser process ends right after
//                            each web view is made) and the "steps" to run, in order, once the first web
//                            view exists
//
// Written against the SDK's C declarations (CINTERFACE): every slot of a table starts as a stub that
// records its number and answers E_NOTIMPL, so a call the stand-in does not know still shows in the log.

#define CINTERFACE
#include <windows.h>
#include <shlwapi.h>

#include <WebView2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

using nlohmann::json;

namespace {

// Converts to UTF-8 in two passes, first asking for the length, then filling the buffer. The
// length -1 makes Windows count the terminating zero too, so the last character is dropped: "é"
// measures 3 bytes, is written as 3, and comes back as 2. Null and empty text both give an empty
// string.
std::string narrow(const wchar_t* text) {
  if (text == nullptr || *text == 0) return {};
  int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
  out.pop_back();
  return out;
}

// The reverse of narrow. Here the size is passed explicitly, so no terminator is counted and
// nothing has to be trimmed. Empty text returns early because MultiByteToWideChar treats a source
// length of 0 as an error.
std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
  return out;
}

// Response bodies can hold any bytes, which a JSON string cannot, so runStep logs them in this
// form. Each group of three bytes becomes four digits, and a short last group is padded with "=".
std::string base64(const std::string& bytes) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // For "Ma" the value is 0x4D6100. Its top three six-bit groups are 19, 22 and 4, giving "TWE",
    // and the absent third byte gives "=", so the result is "TWE=". The casts to unsigned char
    // keep bytes above 0x7F from being sign-extended over their neighbours.
    unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 2]);
    out += digits[(value >> 18) & 63];
    out += digits[(value >> 12) & 63];
    out += i + 1 < bytes.size() ? digits[(value >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? digits[value & 63] : '=';
  }
  return out;
}

// Writes one compact JSON object per line; line breaks inside strings come out escaped, so a
// record cannot spill onto a second line. Without a log path, or if the file cannot be opened,
// records are dropped and the rest runs as usual.
void record(json entry) {
  // Opened once, on the first record, and kept open until the process ends. Append mode leaves the
  // records of an earlier process in place.
  static FILE* log = [] {
    const char* path = std::getenv("QUILLET_STAND_IN_LOG");
    return path != nullptr ? std::fopen(path, "ab") : nullptr;
  }();
  if (log == nullptr) return;
  // Text that is not valid UTF-8 would make dump throw; the replace handler puts a substitute
  // character there instead.
  std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::fwrite(line.data(), 1, line.size(), log);
  // Flushed after each record, so what was logged before a crash or an abrupt exit is still in the
  // file.
  std::fflush(log);
}

// A missing variable, an unreadable file and an empty file all count as an empty object, so
// creation succeeds and no steps run. Text that is not JSON makes json::parse throw.
json readScript() {
  const char* path = std::getenv("QUILLET_STAND_IN_SCRIPT");
  if (path == nullptr) return json::object();
  std::ifstream in(path, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return text.empty() ? json::object() : json::parse(text);
}

// Parsed on first use and then kept, so a change to the file or the variable after that has no
// effect.
const json& script() {
  static const json loaded = readScript();
  return loaded;
}

// Hands a string out by the COM rule: a fresh copy from CoTaskMemAlloc, which the caller frees
// with CoTaskMemFree. The size includes the terminator, so "ab" takes 3 characters, 6 bytes, and
// an empty string still yields a valid pointer to a lone zero.
HRESULT give(const std::wstring& text, LPWSTR* out) {
  if (out == nullptr) return E_POINTER;
  std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  std::memcpy(*out, text.c_str(), bytes);
  return S_OK;
}

// Runs `task` from the message loop, as the runtime calls its completion handlers.
std::map<UINT_PTR, std::function<void()>> tasks;
// With no window given, SetTimer chooses the id itself, and that id is the key into `tasks`. The
// callback runs when the thread that called this dispatches messages, so nothing happens until the
// caller returns to a message loop. Windows raises a delay below its minimum of 10 ms to that
// minimum, so 0 means soon, not at once.
void later(std::function<void()> task, UINT delay = 0) {
  UINT_PTR id = SetTimer(nullptr, 0, delay, [](HWND, UINT, UINT_PTR id, DWORD) {
    // Timers repeat until they are killed. This comes before the task runs because the task may
    // enter a message loop of its own, where the timer would otherwise fire again.
    KillTimer(nullptr, id);
    // Taking the node out of the map first lets the task schedule others freely and keeps the
    // function alive while it runs. A timer message that finds no entry does nothing.
    auto node = tasks.extract(id);
    if (!node.empty()) node.mapped()();
  });
  tasks.emplace(id, std::move(task));
}

// ---- objects: a table pointer first, as the C declarations have it; they live as long as the process ----

struct Header {
  // Has to stay at offset 0: a COM caller reads the method table from the first pointer of the
  // object. Giving Header or a derived struct a virtual function would put the compiler's own
  // pointer there and break each call.
  const void* table;
  // The interface name that unknownSlot logs.
  const char* name;
  std::vector<IID> answers;  // besides IUnknown
};

// Works for each object here, since it reads nothing beyond Header. The same pointer answers each
// interface in the list, which is possible because newer WebView2 interfaces extend the older
// tables at the end. IUnknown is tested inside the loop, so `answers` needs at least one entry for
// it to be found.
HRESULT STDMETHODCALLTYPE queryInterface(Header* self, REFIID iid, void** out) {
  for (const IID& known : self->answers) {
    if (IsEqualIID(iid, known) || IsEqualIID(iid, IID_IUnknown)) {
      *out = self;
      return S_OK;
    }
  }
  *out = nullptr;
  return E_NOINTERFACE;
}
// No counting takes place: the fixed results 2 and 1 tell callers that the object still lives.
// That is why runStep can read the event arguments, and a response the program has released, after
// the handler returns, and why getters hand out pointers without an AddRef.
ULONG STDMETHODCALLTYPE addRef(Header*) { return 2; }
ULONG STDMETHODCALLTYPE release(Header*) { return 1; }

// One function per slot number, since a table entry receives no hint of its own position. Slots
// count from 0 and include the three of IUnknown, so slot 3 is the first method the interface
// declares itself.
template <int Slot>
HRESULT STDMETHODCALLTYPE unknownSlot(Header* self) {
  record({{"call", "unimplemented"}, {"interface", self->name}, {"slot", Slot}});
  return E_NOTIMPL;
}

// Builds the table as a plain array of function pointers, in slot order, and copies its bytes over
// the C struct. The IUnknown entries are then replaced by working ones; the make functions replace
// those the program needs.
template <typename Table, std::size_t... Slots>
Table stubs(std::index_sequence<Slots...>) {
  using Stub = HRESULT(STDMETHODCALLTYPE*)(Header*);
  Stub all[] = {&unknownSlot<Slots>...};
  // Holds as long as the table consists of nothing but function pointers, which the copy below
  // depends on.
  static_assert(sizeof all == sizeof(Table));
  Table table;
  std::memcpy(&table, all, sizeof table);
  // The casts bridge the first parameter: the table expects a pointer to the interface, the shared
  // functions take a Header.
  table.QueryInterface = reinterpret_cast<decltype(table.QueryInterface)>(&queryInterface);
  table.AddRef = reinterpret_cast<decltype(table.AddRef)>(&addRef);
  table.Release = reinterpret_cast<decltype(table.Release)>(&release);
  return table;
}

// The number of slots follows from the table's size: a table of 80 bytes with 8-byte pointers gets
// stubs 0 to 9. A newer interface type thus gets its extra stubs without a change here.
template <typename Table>
Table stubs() {
  return stubs<Table>(std::make_index_sequence<sizeof(Table) / sizeof(void*)>());
}

// Turns the interface pointer a method receives back into the object behind it. Nothing is
// checked, so Object must be the type whose make function installed that table.
template <typename Object, typename Interface>
Object* self(Interface* raw) {
  return reinterpret_cast<Object*>(raw);
}

// ---- the objects the unit sees ----

struct Response : Header {
  int status = 0;
  std::wstring reason, headers;
  std::string body;
};

struct Request : Header {
  std::wstring uri, method;
};

struct ResourceRequestedArgs : Header {
  Request* request;
  // Stays null unless the handler calls put_Response; runStep reports null as "answered": false.
  Response* response = nullptr;
};

struct NavigationArgs : Header {
  std::wstring uri;
  BOOL user = TRUE;  // a click or a key, as against a page's script
  // FALSE at the start, so a handler that leaves it alone lets the navigation through.
  BOOL cancel = FALSE;
};

struct NewWindowArgs : Header {
  std::wstring uri;
  BOOL user = TRUE;
  BOOL handled = FALSE;
  // Notes whether the handler supplied a window of its own for the request; a null pointer passed
  // to put_NewWindow counts as none.
  bool windowGiven = false;
};

// Stands for both kinds of web message. `text` holds either the string that was posted or the
// serialised JSON value, and `isString` tells which.
struct MessageArgs : Header {
  std::wstring source;
  std::wstring text;
  bool isString = true;
};

struct ProcessFailedArgs : Header {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind;
};

struct KeyArgs : Header {
  COREWEBVIEW2_KEY_EVENT_KIND kind;
  UINT key;
};

struct PermissionArgs : Header {
  COREWEBVIEW2_PERMISSION_KIND kind;
  std::wstring uri;
  COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
  BOOL savesInProfile = TRUE;  // the runtime's default: an answer is kept for the origin
};

struct DownloadOperation : Header {
  std::wstring uri;
};

struct DownloadArgs : Header {
  DownloadOperation* operation;
  std::wstring resultFilePath;
  BOOL handled = FALSE;
  BOOL cancel = FALSE;
  bool deferred = false;  // the handler took a deferral: the download waits for its Complete
};

void runSteps();

// What the runtime does once the download's handler has decided: starts it where it says, or drops it.
void settle(DownloadArgs* args) {
  record({{"event", "download settled"}, {"resultFilePath", narrow(args->resultFilePath.c_str())},
          {"handled", args->handled != FALSE}, {"cancelled", args->cancel != FALSE}});
  later(runSteps, 10);
}

struct Deferral : Header {
  DownloadArgs* download;
};

struct MenuItem : Header {
  std::wstring command;  // the runtime's name for it
};

// The handler edits this list in place through RemoveValueAtIndex, and runStep then logs what is
// left in it.
struct MenuItems : Header {
  std::vector<MenuItem*> items;
};

struct MenuArgs : Header {
  MenuItems* items;
  BOOL handled = FALSE;
};

// Holds no state: the setters in makeSettings log the value and forget it.
struct Settings : Header {};

struct View : Header {
  std::wstring source;
  Settings* settings;
  ICoreWebView2WebResourceRequestedEventHandler* resourceRequested = nullptr;
  ICoreWebView2WebMessageReceivedEventHandler* messageReceived = nullptr;
  ICoreWebView2NavigationStartingEventHandler* navigationStarting = nullptr;
  ICoreWebView2NavigationStartingEventHandler* frameNavigationStarting = nullptr;
  ICoreWebView2NewWindowRequestedEventHandler* newWindowRequested = nullptr;
  ICoreWebView2ProcessFailedEventHandler* processFailed = nullptr;
  ICoreWebView2ContentLoadingEventHandler* contentLoading = nullptr;
  ICoreWebView2ContextMenuRequestedEventHandler* contextMenuRequested = nullptr;
  ICoreWebView2PermissionRequestedEventHandler* permissionRequested = nullptr;
  ICoreWebView2DownloadStartingEventHandler* downloadStarting = nullptr;
};

struct Controller : Header {
  View* view;
  HWND parent;
  ICoreWebView2AcceleratorKeyPressedEventHandler* keyPressed = nullptr;
};

struct Environment : Header {};

// Stores a handler for runStep to call later. The reference is taken because the program may
// release its own as soon as the add_ method returns. There is one field per event, so a second
// registration replaces the first, and the token can be the same 1 each time. The remove_ methods
// are left as stubs and show in the log as unimplemented.
template <typename Handler>
void keep(Handler*& field, Handler* handler, EventRegistrationToken* token, const char* call) {
  record({{"call", call}});
  if (handler != nullptr) handler->lpVtbl->AddRef(handler);
  field = handler;
  if (token != nullptr) token->value = 1;
}

// Beyond IUnknown the methods are all stubs, so reading a property back through the interface
// gives E_NOTIMPL. The data is set on the struct's fields by CreateWebResourceResponse. The table
// is static, as in the other make functions, because the objects point to it for the rest of the
// process.
Response* makeResponse() {
  static const ICoreWebView2WebResourceResponseVtbl table = stubs<ICoreWebView2WebResourceResponseVtbl>();
  auto* response = new Response;
  response->table = &table;
  response->name = "ICoreWebView2WebResourceResponse";
  response->answers = {IID_ICoreWebView2WebResourceResponse};
  return response;
}

// Makes two linked objects, the request and the arguments that lead to it, each with its own
// table.
ResourceRequestedArgs* makeResourceRequest(const std::wstring& method, const std::wstring& uri) {
  // Built on the first call and shared by later ones. Lambdas without captures convert to the
  // function pointers of the table, and `auto* raw` takes the interface type from the slot it is
  // assigned to. The other make functions follow the same pattern.
  static const ICoreWebView2WebResourceRequestVtbl requestTable = [] {
    auto t = stubs<ICoreWebView2WebResourceRequestVtbl>();
    t.get_Uri = [](auto* raw, LPWSTR* out) { return give(self<Request>(raw)->uri, out); };
    t.get_Method = [](auto* raw, LPWSTR* out) { return give(self<Request>(raw)->method, out); };
    return t;
  }();
  static const ICoreWebView2WebResourceRequestedEventArgsVtbl argsTable = [] {
    auto t = stubs<ICoreWebView2WebResourceRequestedEventArgsVtbl>();
    t.get_Request = [](auto* raw, ICoreWebView2WebResourceRequest** out) -> HRESULT {
      *out = reinterpret_cast<ICoreWebView2WebResourceRequest*>(self<ResourceRequestedArgs>(raw)->request);
      return S_OK;
    };
    t.put_Response = [](auto* raw, ICoreWebView2WebResourceResponse* response) -> HRESULT {
      // The cast is valid for objects from CreateWebResourceResponse, which are Response structs;
      // runStep later reads their fields directly.
      self<ResourceRequestedArgs>(raw)->response = reinterpret_cast<Response*>(response);
      return S_OK;
    };
    // Each scripted request claims to be for a document, whatever its address.
    t.get_ResourceContext = [](auto*, COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) -> HRESULT {
      *out = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
      return S_OK;
    };
    return t;
  }();
  auto* request = new Request;
  request->table = &requestTable;
  request->name = "ICoreWebView2WebResourceRequest";
  request->answers = {IID_ICoreWebView2WebResourceRequest};
  request->uri = uri;
  request->method = method;
  auto* args = new ResourceRequestedArgs;
  args->table = &argsTable;
  args->name = "ICoreWebView2WebResourceRequestedEventArgs";
  args->answers = {IID_ICoreWebView2WebResourceRequestedEventArgs};
  args->request = request;
  return args;
}

NavigationArgs* makeNavigation(const std::wstring& uri) {
  static const ICoreWebView2NavigationStartingEventArgsVtbl table = [] {
    auto t = stubs<ICoreWebView2NavigationStartingEventArgsVtbl>();
    t.get_Uri = [](auto* raw, LPWSTR* out) { return give(self<NavigationArgs>(raw)->uri, out); };
    t.put_Cancel = [](auto* raw, BOOL cancel) -> HRESULT {
      self<NavigationArgs>(raw)->cancel = cancel;
      return S_OK;
    };
    t.get_Cancel = [](auto* raw, BOOL* out) -> HRESULT {
      *out = self<NavigationArgs>(raw)->cancel;
      return S_OK;
    };
    t.get_IsUserInitiated = [](auto* raw, BOOL* out) -> HRESULT {
      *out = self<NavigationArgs>(raw)->user;
      return S_OK;
    };
    return t;
  }();
  auto* args = new NavigationArgs;
  args->table = &table;
  args->name = "ICoreWebView2NavigationStartingEventArgs";
  args->answers = {IID_ICoreWebView2NavigationStartingEventArgs};
  args->uri = uri;
  return args;
}

NewWindowArgs* makeNewWindow(const std::wstring& uri) {
  static const ICoreWebView2NewWindowRequestedEventArgsVtbl table = [] {
    auto t = stubs<ICoreWebView2NewWindowRequestedEventArgsVtbl>();
    t.get_Uri = [](auto* raw, LPWSTR* out) { return give(self<NewWindowArgs>(raw)->uri, out); };
    t.put_Handled = [](auto* raw, BOOL handled) -> HRESULT {
      self<NewWindowArgs>(raw)->handled = handled;
      return S_OK;
    };
    t.put_NewWindow = [](auto* raw, ICoreWebView2* window) -> HRESULT {
      self<NewWindowArgs>(raw)->windowGiven = window != nullptr;
      return S_OK;
    };
    t.get_IsUserInitiated = [](auto* raw, BOOL* out) -> HRESULT {
      *out = self<NewWindowArgs>(raw)->user;
      return S_OK;
    };
    return t;
  }();
  auto* args = new NewWindowArgs;
  args->table = &table;
  args->name = "ICoreWebView2NewWindowRequestedEventArgs";
  args->answers = {IID_ICoreWebView2NewWindowRequestedEventArgs};
  args->uri = uri;
  return args;
}

// Builds the message from a step. With "json": {"a":1} the text becomes {"a":1} and the string
// getter refuses it; without "json", the step must have "text", and a missing key makes `at`
// throw. "source" is required in both cases.
MessageArgs* makeMessage(const json& step) {
  static const ICoreWebView2WebMessageReceivedEventArgsVtbl table = [] {
    auto t = stubs<ICoreWebView2WebMessageReceivedEventArgsVtbl>();
    t.get_Source = [](auto* raw, LPWSTR* out) { return give(self<MessageArgs>(raw)->source, out); };
    t.TryGetWebMessageAsString = [](auto* raw, LPWSTR* out) -> HRESULT {
      auto* args = self<MessageArgs>(raw);
      // The real runtime also answers E_INVALIDARG for a message that is not a string, so the
      // program's handling of that refusal can be tested.
      if (!args->isString) {
        *out = nullptr;
        return E_INVALIDARG;
      }
      return give(args->text, out);
    };
    t.get_WebMessageAsJson = [](auto* raw, LPWSTR* out) { return give(self<MessageArgs>(raw)->text, out); };
    return t;
  }();
  auto* args = new MessageArgs;
  args->table = &table;
  args->name = "ICoreWebView2WebMessageReceivedEventArgs";
  args->answers = {IID_ICoreWebView2WebMessageReceivedEventArgs};
  args->source = widen(step.at("source").get<std::string>());
  if (step.contains("json")) {
    args->isString = false;
    args->text = widen(step["json"].dump());
  } else {
    args->text = widen(step.at("text").get<std::string>());
  }
  return args;
}

ProcessFailedArgs* makeProcessFailed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  static const ICoreWebView2ProcessFailedEventArgsVtbl table = [] {
    auto t = stubs<ICoreWebView2ProcessFailedEventArgsVtbl>();
    t.get_ProcessFailedKind = [](auto* raw, COREWEBVIEW2_PROCESS_FAILED_KIND* out) -> HRESULT {
      *out = self<ProcessFailedArgs>(raw)->kind;
      return S_OK;
    };
    return t;
  }();
  auto* args = new ProcessFailedArgs;
  args->table = &table;
  args->name = "ICoreWebView2ProcessFailedEventArgs";
  args->answers = {IID_ICoreWebView2ProcessFailedEventArgs};
  args->kind = kind;
  return args;
}

// Just the kind and the key can be read. A handler that asks for the key's repeat state, or sets
// Handled, reaches a stub and gets E_NOTIMPL.
KeyArgs* makeKey(COREWEBVIEW2_KEY_EVENT_KIND kind, UINT key) {
  static const ICoreWebView2AcceleratorKeyPressedEventArgsVtbl table = [] {
    auto t = stubs<ICoreWebView2AcceleratorKeyPressedEventArgsVtbl>();
    t.get_KeyEventKind = [](auto* raw, COREWEBVIEW2_KEY_EVENT_KIND* out) -> HRESULT {
      *out = self<KeyArgs>(raw)->kind;
      return S_OK;
    };
    t.get_VirtualKey = [](auto* raw, UINT* out) -> HRESULT {
      *out = self<KeyArgs>(raw)->key;
      return S_OK;
    };
    return t;
  }();
  auto* args = new KeyArgs;
  args->table = &table;
  args->name = "ICoreWebView2AcceleratorKeyPressedEventArgs";
  args->answers = {IID_ICoreWebView2AcceleratorKeyPressedEventArgs};
  args->kind = kind;
  args->key = key;
  return args;
}

// A download the runtime is about to start, held until the handler's deferral completes; the steps go
// on then (the save dialog runs in between).
DownloadArgs* makeDownload(const std::wstring& uri, const std::wstring& path) {
  static const ICoreWebView2DownloadOperationVtbl operationTable = [] {
    auto t = stubs<ICoreWebView2DownloadOperationVtbl>();
    t.get_Uri = [](auto* raw, LPWSTR* out) { return give(self<DownloadOperation>(raw)->uri, out); };
    return t;
  }();
  static const ICoreWebView2DeferralVtbl deferralTable = [] {
    auto t = stubs<ICoreWebView2DeferralVtbl>();
    t.Complete = [](auto* raw) -> HRESULT {
      settle(self<Deferral>(raw)->download);
      return S_OK;
    };
    return t;
  }();
  static const ICoreWebView2DownloadStartingEventArgsVtbl table = [] {
    auto t = stubs<ICoreWebView2DownloadStartingEventArgsVtbl>();
    t.get_ResultFilePath = [](auto* raw, LPWSTR* out) { return give(self<DownloadArgs>(raw)->resultFilePath, out); };
    t.get_DownloadOperation = [](auto* raw, ICoreWebView2DownloadOperation** out) -> HRESULT {
      *out = reinterpret_cast<ICoreWebView2DownloadOperation*>(self<DownloadArgs>(raw)->operation);
      return S_OK;
    };
    t.put_ResultFilePath = [](auto* raw, LPCWSTR path) -> HRESULT {
      self<DownloadArgs>(raw)->resultFilePath = path;
      return S_OK;
    };
    t.put_Handled = [](auto* raw, BOOL handled) -> HRESULT {
      self<DownloadArgs>(raw)->handled = handled;
      return S_OK;
    };
    t.put_Cancel = [](auto* raw, BOOL cancel) -> HRESULT {
      self<DownloadArgs>(raw)->cancel = cancel;
      return S_OK;
    };
    t.GetDeferral = [](auto* raw, ICoreWebView2Deferral** out) -> HRESULT {
      auto* deferral = new Deferral;
      deferral->table = &deferralTable;
      deferral->name = "ICoreWebView2Deferral";
      deferral->answers = {IID_ICoreWebView2Deferral};
      deferral->download = self<DownloadArgs>(raw);
      deferral->download->deferred = true;
      *out = reinterpret_cast<ICoreWebView2Deferral*>(deferral);
      return S_OK;
    };
    return t;
  }();
  auto* args = new DownloadArgs;
  args->table = &table;
  args->name = "ICoreWebView2DownloadStartingEventArgs";
  args->answers = {IID_ICoreWebView2DownloadStartingEventArgs};
  args->resultFilePath = path;
  args->operation = new DownloadOperation;
  args->operation->table = &operationTable;
  args->operation->name = "ICoreWebView2DownloadOperation";
  args->operation->answers = {IID_ICoreWebView2DownloadOperation};
  args->operation->uri = uri;
  return args;
}

PermissionArgs* makePermission(COREWEBVIEW2_PERMISSION_KIND kind, const std::wstring& uri) {
  static const ICoreWebView2PermissionRequestedEventArgs3Vtbl table = [] {
    auto t = stubs<ICoreWebView2PermissionRequestedEventArgs3Vtbl>();
    t.get_PermissionKind = [](auto* raw, COREWEBVIEW2_PERMISSION_KIND* out) -> HRESULT {
      *out = self<PermissionArgs>(raw)->kind;
      return S_OK;
    };
    t.get_Uri = [](auto* raw, LPWSTR* out) { return give(self<PermissionArgs>(raw)->uri, out); };
    t.get_IsUserInitiated = [](auto*, BOOL* out) -> HRESULT {
      *out = TRUE;
      return S_OK;
    };
    t.put_State = [](auto* raw, COREWEBVIEW2_PERMISSION_STATE state) -> HRESULT {
      self<PermissionArgs>(raw)->state = state;
      return S_OK;
    };
    t.put_SavesInProfile = [](auto* raw, BOOL saves) -> HRESULT {
      self<PermissionArgs>(raw)->savesInProfile = saves;
      return S_OK;
    };
    return t;
  }();
  auto* args = new PermissionArgs;
  args->table = &table;
  args->name = "ICoreWebView2PermissionRequestedEventArgs";
  args->answers = {IID_ICoreWebView2PermissionRequestedEventArgs, IID_ICoreWebView2PermissionRequestedEventArgs2,
                   IID_ICoreWebView2PermissionRequestedEventArgs3};
  args->kind = kind;
  args->uri = uri;
  return args;
}

// A context menu of items with these names, as the runtime names its own (cut, copy, openLinkInNewWindow…).
MenuArgs* makeMenu(const json& names) {
  static const ICoreWebView2ContextMenuItemVtbl itemTable = [] {
    auto t = stubs<ICoreWebView2ContextMenuItemVtbl>();
    t.get_Name = [](auto* raw, LPWSTR* out) { return give(self<MenuItem>(raw)->command, out); };
    return t;
  }();
  static const ICoreWebView2ContextMenuItemCollectionVtbl itemsTable = [] {
    auto t = stubs<ICoreWebView2ContextMenuItemCollectionVtbl>();
    t.get_Count = [](auto* raw, UINT32* out) -> HRESULT {
      *out = static_cast<UINT32>(self<MenuItems>(raw)->items.size());
      return S_OK;
    };
    // An index at or past the end is refused, so an empty menu has no valid index.
    t.GetValueAtIndex = [](auto* raw, UINT32 index, ICoreWebView2ContextMenuItem** out) -> HRESULT {
      auto& items = self<MenuItems>(raw)->items;
      if (index >= items.size()) return E_INVALIDARG;
      *out = reinterpret_cast<ICoreWebView2ContextMenuItem*>(items[index]);
      return S_OK;
    };
    t.RemoveValueAtIndex = [](auto* raw, UINT32 index) -> HRESULT {
      auto& items = self<MenuItems>(raw)->items;
      if (index >= items.size()) return E_INVALIDARG;
      // Later items move down by one: after removing index 1 from cut, copy, paste, index 1 is
      // paste. A caller that removes while walking forward must not advance after a removal. The
      // item object itself stays alive, so a pointer to it remains usable.
      items.erase(items.begin() + index);
      return S_OK;
    };
    return t;
  }();
  static const ICoreWebView2ContextMenuRequestedEventArgsVtbl argsTable = [] {
    auto t = stubs<ICoreWebView2ContextMenuRequestedEventArgsVtbl>();
    t.get_MenuItems = [](auto* raw, ICoreWebView2ContextMenuItemCollection** out) -> HRESULT {
      *out = reinterpret_cast<ICoreWebView2ContextMenuItemCollection*>(self<MenuArgs>(raw)->items);
      return S_OK;
    };
    t.put_Handled = [](auto* raw, BOOL handled) -> HRESULT {
      self<MenuArgs>(raw)->handled = handled;
      return S_OK;
    };
    return t;
  }();
  auto* items = new MenuItems;
  items->table = &itemsTable;
  items->name = "ICoreWebView2ContextMenuItemCollection";
  items->answers = {IID_ICoreWebView2ContextMenuItemCollection};
  // The items keep the order of the script, and each name must be a JSON string.
  for (const auto& name : names) {
    auto* item = new MenuItem;
    item->table = &itemTable;
    item->name = "ICoreWebView2ContextMenuItem";
    item->answers = {IID_ICoreWebView2ContextMenuItem};
    item->command = widen(name.get<std::string>());
    items->items.push_back(item);
  }
  auto* args = new MenuArgs;
  args->table = &argsTable;
  args->name = "ICoreWebView2ContextMenuRequestedEventArgs";
  args->answers = {IID_ICoreWebView2ContextMenuRequestedEventArgs};
  args->items = items;
  return args;
}

Header* makeContentLoading() {
  static const ICoreWebView2ContentLoadingEventArgsVtbl table = stubs<ICoreWebView2ContentLoadingEventArgsVtbl>();
  return new Header{&table, "ICoreWebView2ContentLoadingEventArgs", {IID_ICoreWebView2ContentLoadingEventArgs}};
}

Settings* makeSettings() {
  static const ICoreWebView2Settings6Vtbl table = [] {
    auto t = stubs<ICoreWebView2Settings6Vtbl>();
    t.put_IsGeneralAutofillEnabled = [](auto*, BOOL value) -> HRESULT {
      record({{"call", "put_IsGeneralAutofillEnabled"}, {"value", value != FALSE}});
      return S_OK;
    };
    t.put_IsPasswordAutosaveEnabled = [](auto*, BOOL value) -> HRESULT {
      record({{"call", "put_IsPasswordAutosaveEnabled"}, {"value", value != FALSE}});
      return S_OK;
    };
    t.put_IsPinchZoomEnabled = [](auto*, BOOL value) -> HRESULT {
      record({{"call", "put_IsPinchZoomEnabled"}, {"value", value != FALSE}});
      return S_OK;
    };
    t.put_IsSwipeNavigationEnabled = [](auto*, BOOL value) -> HRESULT {
      record({{"call", "put_IsSwipeNavigationEnabled"}, {"value", value != FALSE}});
      return S_OK;
    };
    t.put_IsZoomControlEnabled = [](auto*, BOOL value) -> HRESULT {
      record({{"call", "put_IsZoomControlEnabled"}, {"value", value != FALSE}});
      return S_OK;
    };
    t.put_AreDevToolsEnabled = [](auto*, BOOL value) -> HRESULT {
      record({{"call", "put_AreDevToolsEnabled"}, {"value", value != FALSE}});
      return S_OK;
    };
    t.put_IsStatusBarEnabled = [](auto*, BOOL value) -> HRESULT {
      record({{"call", "put_IsStatusBarEnabled"}, {"value", value != FALSE}});
      return S_OK;
    };
    t.put_AreDefaultContextMenusEnabled = [](auto*, BOOL value) -> HRESULT {
      record({{"call", "put_AreDefaultContextMenusEnabled"}, {"value", value != FALSE}});
      return S_OK;
    };
    t.put_AreBrowserAcceleratorKeysEnabled = [](auto*, BOOL value) -> HRESULT {
      record({{"call", "put_AreBrowserAcceleratorKeysEnabled"}, {"value", value != FALSE}});
      return S_OK;
    };
    return t;
  }();
  auto* settings = new Settings;
  settings->table = &table;
  settings->name = "ICoreWebView2Settings";
  settings->answers = {IID_ICoreWebView2Settings,  IID_ICoreWebView2Settings2, IID_ICoreWebView2Settings3,
                       IID_ICoreWebView2Settings4, IID_ICoreWebView2Settings5, IID_ICoreWebView2Settings6};
  return settings;
}

View* makeView() {
  static const ICoreWebView2_11Vtbl table = [] {
    auto t = stubs<ICoreWebView2_11Vtbl>();
    t.get_Settings = [](auto* raw, ICoreWebView2Settings** out) -> HRESULT {
      *out = reinterpret_cast<ICoreWebView2Settings*>(self<View>(raw)->settings);
      return S_OK;
    };
    t.Navigate = [](auto* raw, LPCWSTR uri) -> HRESULT {
      record({{"call", "Navigate"}, {"uri", narrow(uri)}});
      self<View>(raw)->source = uri;
      return S_OK;
    };
    t.Reload = [](auto*) -> HRESULT {
      record({{"call", "Reload"}});
      return S_OK;
    };
    t.get_Source = [](auto* raw, LPWSTR* out) { return give(self<View>(raw)->source, out); };
    t.AddScriptToExecuteOnDocumentCreated = [](auto*, LPCWSTR source, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*) -> HRESULT {
      record({{"call", "AddScriptToExecuteOnDocumentCreated"}, {"script", narrow(source)}});
      return S_OK;
    };
    t.ExecuteScript = [](auto*, LPCWSTR source, ICoreWebView2ExecuteScriptCompletedHandler* handler) -> HRESULT {
      record({{"call", "ExecuteScript"}, {"script", narrow(source)}});
      if (handler != nullptr) {
        handler->lpVtbl->AddRef(handler);
        // The script's value is a promise, which ExecuteScript reports as an empty object.
        later([handler] {
          handler->lpVtbl->Invoke(handler, S_OK, L"{}");
          handler->lpVtbl->Release(handler);
        });
      }
      return S_OK;
    };
    t.PostWebMessageAsString = [](auto*, LPCWSTR message) -> HRESULT {
      record({{"call", "PostWebMessageAsString"}, {"message", narrow(message)}});
      return S_OK;
    };
    t.AddWebResourceRequestedFilter = [](auto*, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) -> HRESULT {
      record({{"call", "AddWebResourceRequestedFilter"}, {"uri", narrow(uri)}, {"context", static_cast<int>(context)}});
      return S_OK;
    };
    t.add_WebResourceRequested = [](auto* raw, ICoreWebView2WebResourceRequestedEventHandler* h, EventRegistrationToken* token) -> HRESULT {
      keep(self<View>(raw)->resourceRequested, h, token, "add_WebResourceRequested");
      return S_OK;
    };
    t.add_WebMessageReceived = [](auto* raw, ICoreWebView2WebMessageReceivedEventHandler* h, EventRegistrationToken* token) -> HRESULT {
      keep(self<View>(raw)->messageReceived, h, token, "add_WebMessageReceived");
      return S_OK;
    };
    t.add_NavigationStarting = [](auto* raw, ICoreWebView2NavigationStartingEventHandler* h, EventRegistrationToken* token) -> HRESULT {
      keep(self<View>(raw)->navigationStarting, h, token, "add_NavigationStarting");
      return S_OK;
    };
    t.add_FrameNavigationStarting = [](auto* raw, ICoreWebView2NavigationStartingEventHandler* h, EventRegistrationToken* token) -> HRESULT {
      keep(self<View>(raw)->frameNavigationStarting, h, token, "add_FrameNavigationStarting");
      return S_OK;
    };
    t.add_NewWindowRequested = [](auto* raw, ICoreWebView2NewWindowRequestedEventHandler* h, EventRegistrationToken* token) -> HRESULT {
      keep(self<View>(raw)->newWindowRequested, h, token, "add_NewWindowRequested");
      return S_OK;
    };
    t.add_ProcessFailed = [](auto* raw, ICoreWebView2ProcessFailedEventHandler* h, EventRegistrationToken* token) -> HRESULT {
      keep(self<View>(raw)->processFailed, h, token, "add_ProcessFailed");
      return S_OK;
    };
    t.add_ContentLoading = [](auto* raw, ICoreWebView2ContentLoadingEventHandler* h, EventRegistrationToken* token) -> HRESULT {
      keep(self<View>(raw)->contentLoading, h, token, "add_ContentLoading");
      return S_OK;
    };
    t.add_DownloadStarting = [](auto* raw, ICoreWebView2DownloadStartingEventHandler* h, EventRegistrationToken* token) -> HRESULT {
      keep(self<View>(raw)->downloadStarting, h, token, "add_DownloadStarting");
      return S_OK;
    };
    t.add_PermissionRequested = [](auto* raw, ICoreWebView2PermissionRequestedEventHandler* h, EventRegistrationToken* token) -> HRESULT {
      keep(self<View>(raw)->permissionRequested, h, token, "add_PermissionRequested");
      return S_OK;
    };
    t.add_ContextMenuRequested = [](auto* raw, ICoreWebView2ContextMenuRequestedEventHandler* h, EventRegistrationToken* token) -> HRESULT {
      keep(self<View>(raw)->contextMenuRequested, h, token, "add_ContextMenuRequested");
      return S_OK;
    };
    return t;
  }();
  auto* view = new View;
  view->table = &table;
  view->name = "ICoreWebView2";
  for (const IID& iid : {IID_ICoreWebView2, IID_ICoreWebView2_2, IID_ICoreWebView2_3, IID_ICoreWebView2_4,
                         IID_ICoreWebView2_5, IID_ICoreWebView2_6, IID_ICoreWebView2_7, IID_ICoreWebView2_8,
                         IID_ICoreWebView2_9, IID_ICoreWebView2_10, IID_ICoreWebView2_11}) {
    view->answers.push_back(iid);
  }
  view->settings = makeSettings();
  return view;
}

// Creates the view along with the controller, so get_CoreWebView2 has an answer from the start.
// `parent` is kept for the steps that send window messages.
Controller* makeController(HWND parent) {
  static const ICoreWebView2Controller2Vtbl table = [] {
    auto t = stubs<ICoreWebView2Controller2Vtbl>();
    t.get_CoreWebView2 = [](auto* raw, ICoreWebView2** out) -> HRESULT {
      *out = reinterpret_cast<ICoreWebView2*>(self<Controller>(raw)->view);
      return S_OK;
    };
    t.put_Bounds = [](auto*, RECT bounds) -> HRESULT {
      // Logged as left, top, right, bottom: edges, not a width and height.
      record({{"call", "put_Bounds"}, {"bounds", {bounds.left, bounds.top, bounds.right, bounds.bottom}}});
      return S_OK;
    };
    t.MoveFocus = [](auto*, COREWEBVIEW2_MOVE_FOCUS_REASON reason) -> HRESULT {
      record({{"call", "MoveFocus"}, {"reason", static_cast<int>(reason)}});
      return S_OK;
    };
    t.NotifyParentWindowPositionChanged = [](auto*) -> HRESULT {
      record({{"call", "NotifyParentWindowPositionChanged"}});
      return S_OK;
    };
    // Close is recorded and changes nothing else: the view and its handlers stay, and later steps
    // can still reach them.
    t.Close = [](auto*) -> HRESULT {
      record({{"call", "Close"}});
      return S_OK;
    };
    t.add_AcceleratorKeyPressed = [](auto* raw, ICoreWebView2AcceleratorKeyPressedEventHandler* h, EventRegistrationToken* token) -> HRESULT {
      keep(self<Controller>(raw)->keyPressed, h, token, "add_AcceleratorKeyPressed");
      return S_OK;
    };
    t.put_DefaultBackgroundColor = [](auto*, COREWEBVIEW2_COLOR colour) -> HRESULT {
      char hex[16];
      // The order is red, green, blue, alpha: an opaque 255, 128, 0 gives "#ff8000ff". That is
      // nine characters and a terminator, which fits the buffer.
      std::snprintf(hex, sizeof hex, "#%02x%02x%02x%02x", colour.R, colour.G, colour.B, colour.A);
      record({{"call", "put_DefaultBackgroundColor"}, {"colour", hex}});
      return S_OK;
    };
    return t;
  }();
  auto* controller = new Controller;
  controller->table = &table;
  controller->name = "ICoreWebView2Controller";
  controller->answers = {IID_ICoreWebView2Controller, IID_ICoreWebView2Controller2};
  controller->view = makeView();
  controller->parent = parent;
  return controller;
}

// ---- the steps a test asks for ----

Controller* current = nullptr;  // the newest web view: a restart makes another
// Index of the next step to run. It lives outside any web view, so after a restart the script goes
// on where it was.
std::size_t nextStep = 0;
// Set when the first controller is delivered, so that a second one does not start another chain of
// timers over the same steps.
bool stepsStarted = false;

ICoreWebView2* viewOf(Controller* controller) { return reinterpret_cast<ICoreWebView2*>(controller->view); }

void runStep(const json& step) {
  const std::string what = step.at("do").get<std::string>();
  View* view = current->view;
  HWND parent = current->parent;
  if (what == "request") {
    auto* args = makeResourceRequest(widen(step.value("method", "GET")), widen(step.at("uri").get<std::string>()));
    auto* handler = view->resourceRequested;
    handler->lpVtbl->Invoke(handler, viewOf(current), reinterpret_cast<ICoreWebView2WebResourceRequestedEventArgs*>(args));
    json answer = {{"event", "WebResourceRequested"}, {"uri", step["uri"]}, {"answered", args->response != nullptr}};
    if (args->response != nullptr) {
      answer["status"] = args->response->status;
      answer["reason"] = narrow(args->response->reason.c_str());
      answer["headers"] = narrow(args->response->headers.c_str());
      answer["body"] = base64(args->response->body);
    }
    record(answer);
  } else if (what == "commit") {
    // The top frame holds a document the window's guard never saw (the way any page of another origin
    // would get there); what it sends next comes from it.
    view->source = widen(step.at("uri").get<std::string>());
    record({{"event", "committed"}, {"uri", step["uri"]}});
  } else if (what == "message" && step.value("frame", false)) {
    // A frame's messages go to its own CoreWebView2Frame, never to the web view's WebMessageReceived.
    record({{"event", "frame message"}, {"source", step["source"]}, {"heard", false}});
  } else if (what == "message") {
    auto* args = makeMessage(step);
    auto* handler = view->messageReceived;
    handler->lpVtbl->Invoke(handler, viewOf(current), reinterpret_cast<ICoreWebView2WebMessageReceivedEventArgs*>(args));
    record({{"event", "WebMessageReceived"}, {"source", step["source"]}});
  } else if (what == "navigate" || what == "frame-navigate") {
    bool frame = what == "frame-navigate";
    auto* args = makeNavigation(widen(step.at("uri").get<std::string>()));
    args->user = step.value("user", true);
    auto* handler = frame ? view->frameNavigationStarting : view->navigationStarting;
    handler->lpVtbl->Invoke(handler, viewOf(current), reinterpret_cast<ICoreWebView2NavigationStartingEventArgs*>(args));
    if (!frame && !args->cancel) view->source = args->uri;
    record({{"event", frame ? "FrameNavigationStarting" : "NavigationStarting"}, {"uri", step["uri"]},
            {"cancelled", args->cancel != FALSE}});
  } else if (what == "new-window") {
    auto* args = makeNewWindow(widen(step.at("uri").get<std::string>()));
    args->user = step.value("user", true);
    auto* handler = view->newWindowRequested;
    handler->lpVtbl->Invoke(handler, viewOf(current), reinterpret_cast<ICoreWebView2NewWindowRequestedEventArgs*>(args));
    record({{"event", "NewWindowRequested"}, {"uri", step["uri"]}, {"handled", args->handled != FALSE},
            {"windowGiven", args->windowGiven}});
  } else if (what == "process-failed") {
    auto kind = step.at("kind") == "browser" ? COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED
                                             : COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
    auto* handler = view->processFailed;
    handler->lpVtbl->Invoke(handler, viewOf(current), reinterpret_cast<ICoreWebView2ProcessFailedEventArgs*>(makeProcessFailed(kind)));
    record({{"event", "ProcessFailed"}, {"kind", step["kind"]}});
  } else if (what == "keys") {
    // As the runtime: AcceleratorKeyPressed only for a key that types no character or comes with Ctrl or
    // Alt; typed text goes to the page unseen by the host.
    const std::string kind = step.value("kind", "character");
    const bool reported = kind != "character";
    auto eventKind = kind == "alt" ? COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN : COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN;
    int raised = 0;
    for (int i = 0; reported && current->keyPressed != nullptr && i < step.at("count").get<int>(); ++i, ++raised) {
      auto* handler = current->keyPressed;
      handler->lpVtbl->Invoke(
          handler, reinterpret_cast<ICoreWebView2Controller*>(current),
          reinterpret_cast<ICoreWebView2AcceleratorKeyPressedEventArgs*>(makeKey(eventKind, VK_RETURN)));
    }
    record({{"event", "keys typed"}, {"kind", kind}, {"count", step["count"]}, {"raised", raised}});
  } else if (what == "context-menu") {
    MenuArgs* args = makeMenu(step.at("items"));
    auto* handler = view->contextMenuRequested;
    handler->lpVtbl->Invoke(handler, viewOf(current), reinterpret_cast<ICoreWebView2ContextMenuRequestedEventArgs*>(args));
    json left = json::array();
    for (MenuItem* item : args->items->items) left.push_back(narrow(item->command.c_str()));
    record({{"event", "ContextMenuRequested"}, {"left", left}, {"handled", args->handled != FALSE}});
  } else if (what == "download") {
    DownloadArgs* args = makeDownload(widen(step.at("uri").get<std::string>()), widen(step.at("path").get<std::string>()));
    record({{"event", "DownloadStarting"}, {"uri", step["uri"]}, {"path", step["path"]}});
    if (auto* handler = view->downloadStarting) {
      handler->lpVtbl->Invoke(handler, viewOf(current), reinterpret_cast<ICoreWebView2DownloadStartingEventArgs*>(args));
    }
    // Nobody took it, or the handler decided at once: the runtime goes on now (into its downloads folder
    // with its flyout, when nothing was said).
    if (!args->deferred) settle(args);
  } else if (what == "permission") {
    static const std::map<std::string, COREWEBVIEW2_PERMISSION_KIND> kinds{
        {"clipboard-read", COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ},
        {"geolocation", COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION},
        {"notifications", COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS},
        {"camera", COREWEBVIEW2_PERMISSION_KIND_CAMERA}};
    PermissionArgs* args = makePermission(kinds.at(step.at("kind")), widen(step.at("uri").get<std::string>()));
    if (auto* handler = view->permissionRequested) {
      handler->lpVtbl->Invoke(handler, viewOf(current), reinterpret_cast<ICoreWebView2PermissionRequestedEventArgs*>(args));
    }
    // Left at its default, the runtime asks the user with its own prompt.
    static const char* states[] = {"prompt", "allow", "deny"};
    record({{"event", "PermissionRequested"}, {"kind", step["kind"]}, {"uri", step["uri"]},
            {"state", states[args->state]}, {"savesInProfile", args->savesInProfile != FALSE}});
  } else if (what == "content-loading") {
    auto* handler = view->contentLoading;
    handler->lpVtbl->Invoke(handler, viewOf(current), reinterpret_cast<ICoreWebView2ContentLoadingEventArgs*>(makeContentLoading()));
    record({{"event", "ContentLoading"}});
  } else if (what == "close") {
    PostMessageW(parent, WM_CLOSE, 0, 0);
    record({{"event", "close requested"}});
  } else if (what == "activate") {
    SendMessageW(parent, WM_ACTIVATE, WA_ACTIVE, 0);
    record({{"event", "activated"}});
  } else if (what == "focus") {
    SendMessageW(parent, WM_SETFOCUS, 0, 0);
    record({{"event", "focused"}});
  } else if (what == "move") {
    SetWindowPos(parent, nullptr, step.at("x").get<int>(), step.at("y").get<int>(), 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    record({{"event", "moved"}});
  } else if (what == "end-session") {
    LRESULT agreed = SendMessageW(parent, WM_QUERYENDSESSION, 0, 0);
    record({{"event", "session ending"}, {"agreed", agreed != 0}});
    SendMessageW(parent, WM_ENDSESSION, TRUE, 0);
    record({{"event", "session ended"}, {"windowLeft", IsWindow(parent) != FALSE}});
  } else if (what == "probe") {
    record({{"event", "probe"}, {"window", IsWindow(parent) != FALSE}});
  } else if (what == "wait") {
    // Handled by the runner.
  } else {
    record({{"event", "unknown step"}, {"step", step}});
  }
}

void runSteps() {
  const json& steps = script().value("steps", json::array());
  while (nextStep < steps.size()) {
    const json& step = steps[nextStep++];
    if (step.at("do") == "wait") {
      later(runSteps, step.at("ms").get<UINT>());
      return;
    }
    // Each step from the message loop, as the runtime raises its events, so that what a step posted is
    // handled before the next; scheduled first, since a step may wait in a loop of the program's own. A
    // download goes on once it settled.
    if (nextStep < steps.size() && step.at("do") != "download") later(runSteps, 10);
    runStep(step);
    return;
  }
}

Environment* makeEnvironment() {
  static const ICoreWebView2EnvironmentVtbl table = [] {
    auto t = stubs<ICoreWebView2EnvironmentVtbl>();
    t.CreateCoreWebView2Controller = [](auto*, HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) -> HRESULT {
      record({{"call", "CreateCoreWebView2Controller"}, {"parentIsWindow", IsWindow(parent) != FALSE}});
      handler->lpVtbl->AddRef(handler);
      later([parent, handler] {
        // The window closes while the runtime makes the web view, which then fails for want of a parent.
        if (script().value("closeWhile", "") == "controller") SendMessageW(parent, WM_CLOSE, 0, 0);
        if (!IsWindow(parent)) {
          record({{"event", "controller failed: no parent window"}});
          handler->lpVtbl->Invoke(handler, HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE), nullptr);
          return;
        }
        current = makeController(parent);
        handler->lpVtbl->Invoke(handler, S_OK, reinterpret_cast<ICoreWebView2Controller*>(current));
        if (script().value("browserDies", false)) {
          later([] {
            auto* failed = current->view->processFailed;
            record({{"event", "ProcessFailed"}, {"kind", "browser"}});
            failed->lpVtbl->Invoke(failed, viewOf(current),
                                   reinterpret_cast<ICoreWebView2ProcessFailedEventArgs*>(
                                       makeProcessFailed(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED)));
          });
        }
        if (!stepsStarted) {
          stepsStarted = true;
          later(runSteps, 10);
        }
      });
      return S_OK;
    };
    t.get_BrowserVersionString = [](auto*, LPWSTR* out) {
      return give(widen(script().value("browserVersion", "131.0.2903.70")), out);
    };
    t.CreateWebResourceResponse = [](auto*, IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                     ICoreWebView2WebResourceResponse** out) -> HRESULT {
      Response* response = makeResponse();
      response->status = status;
      response->reason = reason != nullptr ? reason : L"";
      response->headers = headers != nullptr ? headers : L"";
      if (content != nullptr) {
        char buffer[4096];
        ULONG got = 0;
        while (SUCCEEDED(content->lpVtbl->Read(content, buffer, sizeof buffer, &got)) && got > 0) {
          response->body.append(buffer, got);
        }
      }
      *out = reinterpret_cast<ICoreWebView2WebResourceResponse*>(response);
      return S_OK;
    };
    return t;
  }();
  auto* environment = new Environment;
  environment->table = &table;
  environment->name = "ICoreWebView2Environment";
  environment->answers = {IID_ICoreWebView2Environment};
  return environment;
}

// What the program asked for in its options: the scheme registration and the runtime version.
json describeOptions(ICoreWebView2EnvironmentOptions* options) {
  json described = json::object();
  // Without options the log shows an empty object.
  if (options == nullptr) return described;
  LPWSTR version = nullptr;
  if (SUCCEEDED(options->lpVtbl->get_TargetCompatibleBrowserVersion(options, &version))) {
    // The string belongs to the caller and is freed once copied. A null version is logged as an
    // empty string.
    described["targetVersion"] = narrow(version);
    CoTaskMemFree(version);
  }
  ICoreWebView2EnvironmentOptions4* options4 = nullptr;
  // Custom schemes came with this later interface. Options that lack it are described without a
  // "schemes" key, which a test can tell from an empty list.
  if (FAILED(options->lpVtbl->QueryInterface(options, IID_ICoreWebView2EnvironmentOptions4,
                                             reinterpret_cast<void**>(&options4)))) {
    return described;
  }
  UINT32 count = 0;
  ICoreWebView2CustomSchemeRegistration** schemes = nullptr;
  described["schemes"] = json::array();
  if (SUCCEEDED(options4->lpVtbl->GetCustomSchemeRegistrations(options4, &count, &schemes))) {
    for (UINT32 i = 0; i < count; ++i) {
      ICoreWebView2CustomSchemeRegistration* scheme = schemes[i];
      // The starting values count if a getter fails: they are then logged as an empty name, false
      // or no origins, and CoTaskMemFree accepts the null pointers.
      LPWSTR name = nullptr;
      BOOL secure = FALSE, authority = FALSE;
      UINT32 originCount = 0;
      LPWSTR* origins = nullptr;
      scheme->lpVtbl->get_SchemeName(scheme, &name);
      scheme->lpVtbl->get_TreatAsSecure(scheme, &secure);
      scheme->lpVtbl->get_HasAuthorityComponent(scheme, &authority);
      scheme->lpVtbl->GetAllowedOrigins(scheme, &originCount, &origins);
      json allowed = json::array();
      // Each origin is an allocation of its own, and so is the array that holds them; both levels
      // are freed here.
      for (UINT32 j = 0; j < originCount; ++j) {
        allowed.push_back(narrow(origins[j]));
        CoTaskMemFree(origins[j]);
      }
      CoTaskMemFree(origins);
      described["schemes"].push_back(
          {{"name", narrow(name)}, {"secure", secure != FALSE}, {"authority", authority != FALSE}, {"allowedOrigins", allowed}});
      CoTaskMemFree(name);
      // The registrations arrive with a reference for the caller, given back one by one before the
      // array itself is freed.
      scheme->lpVtbl->Release(scheme);
    }
    CoTaskMemFree(schemes);
  }
  options4->lpVtbl->Release(options4);
  return described;
}

}  // namespace

// The one function the program finds in this DLL, and the start of the chain: it delivers an
// environment, which delivers a controller, which sets the steps going. The call is logged before
// anything is decided, so a refused creation leaves its record too. A null browser folder is
// logged as null, to tell it from an empty path.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserFolder, PCWSTR dataFolder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  record({{"call", "CreateCoreWebView2EnvironmentWithOptions"},
          {"browserFolder", browserFolder != nullptr ? json(narrow(browserFolder)) : json(nullptr)},
          {"dataFolder", narrow(dataFolder)},
          {"options", describeOptions(options)}});
  // As the real loader answers when it finds no runtime: HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).
  HRESULT result = script().value("environmentResult", S_OK);
  // A failure is returned directly and the handler is not called. For example,
  // "environmentResult": -2147024894 is 0x80070002, the file-not-found code.
  if (FAILED(result)) return result;
  // Balanced by the Release in the task below, which runs after this function has returned.
  handler->lpVtbl->AddRef(handler);
  // The close is posted before the timer is set, so the window handles it ahead of the completion.
  // The environment is still delivered with S_OK, and the program has to cope with its arrival
  // after the close.
  if (script().value("closeWhile", "") == "environment") {
    // The program's main window (its class name is in platform/win32/win32_backend.hpp).
    if (HWND window = FindWindowW(L"QuilletWindowsMain", nullptr)) PostMessageW(window, WM_CLOSE, 0, 0);
  }
  later([handler] {
    handler->lpVtbl->Invoke(handler, S_OK, reinterpret_cast<ICoreWebView2Environment*>(makeEnvironment()));
    handler->lpVtbl->Release(handler);
  });
  return S_OK;
}
