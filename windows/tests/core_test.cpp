// The platform-neutral core, without a web view: bridge messages, the permission check, dispatch to
// the services, and serving the packaged files (the test site's table stands in for the interface).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/bridge.hpp"
#include "core/checksum.hpp"
#include "core/close_wait.hpp"
#include "core/content_policy.hpp"
#include "core/downloads.hpp"
#include "core/navigation.hpp"
#include "core/packaged_files.hpp"
#include "core/restart_budget.hpp"
#include "core/services.hpp"
#include "core/uri.hpp"
#include "core/web_permissions.hpp"
#include "description.hpp"

namespace quillet {
namespace {

using nlohmann::json;

// An address on the packaged origin. Together with the window label "main" it makes a context the
// permission check grants, so a refusal in a test that uses it comes from the call itself and not
// from the caller.
constexpr const char* kPage = "quillet://localhost/index.html";

// Binary mode keeps the bytes as they are on disk, without line-ending translation on Windows,
// because callers compare them byte for byte with unpacked entries. A file that cannot be opened
// gives an empty string, not an error.
std::string readSiteFile(const std::string& path) {
  std::ifstream in(std::string(QUILLET_TEST_SITE_DIR) + path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- messages ----------------------------------------------------------------------------------------

TEST(ParseCall, ReadsWellFormedCalls) {
  auto parsed = parseCall(R"({"id":7,"operation":"clipboard.writeText","args":{"text":"a\u0000b 你好"}})");
  ASSERT_TRUE(std::holds_alternative<Call>(parsed));
  const auto& call = std::get<Call>(parsed);
  EXPECT_EQ(call.id, 7);
  EXPECT_EQ(call.operation, "clipboard.writeText");
  // The length is given because the literal holds a NUL, at which the string would otherwise end:
  // a, NUL, b and a space take 4 bytes and the two Chinese characters 3 each, 10 in all.
  EXPECT_EQ(call.args["text"].get<std::string>(), std::string("a\0b 你好", 10));

  // Absent and null args must both come out as an object, so that a handler can look up a name in
  // them without testing for null first.
  for (const char* noArgs : {R"({"id":1,"operation":"clipboard.readText"})",
                             R"({"id":1,"operation":"clipboard.readText","args":null})"}) {
    auto plain = parseCall(noArgs);
    ASSERT_TRUE(std::holds_alternative<Call>(plain)) << noArgs;
    EXPECT_TRUE(std::get<Call>(plain).args.is_object()) << noArgs;
  }
}

TEST(ParseCall, RefusesMalformedMessagesKeepingTheIdWhenReadable) {
  struct Case {
    std::string message;
    std::optional<std::int64_t> id;
  };
  // An id counts as readable up to 2^53 - 1, the end of the range in which a JavaScript number
  // holds every integer exactly: 9007199254740991 is kept, 9007199254740992 is not.
  // 18446744073709551615 is 2^64 - 1, which would turn into -1 if forced into a signed 64-bit id.
  // When the id is good and only the operation or args are wrong, it has to survive so that the
  // page can match the error to its call.
  const std::vector<Case> cases{
      {"", std::nullopt},
      {"not json", std::nullopt},
      {"[1,2]", std::nullopt},
      {R"({"operation":"clipboard.readText"})", std::nullopt},
      {R"({"id":-1,"operation":"clipboard.readText"})", std::nullopt},
      {R"({"id":1.5,"operation":"clipboard.readText"})", std::nullopt},
      {R"({"id":"3","operation":"clipboard.readText"})", std::nullopt},
      {R"({"id":9007199254740992,"operation":"clipboard.readText"})", std::nullopt},
      {R"({"id":18446744073709551615,"operation":"clipboard.readText"})", std::nullopt},
      {R"({"id":4})", 4},
      {R"({"id":4,"operation":5})", 4},
      {R"({"id":9007199254740991,"operation":"x","args":[1]})", 9007199254740991},
      {R"({"id":4,"operation":"x","args":"text"})", 4},
      // A lone surrogate is no text a native service could take.
      {R"({"id":4,"operation":"x","args":{"text":"\ud800"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parseCall(c.message);
    ASSERT_TRUE(std::holds_alternative<MalformedCall>(parsed)) << c.message;
    const auto& bad = std::get<MalformedCall>(parsed);
    EXPECT_EQ(bad.id, c.id) << c.message;
    EXPECT_FALSE(bad.description.empty()) << c.message;
  }
}

TEST(ParseCall, RefusesOversizedMessagesUnreadButStillAnswersTheirId) {
  // The text alone fills the size limit, so whatever JSON surrounds it pushes each message past
  // the limit.
  const std::string text(kMaxMessageBytes, 'x');
  // The id of an oversized message is expected back only when it opens the message. With the
  // operation first it is not found, "12x" is no number, and seventeen nines exceed 2^53 - 1.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases{
      {R"({"id":12,"operation":"clipboard.writeText","args":{"text":")" + text + "\"}}", 12},
      {R"({"operation":"clipboard.writeText","id":12,"args":{"text":")" + text + "\"}}", std::nullopt},
      {R"({"id":12x,"args":{"text":")" + text + "\"}}", std::nullopt},
      {R"({"id":99999999999999999,"args":{"text":")" + text + "\"}}", std::nullopt},
  };
  for (const auto& [message, id] : cases) {
    auto parsed = parseCall(message);
    ASSERT_TRUE(std::holds_alternative<MalformedCall>(parsed));
    EXPECT_EQ(std::get<MalformedCall>(parsed).description, "message too large");
    // Only the first 40 characters go into the failure text, since the whole message is longer
    // than the size limit.
    EXPECT_EQ(std::get<MalformedCall>(parsed).id, id) << message.substr(0, 40);
  }
}

