// Every operation against the real service: main paths, refusals and the update piggy-back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "harness.hpp"

namespace quillet::test {
namespace {

// Tests of this fixture share one service process, started before the first of them and stopped
// after the last. Its accounts, documents and rules therefore outlive a single test, which is why
// tests sign up with a fresh phone and avoid counting on data that is not their own.
class Api : public ::testing::Test {
 protected:
  // gtest builds a new Api object for each test, so the process has to hang on a static pointer to
  // be shared.
  static void SetUpTestSuite() { service = new ServiceProcess(); }
  static void TearDownTestSuite() { delete service; }
  static ServiceProcess* service;

  // Makes a document and returns the record from the answer. It uses EXPECT because ASSERT needs a
  // function that returns void, so after a failure it still goes on to read the body. Some tests
  // rely on the default title "t".
  static Json create(const std::string& token, const std::string& type, const std::string& title = "t") {
    auto r =
        service->send("POST", "/quillet/api/documents", Json{{"title", title}, {"content", ""}, {"type", type}}, token);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json()["document"];
  }
};
ServiceProcess* Api::service = nullptr;

TEST_F(Api, HealthAndBootstrapAnswerWithoutAToken) {
  EXPECT_EQ(service->get("/quillet/health").status, 200);
  // Product and version travel as headers. With no rule in effect for this client, the answer
  // still carries a full update record with policy "none".
  const auto r = service->request("GET", "/quillet/api/client/bootstrap", {},
                                  {{"X-Quillet-Product", "quillet"}, {"X-Quillet-Version", "0.1.5"}});
  ASSERT_EQ(r.status, 200);
  const Json update = r.json()["update"];
  EXPECT_EQ(update["policy"], "none");
  EXPECT_TRUE(update["releaseNotes"].is_array());
  EXPECT_FALSE(r.json().contains("meta"));
}

TEST_F(Api, RegisterThenSignInAndTheRefusals) {
  const std::string phone = unique_phone();
  auto r = service->send("POST", "/quillet/api/auth/register", Json{{"phone", phone}, {"password", "pa$$w0rd"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["user"]["phone"], phone);
  EXPECT_EQ(r.json()["token"].get<std::string>().size(), 43u);  // 32 bytes, base64url

  r = service->send("POST", "/quillet/api/auth/register", Json{{"phone", phone}, {"password", "another1"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json()["error"], "PHONE_TAKEN");

  r = service->send("POST", "/quillet/api/auth/login", Json{{"phone", phone}, {"password", "pa$$w0rd"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["user"]["phone"], phone);

  // A wrong password and an unknown phone read the same, so phones cannot be probed.
  const auto wrong = service->send("POST", "/quillet/api/auth/login", Json{{"phone", phone}, {"password", "nope123"}});
  const auto unknown =
      service->send("POST", "/quillet/api/auth/login", Json{{"phone", unique_phone()}, {"password", "nope123"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.json()["error"], "INVALID_CREDENTIALS");
  EXPECT_EQ(wrong.body, unknown.body);

  for (const char* pw : {"12345", "1234567890123456789", "has space", ""}) {
    r = service->send("POST", "/quillet/api/auth/register", Json{{"phone", unique_phone()}, {"password", pw}});
    EXPECT_EQ(r.status, 400) << pw;
    EXPECT_EQ(r.json()["error"], "INVALID_PASSWORD") << pw;
  }
  r = service->send("POST", "/quillet/api/auth/register", Json{{"phone", "  "}, {"password", "secret1"}});
  EXPECT_EQ(r.json()["error"], "BAD_REQUEST");

  // Six emoji are six characters for the client's rule and for this one alike.
  const std::string six_emoji =
      "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80";
  const std::string emoji_phone = unique_phone();
  r = service->send("POST", "/quillet/api/auth/register", Json{{"phone", emoji_phone}, {"password", six_emoji}});
  EXPECT_EQ(r.status, 200);
  r = service->send("POST", "/quillet/api/auth/login", Json{{"phone", emoji_phone}, {"password", six_emoji}});
  EXPECT_EQ(r.status, 200);
}

// One phone is one account however it is typed; what is not a phone number makes none. Accounts made before
// phones were normalised sign in as they were typed, beside a newer account of the same number.
TEST_F(Api, PhonesAreCheckedAndKeptInOneForm) {
  const auto post = [&](const char* route, const std::string& phone, const std::string& password = "secret1") {
    return service->send("POST", std::string("/quillet/api/auth/") + route,
                         Json{{"phone", phone}, {"password", password}});
  };
  for (const std::string& bad :
       {std::string("abc"),
        std::string("139\0"
                    "0001111",
                    11),
        std::string("139 0000 1111"), std::string("++1390000"), std::string("+"), std::string("139\u200b00001111"),
        std::string("１３９００００"), std::string("139-0000")}) {
    const auto r = post("register", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.json()["error"], "INVALID_PHONE") << bad;
    EXPECT_EQ(r.json()["message"], "手机号格式不正确：只能包含数字，可以 + 开头") << bad;
  }

  const std::string u = unique_phone();
  const std::string mobile = "135" + u.substr(u.size() - 8);  // a mainland mobile number: eleven digits
  const std::string abroad = "+44" + u;
  for (const auto& [typed, kept] : {std::pair{" \t" + mobile + " ", mobile}, std::pair{abroad + "\u3000", abroad}}) {
    const auto r = post("register", typed);
    ASSERT_EQ(r.status, 200) << typed << r.body;
    EXPECT_EQ(r.json()["user"]["phone"], kept);
  }
  for (const std::string& again : {mobile, "+86" + mobile, " +86" + mobile + "\n", abroad})
    EXPECT_EQ(post("register", again).json()["error"], "PHONE_TAKEN") << again;
  for (const std::string& typed : {mobile, "+86" + mobile, "  " + mobile, abroad + " "}) {
    const auto r = post("login", typed);
    EXPECT_EQ(r.status, 200) << typed;
    EXPECT_EQ(r.json()["user"]["phone"], typed.find("+44") == std::string::npos ? mobile : abroad);
  }

  // Accounts as an older service kept them: exactly as typed, blanks, country code and invisible marks too.
  const std::string v = unique_phone();
  const std::string old_mobile = "136" + v.substr(v.size() - 8);
  const std::string spaced = " " + unique_phone() + "\u200b", lettered = "abc" + unique_phone();
  const auto made_before = [&](const std::string& phone) {
    const std::string placeholder = unique_phone();
    ASSERT_EQ(post("register", placeholder, "before1").status, 200);
    service->store_exec(on_postgresql()
                            ? "UPDATE accounts SET phone = convert_to('" + phone +
                                  "', 'UTF8') WHERE phone = convert_to('" + placeholder + "', 'UTF8')"
                            : "UPDATE accounts SET phone = '" + phone + "' WHERE phone = '" + placeholder + "'");
  };
  for (const std::string& phone : {"+86" + old_mobile, spaced, lettered}) made_before(phone);
  ASSERT_EQ(post("register", old_mobile, "after11").status, 200);  // not the same text as the older account
  for (const auto& [typed, password] :
       {std::pair{"+86" + old_mobile, "before1"}, std::pair{"+86" + old_mobile, "after11"},
        std::pair{old_mobile, "after11"}, std::pair{spaced, "before1"}, std::pair{lettered, "before1"}}) {
    const auto r = post("login", typed, password);
    ASSERT_EQ(r.status, 200) << typed << " " << password;
    EXPECT_EQ(r.json()["user"]["phone"], password == std::string("after11") ? old_mobile : typed);
  }
  EXPECT_EQ(post("login", old_mobile, "before1").status, 401);

  // The operator tells the older account from a newer one whose phone looks the same.
  const std::string token = post("login", spaced, "before1").json()["token"];
  ASSERT_EQ(service->send("POST", "/quillet/api/feedback", Json{{"content", "hi"}}, token).status, 201);
  std::string out;
  ASSERT_EQ(service->admin({"feedback", "list"}, &out), 0);
  EXPECT_NE(out.find("\t " + spaced.substr(1, spaced.size() - 4) + "\\u{200b}\t"), std::string::npos) << out;
}

// Follows the revision of document a through its life: 1 on creation, 2 after title and content, 3
// after the title alone, 4 after a save that changes nothing.
TEST_F(Api, DocumentsListCreateSaveRenameDelete) {
  const std::string token = service->sign_up(unique_phone());
  // A new account gets an empty array, not null or a missing key.
  EXPECT_EQ(service->get("/quillet/api/documents", token).json()["documents"], Json::array());

  const Json a = create(token, "text", "A");
  const Json b = create(token, "slides", "B");  // a newer client's type is kept as sent
  EXPECT_EQ(b["type"], "slides");
  EXPECT_EQ(a["content"], "");
  EXPECT_EQ(a["updatedAt"].get<std::string>().size(), 24u);
  EXPECT_EQ(a["revision"], 1);

  auto r = service->send("PATCH", "/quillet/api/documents/" + a["id"].get<std::string>(),
                         Json{{"title", "A2"}, {"content", "hello\n世界"}}, token);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["document"]["content"], "hello\n世界");
  // The time stamps compare as text, which works because their form has a fixed width. Equality is
  // allowed since both changes may fall in the same millisecond.
  EXPECT_GE(r.json()["document"]["updatedAt"], b["updatedAt"]);
  EXPECT_EQ(r.json()["document"]["revision"], 2);

  // Title only: the stored content stays.
  r = service->send("PATCH", "/quillet/api/documents/" + a["id"].get<std::string>(), Json{{"title", "A3"}}, token);
  EXPECT_EQ(r.json()["document"]["title"], "A3");
  EXPECT_EQ(r.json()["document"]["content"], "hello\n世界");
  // Every save counts, also one whose text is the stored one: it is what orders two records of a document.
  EXPECT_EQ(r.json()["document"]["revision"], 3);
  r = service->send("PATCH", "/quillet/api/documents/" + a["id"].get<std::string>(),
                    Json{{"title", "A3"}, {"content", "hello\n世界"}}, token);
  EXPECT_EQ(r.json()["document"]["revision"], 4);

  const Json list = service->get("/quillet/api/documents", token).json()["documents"];
  ASSERT_EQ(list.size(), 2u);
  // b was created after a, so a leads only because its later saves moved it up.
  EXPECT_EQ(list[0]["id"], a["id"]);  // newest change first
  EXPECT_EQ(list[0]["revision"], 4);
  EXPECT_EQ(list[1]["id"], b["id"]);

  // A delete has no body, so it goes through request with the bearer header written out, where
  // send takes a body and a token.
  EXPECT_EQ(service
                ->request("DELETE", "/quillet/api/documents/" + b["id"].get<std::string>(), {},
                          {{"Authorization", "Bearer " + token}})
                .status,
            200);
  EXPECT_EQ(service->get("/quillet/api/documents", token).json()["documents"].size(), 1u);
}

// The list is sent as it is read, a few documents at a time, yet reads as the one JSON text it always was: each
// document as its save answered it, last saved first, and the position after them; whole also to an HTTP/1.0
// client, which cannot take chunks.
TEST_F(Api, TheListIsTheSameTextWhateverItsSizeAndTheClientsHttp) {
  const std::string token = service->sign_up(unique_phone());
  EXPECT_EQ(service->get("/quillet/api/documents", token).body.substr(0, 27), R"({"documents":[],"position":)");
  std::vector<std::string> saved;  // as the saves answered, newest first
  const std::string odd = "\"quoted\" \\ \x01\x1f\n\t/ 世界 \xF0\x9F\x98\x80";
  for (int i = 0; i < 9; ++i) {
    const std::string id = create(token, "text", "doc " + std::to_string(i))["id"];
    // Some large enough to go out in pieces of their own, some small enough to share one.
    const std::string content = odd + std::string(i % 3 == 0 ? 300000 : 70000, 'a' + i);
    const Reply r = service->send("PATCH", "/quillet/api/documents/" + id,
                                  Json{{"title", odd + std::to_string(i)}, {"content", content}}, token);
    ASSERT_EQ(r.status, 200u);
    ASSERT_EQ(r.body.substr(0, 12), R"({"document":)");
    saved.insert(saved.begin(), r.body.substr(12, r.body.size() - 13));
  }
  const Reply list = service->get("/quillet/api/documents", token);
  ASSERT_EQ(list.status, 200u);
  EXPECT_EQ(list.headers.count("Content-Length"), 0u);
  EXPECT_EQ(list.headers.at("Transfer-Encoding"), "chunked");
  std::string expected = R"({"documents":[)";
  for (const auto& d : saved) expected += (expected.back() == '[' ? "" : ",") + d;
  expected += R"(],"position":)" + list.json()["position"].dump() + "}";
  EXPECT_TRUE(list.body == expected) << "the list differs from its documents as saved";

  const std::string old =
      service->raw("GET /quillet/api/documents HTTP/1.0\r\nAuthorization: Bearer " + token + "\r\n\r\n");
  const auto head_end = old.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << old.substr(0, 200);
  EXPECT_EQ(old.substr(0, 12), "HTTP/1.0 200");
  EXPECT_EQ(old.substr(0, head_end).find("chunked"), std::string::npos);
  EXPECT_TRUE(old.substr(head_end + 4) == expected) << "the list to an HTTP/1.0 client differs";
}

TEST_F(Api, DocumentFieldErrors) {
  const std::string token = service->sign_up(unique_phone());
  const std::string id = create(token, "text")["id"];
  const std::pair<Json, const char*> cases[] = {
      {Json{{"content", "x"}}, "BAD_REQUEST"},                // no title
      {Json{{"title", 5}, {"content", "x"}}, "BAD_REQUEST"},  // not a string
      {Json{{"title", "t"}, {"content", Json::array()}}, "BAD_REQUEST"},
      {Json{{"title", std::string(501, 'x')}}, "BAD_REQUEST"},
      // A base revision is a whole number of saves, none below zero, none past what a revision can count.
      {Json{{"title", "t"}, {"baseRevision", "1"}}, "BAD_REQUEST"},
      {Json{{"title", "t"}, {"content", "x"}, {"baseRevision", -1}}, "BAD_REQUEST"},
      {Json{{"title", "t"}, {"content", "x"}, {"baseRevision", 1.5}}, "BAD_REQUEST"},
      {Json{{"title", "t"}, {"content", "x"}, {"baseRevision", true}}, "BAD_REQUEST"},
      {Json{{"title", "t"}, {"content", "x"}, {"baseRevision", Json::array({1})}}, "BAD_REQUEST"},
      {Json{{"title", "t"}, {"content", "x"}, {"baseRevision", 1e300}}, "BAD_REQUEST"},
      {Json{{"title", "t"}, {"content", "x"}, {"baseRevision", 18446744073709551615ULL}}, "BAD_REQUEST"},
  };
  for (const auto& [body, code] : cases) {
    const auto r = service->send("PATCH", "/quillet/api/documents/" + id, body, token);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.json()["error"], code) << body;
  }
  const auto r = service->send("POST", "/quillet/api/documents", Json{{"title", "t"}, {"type", " "}}, token);
  EXPECT_EQ(r.json()["error"], "BAD_REQUEST");
  EXPECT_EQ(service->get("/quillet/api/documents", token).json()["documents"][0]["revision"], 1);
}

// A device saving on a revision another device has replaced is refused with the record it missed, and nothing
// of its save is kept: no text, no version, no event, no revision spent. A save on the current revision is
// made, and so is one that names none (an older client's): the last one wins.
TEST_F(Api, ASaveOnARevisionNoLongerTheDocumentsIsRefusedWithTheCurrentRecordAndChangesNothing) {
  const std::string phone = unique_phone();
  const std::string mine = service->sign_up(phone), theirs = service->sign_up(phone);
  const std::string id = create(mine, "text")["id"];
  const std::string path = "/quillet/api/documents/" + id;
  const auto save = [&](const std::string& token, const Json& body) {
    return service->send("PATCH", path, body, token);
  };
  Reply r = save(theirs, Json{{"title", "theirs"}, {"content", "their text"}, {"baseRevision", 1}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json current = r.json()["document"];
  ASSERT_EQ(current["revision"], 2);
  const Json versions = service->get(path + "/versions", mine).json()["versions"];
  ASSERT_EQ(versions.size(), 1u);
  WsClient socket(service->port(), mine), other(service->port(), theirs);
  join_hub(*service, mine, {&socket, &other});

  // An edit and a rename on revision 1, a revision never given out, and the stored text itself on one before
  // the first: each refused alike.
  for (const Json& body : {Json{{"title", "mine"}, {"content", "my text"}, {"baseRevision", 1}},
                           Json{{"title", "mine"}, {"baseRevision", 1}},
                           Json{{"title", "mine"}, {"content", "my text"}, {"baseRevision", 9}},
                           Json{{"title", "theirs"}, {"content", "their text"}, {"baseRevision", 0}}}) {
    r = save(mine, body);
    EXPECT_EQ(r.status, 409) << body;
    EXPECT_EQ(r.json(), (Json{{"error", "REVISION_CONFLICT"}, {"message", "文档已在别处更改"}, {"document", current}}))
        << body;
  }
  EXPECT_EQ(service->get("/quillet/api/documents", mine).json()["documents"][0], current);
  EXPECT_EQ(service->get(path + "/versions", mine).json()["versions"], versions);
  EXPECT_EQ(heard_until_now(*service, mine, socket), std::vector<Json>{});
  EXPECT_EQ(heard_until_now(*service, mine, other), std::vector<Json>{});

  // Made: an edit on the current revision, an older client's save with none, a rename on the current one.
  r = save(mine, Json{{"title", "mine"}, {"content", "my text"}, {"baseRevision", 2}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["document"]["revision"], 3);
  r = save(theirs, Json{{"title", "older client"}, {"content", "no base"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["document"]["revision"], 4);
  r = save(mine, Json{{"title", "renamed"}, {"baseRevision", 4}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json last = r.json()["document"];
  EXPECT_EQ(last["revision"], 5);
  EXPECT_EQ(last["content"], "no base");
  EXPECT_EQ(service->get("/quillet/api/documents", mine).json()["documents"][0], last);
  EXPECT_EQ(service->get(path + "/versions", mine).json()["versions"].size(), 3u);
  std::vector<long long> told;
  for (const Json& m : heard_until_now(*service, mine, socket)) told.push_back(m["document"]["revision"]);
  EXPECT_EQ(told, (std::vector<long long>{3, 4, 5}));
}

// Two devices saving on the same revision at once: exactly one save is made and the other is refused with the
// winner's record, on either store, whether both share one transaction or race on two connections.
TEST_F(Api, OfTwoSavesOnOneRevisionAtOnceExactlyOneIsMade) {
  const std::string phone = unique_phone();
  const std::string tokens[] = {service->sign_up(phone), service->sign_up(phone)};
  const std::string id = create(tokens[0], "text")["id"];
  const std::string path = "/quillet/api/documents/" + id;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const bool rename = round % 2 == 1;  // a rename locks the document as an edit does
    std::array<Reply, 2> replies;
    std::atomic<int> ready{0};
    std::vector<std::thread> devices;
    for (int d = 0; d < 2; ++d)
      devices.emplace_back([&, d] {
        Json body{{"title", std::to_string(d) + " in " + std::to_string(round)}, {"baseRevision", round + 1}};
        if (!rename) body["content"] = "text of " + std::to_string(d) + " in " + std::to_string(round);
        ++ready;
        while (ready < 2) {
        }  // both leave together
        replies[d] = service->send("PATCH", path, body, tokens[d]);
      });
    for (auto& t : devices) t.join();
    const int won = replies[0].status == 200 ? 0 : 1;
    ASSERT_EQ(replies[won].status, 200) << replies[won].body;
    ASSERT_EQ(replies[1 - won].status, 409) << replies[1 - won].body;
    const Json winner = replies[won].json()["document"];
    EXPECT_EQ(winner["revision"], round + 2);
    EXPECT_EQ(replies[1 - won].json()["document"], winner);
    EXPECT_EQ(service->get("/quillet/api/documents", tokens[0]).json()["documents"][0], winner);
  }
  // The text each edit's winner replaced, and nothing of the losers.
  EXPECT_EQ(service->get(path + "/versions", tokens[0]).json()["versions"].size(), kRounds / 2u);
}

TEST_F(Api, AnotherAccountsDocumentReadsLikeAMissingOne) {
  const std::string owner = service->sign_up(unique_phone());
  const std::string other = service->sign_up(unique_phone());
  const std::string id = create(owner, "text")["id"];
  const auto foreign = service->send("PATCH", "/quillet/api/documents/" + id, Json{{"title", "x"}}, other);
  const auto missing = service->send("PATCH", "/quillet/api/documents/00000000-0000-4000-8000-000000000000",
                                     Json{{"title", "x"}}, other);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, missing.body);
  // Also with the revision it has: a conflict would tell that the document exists.
  for (const Json& body : {Json{{"title", "x"}, {"baseRevision", 1}}, Json{{"title", "x"}, {"baseRevision", 2}}})
    EXPECT_EQ(service->send("PATCH", "/quillet/api/documents/" + id, body, other).body, missing.body) << body;
  EXPECT_EQ(
      service->request("DELETE", "/quillet/api/documents/" + id, {}, {{"Authorization", "Bearer " + other}}).status,
      404);
  EXPECT_EQ(service->get("/quillet/api/documents", owner).json()["documents"][0]["title"], "t");
}

// Checks that each way a token can fail has its own error code, and that the states are entered
// and left through the admin command.
TEST_F(Api, TokensThatAreMissingUnknownRevokedOrDisabled) {
  const std::string phone = unique_phone();
  const std::string token = service->sign_up(phone);
  // Reads only the error code of a document listing. On success there is no error to read, so the
  // good cases below look at the status instead.
  auto code = [&](const std::string& t) { return service->get("/quillet/api/documents", t).json()["error"]; };
  EXPECT_EQ(code(""), "UNAUTHORIZED");
  EXPECT_EQ(code("not-a-token"), "UNAUTHORIZED");

  ASSERT_EQ(service->admin({"account", "disable", phone}), 0);
  // The token was valid a moment ago, so disabling acts on sessions that are already open, not
  // just on new sign-ins.
  EXPECT_EQ(code(token), "ACCOUNT_DISABLED");
  EXPECT_EQ(service->get("/quillet/api/documents", token).status, 403);
  auto login = service->send("POST", "/quillet/api/auth/login", Json{{"phone", phone}, {"password", "secret1"}});
  EXPECT_EQ(login.json()["error"], "ACCOUNT_DISABLED");
  ASSERT_EQ(service->admin({"account", "enable", phone}), 0);
  // The old token works again after enabling: disabling blocks a session without ending it.
  EXPECT_EQ(service->get("/quillet/api/documents", token).status, 200);

  ASSERT_EQ(service->admin({"account", "revoke", phone}), 0);
  // A revoked token stays distinguishable from an unknown one, which gives UNAUTHORIZED above.
  EXPECT_EQ(code(token), "SESSION_REVOKED");
  EXPECT_EQ(service->get("/quillet/api/documents", service->sign_up(phone)).status, 200);  // a new sign-in works

  std::string out;
  EXPECT_NE(service->admin({"account", "revoke", "no-such-phone"}, &out), 0);
  // The command must fail with its own message, "account does not exist", besides the exit code.
  EXPECT_NE(out.find("账号不存在"), std::string::npos);
}

// Tests the limit on both sides and shows that refused posts leave the stored item alone.
TEST_F(Api, ClipboardKeepsTheNewestItemWithinTheByteLimit) {
  const std::string token = service->sign_up(unique_phone());
  // An account without an item gets an explicit null under "item".
  EXPECT_TRUE(service->get("/quillet/api/clipboard", token).json()["item"].is_null());

  // 32,766 + 2 = 32,768 bytes but only 32,767 characters. One more "a" makes 32,769 bytes and
  // 32,768 characters, so a limit counted in characters would wrongly let the second post pass.
  std::string text(32766, 'a');
  text += "é";  // two bytes: exactly 32,768
  auto r = service->send("POST", "/quillet/api/clipboard", Json{{"content", text}, {"sourceDeviceId", "dev-1"}}, token);
  ASSERT_EQ(r.status, 201) << r.body;
  const Json item = r.json()["item"];
  EXPECT_EQ(item["sourceDeviceId"], "dev-1");
  EXPECT_GT(item["expiresAt"], item["createdAt"]);
  EXPECT_EQ(service->get("/quillet/api/clipboard", token).json()["item"], item);

  r = service->send("POST", "/quillet/api/clipboard", Json{{"content", text + "a"}, {"sourceDeviceId", "d"}}, token);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.json()["error"], "CLIPBOARD_TOO_LARGE");
  EXPECT_EQ(r.json()["message"], "剪贴板文本超过 32 KB，暂不支持同步");
  r = service->send("POST", "/quillet/api/clipboard", Json{{"content", ""}, {"sourceDeviceId", "d"}}, token);
  EXPECT_EQ(r.json()["error"], "BAD_REQUEST");
  // After one oversized and one empty post, the id is still that of the first item.
  EXPECT_EQ(service->get("/quillet/api/clipboard", token).json()["item"]["id"], item["id"]);
}

TEST(ApiClipboardExpiry, AnExpiredItemIsNoLongerOffered) {
  // The lifetime is a start option, so this test runs its own service with one second instead of
  // using the shared one.
  ServiceProcess service({"--clipboard-ttl", "1"});
  const std::string token = service.sign_up(unique_phone());
  service.send("POST", "/quillet/api/clipboard", Json{{"content", "x"}, {"sourceDeviceId", "d"}}, token);
  // Seen before it expires, so the null further down comes from expiry and not from a post that
  // failed.
  EXPECT_FALSE(service.get("/quillet/api/clipboard", token).json()["item"].is_null());
  // A tenth of a second beyond the lifetime of one second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_TRUE(service.get("/quillet/api/clipboard", token).json()["item"].is_null());
}

// Takes two messages through the whole exchange: posted by the user, listed and answered by the
// operator, counted as unread and then marked as read.
TEST_F(Api, FeedbackWithOperatorRepliesAndUnreadCount) {
  const std::string token = service->sign_up(unique_phone());
  auto r = service->send("POST", "/quillet/api/feedback", Json{{"content", "  第一条  "}}, token);
  ASSERT_EQ(r.status, 201);
  const std::string first = r.json()["feedback"]["id"];
  // Stored without the outer blanks that were sent.
  EXPECT_EQ(r.json()["feedback"]["content"], "第一条");
  service->send("POST", "/quillet/api/feedback", Json{{"content", "second"}}, token);
  // Blanks and a line break leave nothing after trimming, so this counts as empty.
  EXPECT_EQ(service->send("POST", "/quillet/api/feedback", Json{{"content", " \n"}}, token).status, 400);
  EXPECT_EQ(service->send("POST", "/quillet/api/feedback", Json{{"content", std::string(2001, 'x')}}, token).status,
            400);

  Json list = service->get("/quillet/api/feedback", token).json()["feedback"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["content"], "second");  // newest first
  // Two messages exist and the count is still 0: it counts unread replies, not the user's own
  // messages.
  EXPECT_EQ(service->get("/quillet/api/feedback/unread-count", token).json()["count"], 0);

  std::string out;
  ASSERT_EQ(service->admin({"feedback", "list"}, &out), 0);
  EXPECT_NE(out.find(first), std::string::npos);
  // The id names one path segment: with "/" and "?" in it, it reaches neither that feedback nor another path.
  EXPECT_NE(service->admin({"feedback", "reply", first + "/reply?", "不该到这里"}), 0);
  // Still 0, so the crafted id did not deliver its reply to the first message.
  EXPECT_EQ(service->get("/quillet/api/feedback/unread-count", token).json()["count"], 0);
  ASSERT_EQ(service->admin({"feedback", "reply", first, "谢谢，已修复"}, &out), 0) << out;
  EXPECT_EQ(service->get("/quillet/api/feedback/unread-count", token).json()["count"], 1);
  list = service->get("/quillet/api/feedback", token).json()["feedback"];
  // The first message stays at index 1: a reply does not move it to the front.
  EXPECT_EQ(list[1]["reply"], "谢谢，已修复");
  EXPECT_EQ(list[1]["read"], false);
  EXPECT_EQ(list[1]["repliedAt"].get<std::string>().size(), 24u);

  // Carries no feedback id: one call clears the count for the account.
  const auto read = service->request("POST", "/quillet/api/feedback/read", {}, {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(service->get("/quillet/api/feedback/unread-count", token).json()["count"], 0);
  // A reply to an id that does not exist must show in the exit code, or an operator would believe
  // it was sent.
  EXPECT_NE(service->admin({"feedback", "reply", "missing-id", "x"}), 0);
}

// One account cannot flood the operators: it may write so many entries an hour and have so many waiting for a
// reply, each account its own. The operators' list comes a page at a time, newest first, each entry once,
// however many there are and however many share a time stamp.
TEST(FeedbackLimits, AnAccountsFeedbackIsBoundedAndTheOperatorsReadItInPages) {
  ServiceProcess service({"--feedback-per-hour", "4", "--feedback-unanswered", "3"});
  const Json me =
      service.send("POST", "/quillet/api/auth/register", Json{{"phone", unique_phone()}, {"password", "secret1"}})
          .json();
  const std::string token = me["token"];
  const auto post = [&](const std::string& as) {
    return service.send("POST", "/quillet/api/feedback", Json{{"content", "hi"}}, as);
  };
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    const auto r = post(token);
    ASSERT_EQ(r.status, 201);
    ids.push_back(r.json()["feedback"]["id"]);
  }
  auto refused = post(token);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.json()["error"], "RATE_LIMITED");
  EXPECT_EQ(refused.json()["message"], "已有 3 条反馈等待回复，请收到回复后再提交");
  ASSERT_EQ(service.admin({"feedback", "reply", ids[0], "收到"}), 0);
  EXPECT_EQ(post(token).status, 201);  // the fourth this hour, three waiting again
  for (const std::string& id : {ids[1], ids[2]}) ASSERT_EQ(service.admin({"feedback", "reply", id, "收到"}), 0);
  refused = post(token);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.json()["message"], "反馈提交过于频繁，请稍后再试");
  EXPECT_EQ(post(service.sign_up(unique_phone())).status, 201);
  EXPECT_EQ(service.get("/quillet/api/feedback", token).json()["feedback"].size(), 4u);

  // A flood as an older service let it in: 250 more entries, ten to a time stamp.
  const std::string account = me["user"]["id"];
  service.store_exec(on_postgresql()
                         ? "INSERT INTO feedback (id, account_id, content, created_at) SELECT convert_to('f' || "
                           "lpad(i::text, 4, '0'), 'UTF8'), convert_to('" +
                               account +
                               "', 'UTF8'), convert_to('flood ' || i, 'UTF8'), convert_to('2026-01-01T00:00:' || "
                               "lpad((i % 25)::text, 2, '0') || '.000Z', 'UTF8') FROM generate_series(1, 250) i"
                         : "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) INSERT INTO "
                           "feedback (id, account_id, content, created_at) SELECT printf('f%04d', i), '" +
                               account + "', 'flood ' || i, printf('2026-01-01T00:00:%02d.000Z', i % 25) FROM n");
  std::ifstream key_file(service.data_dir() + "/admin.key");
  std::string key;
  std::getline(key_file, key);
  std::vector<std::pair<std::string, std::string>> listed;  // time stamp and id, as the pages came
  int pages = 0;
  for (std::string after;; ++pages) {
    const auto r = service.request("GET", "/quillet/admin/feedback" + (after.empty() ? "" : "?after=" + after), {},
                                   {{"Authorization", "Bearer " + key}});
    ASSERT_EQ(r.status, 200) << r.body;
    const Json page = r.json();
    EXPECT_LE(page["feedback"].size(), 100u);
    for (const Json& f : page["feedback"]) listed.emplace_back(f["createdAt"], f["id"]);
    if (page["next"].is_null()) break;
    after = page["next"];
    ASSERT_LT(pages, 10) << "the pages never end";
  }
  EXPECT_EQ(pages, 2);  // three pages
  ASSERT_EQ(listed.size(), 255u);
  auto newest_first = listed;
  std::sort(newest_first.begin(), newest_first.end(), std::greater<>());
  EXPECT_EQ(listed, newest_first);
  EXPECT_EQ(std::set(listed.begin(), listed.end()).size(), 255u);
  EXPECT_EQ(
      service.request("GET", "/quillet/admin/feedback?after=nonsense", {}, {{"Authorization", "Bearer " + key}}).status,
      400u);

  std::string out;
  ASSERT_EQ(service.admin({"feedback", "list"}, &out), 0);
  std::size_t entries = 0;
  for (std::size_t at = out.find("answered\n"); at != std::string::npos; at = out.find("answered\n", at + 1)) ++entries;
  EXPECT_EQ(entries, 255u) << out.substr(0, 500);
  EXPECT_NE(out.find(listed.back().second), std::string::npos);
}

TEST_F(Api, RequiredUpdateRidesOnEveryAnswerOfTheClientsItConcerns) {
  const UpdateRulesRestored restored(*service);
  ASSERT_EQ(service->admin({"update", "set", "-"}, nullptr,
                           R"([{"product":"quillet","versionBelow":"0.2.0","policy":"required","latestVersion":"0.2.0",
                               "title":"请更新","message":"旧版本已停用","releaseNotes":["修复"]}])"),
            0);
  const Headers old_client{{"X-Quillet-Product", "quillet"}, {"X-Quillet-Version", "0.1.5"}};
  const Headers new_client{{"X-Quillet-Product", "quillet"}, {"X-Quillet-Version", "0.2.0"}};

  auto failed = service->request("GET", "/quillet/api/documents", {}, old_client);  // no token: 401
  EXPECT_EQ(failed.status, 401);
  EXPECT_EQ(failed.json()["update"]["policy"], "required");
  EXPECT_EQ(failed.json()["update"]["releaseNotes"], Json::parse(R"(["修复"])"));
  EXPECT_EQ(service->request("GET", "/quillet/health", {}, old_client).json()["update"]["policy"], "required");
  EXPECT_FALSE(service->request("GET", "/quillet/api/documents", {}, new_client).json().contains("update"));
  // Also on the list, which is sent as it is read: after the members it always had.
  Headers signed_in = old_client;
  signed_in.emplace_back("Authorization", "Bearer " + service->sign_up(unique_phone()));
  const Json list = service->request("GET", "/quillet/api/documents", {}, signed_in).json();
  EXPECT_EQ(list["update"]["policy"], "required");
  std::vector<std::string> members;
  for (const auto& [key, value] : list.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"documents", "position", "update"}));
  EXPECT_EQ(service->request("GET", "/quillet/api/client/bootstrap", {}, new_client).json()["update"]["policy"],
            "none");

  std::string shown;
  ASSERT_EQ(service->admin({"update", "show"}, &shown), 0);
  EXPECT_NE(shown.find("请更新"), std::string::npos);
  EXPECT_NE(service->admin({"update", "set", "-"}, nullptr, R"([{"policy":"sometimes"}])"), 0);
  ASSERT_EQ(service->admin({"update", "set", "-"}, nullptr, "[]"), 0);
  EXPECT_FALSE(service->request("GET", "/quillet/api/documents", {}, old_client).json().contains("update"));
}

// Signing out ends that session on the service: its token signs nothing in afterwards and its socket is closed
// as revoked, while the account's other sessions go on.
TEST_F(Api, SigningOutEndsThatSessionAloneAndClosesItsSockets) {
  const std::string phone = unique_phone();
  const std::string leaving = service->sign_up(phone), staying = service->sign_up(phone);
  WsClient leaving_socket(service->port(), leaving), staying_socket(service->port(), staying);
  join_hub(*service, staying, {&leaving_socket, &staying_socket});
  const auto logout = [&](const std::string& token) {
    return service->request("POST", "/quillet/api/auth/logout", {}, {{"Authorization", "Bearer " + token}});
  };
  const Reply out = logout(leaving);
  EXPECT_EQ(out.status, 200u) << out.body;
  EXPECT_EQ(leaving_socket.close_code(), 1008);
  const Reply after = service->get("/quillet/api/documents", leaving);
  EXPECT_EQ(after.status, 401u);
  EXPECT_EQ(after.json()["error"], "SESSION_REVOKED");
  EXPECT_EQ(logout(leaving).status, 401u);
  EXPECT_EQ(WsClient(service->port(), leaving).close_code(), 1008);
  EXPECT_EQ(service->get("/quillet/api/documents", staying).status, 200u);
  EXPECT_EQ(heard_until_now(*service, staying, staying_socket), std::vector<Json>{});  // still open, still hearing
  EXPECT_EQ(logout("").status, 401u);
}

TEST_F(Api, AdminNeedsTheKey) {
  EXPECT_EQ(service->get("/quillet/admin/feedback").status, 401);
  EXPECT_EQ(service->get("/quillet/admin/feedback", "wrong").status, 401);
  std::string out;
  EXPECT_NE(service->admin({"--admin-key", "wrong", "feedback", "list"}, &out), 0);
  // The key never leaves over plain HTTP for another host: refused before any connection.
  for (const std::string url :
       {"http://192.0.2.1:8787/quillet", "http://example.com/quillet", "http://[2001:db8::1]:80"}) {
    EXPECT_EQ(run_service({"admin", "--url", url, "--admin-key", std::string(32, 'k'), "feedback", "list"}, &out), 1);
    EXPECT_NE(out.find("refusing to send the admin key over plain http://"), std::string::npos) << out;
  }
}

// The admin interface has a listener of its own, on loopback by default: the users' port, which a proxy may put
// on the Internet, knows none of its routes, and the admin listener knows nothing else.
TEST_F(Api, AdminIsServedOnItsOwnListenerOnly) {
  ASSERT_NE(service->admin_port(), service->port());
  std::ifstream key_file(service->data_dir() + "/admin.key");
  std::string key;
  std::getline(key_file, key);
  const Headers operators{{"Authorization", "Bearer " + key}};
  for (const char* path : {"/quillet/admin/feedback", "/quillet/metrics"}) {
    EXPECT_EQ(service->request_at(service->port(), "GET", path, {}, operators).status, 404u) << path;
    EXPECT_EQ(service->request_at(service->admin_port(), "GET", path, {}, operators).status, 200u) << path;
  }
  const Headers user{{"Authorization", "Bearer " + service->sign_up(unique_phone())}};
  for (const char* path : {"/quillet/api/documents", "/quillet/health", "/quillet/ws", "/", "/index.html"})
    EXPECT_EQ(service->request_at(service->admin_port(), "GET", path, {}, user).status, 404u) << path;
}

// Asked for, the admin interface is served on the users' port instead, beside their routes.
TEST(ApiAdmin, ServedOnTheUsersPortWhenItsAddressIsNamed) {
  const unsigned short port = [] {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
  }();
  const std::string at = std::to_string(port);
  ServiceProcess service({"--port", at, "--admin-listen", "127.0.0.1:" + at});
  ASSERT_EQ(service.port(), port);
  EXPECT_EQ(service.admin_port(), port);
  std::string out;
  EXPECT_EQ(service.admin({"feedback", "list"}, &out), 0) << out;
  EXPECT_EQ(service.get("/quillet/health").status, 200u);
}

// A key an operator sets is long enough not to be guessed, can be kept in a file rather than on the command line
// (where every user's process list shows it), and a wrong one is logged and, past a few a minute from one
// client, refused without being compared.
TEST(ApiAdmin, KeysAreLongCanComeFromAFileAndWrongOnesAreLimitedAndLogged) {
  char dir[] = "/tmp/quillet-keys-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string out;
  EXPECT_EQ(run_service({"serve", "--port", "0", "--data-dir", dir, "--admin-key", std::string(31, 'k')}, &out), 1);
  EXPECT_NE(out.find("the admin key must be 32 bytes at least, not 31"), std::string::npos) << out;

  const std::string key(40, 'q'), file = std::string(dir) + "/key";
  std::ofstream(file) << key << "\n";
  ServiceProcess service({"--admin-key-file", file});
  const auto feedback = [&](const std::string& with) {
    return service.request("GET", "/quillet/admin/feedback", {}, {{"Authorization", "Bearer " + with}}).status;
  };
  EXPECT_EQ(feedback(key), 200u);
  EXPECT_EQ(run_service({"admin", "--url", "http://127.0.0.1:" + std::to_string(service.admin_port()) + "/quillet",
                         "--admin-key-file", file, "feedback", "list"},
                        &out),
            0)
      << out;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(feedback(key + "x"), 401u) << i;
  EXPECT_EQ(feedback(key + "x"), 429u);
  EXPECT_EQ(feedback(key), 200u);  // guesses are slowed, the operator is not
  const std::string log = service.log();
  std::size_t logged = 0;
  for (auto at = log.find("admin: a wrong key from 127.0.0.1 for GET /quillet/admin/feedback"); at != std::string::npos;
       at = log.find("admin: a wrong key", at + 1))
    ++logged;
  EXPECT_EQ(logged, 10u) << log;
  EXPECT_EQ(log.find(key), std::string::npos);  // the key itself is never logged
  std::filesystem::remove_all(dir);
}

// A session ends once unused for its idle time, and once its lifetime is over however much it is used: its token
// is then refused as a revoked one (which the client takes for an ended sign-in), on requests and on sockets,
// and a socket open at that moment is closed as revoked then, with no request to notice it, while the socket of
// a session that requests keep in use stays open.
// Each end is checked only once the test's own clock shows it due, and a session in use is used ten times within
// its idle time and checked well inside its lifetime, so neither a slow machine nor the wall clock decides.
TEST(ApiSessions, EndAfterTheIdleTimeAndAfterTheirLifetimeAndTheirSocketsWithThem) {
  using namespace std::chrono_literals;
  using steady = std::chrono::steady_clock;
  constexpr auto kIdle = 3s, kLifetime = 8s;
  ServiceProcess idle({"--session-idle", "3"}), lifetime({"--session-lifetime", "8"});
  const std::string phone = unique_phone();
  const std::string used = idle.sign_up(phone), left = idle.sign_up(phone);
  WsClient used_socket(idle.port(), used), left_socket(idle.port(), left);
  join_hub(idle, used, {&used_socket, &left_socket});
  const auto left_since = steady::now();     // after `left` was last used: its socket's sign-in
  const auto lasting_begun = steady::now();  // before `lasting` began
  const std::string lasting = lifetime.sign_up(phone);
  WsClient lasting_socket(lifetime.port(), lasting);
  join_hub(lifetime, lasting, {&lasting_socket});
  const auto answer = [](const ServiceProcess& s, const std::string& token) {
    const Reply r = s.get("/quillet/api/documents", token);
    return r.status == 200 ? std::string("ok") : r.json()["error"].get<std::string>();
  };
  // Used every 300 ms until past the idle time since it began, never idle that long.
  for (int i = 0; steady::now() < left_since + kIdle + 500ms; ++i) {
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(answer(idle, used), "ok") << i;
    if (steady::now() < lasting_begun + kLifetime - 3s) EXPECT_EQ(answer(lifetime, lasting), "ok") << i;
  }
  EXPECT_EQ(answer(idle, used), "ok");
  EXPECT_EQ(used_socket.close_code(500ms), 0) << "the socket of a session in use was closed";
  EXPECT_EQ(left_socket.close_code(), 1008);
  EXPECT_EQ(answer(idle, left), "SESSION_REVOKED");
  EXPECT_EQ(WsClient(idle.port(), left).close_code(), 1008);
  std::this_thread::sleep_until(lasting_begun + kLifetime + 500ms);
  EXPECT_EQ(lasting_socket.close_code(), 1008);
  EXPECT_EQ(answer(lifetime, lasting), "SESSION_REVOKED");
  EXPECT_EQ(WsClient(lifetime.port(), lasting).close_code(), 1008);
}

// What users wrote reaches the operator's terminal as visible text: no escape sequence runs, no line is forged.
TEST_F(Api, AdminListingsShowUsersTextEscaped) {
  const std::string token = service->sign_up(unique_phone());
  const std::string hostile = "ok\x1b]0;pwned\x07\n0000\t2026\tforged\tanswered";
  ASSERT_EQ(service->send("POST", "/quillet/api/feedback", Json{{"content", hostile}}, token).status, 201);
  std::string out;
  ASSERT_EQ(service->admin({"feedback", "list"}, &out), 0);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_NE(out.find("ok\\x1b]0;pwned\\x07\\n0000\\t2026\\tforged\\tanswered"), std::string::npos) << out;
}

TEST_F(Api, CorsAllowsTheDesktopOriginOnly) {
  // A preflight request as a browser sends it before a PATCH. Allowed methods and headers must
  // name what the page uses, or the browser blocks the real call.
  const auto allowed =
      service->request("OPTIONS", "/quillet/api/documents", {},
                       {{"Origin", "quillet://localhost"}, {"Access-Control-Request-Method", "PATCH"}});
  EXPECT_EQ(allowed.status, 204);
  EXPECT_EQ(allowed.headers.at("Access-Control-Allow-Origin"), "quillet://localhost");
  EXPECT_NE(allowed.headers.at("Access-Control-Allow-Methods").find("PATCH"), std::string::npos);
  EXPECT_NE(allowed.headers.at("Access-Control-Allow-Headers").find("X-Quillet-Build"), std::string::npos);
  const auto other = service->request("OPTIONS", "/quillet/api/documents", {}, {{"Origin", "https://evil.test"}});
  // What stops the browser is the missing header, so the test looks at that and not at the status.
  EXPECT_EQ(other.headers.count("Access-Control-Allow-Origin"), 0u);
  // The real answer needs the origin header as well; a successful preflight alone does not let the
  // page read it.
  const auto health = service->request("GET", "/quillet/health", {}, {{"Origin", "quillet://localhost"}});
  EXPECT_EQ(health.headers.at("Access-Control-Allow-Origin"), "quillet://localhost");
  // The desktop page reads the service's clock from the Date header, so it must be exposed to it.
  EXPECT_EQ(health.headers.at("Access-Control-Expose-Headers"), "Date");
  // regex_match must cover the whole value, so the fixed two-digit day and the closing GMT are
  // checked too.
  EXPECT_TRUE(std::regex_match(health.headers.at("Date"),
                               std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)")));
}

TEST(ApiRateLimit, SignInAttemptsBeyondTheBudgetAreRefused) {
  // A budget of three keeps the test short, and a separate process keeps the used-up budget away
  // from other tests' sign-ins.
  ServiceProcess service({"--rate-limit-auth", "3"});
  const Json body{{"phone", unique_phone()}, {"password", "whatever"}};
  // The phone is not registered, so the three attempts within the budget fail as 401. The fourth
  // has the same body and is told apart by 429 alone.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(service.send("POST", "/quillet/api/auth/login", body).status, 401);
  const auto r = service.send("POST", "/quillet/api/auth/login", body);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.json()["error"], "RATE_LIMITED");
}

// Behind a trusted proxy each client has its own allowance, an IPv6 host one for its whole /64; a stranger's
// wrong passwords for a phone use up the stranger's allowance, not the owner's; and without --trusted-proxy
// the header is the client's own word, which counts for nothing.
TEST(ApiRateLimit, ClientsBehindAProxyAndThePhonesOwnerKeepTheirOwnAllowance) {
  ServiceProcess proxied({"--rate-limit-auth", "3", "--trusted-proxy", "127.0.0.1"});
  ServiceProcess direct({"--rate-limit-auth", "3"});
  const std::string phone = unique_phone();
  ASSERT_EQ(
      proxied.send("POST", "/quillet/api/auth/register", Json{{"phone", phone}, {"password", "secret1"}}, {}).status,
      200u);
  const auto login = [&](const ServiceProcess& service, const std::string& from, const std::string& password) {
    const Json body{{"phone", phone}, {"password", password}};
    return service
        .request("POST", "/quillet/api/auth/login", body.dump(),
                 {{"Content-Type", "application/json"}, {"X-Forwarded-For", from}})
        .status;
  };
  // A stranger spends its allowance on the owner's phone: the fourth try is refused, the owner's is not, even
  // after more refused tries than the phone's overall ceiling (ten times the allowance), which they do not use.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login(proxied, "198.51.100.66", "wrong!"), 401u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(login(proxied, "198.51.100.66", "wrong!"), 429u);
  EXPECT_EQ(login(proxied, "198.51.100.66, 203.0.113.5", "secret1"), 200u);  // the first hop is the client's word
  // One IPv6 host, whatever address it takes in its /64; its neighbour network is another client.
  for (const char* from : {"2001:db8:1:1::1", "2001:db8:1:1::2", "2001:db8:1:1:ffff::3"})
    EXPECT_EQ(login(proxied, from, "wrong!"), 401u) << from;
  EXPECT_EQ(login(proxied, "2001:db8:1:1::4", "secret1"), 429u);
  EXPECT_EQ(login(proxied, "2001:db8:1:2::1", "secret1"), 200u);
  // Not behind a proxy: every request is the connection's, whatever it says.
  for (const char* from : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) EXPECT_EQ(login(direct, from, "wrong!"), 401u);
  EXPECT_EQ(login(direct, "192.0.2.4", "wrong!"), 429u);
}

// Passwords wait for the hashing threads in a bounded queue: a flood is refused at once (503) instead of
// making a genuine sign-in wait behind it, and every request is answered.
TEST(ApiRateLimit, AFloodOfSignInsIsRefusedBeyondTheHashingQueue) {
  ServiceProcess service({"--max-connections-per-address", "0"});  // the flood comes from one address here
  const std::string phone = unique_phone();  // unknown: its password is checked all the same, against a dummy
  const std::string body = Json{{"phone", phone}, {"password", "wrong!"}}.dump();
  const std::string request =
      "POST /quillet/api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // Every connection is open before any request is sent, so that they all arrive at once, far more than the
  // queue holds, however slowly threads or connections start.
  constexpr int kFlood = 400;
  boost::asio::io_context ioc;
  std::vector<boost::beast::tcp_stream> connections;
  for (int i = 0; i < kFlood; ++i) {
    connections.emplace_back(ioc);
    connections.back().connect({boost::asio::ip::make_address("127.0.0.1"), service.port()});
  }
  for (auto& c : connections) boost::asio::write(c, boost::asio::buffer(request));
  int refused = 0, answered = 0;
  for (auto& c : connections) {
    c.expires_after(std::chrono::seconds(30));
    boost::beast::flat_buffer buffer;
    boost::beast::http::response<boost::beast::http::string_body> reply;
    boost::beast::http::read(c, buffer, reply);
    if (reply.result_int() == 503) ++refused;
    if (reply.result_int() == 503 || reply.result_int() == 401) ++answered;
  }
  EXPECT_EQ(answered, kFlood);
  EXPECT_GT(refused, 0);
}

TEST(ApiWebRoot, ServesTheWebBuildAndNothingOutsideIt) {
  // The web root and, beside it, a file it must not reach, all in the test's own directory.
  const ScratchDir scratch;
  const std::string root = scratch.path() + "/web";
  std::filesystem::create_directories(root + "/assets");
  std::ofstream(root + "/index.html") << "<!doctype html><title>Corvelle</title>";
  std::ofstream(root + "/assets/app-1a2b.js") << "export {}";
  std::ofstream(scratch.path() + "/quillet-secret.txt") << "secret";
  ServiceProcess service({"--web-root", root});
  const auto index = service.get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.headers.at("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(service.get("/index.html").body, index.body);
  const auto js = service.get("/assets/app-1a2b.js");
  EXPECT_EQ(js.headers.at("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_NE(js.headers.at("Cache-Control").find("immutable"), std::string::npos);
  for (const char* path :
       {"/../quillet-secret.txt", "/assets/../../quillet-secret.txt", "/%2e%2e/quillet-secret.txt", "/missing.js"})
    EXPECT_EQ(service.get(path).status, 404) << path;
  // The page holds the session's token: it runs its own scripts only and is framed by no one; no answer's
  // type is guessed, and no address leaves in a Referer.
  const std::string policy = index.headers.at("Content-Security-Policy");
  for (const char* directive :
       {"default-src 'self'", "connect-src 'self'", "img-src 'self' data: blob: https:", "object-src 'none'", "base-uri 'none'", "frame-ancestors 'none'"})
    EXPECT_NE(policy.find(directive), std::string::npos) << directive << " in " << policy;
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos) << policy;
  for (const auto& answer : {index, js, service.get("/quillet/health"), service.get("/missing.js")}) {
    EXPECT_EQ(answer.headers.at("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(answer.headers.at("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(answer.headers.count("Strict-Transport-Security"), 0u);  // plain HTTP: nothing to promise
  }
}

// Whatever umask the service starts under, its data directory and database files are its user's alone, also
// when an earlier version left them readable by others.
TEST(ApiFiles, TheDataDirectoryAndDatabaseAreTheServicesUsersAlone) {
  const ScratchDir scratch;
  const std::string data = scratch.path() + "/data";
  std::filesystem::create_directories(data);
  std::filesystem::permissions(data, std::filesystem::perms(0755));
  std::ofstream(data + "/quillet.db").close();  // an empty file is an empty SQLite database
  std::filesystem::permissions(data + "/quillet.db", std::filesystem::perms(0644));
  const mode_t before = ::umask(022);
  ServiceProcess service({"--data-dir", data, "--database", data + "/quillet.db"});
  ::umask(before);
  service.sign_up(unique_phone());  // something written
  const auto mode = [](const std::string& path) {
    return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 0777u;
  };
  EXPECT_EQ(mode(data), 0700u);
  for (const std::string name : {"quillet.db", "quillet.db-wal", "admin.key"}) {
    if (!std::filesystem::exists(data + "/" + name)) continue;  // the log may have been folded in already
    EXPECT_EQ(mode(data + "/" + name), 0600u) << name;
  }
}

}  // namespace
}  // namespace quillet::test

namespace quillet::test {
namespace {

TEST(ApiTls, ServesHttpsWhenACertificateIsConfigured) {
  char tmpl[] = "/tmp/quillet-tls-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string make_cert =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
      "-keyout '" +
      dir + "/key.pem' -out '" + dir + "/cert.pem' 2>/dev/null";
  ASSERT_EQ(std::system(make_cert.c_str()), 0);
  ServiceProcess service({"--tls-cert", dir + "/cert.pem", "--tls-key", dir + "/key.pem"});
  const std::string url = "https://127.0.0.1:" + std::to_string(service.port()) + "/quillet/health";
  FILE* p = popen(("curl -s --cacert '" + dir + "/cert.pem' " + url).c_str(), "r");
  char buf[4096] = {};
  const std::size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  EXPECT_NE(std::string(buf, n).find("\"ok\":true"), std::string::npos) << std::string(buf, n);
  // Over TLS browsers are told to keep to it.
  p = popen(("curl -s -D - -o /dev/null --cacert '" + dir + "/cert.pem' " + url).c_str(), "r");
  const std::size_t head = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  EXPECT_NE(std::string(buf, head).find("Strict-Transport-Security: max-age="), std::string::npos)
      << std::string(buf, head);
  // TLS 1.2 only with forward secrecy and authenticated encryption; TLS 1.3 as it comes.
  const auto handshake = [&](const std::string& options) {
    const std::string command = "openssl s_client -connect 127.0.0.1:" + std::to_string(service.port()) + " " +
                                options + " </dev/null >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  };
  EXPECT_TRUE(handshake("-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256"));
  EXPECT_TRUE(handshake("-tls1_3"));
  for (const char* weak :
       {"AES128-GCM-SHA256", "ECDHE-RSA-AES128-SHA", "ECDHE-RSA-AES128-SHA256", "DHE-RSA-AES128-SHA", "AES256-SHA"})
    EXPECT_FALSE(handshake(std::string("-tls1_2 -cipher '") + weak + ":@SECLEVEL=0'")) << weak;

  // The admin command reaches a TLS service too, and only when its certificate checks out.
  const std::string admin_url = "https://127.0.0.1:" + std::to_string(service.admin_port()) + "/quillet";
  const std::string admin =
      std::string(QUILLET_SERVICE_BINARY) + " admin --url " + admin_url + " --data-dir '" + service.data_dir() + "'";
  EXPECT_EQ(std::system((admin + " --cacert '" + dir + "/cert.pem' update show >/dev/null 2>&1").c_str()), 0);
  EXPECT_NE(std::system((admin + " update show >/dev/null 2>&1").c_str()), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillet::test
