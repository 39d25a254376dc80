// Versions and the trash as users reach them: every route on the account's own documents, another account's,
// unknown and purged ones; restores, purges, and what the account's sessions hear.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>
#include <tuple>

#include "crypto.hpp"
#include "harness.hpp"

namespace quillet::test {
namespace {

using namespace std::chrono_literals;

// One signed-in session, calling the document routes.
struct Session {
  // Held by reference, so the ServiceProcess must outlive the session, and a Session cannot be
  // assigned to another.
  const ServiceProcess& service;
  std::string token;

  // The path is appended to the documents prefix, so an empty path addresses the collection
  // itself. An empty token still sends the Authorization header, with nothing after "Bearer ";
  // that is how the tests act as someone not signed in.
  Reply call(const std::string& method, const std::string& path, const std::string& body = {}) const {
    Headers headers{{"Authorization", "Bearer " + token}};
    // A bodiless request carries no content type, so the restore routes are tried both with no
    // body at all and with a JSON one.
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return service.request(method, "/quillet/api/documents" + path, body, headers);
  }
  // The check is an EXPECT because gtest's ASSERT macros can return only from a void function; a
  // failed create is reported and the test goes on with whatever the reply held.
  Json create(const std::string& content, const std::string& title = "t", const std::string& type = "text") const {
    const Reply r = call("POST", "", Json{{"title", title}, {"content", content}, {"type", type}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json()["document"];
  }
  // The title is sent with every save, so leaving it out renames the document to "t". The type is
  // not sent.
  Json save(const std::string& id, const std::string& content, const std::string& title = "t") const {
    const Reply r = call("PATCH", "/" + id, Json{{"title", title}, {"content", content}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["document"];
  }
  // Moves the document to the trash; purging it for good is a second DELETE, under /deleted/.
  void remove(const std::string& id) const { EXPECT_EQ(call("DELETE", "/" + id).status, 200); }
  // Gives the whole reply, keepDays as well as documents, which is why ids() looks up "documents"
  // itself while numbers() takes a bare array.
  Json trash() const { return call("GET", "/deleted").json(); }
  Json versions(const std::string& id) const { return call("GET", "/" + id + "/versions").json()["versions"]; }
  // The document as the list gives it; null when it is not there.
  Json listed(const std::string& id) const {
    // The reply needs a name: the loop below walks a part of it, and a temporary could be gone
    // before the first step.
    const Json list = call("GET", "").json();
    for (const auto& d : list["documents"])
      if (d["id"] == id) return d;
    // Becomes a JSON null, so comparing a missing document with an expected one fails the check
    // instead of throwing.
    return nullptr;
  }
};

// A new phone number gives a new account, which keeps tests apart although they share one service
// process.
Session account(const ServiceProcess& service) {
  return Session{service, service.sign_up(unique_phone())};
}

// Keeps the order of the reply, so comparing the result also checks that versions come newest
// first.
std::vector<long long> numbers(const Json& versions) {
  std::vector<long long> out;
  for (const auto& v : versions) out.push_back(v["number"].get<long long>());
  return out;
}

// Takes the whole trash reply, not its array, and keeps its order; callers that cannot rely on the
// order pass the result through sorted().
std::vector<std::string> ids(const Json& trash) {
  std::vector<std::string> out;
  for (const auto& d : trash["documents"]) out.push_back(d["id"]);
  return out;
}

// Takes its argument by value, so a braced list or a temporary can be sorted without touching the
// caller's data.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Reads the operator key from the service's data directory on each call, so it works for whichever
// process is passed in. getline leaves out the line's end, which must not get into the header.
Reply admin_get(const ServiceProcess& service, const std::string& path) {
  std::ifstream in(service.data_dir() + "/admin.key");
  std::string key;
  std::getline(in, key);
  return service.request("GET", "/quillet/admin" + path, {}, {{"Authorization", "Bearer " + key}});
}

// One service process serves all the tests of this fixture, so none may count on an empty store:
// each signs up accounts of its own and looks only at those.
class History : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service = new ServiceProcess(); }
  static void TearDownTestSuite() { delete service; }
  static ServiceProcess* service;
};
// A static member needs this definition outside the class; it stays null until SetUpTestSuite
// runs.
ServiceProcess* History::service = nullptr;

// Every refusal leaves everything as it was: the documents, their versions, both accounts' trash.
TEST_F(History, EveryRouteAnswersOnlyForTheAccountsOwnKeptDocuments) {
  const Session me = account(*service), stranger = account(*service), nobody{*service, ""};
  const std::string live = me.create("v1", "first")["id"];
  me.save(live, "v2", "second");
  const Json current = me.save(live, "v3", "third");
  const Json deleted = me.create("gone 中文", "gone", "md");
  const std::string gone = deleted["id"];
  me.remove(gone);
  const std::string purged = me.create("p1")["id"];
  me.save(purged, "p2");
  me.remove(purged);
  ASSERT_EQ(me.call("DELETE", "/deleted/" + purged).status, 200);
  const std::string unknown = "3f2b8c1e-0000-4000-8000-000000000000";
  stranger.remove(stranger.create("theirs")["id"]);

  struct Case {
    const char* method;
    std::string path;
    const Session& who;
    unsigned status;
    const char* error;
    std::string body = {};
  };
  const std::vector<Case> cases = {
      {"GET", "/" + live + "/versions", stranger, 404, "NOT_FOUND"},
      {"GET", "/" + unknown + "/versions", me, 404, "NOT_FOUND"},
      {"GET", "/" + gone + "/versions", me, 404, "NOT_FOUND"},  // a deleted document's versions: via the trash
      {"GET", "/" + purged + "/versions", me, 404, "NOT_FOUND"},
      {"GET", "/" + live + "/versions", nobody, 401, "UNAUTHORIZED"},
      {"GET", "/" + live + "/versions/1", stranger, 404, "NOT_FOUND"},
      {"GET", "/" + live + "/versions/3", me, 404, "NOT_FOUND"},  // the current text is no version
      {"GET", "/" + live + "/versions/99", me, 404, "NOT_FOUND"},
      {"GET", "/" + live + "/versions/0", me, 400, "BAD_REQUEST"},
      {"GET", "/" + live + "/versions/x1", me, 400, "BAD_REQUEST"},
      {"GET", "/" + live + "/versions/%2B1", me, 400, "BAD_REQUEST"},
      {"GET", "/" + live + "/versions/99999999999999999999", me, 400, "BAD_REQUEST"},
      {"GET", "/" + gone + "/versions/1", me, 404, "NOT_FOUND"},
      {"GET", "/" + purged + "/versions/1", me, 404, "NOT_FOUND"},
      {"POST", "/" + live + "/versions/1/restore", stranger, 404, "NOT_FOUND"},
      {"POST", "/" + live + "/versions/99/restore", me, 404, "NOT_FOUND"},
      {"POST", "/" + live + "/versions/-1/restore", me, 400, "BAD_REQUEST"},
      {"POST", "/" + live + "/versions/1/restore", me, 400, "BAD_REQUEST", "[1]"},
      {"POST", "/" + live + "/versions/1/restore", me, 400, "BAD_REQUEST", "{"},
      {"POST", "/" + gone + "/versions/1/restore", me, 404, "NOT_FOUND"},
      {"POST", "/" + purged + "/versions/1/restore", me, 404, "NOT_FOUND"},
      {"POST", "/" + live + "/versions/1/restore", nobody, 401, "UNAUTHORIZED"},
      {"GET", "/deleted", nobody, 401, "UNAUTHORIZED"},
      {"PUT", "/deleted", me, 405, "METHOD_NOT_ALLOWED"},
      {"POST", "/deleted/" + gone + "/restore", stranger, 404, "NOT_FOUND"},
      {"POST", "/deleted/" + live + "/restore", me, 404, "NOT_FOUND"},
      {"POST", "/deleted/" + unknown + "/restore", me, 404, "NOT_FOUND"},
      {"POST", "/deleted/" + purged + "/restore", me, 404, "NOT_FOUND"},
      {"POST", "/deleted/" + gone + "/restore", me, 400, "BAD_REQUEST", "\"yes\""},
      {"POST", "/deleted/" + gone + "/restore", nobody, 401, "UNAUTHORIZED"},
      {"DELETE", "/deleted/" + gone, stranger, 404, "NOT_FOUND"},
      {"DELETE", "/deleted/" + live, me, 404, "NOT_FOUND"},
      {"DELETE", "/deleted/" + unknown, me, 404, "NOT_FOUND"},
      {"DELETE", "/deleted/" + purged, me, 404, "NOT_FOUND"},
      {"DELETE", "/deleted/" + gone, nobody, 401, "UNAUTHORIZED"},
      {"DELETE", "/deleted", nobody, 401, "UNAUTHORIZED"},
  };
  const auto state = [&] {
    // Without the list's event position: it counts events this process heard for other stores' accounts too
    // (suites running at once share one database, and its notifications).
    Json list = me.call("GET", "").json();
    list.erase("position");
    return std::make_tuple(list.dump(), me.call("GET", "/" + live + "/versions").body, me.call("GET", "/deleted").body,
                           stranger.call("GET", "/deleted").body);
  };
  const auto before = state();
  for (const auto& c : cases) {
    const Reply r = c.who.call(c.method, c.path, c.body);
    const std::string row = std::string(c.method) + " " + c.path + " " + c.body;
    EXPECT_EQ(r.status, c.status) << row << "\n" << r.body;
    EXPECT_EQ(r.json()["error"], c.error) << row;
    EXPECT_EQ(state(), before) << row;
  }
  // Emptying another account's trash empties only its own.
  EXPECT_EQ(stranger.call("DELETE", "/deleted").json(), (Json{{"purged", 1}}));
  EXPECT_EQ(ids(me.trash()), std::vector<std::string>{gone});

  // The account's own: the versions newest first, each replaced when the next newer text was saved.
  const Json versions = me.versions(live);
  ASSERT_EQ(numbers(versions), (std::vector<long long>{2, 1}));
  EXPECT_EQ(versions[0]["title"], "second");
  EXPECT_EQ(versions[0]["type"], "text");
  EXPECT_EQ(versions[0]["size"], 2);
  EXPECT_EQ(versions[0]["replacedAt"], current["updatedAt"]);
  EXPECT_EQ(versions[1]["replacedAt"], versions[0]["updatedAt"]);
  EXPECT_FALSE(versions[0].contains("content"));
  Json one = versions[1];
  one["content"] = "v1";
  EXPECT_EQ(me.call("GET", "/" + live + "/versions/1").json(), (Json{{"version", one}}));

  const Json trash = me.trash();
  EXPECT_EQ(trash["keepDays"], 30);
  ASSERT_EQ(trash["documents"].size(), 1u);
  EXPECT_EQ(trash["documents"][0]["id"], gone);
  EXPECT_EQ(trash["documents"][0]["title"], "gone");
  EXPECT_EQ(trash["documents"][0]["type"], "md");
  EXPECT_EQ(trash["documents"][0]["size"], 7);
  EXPECT_GE(trash["documents"][0]["deletedAt"], deleted["updatedAt"]);
  EXPECT_EQ(service->get("/quillet/api/client/bootstrap").json()["deletedKeepDays"], 30);

  // Operators see the same versions, and nothing of a purged document.
  EXPECT_EQ(admin_get(*service, "/documents/" + live + "/versions").json()["versions"], versions);
  std::string out;
  ASSERT_EQ(service->admin({"document", "versions", gone}, &out), 0) << out;
  EXPECT_NE(out.find("\n1\t"), std::string::npos) << out;
  EXPECT_NE(out.find("7 chars\tgone"), std::string::npos) << out;
  EXPECT_EQ(admin_get(*service, "/documents/" + purged + "/versions").status, 404);
  EXPECT_NE(service->admin({"document", "versions", purged}, &out), 0) << out;
  EXPECT_NE(service->admin({"document", "restore", purged, "1"}, &out), 0) << out;
}

TEST_F(History, RestoringAVersionIsASaveEverySessionHearsAndLosesNothing) {
  const std::string phone = unique_phone();
  const Session a{*service, service->sign_up(phone)}, b{*service, service->sign_up(phone)};
  const std::string id = a.create("一", "first")["id"];
  a.save(id, "二二", "second");
  const Json before = a.save(id, "三三三 😀", "third");
  WsClient a_socket(service->port(), a.token), b_socket(service->port(), b.token);
  join_hub(a.service, a.token, {&a_socket, &b_socket});

  Reply r = a.call("POST", "/" + id + "/versions/1/restore");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json restored = r.json()["document"];
  EXPECT_EQ(restored["content"], "一");
  EXPECT_EQ(restored["title"], "first");
  EXPECT_EQ(restored["revision"], before["revision"].get<long long>() + 1);
  EXPECT_EQ(a.listed(id), restored);
  // The acting session's socket too: another tab of it holds the document.
  for (WsClient* socket : {&b_socket, &a_socket}) {
    auto pushed = next_event(*socket);
    ASSERT_TRUE(pushed);
    EXPECT_TRUE(pushed->value("position", "") != "") << pushed->dump();  // where the event stands, for a reconnect
    pushed->erase("position");
    EXPECT_EQ(*pushed, (Json{{"type", "document.updated"}, {"document", restored}}));
    EXPECT_TRUE(heard_until_now(a.service, a.token, *socket).empty());
  }

  // The text the restore replaced is the newest version, so the restore can be undone.
  const Json versions = a.versions(id);
  ASSERT_EQ(numbers(versions), (std::vector<long long>{3, 2, 1}));
  EXPECT_EQ(versions[0]["title"], "third");
  EXPECT_EQ(versions[0]["size"], 5);
  EXPECT_EQ(versions[0]["replacedAt"], restored["updatedAt"]);
  r = a.call("POST", "/" + id + "/versions/3/restore", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["document"]["content"], "三三三 😀");

  // Two devices restoring different versions at once: both are saves, the later one wins, and the text it
  // replaced is its newest version.
  auto first = std::async(std::launch::async, [&] { return a.call("POST", "/" + id + "/versions/1/restore"); });
  auto second = std::async(std::launch::async, [&] { return b.call("POST", "/" + id + "/versions/2/restore"); });
  const Json x = first.get().json()["document"], y = second.get().json()["document"];
  ASSERT_NE(x["revision"], y["revision"]);
  const Json& later = x["revision"] > y["revision"] ? x : y;
  const Json& earlier = x["revision"] > y["revision"] ? y : x;
  EXPECT_EQ(a.listed(id), later);
  const long long newest = a.versions(id)[0]["number"];
  EXPECT_EQ(a.call("GET", "/" + id + "/versions/" + std::to_string(newest)).json()["version"]["content"],
            earlier["content"]);
}

// A device may hold a copy from before the deletion; the restored record outranks it by revision.
TEST_F(History, RestoringFromTheTrashKeepsTheIdAndOutranksEveryEarlierRevision) {
  const std::string phone = unique_phone();
  const Session a{*service, service->sign_up(phone)}, b{*service, service->sign_up(phone)};
  const Json created = a.create("a", "notes", "md");
  const std::string id = created["id"];
  a.save(id, "b", "notes");
  a.save(id, "c", "notes");
  const Json stale = a.save(id, "c", "notes");  // a save of the same text still counts
  a.remove(id);
  const std::string later = a.create("later")["id"];
  a.remove(later);
  // Newest deletion first (two deletions may share a millisecond).
  const Json trash = a.trash()["documents"];
  ASSERT_EQ(sorted(ids(a.trash())), sorted({later, id}));
  EXPECT_GE(trash[0]["deletedAt"], trash[1]["deletedAt"]);
  if (trash[0]["deletedAt"] != trash[1]["deletedAt"]) EXPECT_EQ(trash[0]["id"], later);
  WsClient a_socket(service->port(), a.token), b_socket(service->port(), b.token);
  join_hub(a.service, a.token, {&a_socket, &b_socket});

  const Reply r = a.call("POST", "/deleted/" + id + "/restore");
  ASSERT_EQ(r.status, 201) << r.body;
  const Json back = r.json()["document"];
  EXPECT_EQ(back["id"], id);
  EXPECT_EQ(back["content"], "c");
  EXPECT_EQ(back["title"], "notes");
  EXPECT_EQ(back["type"], "md");
  EXPECT_EQ(back["createdAt"], created["createdAt"]);
  EXPECT_GT(back["revision"].get<long long>(), stale["revision"].get<long long>());
  EXPECT_EQ(a.listed(id), back);
  for (WsClient* socket : {&b_socket, &a_socket}) {
    auto pushed = next_event(*socket);
    ASSERT_TRUE(pushed);
    EXPECT_TRUE(pushed->value("position", "") != "") << pushed->dump();  // where the event stands, for a reconnect
    pushed->erase("position");
    EXPECT_EQ(*pushed, (Json{{"type", "document.created"}, {"document", back}}));
    EXPECT_TRUE(heard_until_now(a.service, a.token, *socket).empty());
  }
  EXPECT_EQ(ids(a.trash()), std::vector<std::string>{later});
  EXPECT_EQ(a.call("POST", "/deleted/" + id + "/restore").status, 404);

  // Its history goes on: the versions it had, then the restored text once a save replaces it.
  EXPECT_EQ(numbers(a.versions(id)), (std::vector<long long>{2, 1}));
  const Json saved = a.save(id, "d", "notes");
  const Json versions = a.versions(id);
  ASSERT_EQ(numbers(versions), (std::vector<long long>{3, 2, 1}));
  EXPECT_EQ(a.call("GET", "/" + id + "/versions/3").json()["version"]["content"], "c");
  std::string out;
  ASSERT_EQ(service->admin({"document", "versions", id}, &out), 0) << out;
  for (const char* line : {"\n3\t", "\n2\t", "\n1\t"}) EXPECT_NE(out.find(line), std::string::npos) << out;

  // Deleted and restored again, it outranks the record it had the second time too.
  a.remove(id);
  const Json again = a.call("POST", "/deleted/" + id + "/restore").json()["document"];
  EXPECT_GT(again["revision"].get<long long>(), saved["revision"].get<long long>());
  EXPECT_EQ(again["content"], "d");
}

TEST_F(History, APurgeRemovesEveryKeptTextForGood) {
  const Session me = account(*service), stranger = account(*service);
  std::vector<std::string> gone;
  for (const char* text : {"one", "two", "three"}) {
    const std::string id = me.create(text)["id"];
    // Leaves two kept texts per document, the replaced one and the last one, so a purge has both
    // to remove.
    me.save(id, std::string(text) + " again");
    me.remove(id);
    gone.push_back(id);
  }
  const std::string theirs = stranger.create("theirs")["id"];
  stranger.remove(theirs);

  ASSERT_EQ(me.call("DELETE", "/deleted/" + gone[0]).json(), Json::object());
  EXPECT_EQ(sorted(ids(me.trash())), sorted({gone[1], gone[2]}));
  EXPECT_EQ(me.call("POST", "/deleted/" + gone[0] + "/restore").status, 404);
  // Purging twice is a 404, not a silent success.
  EXPECT_EQ(me.call("DELETE", "/deleted/" + gone[0]).status, 404);
  std::string out;
  EXPECT_NE(service->admin({"document", "versions", gone[0]}, &out), 0) << out;
  EXPECT_NE(service->admin({"document", "restore", gone[0], "1"}, &out), 0) << out;

  // Two, not three: the document purged on its own above is no longer counted.
  EXPECT_EQ(me.call("DELETE", "/deleted").json(), (Json{{"purged", 2}}));
  EXPECT_TRUE(me.trash()["documents"].empty());
  for (const auto& id : gone) {
    EXPECT_EQ(admin_get(*service, "/documents/" + id + "/versions").status, 404) << id;
    EXPECT_NE(service->admin({"document", "restore", id, "2"}, &out), 0) << out;
  }
  // Emptying an empty trash succeeds and reports zero.
  EXPECT_EQ(me.call("DELETE", "/deleted").json(), (Json{{"purged", 0}}));
  EXPECT_EQ(ids(stranger.trash()), std::vector<std::string>{theirs});
}

// The trash says how long it keeps a deleted document, and keeps it no longer, whether or not a save has
// pruned the text meanwhile.
TEST(HistoryRetention, TheTrashKeepsDocumentsForTheConfiguredAge) {
  // The age is rounded up to whole days: 86400 seconds are exactly one day, and one second more
  // makes two.
  for (const auto& [seconds, days] : {std::pair{"86400", 1}, std::pair{"86401", 2}}) {
    ServiceProcess service({"--versions-max-age", seconds});
    EXPECT_EQ(service.get("/quillet/api/client/bootstrap").json()["deletedKeepDays"], days) << seconds;
    EXPECT_EQ(account(service).trash()["keepDays"], days) << seconds;
  }
  // Two seconds are short enough to wait out, and still shown as one day, since rounding up keeps
  // the figure from being zero.
  ServiceProcess service({"--versions-max-age", "2"});
  const Session me = account(service);
  EXPECT_EQ(me.trash()["keepDays"], 1);
  const std::string id = me.create("short-lived")["id"];
  me.remove(id);
  // One restored at once is a document again, which no age takes away.
  const std::string restored = me.create("restored")["id"];
  me.remove(restored);
  ASSERT_EQ(me.call("POST", "/deleted/" + restored + "/restore").status, 201);
  // Only the document left in the trash may be there; the restored one must be out before the wait
  // begins, or its survival at the end would prove nothing.
  ASSERT_EQ(ids(me.trash()), std::vector<std::string>{id});
  // A steady clock, so a change of the system time cannot stretch or cut the wait. The deadline
  // makes a trash that does not empty fail the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The loop only reads, so the document has to drop out of the trash by its age, without a save
  // that could prune it.
  while (!me.trash()["documents"].empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(me.trash()["documents"].empty());
  EXPECT_EQ(me.call("POST", "/deleted/" + id + "/restore").status, 404);
  me.save(me.create("x")["id"], "y");  // a save prunes what is too old
  // Checked after the pruning save, which must leave alone a document that was once deleted but is
  // current now.
  EXPECT_EQ(me.listed(restored)["content"], "restored");
}

// A PostgreSQL store from before texts kept their size: every text is sized as it is counted on a save (a
// NUL, a backslash before digits, a character beyond the BMP), and its deleted documents are in the trash.
TEST(HistoryUpgrade, AnOlderPostgresqlStoreSizesItsTextsAndFindsItsDeletedDocuments) {
  if (!on_postgresql()) GTEST_SKIP() << "PostgreSQL's own upgrade";
  const std::string url = fresh_postgresql_store();
  // The schema name follows the last percent-encoded "=" in the URL; the 3 skips the characters of
  // "%3D".
  const std::string schema = url.substr(url.rfind("%3D") + 3);
  // The search path puts the tables in the very schema the service will open. They have no size
  // columns, and the version rows 1 to 3 mark the store as an earlier layout. "live" has a
  // documents row, while "gone" has only versions, which is how this layout shows a deletion. The
  // raw string is split to insert a password hash made at run time, which must match the password
  // sign_up sends.
  postgresql_exec("SET search_path TO " + schema + R"sql(;
    CREATE TABLE accounts (id bytea PRIMARY KEY, phone bytea NOT NULL UNIQUE, password_hash bytea NOT NULL,
      disabled boolean NOT NULL DEFAULT false, created_at bytea NOT NULL);
    CREATE TABLE sessions (id bytea PRIMARY KEY, account_id bytea NOT NULL REFERENCES accounts(id),
      token_hash bytea NOT NULL UNIQUE, created_at bytea NOT NULL, revoked_at bytea);
    CREATE TABLE documents (seq bigint GENERATED ALWAYS AS IDENTITY, id bytea PRIMARY KEY,
      account_id bytea NOT NULL REFERENCES accounts(id), title bytea NOT NULL, content bytea NOT NULL,
      type bytea NOT NULL, created_at bytea NOT NULL, updated_at bytea NOT NULL,
      revision bigint NOT NULL DEFAULT 1);
    CREATE TABLE clipboard (account_id bytea PRIMARY KEY REFERENCES accounts(id), id bytea NOT NULL,
      content bytea NOT NULL, source_device_id bytea NOT NULL, created_at bytea NOT NULL, expires_at bytea NOT NULL);
    CREATE TABLE feedback (seq bigint GENERATED ALWAYS AS IDENTITY, id bytea PRIMARY KEY,
      account_id bytea NOT NULL REFERENCES accounts(id), content bytea NOT NULL, reply bytea NOT NULL DEFAULT '',
      read boolean NOT NULL DEFAULT false, created_at bytea NOT NULL, replied_at bytea NOT NULL DEFAULT '');
    CREATE TABLE settings (key text PRIMARY KEY, value bytea NOT NULL);
    CREATE TABLE document_versions (document_id bytea NOT NULL, number bigint NOT NULL,
      account_id bytea NOT NULL REFERENCES accounts(id), title bytea NOT NULL, content bytea NOT NULL,
      type bytea NOT NULL, updated_at bytea NOT NULL, replaced_at bytea NOT NULL, PRIMARY KEY (document_id, number));
    CREATE TABLE quillet_schema (version integer NOT NULL);
    INSERT INTO quillet_schema VALUES (1), (2), (3);
    INSERT INTO accounts VALUES ('acc', '13933330000', convert_to(')sql" +
                  hash_password("secret1") + R"sql(', 'UTF8'), false, '2026-01-01T00:00:00.000Z');
    INSERT INTO documents (id, account_id, title, content, type, created_at, updated_at, revision)
      VALUES ('live', 'acc', 'live', '\x610062'::bytea, 'text', '2026-01-01T00:00:00.000Z',
              '2026-01-03T00:00:00.000Z', 4);
    INSERT INTO document_versions VALUES ('live', 1, 'acc', 'one', convert_to('中文😀', 'UTF8'), 'text',
      '2026-01-01T00:00:00.000Z', '2026-01-03T00:00:00.000Z');
    INSERT INTO document_versions VALUES ('gone', 1, 'acc', 'first', 'x', 'md', '2026-01-02T00:00:00.000Z',
      '2026-01-04T00:00:00.000Z');
    INSERT INTO document_versions VALUES ('gone', 2, 'acc', 'last', convert_to('\200 é', 'UTF8'), 'md',
      '2026-01-04T00:00:00.000Z', '2026-01-05T00:00:00.000Z');
  )sql");
  // 3153600000 seconds are 36500 days, so the fixed dates in the rows above do not age out while
  // the test runs.
  ServiceProcess service({"--database", url, "--versions-max-age", "3153600000"});
  const Session me{service, service.sign_up("13933330000")};
  // Title, type and deletion time come from the highest version, number 2. Its text is a
  // backslash, three digits, a space and "é", six characters; reading \200 as an escape would give
  // three.
  EXPECT_EQ(me.trash()["documents"], (Json::array({Json{{"id", "gone"},
                                                        {"title", "last"},
                                                        {"type", "md"},
                                                        {"deletedAt", "2026-01-05T00:00:00.000Z"},
                                                        {"size", 6}}})));
  // Replaces the text stored before the upgrade, so that text becomes version 2 and its size can
  // be read from the list.
  me.save("live", "new");
  const Json versions = me.versions("live");
  ASSERT_EQ(numbers(versions), (std::vector<long long>{2, 1}));
  EXPECT_EQ(versions[0]["size"], 3);  // "a", NUL, "b": the document's own text
  // Two Chinese characters and an emoji count as three, though they take ten bytes in UTF-8.
  EXPECT_EQ(versions[1]["size"], 3);

  const Json back = me.call("POST", "/deleted/gone/restore").json()["document"];
  // The backslash and the digits come back as they were stored, so the upgrade measured the text
  // without rewriting it.
  EXPECT_EQ(back["content"], "\\200 é");
  // The highest version number is 2, so the document returns with revision 3.
  EXPECT_EQ(back["revision"], 3);  // above the number of its last text, all a store of then tells
  // The last text became the current one again, which leaves only version 1 in the history.
  EXPECT_EQ(numbers(me.versions("gone")), (std::vector<long long>{1}));
}

}  // namespace
}  // namespace quillet::test