TEST(EncodeReply, CarriesValueOrDescriptionAndSurvivesBadNativeText) {
  // Replies are parsed before they are compared, so neither key order nor spacing matters.
  EXPECT_EQ(json::parse(encodeReply(3, Outcome::success("你好\n"))),
            json({{"id", 3}, {"ok", true}, {"value", "你好\n"}}));
  // A call whose id could not be read is still answered, with a null id.
  EXPECT_EQ(json::parse(encodeReply(std::nullopt, Outcome::failure("no"))),
            json({{"id", nullptr}, {"ok", false}, {"error", "no"}}));
  // The byte ff never occurs in UTF-8, so the encoder has to replace it with U+FFFD, the bytes ef
  // bf bd, instead of failing. The literals are split before the b because b is a hex digit and
  // would be read as part of the escape.
  auto reply = json::parse(encodeReply(1, Outcome::success(std::string("a\xff" "b"))));
  EXPECT_EQ(reply["value"].get<std::string>(), "a\xef\xbf\xbd" "b");
}

// ---- permission set ----------------------------------------------------------------------------------

Call call(std::string operation, json args = json::object()) { return Call{1, std::move(operation), std::move(args)}; }

TEST(Permissions, GrantOnlyTheMainWindowsPackagedPage) {
  // Both the window label and the page's origin must match. The scheme is compared without regard
  // to case, and path, query and fragment play no part. The authority has to match as a whole: a
  // host that merely begins with localhost, a user name before it or a port after it each make
  // another origin.
  const std::vector<std::pair<CallContext, bool>> cases{
      {{"main", "quillet://localhost/index.html"}, true},
      {{"main", "quillet://localhost"}, true},
      {{"main", "QUILLET://localhost/x?y#z"}, true},
      {{"other", "quillet://localhost/index.html"}, false},
      {{"", "quillet://localhost/index.html"}, false},
      {{"main", "http://127.0.0.1:8787/quillet"}, false},
      {{"main", "https://localhost/"}, false},
      {{"main", "quillet://localhost.evil.example/"}, false},
      {{"main", "quillet://evil@localhost/"}, false},
      {{"main", "quillet://localhost:8080/"}, false},
      {{"main", "about:blank"}, false},
      {{"main", ""}, false},
  };
  for (const auto& [context, granted] : cases) {
    auto why = refusal(kAppDescription, context, call("clipboard.readText"));
    // refusal returns the reason for saying no and nothing when the call may go ahead, hence the
    // negation.
    EXPECT_EQ(!why.has_value(), granted) << context.windowLabel << " " << context.pageUri;
  }
}

TEST(Permissions, GrantOnlyTheThreeOperations) {
  CallContext page{"main", kPage};
  // The third operation, opener.openUrl, is granted or refused by its argument and has the next
  // test to itself.
  for (const char* op : {"clipboard.readText", "clipboard.writeText"}) {
    EXPECT_FALSE(refusal(kAppDescription, page, call(op))) << op;
  }
  // Operation names are matched exactly: "clipboard.readtext" differs from a granted name in the
  // case of one letter and is refused.
  for (const char* op : {"clipboard.readImage", "clipboard.clear", "opener.revealItemInDir", "window.close",
                         "window.setSize", "", "clipboard.readtext"}) {
    auto why = refusal(kAppDescription, page, call(op));
    // This must be an ASSERT, because the next line dereferences the reason.
    ASSERT_TRUE(why) << op;
    EXPECT_NE(why->find("not granted"), std::string::npos) << *why;
  }
}

TEST(Permissions, OpenUrlOnlyForWebMailAndPhoneAddresses) {
  CallContext page{"main", kPage};
  // The scheme may be in capitals, and no slashes are needed after it: "https:x" passes, while
  // "https:" with nothing behind the colon is among the refused addresses below.
  for (const char* url : {"http://example.com", "https://example.com/a?b#c", "HTTPS://EXAMPLE.COM",
                          "mailto:someone@example.com", "tel:+861012345678", "https:x"}) {
    EXPECT_FALSE(refusal(kAppDescription, page, call("opener.openUrl", {{"url", url}}))) << url;
  }
  // An allowed scheme is not enough. A leading space or dash, or a control character such as a
  // newline, a tab or 7f anywhere in the address, has it refused, and the schemeless form that
  // starts with two slashes is refused too.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,hi", "ftp://example.com",
                          "quillet://localhost/", "https:", "", " https://example.com", "-https://x",
                          "//example.com", "https://example.com/\n", "java\tscript:https://x",
                          "https\x7f://example.com"}) {
    auto why = refusal(kAppDescription, page, call("opener.openUrl", {{"url", url}}));
    ASSERT_TRUE(why) << url;
    EXPECT_EQ(*why, "not allowed: only http, https, mailto and tel addresses may be opened") << url;
  }
  // A url that is not text, or is absent altogether, must give a refusal as well and not an
  // exception.
  EXPECT_TRUE(refusal(kAppDescription, page, call("opener.openUrl", {{"url", 5}})));
  EXPECT_TRUE(refusal(kAppDescription, page, call("opener.openUrl")));
}

