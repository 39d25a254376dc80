// The Win32 back end and the Windows program's resources, run under Wine: the window, the clipboard, the
// URL opener, and Corvelle.exe's version resource, icon group and manifest. The web view is a stand-in
// here (the WebView2 SDK cannot be had on the machines these tests run on).

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/bridge.hpp"
#include "core/services.hpp"
#include "description.hpp"
#include "platform/win32/text.hpp"
#include "platform/win32/win32_backend.hpp"

namespace quillet {
namespace {

// Drives a real main window, the clipboard and the URL opener through one shared backend, then
// inspects the resources of a built executable. The first suite keeps its state in static members:
// the view gets pointers to them, so tests can see resizes, close requests and the view's
// destruction after the backend has taken ownership of it. Its last test destroys the shared
// window, so tests that need the window must come before it. The second suite opens the program
// named by an environment variable as data, and skips its tests when none is named.
struct FakeView : WebViewHost {
  std::vector<RECT>* resizes;
  bool* closed;
  std::function<void()>* pageAnswer;  // the page's answer to a close, held until the test gives it
  int* asked;
  FakeView(std::vector<RECT>* r, bool* c, std::function<void()>* a, int* n) : resizes(r), closed(c), pageAnswer(a), asked(n) {}
  ~FakeView() override { *closed = true; }
  void resize(const RECT& bounds) override { resizes->push_back(bounds); }
  void beforeClose(std::function<void()> answered) override {
    ++*asked;
    *pageAnswer = std::move(answered);
  }
};

// getenv gives null for an unset variable, and a std::string must not be built from null. Unset
// and empty look the same to callers, which skip on either.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// One main window for the whole suite, as the program has.
class Win32Backend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    backend_ = makeWin32Backend([](HWND window, const AppDescription&, PageSetup&, NativeCapabilities&, WebViewFatal) {
                 window_ = window;
                 return std::make_unique<FakeView>(&resizes_, &viewClosed_, &pageAnswer_, &closeAsked_);
               }).release();
    backend_->createMainWindow(kAppDescription, iconFiles(), PageSetup{});
  }
  static void TearDownTestSuite() { delete backend_; }

  // Goes straight to the Win32 API, so a write is checked independently of the backend's own
  // reading. If the clipboard cannot be opened, the marker text makes the comparison fail instead
  // of passing for empty text.
  static std::wstring clipboardText() {
    std::wstring text;
    if (!OpenClipboard(nullptr)) return L"<clipboard busy>";
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
      // The handle still belongs to the clipboard: the text is copied while it is locked, and the
      // handle is unlocked but not freed.
      text = static_cast<const wchar_t*>(GlobalLock(data));
      GlobalUnlock(data);
    }
    CloseClipboard();
    return text;
  }

  // Turns the callback into a return value. The callback must run before readClipboardText
  // returns, as it writes to a local by reference; if it is not called, the preset "no answer"
  // failure comes back.
  static Outcome read() {
    Outcome result = Outcome::failure("no answer");
    backend_->readClipboardText([&](Outcome outcome) { result = std::move(outcome); });
    return result;
  }

  static inline Backend* backend_ = nullptr;
  static inline HWND window_ = nullptr;
  static inline std::vector<RECT> resizes_;
  static inline bool viewClosed_ = false;
  static inline std::function<void()> pageAnswer_;
  static inline int closeAsked_ = 0;
};

