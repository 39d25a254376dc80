// Pure rules: time stamps, text measures, versions, update rule matching, rate limits, the command line, the
// events instances tell each other, and the order of an account's realtime messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config.hpp"
#include "harness.hpp"
#include "hub.hpp"
#include "json.hpp"
#include "pg_events.hpp"
#include "rate_limit.hpp"
#include "text.hpp"
#include "update_policy.hpp"

namespace quillet {
namespace {

TEST(Text, TimeStampsAreFixedWidthAndOrderLikeTime) {
  const auto t = Clock::time_point(std::chrono::milliseconds(1'700'000'000'007));
  EXPECT_EQ(iso_time(t), "2023-11-14T22:13:20.007Z");
  EXPECT_EQ(parse_iso_time(iso_time(t)), t);
  const auto later = t + std::chrono::milliseconds(993);
  EXPECT_LT(iso_time(t), iso_time(later));
  EXPECT_EQ(iso_time(later).size(), 24u);
  EXPECT_FALSE(parse_iso_time("2023-11-14T22:13:20Z"));
  // Each written digit by digit and read back through the C library's calendar.
  for (const char* text : {"1970-01-01T00:00:00.000Z", "1999-12-31T23:59:59.999Z", "2024-02-29T12:00:00.500Z",
                           "2100-03-01T00:00:00.001Z", "2199-12-31T23:59:59.999Z"})
    EXPECT_EQ(iso_time(*parse_iso_time(text)), text);
}

TEST(Text, Utf8LengthCountsCodePointsAndRejectsMalformedBytes) {
  const std::pair<std::string, std::optional<std::size_t>> cases[] = {
      {"", 0},
      {"abc", 3},
      {"中文", 2},
      {"\xF0\x9F\x98\x80", 1},
      {"\xC3", std::nullopt},          // truncated
      {"\xC0\xAF", std::nullopt},      // overlong "/"
      {"\xED\xA0\x80", std::nullopt},  // surrogate
      {"\xFF", std::nullopt},
      // Runs of eight ASCII bytes or more, around and between what is not ASCII.
      {"abcdefghij中文klmnopqrs", 21},
      {"中abcdefgh", 9},
      {"abcdefgh\xC3", std::nullopt},
      {"abcdefghijklmnop\xFF", std::nullopt},
      {"abcdefg\xC3\xA9hijklmnopq", 18},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(utf8_length(text), expected) << text;
}

TEST(Text, PasswordFormIsSixToEighteenNonBlankCharacters) {
  // The U+3000 literal is split in two because a hex escape takes in every hex digit after it, so
  // "\x80def" would be read as one oversized escape. The two emoji rows pin down the unit: five
  // are 10 UTF-16 units yet too short, six are 24 bytes yet not too long.
  const std::pair<std::string, bool> cases[] = {
      {"12345", false},
      {"123456", true},
      {"123456789012345678", true},
      {"1234567890123456789", false},
      {"abc def", false},
      {"abc\tdef", false},
      {"密码密码密码", true},
      {"abc\xE3\x80\x80"
       "def",
       false},  // U+3000
      {"", false},
      // Characters are code points, as the client counts them: an emoji (four UTF-8 bytes) is one.
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", false},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", true},
  };
  for (const auto& [pw, ok] : cases) EXPECT_EQ(password_form_ok(pw), ok) << pw;
  const auto emoji = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xF0\x9F\x98\x80";  // U+1F600
    return s;
  };
  // The upper limit is counted the same way: 18 of these are 72 bytes and still pass.
  EXPECT_TRUE(password_form_ok(emoji(18)));
  EXPECT_FALSE(password_form_ok(emoji(19)));
}

// The fraction is cut off, not rounded: 37.999 seconds stays 37. Days below ten keep their leading
// zero.
TEST(Text, HttpDateIsTheFixedFormInGmt) {
  EXPECT_EQ(http_date(*parse_iso_time("1994-11-06T08:49:37.999Z")), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http_date(*parse_iso_time("2026-02-28T23:59:59.000Z")), "Sat, 28 Feb 2026 23:59:59 GMT");
}

TEST(Text, TrimRemovesUnicodeSpaceAtBothEnds) {
  EXPECT_EQ(trim("  a b \n"), "a b");
  EXPECT_EQ(trim("\xE3\x80\x80x\xE3\x80\x80"), "x");
  EXPECT_EQ(trim(" \t "), "");
}

// As text "0.1.5" would sort after "0.1.10"; as numbers 5 is below 10. A missing part counts as
// zero, and the first part that differs decides, so 99s further right do not outweigh a larger
// major number.
TEST(Text, VersionsCompareNumerically) {
  EXPECT_LT(compare_versions("0.1.5", "0.1.10"), 0);
  EXPECT_EQ(compare_versions("1.0", "1.0.0"), 0);
  EXPECT_GT(compare_versions("2.0.0", "1.99.99"), 0);
}

TEST(TerminalSafe, UsersTextCannotSteerTheOperatorsTerminal) {
  const std::pair<std::string, std::string> cases[] = {
      {"普通文字 plain", "普通文字 plain"},
      {"\x1b]0;pwned\x07title", "\\x1b]0;pwned\\x07title"},  // sets the window title
      {"a\nfake line\r\tb", "a\\nfake line\\r\\tb"},         // forges a line of the listing
      {"back\\slash", "back\\\\slash"},                      // doubled: "\\n" cannot pass for a newline
      {"\xc2\x9b"
       "31m",
       "\\u{9b}31m"},                         // a C1 control sequence introducer
      {"abc\u202edcba", "abc\\u{202e}dcba"},  // reverses what follows
      {"\x7f", "\\x7f"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\xff\xc3", "\\xff\\xc3"},                             // not UTF-8, cut short
      {"\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80"},  // overlong, surrogate
      {"emoji 😀", "emoji 😀"},
      // Shows nothing or passes for a plain space: two phones that differ only by one look alike.
      {"139\u200b0000\u2028\u061c", "139\\u{200b}0000\\u{2028}\\u{61c}"},
      {"1\u00a02\u30003\ufeff4\u00ad5\u2066", "1\\u{a0}2\\u{3000}3\\u{feff}4\\u{ad}5\\u{2066}"},
      {"tag\U000E0041\ufe0f", "tag\\u{e0041}\\u{fe0f}"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(terminal_safe(text), shown) << text;
}

// A body's members that the route does not take are read through, never built: their size costs no memory, and
// they are still checked, so that nothing that is not JSON passes.
TEST(JsonMembers, OnlyTheMembersAskedForAreBuiltAndEveryOtherIsCheckedAndDropped) {
  std::string zeros = "[";
  for (int i = 0; i < 200000; ++i) zeros += "0,";
  zeros += "0]";
  std::string too_many = "[";
  for (std::size_t i = 0; i < kMaxJsonValues; ++i) too_many += "1,";
  too_many += "1]";
  const std::string deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  struct Case {
    std::string text;
    MemberParse result;
    std::string built;  // the object as serialized, when Ok
  };
  const Case cases[] = {
      {R"({"title":"t","junk":[1,[2,{"a":"b"}]],"content":"c","x":null})", MemberParse::Ok,
       R"({"title":"t","content":"c"})"},
      {R"({"title":{"a":[1,"x",true,2.5,-3]}})", MemberParse::Ok, R"({"title":{"a":[1,"x",true,2.5E0,-3]}})"},
      {R"({"ti\u0074le":"a\nb","content":"\u4e2d"})", MemberParse::Ok, R"({"title":"a\nb","content":"中"})"},
      {R"({"title":"a","title":"b"})", MemberParse::Ok, R"({"title":"b"})"},
      {R"({"title)" + std::string(100, 'x') + R"(":1,"content":2})", MemberParse::Ok, R"({"content":2})"},
      {R"({"junk":)" + zeros + "}", MemberParse::Ok, "{}"},
      {"{}", MemberParse::Ok, "{}"},
      {R"({"title":)" + too_many + "}", MemberParse::TooManyValues, ""},
      {R"({"junk":"\xff"})", MemberParse::NotJson, ""},
      {R"({"junk":[1,2})", MemberParse::NotJson, ""},
      {R"({"junk":)" + deep + "}", MemberParse::NotJson, ""},
      {R"({"title":"a"} x)", MemberParse::NotJson, ""},
      {R"({"title":"a")", MemberParse::NotJson, ""},
      {"", MemberParse::NotJson, ""},
      {"[1,", MemberParse::NotJson, ""},
      {zeros, MemberParse::NotObject, ""},
      {R"("title")", MemberParse::NotObject, ""},
      {"12", MemberParse::NotObject, ""},
      {"null", MemberParse::NotObject, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    json::object out;
    const MemberParse result = parse_members(c.text, {"title", "content"}, out);
    EXPECT_EQ(static_cast<int>(result), static_cast<int>(c.result));
    if (result == MemberParse::Ok) EXPECT_EQ(json::serialize(out), c.built);
  }
}

// What one instance announces, another reads back as the same event; its own announcements and payloads it cannot
// read tell it nothing; an emptied trash too large for one payload goes as several, each a purge of its own.
TEST(InstanceEvents, WhatOneAnnouncesAnotherHearsAsTheSameEvent) {
  const auto heard = [](const Event& e) {
    std::vector<Event> out;
    for (const auto& payload : pg::event_payloads(e, "a")) {
      EXPECT_LT(payload.size(), 8000u);
      EXPECT_FALSE(pg::parse_event(payload, "a")) << "heard its own";
      if (const auto event = pg::parse_event(payload, "b")) out.push_back(*event);
    }
    return out;
  };
  const auto same = [](const Event& x, const Event& y) {
    return x.kind == y.kind && x.account_id == y.account_id && x.id == y.id && x.closed_session == y.closed_session &&
           x.close_code == y.close_code && x.ids == y.ids;
  };
  for (const Event& e : {Event(Event::Kind::DocumentUpdated, "acc", "doc"),
                         Event(Event::Kind::Close, "acc", {}, "s1", 4003), Event(Event::Kind::Rules)}) {
    const auto h = heard(e);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_TRUE(same(h[0], e)) << static_cast<int>(e.kind);
  }

  Event purge(Event::Kind::DocumentsPurged, "acc");
  for (int i = 0; i < 500; ++i) purge.ids.push_back("0123456789abcdef0123456789abcdef-" + std::to_string(i));
  const auto parts = heard(purge);
  EXPECT_GT(parts.size(), 1u);
  std::vector<std::string> ids;
  for (const auto& part : parts) {
    EXPECT_EQ(part.kind, Event::Kind::DocumentsPurged);
    EXPECT_EQ(part.account_id, "acc");
    ids.insert(ids.end(), part.ids.begin(), part.ids.end());
  }
  EXPECT_EQ(ids, purge.ids);

  for (const char* payload : {"not json", "[]", R"({"from":"b","kind":99,"account":"acc"})",
                              R"({"from":"b","kind":"1","account":"acc"})", R"({"from":"b","kind":7,"account":"acc"})"})
    EXPECT_FALSE(pg::parse_event(payload, "a")) << payload;
}

TEST(UpdatePolicy, FirstMatchingRuleWinsAndNoMatchMeansNone) {
  // A rule matches when all the conditions it states hold, and a condition it leaves out matches
  // anyone: the first rule names no product. The second needs both limits met, so version 0.1.5
  // with build 106 matches, while build 250 falls through to the third.
  const auto rules = parse_update_rules(json::parse(R"([
    {"platform": "mac", "policy": "required", "latestVersion": "9.0.0"},
    {"product": "quillet", "versionBelow": "0.2.0", "buildBelow": 200, "policy": "required",
     "latestVersion": "0.2.0", "title": "t", "message": "m", "releaseNotes": ["a", "b"]},
    {"product": "quillet", "policy": "recommended", "latestVersion": "0.3.0"}
  ])"));
  struct Case {
    ClientIdentity client;
    const char* policy;
  };
  const Case cases[] = {
      {{"quillet", "windows", "0.1.5", "106"}, "required"},
      {{"quillet", "windows", "0.1.5", "250"}, "recommended"},  // build not below
      {{"quillet", "windows", "0.2.0", "106"}, "recommended"},  // version not below
      {{"quillet", "windows", "0.1.5", "x"}, "recommended"},    // unusable build never counts as below
      {{"quillet", "mac", "0.1.5", "106"}, "required"},
      {{"other", "windows", "0.1.5", "106"}, "none"},
  };
  for (const auto& c : cases) {
    const json::object info = update_info(rules, c.client).as_object();
    EXPECT_EQ(info.at("policy"), c.policy) << c.client.platform << ' ' << c.client.version << ' ' << c.client.build;
    // The notes are an array even when no rule matched, so a reader need not check for their
    // absence.
    EXPECT_TRUE(info.at("releaseNotes").is_array());
  }
  EXPECT_EQ(update_info(rules, {"quillet", "windows", "0.1.5", "106"}).at("releaseNotes"), json::parse(R"(["a","b"])"));
}

TEST(UpdatePolicy, MalformedRulesAreRefusedWithAReason) {
  // Each text is well-formed JSON, so the exception comes from the rule checks and not from
  // json::parse. The last number is 2^64 - 1, which fits only an unsigned 64-bit integer.
  const char* bad[] = {R"({"policy":"required"})", R"([1])", R"([{"policy":"maybe"}])",
                       R"([{"policy":"none","releaseNotes":"x"}])", R"([{"policy":"none","buildBelow":"2"}])",
                       // Past the signed range this threw a conversion error, answered INTERNAL instead of BAD_REQUEST.
                       R"([{"policy":"none","buildBelow":18446744073709551615}])"};
  for (const char* text : bad) EXPECT_THROW(parse_update_rules(json::parse(text)), std::invalid_argument) << text;
}

TEST(RateLimiter, AllowsTheBudgetThenRefillsOverAMinute) {
  // Three a minute is one every 20 seconds. The time is passed in, so the test moves it forward
  // without sleeping. The refused fourth call costs nothing: 20 seconds later exactly one call is
  // allowed.
  RateLimiter limiter(3);
  const auto t0 = RateLimiter::Clock::now();
  EXPECT_TRUE(limiter.allow("a", t0));
  EXPECT_TRUE(limiter.allow("a", t0));
  EXPECT_TRUE(limiter.allow("a", t0));
  EXPECT_FALSE(limiter.allow("a", t0));
  EXPECT_TRUE(limiter.allow("b", t0));                             // keys are independent
  EXPECT_TRUE(limiter.allow("a", t0 + std::chrono::seconds(20)));  // one of three per minute came back
  EXPECT_FALSE(limiter.allow("a", t0 + std::chrono::seconds(20)));
}

}  // namespace
}  // namespace quillet

namespace quillet::test {
namespace {

TEST(RateLimiter, ClientsAreTheirAddressBehindTrustedProxiesAndAnIpv6HostIsItsSlash64) {
  const TrustedProxies proxies({"10.0.0.1", "192.168.0.0/16", "fd00::/8"});
  struct Case {
    std::string peer, forwarded, client;
  } cases[] = {
      {"203.0.113.7", "", "203.0.113.7"},
      {"203.0.113.7", "198.51.100.1", "203.0.113.7"},  // not a proxy: its header is the client's word
      {"10.0.0.1", "198.51.100.1", "198.51.100.1"},
      {"10.0.0.1", "1.1.1.1, 198.51.100.1", "198.51.100.1"},      // the client wrote the first one
      {"10.0.0.1", "198.51.100.1, 192.168.3.4", "198.51.100.1"},  // through two proxies
      {"10.0.0.1", "198.51.100.1 ,\t192.168.3.4 ", "198.51.100.1"},
      {"10.0.0.1", "[2001:db8::5]:4711", "2001:db8::5"},
      {"10.0.0.1", "198.51.100.9:80", "198.51.100.9"},
      {"10.0.0.1", "", "10.0.0.1"},
      {"10.0.0.1", "garbage", "10.0.0.1"},
      {"10.0.0.1", "198.51.100.1, garbage", "10.0.0.1"},
      {"::ffff:10.0.0.1", "198.51.100.1", "198.51.100.1"},  // an IPv4 proxy on an IPv6 socket
      {"fd12::1", "2001:db8::7", "2001:db8::7"},
      {"10.0.0.2", "198.51.100.1", "10.0.0.2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(proxies.client(c.peer, c.forwarded), c.client) << c.peer << " | " << c.forwarded;

  EXPECT_EQ(address_key("203.0.113.7"), "203.0.113.7");
  EXPECT_EQ(address_key("::ffff:203.0.113.7"), "203.0.113.7");
  EXPECT_EQ(address_key("2001:db8:1:2:aaaa::1"), address_key("2001:db8:1:2:ffff:1:2:3"));
  EXPECT_NE(address_key("2001:db8:1:2::1"), address_key("2001:db8:1:3::1"));
  EXPECT_EQ(address_key("unknown"), "unknown");
  for (const std::string bad : {"nonsense", "10.0.0.0/33", "10.0.0.0/", "::/129", "10.0.0.0/8x"})
    EXPECT_THROW(TrustedProxies({bad}), std::invalid_argument) << bad;
}

// A socket as the hub sees it: what it heard, by each message's "n".
class Ear final : public RealtimeSink {
 public:
  void send(std::shared_ptr<const std::string> message) override {
    heard.emplace_back(parse_json(*message)->at("n").as_string());
  }
  void close(std::uint16_t) override {}
  void keep_alive(std::shared_ptr<const std::string>) override {}

  std::vector<std::string> heard;
};

// Saves answered on different connections send their messages as their answers leave, in any order: every socket
// hears them in the order they were recorded (the order they committed). One recorded and let go unsent holds
// none back, and a socket that joins once an event is recorded neither hears it nor has it replayed.
TEST(Hub, AnAccountsMessagesGoInTheOrderTheirEventsWereRecorded) {
  Hub hub;
  const auto ear = std::make_shared<Ear>();
  hub.join("a", "s", {}, ear, "{}", "", hub.sequence());
  const auto message = [](const char* n) {
    return [n] { return std::optional<json::object>(json::object{{"n", n}}); };
  };
  Hub::Publication first = hub.record_event(Event{Event::Kind::DocumentUpdated, "a", "d"});
  Hub::Publication second = hub.record_event(Event{Event::Kind::DocumentUpdated, "a", "d"});
  hub.record_event(Event{Event::Kind::Clipboard, "a"});  // let go at once
  Hub::Publication fourth = hub.record_event(Event{Event::Kind::DocumentDeleted, "a", "e"});
  second.send(message("2"));
  fourth.send(message("4"));
  EXPECT_EQ(ear->heard, std::vector<std::string>{});
  first.send(message("1"));
  EXPECT_EQ(ear->heard, (std::vector<std::string>{"1", "2", "4"}));

  Hub::Publication fifth = hub.record_event(Event{Event::Kind::DocumentUpdated, "a", "d"});
  const auto late = std::make_shared<Ear>();
  const Hub::Joined joined = hub.join("a", "s", {}, late, "{}", "", hub.sequence());
  fifth.send(message("5"));
  EXPECT_TRUE(joined.missed.empty());
  EXPECT_EQ(late->heard, std::vector<std::string>{});
  EXPECT_EQ(ear->heard.back(), "5");
}

TEST(CommandLine, HelpListsEveryOptionWithItsDefaultAndEnvironmentVariable) {
  std::string out;
  ASSERT_EQ(run_service({"serve", "--help"}, &out), 0);
  for (const char* line :
       {"--port VALUE=8787 (Env:QUILLET_PORT)", "--database VALUE=DATA_DIR/quillet.db", "(Env:QUILLET_DATABASE)",
        "--database-connections VALUE=4", "--access-log", "(Env:QUILLET_ACCESS_LOG)",
        "--cors-origin ORIGIN=quillet://localhost", "--feedback-per-hour VALUE=30", "--feedback-unanswered VALUE=100"})
    EXPECT_NE(out.find(line), std::string::npos) << line << " missing from\n" << out;
  ASSERT_EQ(run_service({"admin", "--help"}, &out), 0);
  for (const char* line : {"(Env:QUILLET_ADMIN_KEY)", "feedback reply ID TEXT", "migrate-store"})
    EXPECT_NE(out.find(line), std::string::npos) << line << " missing from\n" << out;
  ASSERT_EQ(run_service({"--help"}, &out), 0);
  EXPECT_NE(out.find("--clipboard-ttl"), std::string::npos);
  EXPECT_NE(out.find("--cacert"), std::string::npos);
  ASSERT_EQ(run_service({"--version"}, &out), 0);
  EXPECT_EQ(out, "0.1.5\n");
}

TEST(CommandLine, MistakesNameThemselvesAndExitWithTwo) {
  // The name expected in the output is the option to correct, which may be one that was not given:
  // --tls-cert alone names --tls-key, and --from alone names --to. Port 70000 is a number but lies
  // above 65535.
  const struct {
    std::vector<std::string> args;
    const char* named;
  } cases[] = {
      {{"serve", "--bogus"}, "--bogus"},
      {{"serve", "--port", "http"}, "--port"},
      {{"serve", "--port", "70000"}, "--port"},
      {{"serve", "--port"}, "--port"},
      {{"serve", "--tls-cert", "x.pem"}, "--tls-key"},
      {{"admin", "--nope", "feedback", "list"}, "--nope"},
      {{"admin", "migrate-store", "--from", "sqlite:/nonexistent"}, "--to"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(run_service(c.args, &out), 2) << out;
    EXPECT_NE(out.find(c.named), std::string::npos) << out;
    EXPECT_NE(out.find("--help"), std::string::npos) << out;
  }
}

TEST(CommandLine, FlagsOverrideTheEnvironmentWhichOverridesTheFile) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/quillet-cli-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string file = std::string(dir) + "/config.json";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // parse_config reads it. Each setting ends at a different layer: port stays 1 from the file, the
  // clipboard value goes from 2 to 20, threads from 2 through 20 to 200. QUILLET_PORT must not be
  // set where the tests run, or it would replace the 1.
  std::ofstream(file) << R"({"port": 1, "clipboardTtl": 2, "threads": 2})";
  setenv("QUILLET_CLIPBOARD_TTL", "20", 1);
  setenv("QUILLET_THREADS", "20", 1);
  const Config c = parse_config({"--config", file, "--threads", "200"});
  // The variables belong to the whole test process, so they are removed before later tests can see
  // them.
  unsetenv("QUILLET_CLIPBOARD_TTL");
  unsetenv("QUILLET_THREADS");
  EXPECT_EQ(c.port, 1);
  EXPECT_EQ(c.clipboard_ttl, 20u);
  EXPECT_EQ(c.threads, 200u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillet::test