TEST(RestartBudget, ThreeRestartsInAnyMinuteAndNoMore) {
  RestartBudget budget;
  const auto start = RestartBudget::Clock::time_point{} + std::chrono::hours(1);
  using std::chrono::seconds;
  EXPECT_TRUE(budget.allow(start));
  EXPECT_TRUE(budget.allow(start + seconds(10)));
  EXPECT_TRUE(budget.allow(start + seconds(20)));
  EXPECT_FALSE(budget.allow(start + seconds(30)));
  EXPECT_FALSE(budget.allow(start + seconds(59)));
  // The first has aged out: one more, and the refusals above were not counted.
  EXPECT_TRUE(budget.allow(start + seconds(60)));
  EXPECT_FALSE(budget.allow(start + seconds(65)));
  EXPECT_TRUE(budget.allow(start + seconds(70)));
}

TEST(WebPermissions, OnlyTheClipboardReadAndOnlyForThePackagedPage) {
  const struct {
    WebPermission permission;
    const char* page;
    bool granted;
  } cases[] = {
      {WebPermission::clipboardRead, "quillet://localhost/index.html", true},
      {WebPermission::clipboardRead, "quillet://localhost/", true},
      {WebPermission::clipboardRead, "https://evil.example/", false},
      {WebPermission::clipboardRead, "quillet://localhost.evil.example/", false},
      {WebPermission::clipboardRead, "about:blank", false},
      {WebPermission::clipboardRead, "", false},
      {WebPermission::other, "quillet://localhost/index.html", false},
      {WebPermission::other, "https://evil.example/", false},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(grantsWebPermission(kAppDescription, row.permission, row.page), row.granted) << row.page;
  }
}

// ---- navigation ----------------------------------------------------------------------------------------

TEST(CloseWait, AsksThePageOnceAndClosesOnceOnItsAnswerOrTwoSecondsAfterTheRequest) {
  using namespace std::chrono_literals;
  // Every call takes the time as an argument, so the test steps through seconds from a fixed point
  // without sleeping.
  const CloseWait::Clock::time_point start{};
  CloseWait byAnswer;
  EXPECT_FALSE(byAnswer.answered());  // an answer nobody asked for closes nothing
  EXPECT_TRUE(byAnswer.requested(start));
  EXPECT_TRUE(byAnswer.waiting());
  EXPECT_FALSE(byAnswer.requested(start + 1s));  // a second click on the close button asks nothing more
  EXPECT_TRUE(byAnswer.answered());              // the answer: close now
  EXPECT_FALSE(byAnswer.waiting());
  EXPECT_FALSE(byAnswer.timedOut(start + 2s));  // the deadline after it closes nothing again
  // Once answered, the object takes no further request: one CloseWait serves one close.
  EXPECT_FALSE(byAnswer.requested(start + 3s));

  // Without an answer the window closes 2 s after the first request, however its timers fire: one that comes
  // early is set again for the rest, never for less.
  CloseWait byDeadline;
  ASSERT_TRUE(byDeadline.requested(start));
  EXPECT_FALSE(byDeadline.requested(start + 1500ms));  // keeps the first request's time
  EXPECT_FALSE(byDeadline.timedOut(start + 1999ms));
  // At 1999.1 ms there are 0.9 ms left, rounded up to 1. Rounded down, the result would be 0, and
  // the Windows back end's wait at session end, which loops while time is left, would stop just
  // before timedOut turns true.
  EXPECT_EQ(byDeadline.timeLeft(start + 1999ms + 100us), 1ms);
  EXPECT_TRUE(byDeadline.timedOut(start + 2000ms));
  // timedOut reports the deadline once, on the line above; a second true would make the caller
  // destroy the window again.
  EXPECT_FALSE(byDeadline.timedOut(start + 3000ms));
  EXPECT_FALSE(byDeadline.answered());  // a late answer
  // After the close nothing is left to wait for, even when asked about a moment before the
  // deadline.
  EXPECT_EQ(byDeadline.timeLeft(start + 1s), 0ms);
}