TEST_F(Win32Backend, TheWindowOpensCentredAt1120By760AndKeeps820By600AsItsMinimum) {
  ASSERT_NE(window_, nullptr);
  wchar_t title[64] = {};
  GetWindowTextW(window_, title, 64);
  EXPECT_STREQ(title, L"Corvelle");
  EXPECT_TRUE(IsWindowVisible(window_));
  LONG_PTR style = GetWindowLongPtrW(window_, GWL_STYLE);
  // The constant combines several style bits, so comparing with the whole mask requires every one
  // of them, where a plain non-zero test would accept one.
  EXPECT_EQ(style & WS_OVERLAPPEDWINDOW, WS_OVERLAPPEDWINDOW);  // framed, resizable, minimise and maximise

  UINT dpi = GetDpiForWindow(window_);
  RECT client;
  GetClientRect(window_, &client);
  // Sizes are meant for 96 dpi and scale with the window's: at 144 dpi, 1120 by 760 becomes 1680
  // by 1140. A client rectangle starts at 0,0, so right and bottom are its width and height.
  EXPECT_EQ(client.right, MulDiv(1120, dpi, 96));
  EXPECT_EQ(client.bottom, MulDiv(760, dpi, 96));
  ASSERT_FALSE(resizes_.empty());
  EXPECT_EQ(resizes_.back().right, client.right);  // the web view fills the inner area
  EXPECT_EQ(resizes_.back().bottom, client.bottom);

  RECT outer;
  GetWindowRect(window_, &outer);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY), &monitor);
  const RECT& work = monitor.rcWork;
  // Left plus right is twice the centre, which avoids halving. The tolerance covers an odd spare
  // pixel: a 1120 wide window in a work area from 0 to 1921 may span 400 to 1520, giving 1920
  // against 1921.
  EXPECT_LE(std::abs((outer.left + outer.right) - (work.left + work.right)), 1);
  EXPECT_LE(std::abs((outer.top + outer.bottom) - (work.top + work.bottom)), 1);

  MINMAXINFO limits{};
  // A marker value: finding it unchanged afterwards shows that the window's handler set no maximum
  // of its own.
  limits.ptMaxTrackSize = {99999, 99999};
  SendMessageW(window_, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  RECT least{0, 0, MulDiv(820, dpi, 96), MulDiv(600, dpi, 96)};
  // The minimum is for the inner area, but ptMinTrackSize counts the frame and caption too. The
  // adjusted left and top can go negative, hence the subtractions below.
  AdjustWindowRectExForDpi(&least, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
  EXPECT_EQ(limits.ptMinTrackSize.x, least.right - least.left);
  EXPECT_EQ(limits.ptMinTrackSize.y, least.bottom - least.top);
  EXPECT_EQ(limits.ptMaxTrackSize.x, 99999);  // no maximum

  // Dragging the border below the minimum stops at it.
  SetWindowPos(window_, nullptr, 0, 0, 300, 200, SWP_NOMOVE | SWP_NOZORDER);
  GetClientRect(window_, &client);
  EXPECT_EQ(client.right, MulDiv(820, dpi, 96));
  EXPECT_EQ(client.bottom, MulDiv(600, dpi, 96));
}

TEST_F(Win32Backend, WritesAndReadsTheClipboardAsPlainTextByteForByte) {
  // Mixes UTF-8 sequences of one to four bytes, the emoji needing a surrogate pair in UTF-16, with
  // both bare \n and \r\n, so a conversion of line endings would show.
  const std::string text = "Grüße, 你好 ✓\nsecond line\t\r\nend 😀";
  ASSERT_TRUE(backend_->writeClipboardText(text).ok);
  EXPECT_EQ(clipboardText(), widen(text));
  Outcome back = read();
  ASSERT_TRUE(back.ok) << back.error;
  EXPECT_EQ(back.value.get<std::string>(), text);

  // Written by another program.
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  const wchar_t other[] = L"from another program ⌘";
  // sizeof counts bytes and includes the closing zero, which marks the end of CF_UNICODETEXT.
  // Clipboard memory has to be allocated as moveable.
  HGLOBAL data = GlobalAlloc(GMEM_MOVEABLE, sizeof other);
  std::memcpy(GlobalLock(data), other, sizeof other);
  GlobalUnlock(data);
  // Once this succeeds the system owns the memory, so it must not be freed here.
  SetClipboardData(CF_UNICODETEXT, data);
  CloseClipboard();
  EXPECT_EQ(read().value.get<std::string>(), "from another program ⌘");

  ASSERT_TRUE(backend_->writeClipboardText("").ok);
  EXPECT_EQ(read().value.get<std::string>(), "");

  // The explicit length, 6 + 1 + 5 = 12, keeps the text whole; without it the string would end at
  // "before". The refused write must also leave the earlier clipboard content in place.
  Outcome withNul = backend_->writeClipboardText(std::string("before\0after", 12));
  EXPECT_FALSE(withNul.ok);
  EXPECT_EQ(read().value.get<std::string>(), "");
}

TEST_F(Win32Backend, ReadingAClipboardThatHoldsOnlyAnImageFailsAndWritingReplacesIt) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = 1;
  header.biHeight = 1;
  header.biPlanes = 1;
  header.biBitCount = 32;
  // A DIB on the clipboard is the header followed directly by the pixels: here 40 bytes plus one
  // 32-bit pixel of 4, with no colour table or row padding.
  HGLOBAL image = GlobalAlloc(GMEM_MOVEABLE, sizeof header + 4);
  auto* bytes = static_cast<unsigned char*>(GlobalLock(image));
  std::memcpy(bytes, &header, sizeof header);
  std::memset(bytes + sizeof header, 0x7f, 4);
  GlobalUnlock(image);
  ASSERT_NE(SetClipboardData(CF_DIB, image), nullptr);
  CloseClipboard();

  Outcome outcome = read();
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error, "the clipboard holds no text");

  ASSERT_TRUE(backend_->writeClipboardText("text again").ok);
  // Adding text beside the old formats would leave the image available, so this holds only if
  // writing empties the clipboard first.
  EXPECT_FALSE(IsClipboardFormatAvailable(CF_DIB));
  EXPECT_EQ(clipboardText(), L"text again");
}