// The steps a back end is told to take, in order, as one text each.
TEST(CloseFlow, SetsTheTimerAsksThePageOnceAndClosesOnceStoppingTheTimer) {
  using namespace std::chrono_literals;
  const CloseFlow::Clock::time_point start{};
  std::vector<std::string> steps;
  auto flow = [&steps] {
    return CloseFlow({
        .askPage = [&steps] { steps.push_back("ask"); },
        .setTimer =
            [&steps](std::chrono::milliseconds left) { steps.push_back("timer " + std::to_string(left.count())); },
        .stopTimer = [&steps] { steps.push_back("stop"); },
        .close = [&steps] { steps.push_back("close"); },
    });
  };

  CloseFlow byAnswer = flow();
  byAnswer.answered();  // nobody asked: nothing
  EXPECT_TRUE(byAnswer.requested(start));
  EXPECT_FALSE(byAnswer.requested(start + 1s));
  byAnswer.answered();
  byAnswer.answered();
  byAnswer.timerFired(start + 2s);
  EXPECT_EQ(steps, (std::vector<std::string>{"timer 2000", "ask", "stop", "close"}));

  steps.clear();
  CloseFlow byDeadline = flow();
  byDeadline.requested(start);
  byDeadline.timerFired(start + 1500ms);  // early: set again for the rest
  byDeadline.timerFired(start + 2s);
  byDeadline.answered();  // too late
  EXPECT_EQ(steps, (std::vector<std::string>{"timer 2000", "ask", "timer 500", "stop", "close"}));
}

TEST(Navigation, TheWindowStaysOnThePackagedOriginAndHandsWebAddressesOver) {
  // The packaged origin is allowed, the schemes that opener.openUrl accepts go outside, and the
  // rest is refused. The blob address contains the packaged origin but has a scheme of its own, so
  // it does not count as the page. A trailing newline turns a web address from openOutside into
  // refuse.
  const std::vector<std::pair<const char*, NavigationVerdict>> cases{
      {"quillet://localhost/index.html", NavigationVerdict::allow},
      {"quillet://localhost/", NavigationVerdict::allow},
      {"QUILLET://LOCALHOST/assets/x.js?v=1#top", NavigationVerdict::allow},
      {"https://example.com/a?b#c", NavigationVerdict::openOutside},
      {"http://127.0.0.1:8787/quillet", NavigationVerdict::openOutside},
      {"mailto:someone@example.com", NavigationVerdict::openOutside},
      {"tel:+8610", NavigationVerdict::openOutside},
      {"quillet://elsewhere/index.html", NavigationVerdict::refuse},
      {"quillet://localhost.example.com/", NavigationVerdict::refuse},
      {"quillet://user@localhost/", NavigationVerdict::refuse},
      {"file:///home/user/notes.txt", NavigationVerdict::refuse},
      {"about:blank", NavigationVerdict::refuse},
      {"data:text/html,hi", NavigationVerdict::refuse},
      {"blob:quillet://localhost/1d2c", NavigationVerdict::refuse},
      {"javascript:alert(1)", NavigationVerdict::refuse},
      {"https://example.com/\n", NavigationVerdict::refuse},
      {"", NavigationVerdict::refuse},
  };
  for (const auto& [url, verdict] : cases) EXPECT_EQ(judgeNavigation(kAppDescription, url), verdict) << url;
}

// ---- downloads ---------------------------------------------------------------------------------------

TEST(Downloads, OnlyAFileThePackagedPageMadeIsSaved) {
  const std::vector<std::pair<const char*, bool>> cases{
      {"blob:quillet://localhost/1d2c-44", true},
      {"BLOB:QUILLET://LOCALHOST/1d2c", true},
      {"blob:https://example.com/1d2c", false},
      {"blob:quillet://elsewhere/1d2c", false},
      {"blob:", false},
      {"quillet://localhost/index.html", false},
      {"data:text/plain,hi", false},
  };
  for (const auto& [url, saved] : cases) EXPECT_EQ(isPageFile(kAppDescription.origin, url), saved) << url;
}

TEST(Downloads, TheOfferedNameHasNoFolderAndNothingAFileSystemRefuses) {
  const std::vector<std::pair<std::string_view, std::string>> cases{
      {"周报.txt", "周报.txt"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\x\\a.md", "a.md"},
      {"a:b*c?.csv", "a_b_c_.csv"},
      {std::string_view("tab\there\x01.txt"), "tab_here_.txt"},
      {" .hidden. ", "hidden"},
      {"...", "download"},
      {"", "download"},
  };
  for (const auto& [suggested, name] : cases) EXPECT_EQ(savedFileName(suggested), name) << suggested;
}

// ---- dispatch ----------------------------------------------------------------------------------------

// Stands in for a back end; records what reached native code.
struct FakeNative : NativeCapabilities {
  // No value means that the clipboard holds no text, which is different from holding an empty
  // string.
  std::optional<std::string> clipboard;
  std::vector<std::string> opened;
  // While this is set, openUrl fails with this text.
  std::optional<std::string> openFailure;

  void readClipboardText(Reply reply) override {
    reply(clipboard ? Outcome::success(*clipboard) : Outcome::failure("the clipboard holds no text"));
  }
  Outcome writeClipboardText(const std::string& text) override {
    clipboard = text;
    return Outcome::success();
  }
  void openUrl(const std::string& url, Reply reply) override {
    if (openFailure) return reply(Outcome::failure(*openFailure));
    opened.push_back(url);
    reply(Outcome::success());
  }
};

// A bridge with both real services on top of the fake back end, built anew for each test, so no
// clipboard content carries over. native is declared before bridge and is therefore destroyed
// after it, since the bridge's services call into native.
struct BridgeTest : ::testing::Test {
  FakeNative native;
  Bridge bridge{kAppDescription};
  BridgeTest() {
    bridge.add(urlOpener(native, kAppDescription.permissions.openUrlSchemes));
    bridge.add(clipboardText(native));
  }

  // Sends a message as the packaged page unless told otherwise, and checks that exactly one reply
  // comes. The reply has to arrive before handle returns, because the callback writes to a vector
  // local to this method.
  json send(const json& message, CallContext context = {"main", kPage}) {
    std::vector<std::string> replies;
    bridge.handle(context, message.dump(), [&](std::string reply) { replies.push_back(std::move(reply)); });
    EXPECT_EQ(replies.size(), 1u);
    // Without a reply the result is a JSON null, so the caller's comparison fails instead of
    // front() being called on an empty vector.
    return replies.empty() ? json() : json::parse(replies.front());
  }
};

TEST_F(BridgeTest, ClipboardRoundTripAndEmptyClipboard) {
  EXPECT_EQ(send({{"id", 1}, {"operation", "clipboard.readText"}}),
            json({{"id", 1}, {"ok", false}, {"error", "the clipboard holds no text"}}));
  EXPECT_EQ(send({{"id", 2}, {"operation", "clipboard.writeText"}, {"args", {{"text", "第一行\r\n二"}}}}),
            json({{"id", 2}, {"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(send({{"id", 3}, {"operation", "clipboard.readText"}}),
            json({{"id", 3}, {"ok", true}, {"value", "第一行\r\n二"}}));
  // An empty text is still a text: reading it back succeeds with "", unlike the first read above,
  // which fails because nothing was ever written.
  EXPECT_EQ(send({{"id", 4}, {"operation", "clipboard.writeText"}, {"args", {{"text", ""}}}})["ok"], true);
  EXPECT_EQ(send({{"id", 5}, {"operation", "clipboard.readText"}})["value"], "");
}

TEST_F(BridgeTest, RefusedCallsNeverReachNativeCode) {
  // Filled beforehand, so that a read that got through would have something to return and a write
  // would visibly change it.
  native.clipboard = "secret";
  auto foreign = send({{"id", 1}, {"operation", "clipboard.readText"}}, {"main", "http://127.0.0.1:9/"});
  EXPECT_EQ(foreign["ok"], false);
  // A missing value and a null one both pass; what matters is that no clipboard text comes back.
  EXPECT_EQ(foreign.value("value", json()), json());

  send({{"id", 2}, {"operation", "clipboard.writeText"}, {"args", {{"text", "x"}}}}, {"main", "https://a.example/"});
  EXPECT_EQ(native.clipboard, "secret");

  // These calls come from the granted page, so the address's scheme is the only ground for
  // refusing them.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)"}) {
    auto reply = send({{"id", 3}, {"operation", "opener.openUrl"}, {"args", {{"url", url}}}});
    EXPECT_EQ(reply["ok"], false) << url;
    EXPECT_TRUE(reply["error"].is_string()) << url;
  }
  EXPECT_TRUE(native.opened.empty());
}

TEST_F(BridgeTest, OpenUrlHandsOverTheAddressUnchangedAndReportsFailures) {
  // The space and the Chinese character are left unescaped on purpose: the back end must get these
  // very bytes, with nothing encoded or normalised on the way.
  const std::string url = "https://example.com/a b?q=你#f";
  EXPECT_EQ(send({{"id", 1}, {"operation", "opener.openUrl"}, {"args", {{"url", url}}}})["ok"], true);
  EXPECT_EQ(native.opened, std::vector<std::string>{url});

  // The tel address passes the permission check, so this error comes from the back end, and its
  // text must reach the page as it is.
  native.openFailure = "no handler";
  EXPECT_EQ(send({{"id", 2}, {"operation", "opener.openUrl"}, {"args", {{"url", "tel:1"}}}}),
            json({{"id", 2}, {"ok", false}, {"error", "no handler"}}));
}

TEST_F(BridgeTest, BadArgumentsAndMalformedMessagesAreAnswered) {
  auto wrongType = send({{"id", 1}, {"operation", "clipboard.writeText"}, {"args", {{"text", 5}}}});
  EXPECT_EQ(wrongType, json({{"id", 1}, {"ok", false}, {"error", "needs a text argument \"text\""}}));
  // The optional is still empty, which shows that the bad argument was stopped before the back end
  // was called.
  EXPECT_FALSE(native.clipboard);

  std::vector<std::string> replies;
  // Calls handle directly because send can only produce valid JSON.
  bridge.handle({"main", kPage}, "{oops", [&](std::string reply) { replies.push_back(reply); });
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(json::parse(replies[0])["id"], nullptr);
}

TEST(Bridge, AGrantedButUnregisteredOperationIsUnavailableAndAnswersSettleOnce) {
  FakeNative native;
  Bridge bridge{kAppDescription};
  // Keeps the reply function beyond the end of handle, so that the test can answer late, and
  // twice.
  Reply saved;
  bridge.add(NativeService{"twice", {{"clipboard.readText", [&](const json&, Reply reply) { saved = reply; }}}, {}});
  std::vector<std::string> replies;
  auto collect = [&](std::string reply) { replies.push_back(std::move(reply)); };

  // Writing is granted to this page but no service offers it here, so the error has to say "not
  // available", not "not granted".
  bridge.handle({"main", kPage}, R"({"id":1,"operation":"clipboard.writeText","args":{"text":"x"}})", collect);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(json::parse(replies[0])["error"], "operation \"clipboard.writeText\" is not available");

  bridge.handle({"main", kPage}, R"({"id":2,"operation":"clipboard.readText"})", collect);
  // The first answer settles the call and the second is dropped. replies then holds two entries:
  // the error of call 1 and "first" for call 2.
  saved(Outcome::success("first"));
  saved(Outcome::success("second"));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(json::parse(replies[1])["value"], "first");
}

TEST(Bridge, PageScriptsComeInTheOrderTheServicesWereAdded) {
  FakeNative native;
  Bridge bridge{kAppDescription};
  bridge.add(urlOpener(native, kAppDescription.permissions.openUrlSchemes));
  bridge.add(NativeService{"second", {}, {"/* second */"}});
  auto scripts = bridge.pageScripts();
  ASSERT_EQ(scripts.size(), 2u);
  // The opener's script must carry the schemes from the permission set, each with its colon, in
  // the order given there.
  EXPECT_NE(scripts[0].find("'http:', 'https:', 'mailto:', 'tel:'"), std::string::npos);
  EXPECT_EQ(scripts[1], "/* second */");
}

// ---- packaged files ----------------------------------------------------------------------------------

SchemeResponse get(std::string_view uri, std::string_view method = "GET") {
  return servePackaged(packagedFiles(), kAppDescription.origin, SchemeRequest{uri, method});
}

TEST(PackagedFiles, TableIsSortedAndHoldsEveryFileOfTheSite) {
  std::vector<std::string> paths;
  for (const auto& file : packagedFiles()) paths.emplace_back(file.path);
  // The exact list in path order, so a file added to the test site has to be added here at its
  // sorted place.
  EXPECT_EQ(paths, (std::vector<std::string>{"/data.json", "/driver.js", "/index.html", "/lib/answer.js",
                                             "/lib/lazy.js", "/lib/worker.js", "/mark.svg", "/pixel.png",
                                             "/site.webmanifest", "/style.css"}));
  for (const auto& file : packagedFiles()) {
    auto bytes = unpack(file);
    ASSERT_TRUE(bytes) << file.path;
    EXPECT_EQ(*bytes, readSiteFile(std::string(file.path))) << file.path;
  }
}

TEST(PackagedFiles, RootAndEmptyPathServeThePage) {
  const std::string page = readSiteFile("/index.html");
  // All of these mean the same file: an empty path and "/" stand for /index.html, query and
  // fragment are ignored, the host's case does not matter, and %69 is decoded to the letter i
  // before the lookup.
  for (const char* uri : {"quillet://localhost", "quillet://localhost/", "quillet://localhost/index.html",
                          "quillet://localhost/?from=start", "quillet://localhost/index.html#top",
                          "quillet://LOCALHOST/%69ndex.html"}) {
    auto response = get(uri);
    EXPECT_EQ(response.status, 200) << uri;
    EXPECT_EQ(response.contentType, "text/html; charset=utf-8") << uri;
    EXPECT_EQ(response.body, page) << uri;
  }
}

TEST(PackagedFiles, ContentTypesFollowTheExtension) {
  const std::vector<std::pair<const char*, const char*>> cases{
      {"/driver.js", "text/javascript; charset=utf-8"}, {"/style.css", "text/css; charset=utf-8"},
      {"/pixel.png", "image/png"},                       {"/mark.svg", "image/svg+xml"},
      {"/data.json", "application/json"},                {"/site.webmanifest", "application/manifest+json"},
  };
  for (const auto& [path, type] : cases) {
    auto response = get(std::string("quillet://localhost") + path);
    EXPECT_EQ(response.status, 200) << path;
    EXPECT_EQ(response.contentType, type) << path;
  }
  // These paths are not in the table, so the function is asked directly. Capitals in an extension
  // make no difference. In the second path the dot belongs to a directory; the file name, readme,
  // has no extension and gets the general binary type.
  EXPECT_EQ(contentTypeFor("/assets/INDEX-AB12.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(contentTypeFor("/assets.v2/readme"), "application/octet-stream");
  EXPECT_EQ(contentTypeFor("/font.woff2"), "font/woff2");
}

TEST(PackagedFiles, UnknownPathsOtherOriginsAndBadRequestsAreRefused) {
  // A well-formed address that matches no entry gives 404, a path that cannot be decoded gives
  // 400. Unlike the host, paths are case-sensitive; "/lib" is only the beginning of other paths,
  // not an entry. The 400 rows hold an escape without hex digits, an encoded NUL and a percent
  // sign with nothing after it.
  const std::vector<std::pair<const char*, int>> cases{
      {"quillet://localhost/missing.js", 404},
      {"quillet://localhost/lib", 404},
      {"quillet://localhost/lib/", 404},
      {"quillet://localhost/INDEX.HTML", 404},
      {"quillet://localhost/../index.html", 404},
      {"quillet://other/index.html", 404},
      {"quillet://localhost:1/index.html", 404},
      {"quillet://user@localhost/index.html", 404},
      {"http://localhost/index.html", 404},
      {"quillet://localhost/%zz", 400},
      {"quillet://localhost/index.html%00", 400},
      {"quillet://localhost/index.html%", 400},
  };
  for (const auto& [uri, status] : cases) EXPECT_EQ(get(uri).status, status) << uri;
  EXPECT_EQ(get("quillet://localhost/index.html", "POST").status, 405);
  // HEAD gets the status and type that GET would get, but no body.
  auto head = get("quillet://localhost/style.css", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.contentType, "text/css; charset=utf-8");
  EXPECT_TRUE(head.body.empty());
}

// A Brotli stream holding `text` as it is, in one uncompressed meta-block (RFC 7932, 9.2): a sound entry for
// any bytes, made without an encoder (the Windows test program has only the decoder). At most 64 KB.
std::vector<unsigned char> storedBrotli(std::string_view text) {
  // WBITS 16 (bit 0 clear), not the last meta-block, four nibbles of length (bits 1 to 3 clear), MLEN - 1 in
  // bits 4 to 19, uncompressed (bit 20), then clear bits to the byte's end.
  const auto header = static_cast<std::uint32_t>(text.size() - 1) << 4 | 1u << 20;
  // The text must not be empty: size() - 1 above would wrap around and spill into the other header
  // bits.
  std::vector<unsigned char> out;
  out.reserve(text.size() + 4);
  // The header goes out lowest byte first, in 24 bits. For 5 bytes of text it is 4 << 4 | 1 << 20,
  // or 0x100040, written as 40 00 10.
  for (int shift : {0, 8, 16}) out.push_back(static_cast<unsigned char>(header >> shift));
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0x03);  // the last meta-block, empty: the end of the stream
  return out;
}

TEST(PackagedFiles, DamagedEntriesAreReportedNotServedInPart) {
  const PackagedFile& good = *findFile(packagedFiles(), "/index.html");
  const std::string page = readSiteFile("/index.html");
  // A copy, because the packed bytes of the real table must stay as they are.
  std::vector<unsigned char> flipped(good.packed.begin(), good.packed.end());
  flipped[flipped.size() / 2] ^= 0x5a;
  std::string otherBytes = page;
  otherBytes[otherBytes.size() / 2] ^= 0x01;
  // Table entries only refer to their packed bytes, so these vectors and flipped have to live as
  // long as entries does.
  const auto stored = storedBrotli(page);
  const auto storedOther = storedBrotli(otherBytes);
  // Sorted by path, as a table is.
  const PackagedFile entries[] = {
      {"/cut.html", good.packed.first(good.packed.size() / 2), good.size, good.checksum},
      {"/flipped.html", flipped, good.size, good.checksum},
      {"/index.html", good.packed, good.size, good.checksum},
      // A sound stream of the right length whose bytes differ in one bit: only the checksum tells.
      {"/other-bytes.html", storedOther, good.size, good.checksum},
      {"/stored.html", stored, good.size, good.checksum},
      {"/wrong-size.html", good.packed, good.size + 1, good.checksum},
  };
  EXPECT_EQ(unpack(*findFile(entries, "/stored.html")), page);  // the way the damaged one is made is sound
  // Each entry is wrong in one way: half of the stream is gone, one packed byte is altered, one
  // bit of the content differs, or the recorded size is one too large for a good stream. unpack
  // must return nothing for each of them, and the page gets a 500 with a fixed text instead of
  // partial content.
  for (const char* damaged : {"/cut.html", "/flipped.html", "/other-bytes.html", "/wrong-size.html"}) {
    EXPECT_FALSE(unpack(*findFile(entries, damaged))) << damaged;
    const auto response =
        servePackaged(entries, kAppDescription.origin, {std::string("quillet://localhost") + damaged});
    EXPECT_EQ(response.status, 500) << damaged;
    EXPECT_EQ(response.body, "packaged file is damaged") << damaged;
  }
  // Damaged neighbours do not affect a sound entry, and "/" still leads to /index.html in this
  // table.
  EXPECT_EQ(servePackaged(entries, kAppDescription.origin, {"quillet://localhost/"}).body, page);
}

// The page reaches the service its build names, and nothing a malformed name could smuggle into the header.
TEST(ContentPolicy, ThePageReachesOnlyTheOriginsOfTheServiceItsBuildNames) {
  const struct {
    const char* addresses;
    const char* connect;
  } cases[] = {
      {R"j({"http": "http://127.0.0.1:8787/quillet", "realtime": "ws://127.0.0.1:8787/quillet"})j",
       "'self' http://127.0.0.1:8787 ws://127.0.0.1:8787"},
      {R"j({"http": "https://API.example.com/q/", "realtime": "wss://rt.example.com"})j",
       "'self' https://api.example.com wss://rt.example.com"},
      {R"j({"http": "https://a.example; script-src *", "realtime": "wss://b.example\r\nX-Other: 1"})j", "'self'"},
      {R"j({"http": "https://user@a.example/", "realtime": "https://b.example"})j", "'self'"},
      {R"j({"http": "javascript:alert(1)", "realtime": 5})j", "'self'"},
      {R"j(["https://a.example"])j", "'self'"},
      {"not json", "'self'"},
  };
  for (const auto& row : cases) {
    const auto stored = storedBrotli(row.addresses);
    const PackagedFile table[] = {
        {kServiceAddressesFile, stored, std::strlen(row.addresses), checksumOf(row.addresses)}};
    const auto policy = packagedPagePolicy(table);
    ASSERT_TRUE(policy) << row.addresses;
    EXPECT_EQ(*policy, std::string("default-src 'self'; connect-src ") + row.connect +
                           "; img-src 'self' data: blob: https:; style-src 'self' 'unsafe-inline'; worker-src 'self' blob:; "
                           "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")
        << row.addresses;
  }
  // The test site names no service: it is served without a policy.
  EXPECT_FALSE(packagedPagePolicy(packagedFiles()));

  // Only a page carries the policy.
  const auto page =
      servePackaged(packagedFiles(), kAppDescription.origin, {"quillet://localhost/"}, "default-src 'none'");
  EXPECT_EQ(page.contentPolicy, "default-src 'none'");
  const auto headers = responseHeaders(page);
  EXPECT_NE(std::find(headers.begin(), headers.end(),
                      std::pair<std::string, std::string>("Content-Security-Policy", "default-src 'none'")),
            headers.end());
  const auto script =
      servePackaged(packagedFiles(), kAppDescription.origin, {"quillet://localhost/driver.js"}, "default-src 'none'");
  EXPECT_EQ(script.contentPolicy, "");
  EXPECT_EQ(responseHeaders(script).size(), 2u);
}

TEST(IconFiles, SixPngSizesFromSixteenTo256) {
  std::vector<std::pair<std::string, unsigned>> found;
  for (const auto& file : iconFiles()) {
    auto bytes = unpack(file);
    // A PNG starts with an 8-byte signature, then 4 bytes of length and 4 of type for its first
    // chunk, which puts the width at bytes 16 to 19 and the height at 20 to 23. The size check
    // comes first so that these reads stay inside the data.
    ASSERT_TRUE(bytes && bytes->size() > 24 && bytes->compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) << file.path;
    // The step through unsigned char keeps a byte of 80 or above from being sign-extended where
    // char is signed.
    auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>((*bytes)[i])); };
    // Both numbers are stored highest byte first: 00 00 01 00 gives 1 << 8, which is 256.
    unsigned width = byte(16) << 24 | byte(17) << 16 | byte(18) << 8 | byte(19);
    unsigned height = byte(20) << 24 | byte(21) << 16 | byte(22) << 8 | byte(23);
    EXPECT_EQ(width, height) << file.path;
    found.emplace_back(std::string(file.path), width);
  }
  // The order is that of text, not of numbers, so "/256.png" stands before "/32.png".
  EXPECT_EQ(found, (std::vector<std::pair<std::string, unsigned>>{
                       {"/16.png", 16}, {"/24.png", 24}, {"/256.png", 256}, {"/32.png", 32}, {"/48.png", 48},
                       {"/64.png", 64}}));
}

// ---- addresses ---------------------------------------------------------------------------------------

TEST(Uri, SplitsOnlyWellFormedHierarchicalAddresses) {
  // Scheme and host come back in lower case, while the path keeps its case and its escapes; query
  // and fragment are cut off.
  auto parts = splitUri("QuilLet://LocalHost/a%20b?x=/y#z");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->scheme, "quillet");
  EXPECT_EQ(parts->authority, "localhost");
  EXPECT_EQ(parts->path, "/a%20b");
  // Refused here are a missing or single slash after the scheme, a scheme that is empty or starts
  // with a digit, and a user name in the authority.
  for (const char* bad : {"", "quillet:", "quillet:/localhost/", "1x://a/", "://a/", "quillet://u@h/"}) {
    EXPECT_FALSE(splitUri(bad)) << bad;
  }
  // Hex digits are read in either case. %2F becomes a real slash, so a decoded path can have more
  // segments than the address showed.
  EXPECT_EQ(percentDecode("/a%2Fb%e4%BD%a0"), std::string("/a/b\xe4\xbd\xa0"));
}

}  // namespace
}  // namespace quillet