TEST_F(Win32Backend, TheUrlOpenerHandsOnlyGrantedSchemesToTheSystem) {
  const std::string log = environment("QUILLET_OPENED_LOG");
  if (log.empty()) GTEST_SKIP() << "QUILLET_OPENED_LOG names no stub handler's log";
  Bridge bridge(kAppDescription);
  bridge.add(urlOpener(*backend_, kAppDescription.permissions.openUrlSchemes));
  auto call = [&](const std::string& url) {
    nlohmann::json reply;
    nlohmann::json message{{"id", 1}, {"operation", "opener.openUrl"}, {"args", {{"url", url}}}};
    bridge.handle({"main", "quillet://localhost/index.html"}, message.dump(),
                  [&](std::string text) { reply = nlohmann::json::parse(text); });
    // The shell is called from the message loop, once the asking event has returned.
    MSG pending;
    for (int i = 0; i < 500 && reply.is_null(); ++i) {
      while (PeekMessageW(&pending, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&pending);
      if (reply.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return reply.value("ok", false);
  };
  for (const char* refused : {"file:///C:/windows/win.ini", "javascript:alert(1)", "ftp://example.com/", ""}) {
    EXPECT_FALSE(call(refused)) << refused;
  }
  EXPECT_TRUE(call("https://example.com/from-wine?a=1&b=2"));

  // The system's handler runs on its own; wait for what it recorded.
  std::string opened;
  for (int i = 0; i < 200 && opened.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(log);
    opened.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(opened, "https://example.com/from-wine?a=1&b=2\n");
}

// The system's handler may pump messages or wait: it is never called from inside the event that asked (a
// web view's handler, or the bridge's reply), only once that has returned to the message loop.
TEST_F(Win32Backend, TheUrlOpenerCallsTheSystemOnlyAfterTheAskingEventReturned) {
  bool answered = false;
  backend_->openUrl("https://example.com/after-the-event", [&](Outcome) { answered = true; });
  EXPECT_FALSE(answered);
  MSG pending;
  for (int i = 0; i < 500 && !answered; ++i) {
    while (PeekMessageW(&pending, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&pending);
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(answered);
}

// Declared last, as it closes the suite's window: a close first asks the page to send what was typed, once
// however often it is asked, and the window closes on the page's answer; that ends the event loop with 0.
TEST_F(Win32Backend, ClosingTheWindowWaitsForThePageThenEndsTheEventLoop) {
  PostMessageW(window_, WM_CLOSE, 0, 0);
  PostMessageW(window_, WM_CLOSE, 0, 0);
  // Long enough to handle both close messages and to catch a window that does not wait, yet well
  // under the 2 s deadline mentioned below.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  MSG message;
  while (std::chrono::steady_clock::now() < until) {
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(closeAsked_, 1);
  EXPECT_TRUE(IsWindow(window_));
  // Calling an empty std::function throws, so the test stops here if the page was never asked.
  ASSERT_TRUE(pageAnswer_);
  pageAnswer_();
  // The answer's own message closes the window, long before the 2 s deadline could.
  while (PeekMessageW(&message, window_, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  EXPECT_FALSE(IsWindow(window_));
  EXPECT_EQ(backend_->runEventLoop(), 0);
  EXPECT_FALSE(IsWindow(window_));
  // Checked while the backend still exists, so the view must go with the window and not only when
  // the suite deletes the backend.
  EXPECT_TRUE(viewClosed_);
}

// ---- Corvelle.exe's resources ---------------------------------------------------------------------

class ProgramResources : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = widen(environment("QUILLET_WINDOWS_PROGRAM"));
    if (program_.empty()) GTEST_SKIP() << "QUILLET_WINDOWS_PROGRAM names no Corvelle.exe";
    // Loading as data runs none of the program's code and resolves no imports; the handle serves
    // resource lookups only.
    module_ = LoadLibraryExW(program_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << narrow(program_);
  }
  void TearDown() override {
    // TearDown runs even when SetUp skipped or failed, and module_ is then still null.
    if (module_ != nullptr) FreeLibrary(module_);
  }

  // Gives a copy of the resource's bytes, or an empty string if there is none. The length comes
  // from SizeofResource because the data may contain zero bytes.
  std::string resource(LPCWSTR type, LPCWSTR name) {
    HRSRC found = FindResourceW(module_, name, type);
    if (found == nullptr) return {};
    const char* bytes = static_cast<const char*>(LockResource(LoadResource(module_, found)));
    return std::string(bytes, SizeofResource(module_, found));
  }

  std::wstring program_;
  HMODULE module_ = nullptr;
};

TEST_F(ProgramResources, VersionResourceNamesCorvelleOfOrvaneAt015) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(program_.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(program_.c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The pointers returned by VerQueryValueW point into info, so that buffer must outlive them and
  // nothing is freed separately.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00000001u);  // 0.1
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00050000u);  // .5.0
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00000001u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0x00050000u);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  auto text = [&](const wchar_t* name) {
    wchar_t* value = nullptr;
    std::wstring path = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
    if (!VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &length)) return std::string();
    return narrow(value);
  };
  EXPECT_EQ(text(L"CompanyName"), "orvane");
  EXPECT_EQ(text(L"ProductName"), "Corvelle");
  EXPECT_EQ(text(L"FileDescription"), "Corvelle");
  EXPECT_EQ(text(L"FileVersion"), "0.1.5");
  EXPECT_EQ(text(L"ProductVersion"), "0.1.5");
}

TEST_F(ProgramResources, IconGroupHoldsSix32BitImagesFrom16To256) {
#pragma pack(push, 2)
  // Mirrors the 14-byte entry stored in the file. With default packing the DWORD would pad the
  // struct to 16 bytes, and every entry after the first would be read from the wrong offset.
  struct GroupEntry {
    BYTE width, height, colours, reserved;
    WORD planes, bitCount;
    DWORD bytes;
    WORD id;
  };
#pragma pack(pop)
  std::string group = resource(RT_GROUP_ICON, MAKEINTRESOURCEW(kIconResource));
  ASSERT_GE(group.size(), 6u);
  // The group starts with three WORDs, the count being the third, at offset 4. Six images
  // therefore give 6 + 6 * 14 = 90 bytes.
  WORD count = *reinterpret_cast<const WORD*>(group.data() + 4);
  ASSERT_EQ(group.size(), 6 + count * sizeof(GroupEntry));
  std::vector<int> sizes;
  for (WORD i = 0; i < count; ++i) {
    const auto* entry = reinterpret_cast<const GroupEntry*>(group.data() + 6 + i * sizeof(GroupEntry));
    EXPECT_EQ(entry->bitCount, 32);
    EXPECT_EQ(entry->width, entry->height);
    // The width is a single byte, which cannot hold 256; the format stores 0 for it.
    sizes.push_back(entry->width == 0 ? 256 : entry->width);
    // An entry holds only the id of its image, which is a separate RT_ICON resource and could be
    // absent.
    EXPECT_FALSE(resource(RT_ICON, MAKEINTRESOURCEW(entry->id)).empty());
  }
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 256}));
}

// Common controls 6, per-monitor DPI awareness (V2, else V1, else the pre-1607 `dpiAware` form) and
// Windows 10 as a supported system; the manifest is the only place awareness is set, so it holds before
// the first window (COM's hidden one) exists.
TEST_F(ProgramResources, ManifestAsksForCommonControlsSixPerMonitorDpiAndWindowsTen) {
  std::ifstream in(QUILLET_MANIFEST_FILE, std::ios::binary);
  std::string expected{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(expected.empty());
  const std::string manifest = resource(RT_MANIFEST, MAKEINTRESOURCEW(1));
  EXPECT_EQ(manifest, expected);
  for (
      const char* part :
      {R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
       R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",
       R"(<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true/pm</dpiAware>)",
       R"(<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2, PerMonitor</dpiAwareness>)"}) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  }
  // This test program carries the same manifest: the system made it per-monitor aware before main().
  EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()), DPI_AWARENESS_PER_MONITOR_AWARE);
  std::vector<std::wstring> manifests;
  EnumResourceNamesW(
      module_, RT_MANIFEST,
      [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR found) -> BOOL {
        reinterpret_cast<std::vector<std::wstring>*>(found)->push_back(
            IS_INTRESOURCE(name) ? std::to_wstring(reinterpret_cast<ULONG_PTR>(name)) : name);
        return TRUE;
      },
      reinterpret_cast<LONG_PTR>(&manifests));
  EXPECT_EQ(manifests, std::vector<std::wstring>{L"1"});
}

}  // namespace
}  // namespace quillet
