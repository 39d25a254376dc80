// Versions of documents: what a save replaces stays, bounded by count and age; operators list and restore
// them; pruning is part of the save's own transaction, so a kill at any moment leaves a consistent chain.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "crypto.hpp"
#include "harness.hpp"

namespace quillet::test {
namespace {

std::string admin_key(const ServiceProcess& service) {
  std::ifstream in(service.data_dir() + "/admin.key");
  std::string key;
  std::getline(in, key);
  return key;
}

// The admin answer about a document: its current record (null when deleted) and its versions, newest first.
Json versions_of(const ServiceProcess& service, const std::string& id) {
  const Reply r = service.request("GET", "/quillet/admin/documents/" + id + "/versions", {},
                                  {{"Authorization", "Bearer " + admin_key(service)}});
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json();
}

std::vector<long long> numbers(const Json& answer) {
  std::vector<long long> out;
  for (const auto& v : answer["versions"]) out.push_back(v["number"].get<long long>());
  return out;
}

struct Account {
  const ServiceProcess& service;
  std::string token = service.sign_up(unique_phone());

  std::string create(const std::string& content) const {
    return service.send("POST", "/quillet/api/documents", Json{{"title", "t"}, {"content", content}}, token)
        .json()["document"]["id"];
  }
  Reply save(const std::string& id, const std::string& content, const std::string& title = "t") const {
    return service.send("PATCH", "/quillet/api/documents/" + id, Json{{"title", title}, {"content", content}}, token);
  }
  std::string content(const std::string& id) const {
    const Json listed = service.get("/quillet/api/documents", token).json();
    for (const auto& d : listed["documents"])
      if (d["id"] == id) return d["content"];
    return "<missing>";
  }
};

TEST(Versions, EachReplacedTextIsKeptNewestFirstUpToTheCount) {
  ServiceProcess service({"--versions-keep", "3"});
  const Account account{service};
  const std::string id = account.create("v0");
  for (int n = 1; n <= 5; ++n) ASSERT_EQ(account.save(id, "v" + std::to_string(n)).status, 200);
  // Neither a rename nor a save of the same text replaces the content.
  ASSERT_EQ(service.send("PATCH", "/quillet/api/documents/" + id, Json{{"title", "renamed"}}, account.token).status,
            200);
  ASSERT_EQ(account.save(id, "v5", "renamed").status, 200);

  const Json answer = versions_of(service, id);
  EXPECT_EQ(answer["document"]["content"], "v5");
  EXPECT_EQ(numbers(answer), (std::vector<long long>{5, 4, 3}));
  EXPECT_FALSE(answer["versions"][0].contains("content"));

  std::string out;
  ASSERT_EQ(service.admin({"document", "versions", id}, &out), 0) << out;
  EXPECT_NE(out.find("current\t"), std::string::npos) << out;
  EXPECT_NE(out.find("\n5\t"), std::string::npos) << out;
  EXPECT_EQ(out.find("\n2\t"), std::string::npos) << out;
}

TEST(Versions, TwoDevicesOverwritingEachOtherLoseNothingAndTheOlderTextComesBack) {
  ServiceProcess service;
  const Account account{service};
  const std::string id = account.create("");
  WsClient a(service.port(), account.token);
  join_hub(service, account.token, {&a});
  ASSERT_EQ(account.save(id, "device A's text").status, 200);
  ASSERT_EQ(account.save(id, "device B's text").status, 200);
  ASSERT_EQ(heard_until_now(service, account.token, a).size(), 2u);  // the saves, as every session hears them

  std::string out;
  ASSERT_EQ(service.admin({"document", "restore", id, "2"}, &out), 0) << out;
  EXPECT_NE(out.find("restored version 2 of " + id), std::string::npos) << out;
  EXPECT_EQ(account.content(id), "device A's text");
  // A restore is pushed like any save, to every session of the account.
  const auto pushed = next_event(a);
  ASSERT_TRUE(pushed);
  EXPECT_EQ((*pushed)["type"], "document.updated");
  EXPECT_EQ((*pushed)["document"]["content"], "device A's text");
  // The text the restore replaced is a version too.
  EXPECT_EQ(numbers(versions_of(service, id)), (std::vector<long long>{3, 2, 1}));

  EXPECT_NE(service.admin({"document", "restore", id, "99"}, &out), 0);
  EXPECT_NE(service.admin({"document", "restore", id, "x/../1"}, &out), 0);
}

// An older version of a deleted document: the document comes back under its id with that text, and its last
// text, the one the deletion kept, stays a version.
TEST(Versions, ADeletedDocumentComesBackUnderItsId) {
  ServiceProcess service;
  const Account account{service};
  const std::string id = account.create("first");
  const Json saved = account.save(id, "last words").json()["document"];
  ASSERT_EQ(service.request("DELETE", "/quillet/api/documents/" + id, {}, {{"Authorization", "Bearer " + account.token}})
                .status,
            200);
  const Json answer = versions_of(service, id);
  EXPECT_TRUE(answer["document"].is_null());
  ASSERT_EQ(numbers(answer), (std::vector<long long>{2, 1}));

  WsClient a(service.port(), account.token);
  join_hub(service, account.token, {&a});
  std::string out;
  ASSERT_EQ(service.admin({"document", "restore", id, "1"}, &out), 0) << out;
  EXPECT_NE(out.find("restored version 1 of " + id + ", back from the deleted documents"), std::string::npos) << out;
  const auto pushed = next_event(a);
  ASSERT_TRUE(pushed);
  EXPECT_EQ((*pushed)["type"], "document.created");
  EXPECT_EQ((*pushed)["document"]["id"], id);
  EXPECT_GT((*pushed)["document"]["revision"].get<long long>(), saved["revision"].get<long long>());
  EXPECT_EQ(account.content(id), "first");
  const Json after = versions_of(service, id);
  EXPECT_EQ(numbers(after), (std::vector<long long>{2, 1}));
  EXPECT_EQ(after["versions"][0]["size"], 10);  // "last words"
}

// A document removed for good is told to every socket of the account, so that a trash shown on another device
// drops its row (a restore of it would only fail), and a socket that asks from an earlier position hears it in
// the replay. A purge that removes nothing tells nothing, and another account hears nothing.
TEST(Versions, APurgeIsToldToEverySocketOfTheAccountLiveAndInTheReplay) {
  ServiceProcess service;
  const Account account{service};
  const Account stranger{service};
  std::vector<std::string> ids;
  for (const char* text : {"x", "y", "z"}) ids.push_back(account.create(text));
  const std::string kept = account.create("kept");
  const Headers auth{{"Authorization", "Bearer " + account.token}};
  for (const auto& id : ids) ASSERT_EQ(service.request("DELETE", "/quillet/api/documents/" + id, {}, auth).status, 200);
  const std::string position = service.get("/quillet/api/documents", account.token).json()["position"];

  WsClient a(service.port(), account.token), b(service.port(), account.token), foreign(service.port(), stranger.token);
  join_hub(service, account.token, {&a, &b});
  join_hub(service, stranger.token, {&foreign});
  const auto purged = [](const Json& message) {
    EXPECT_EQ(message["type"], "document.purged") << message.dump();
    EXPECT_TRUE(message.contains("position")) << message.dump();
    auto listed = message["documentIds"].get<std::vector<std::string>>();
    std::sort(listed.begin(), listed.end());
    return listed;
  };

  ASSERT_EQ(service.request("DELETE", "/quillet/api/documents/deleted/" + ids[0], {}, auth).status, 200);
  for (WsClient* ws : {&a, &b}) {
    const auto m = next_event(*ws);
    ASSERT_TRUE(m);
    EXPECT_EQ(purged(*m), std::vector<std::string>{ids[0]});
  }
  // Gone already, or never deleted: 404 and no event.
  EXPECT_EQ(service.request("DELETE", "/quillet/api/documents/deleted/" + ids[0], {}, auth).status, 404);
  EXPECT_EQ(service.request("DELETE", "/quillet/api/documents/deleted/" + kept, {}, auth).status, 404);
  for (WsClient* ws : {&a, &b}) EXPECT_EQ(heard_until_now(service, account.token, *ws), std::vector<Json>{});

  const Reply emptied = service.request("DELETE", "/quillet/api/documents/deleted", {}, auth);
  ASSERT_EQ(emptied.status, 200);
  EXPECT_EQ(emptied.json()["purged"], 2);
  std::vector<std::string> rest{ids[1], ids[2]};
  std::sort(rest.begin(), rest.end());
  for (WsClient* ws : {&a, &b}) {
    const auto m = next_event(*ws);
    ASSERT_TRUE(m);
    EXPECT_EQ(purged(*m), rest);
  }
  EXPECT_EQ(service.request("DELETE", "/quillet/api/documents/deleted", {}, auth).json()["purged"], 0);
  for (WsClient* ws : {&a, &b}) EXPECT_EQ(heard_until_now(service, account.token, *ws), std::vector<Json>{});
  EXPECT_EQ(heard_until_now(service, stranger.token, foreign), std::vector<Json>{});

  // From the list's position, read before the purges: both, in order, after nothing else.
  WsClient later(service.port(), account.token, "0.1.5", 0, position);
  for (const auto& expected : {std::vector<std::string>{ids[0]}, rest}) {
    const auto m = next_event(later);
    ASSERT_TRUE(m);
    EXPECT_EQ(purged(*m), expected);
  }
  EXPECT_EQ(heard_until_now(service, account.token, later), std::vector<Json>{});
  EXPECT_EQ(account.content(kept), "kept");
}

TEST(Versions, VersionsOlderThanTheAgeAreDroppedWithTheNextSave) {
  ServiceProcess service({"--versions-max-age", "1", "--versions-keep", "1"});
  const Account account{service};
  const std::string doc = account.create("a0");
  ASSERT_EQ(account.save(doc, "a1").status, 200);
  const std::string other = account.create("b0");
  ASSERT_EQ(account.save(other, "b1").status, 200);
  ASSERT_EQ(numbers(versions_of(service, other)).size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Version 1 of `doc` is due by count and by age at once: both prunes take it and the save still succeeds.
  ASSERT_EQ(account.save(doc, "a2").status, 200);
  EXPECT_EQ(numbers(versions_of(service, doc)), (std::vector<long long>{2}));
  EXPECT_TRUE(numbers(versions_of(service, other)).empty());
}

// Each save's title and time stay with the text they named, a rename's too; and the count may change
// between runs of the service: the newest versions stay, none pruned before comes back.
TEST(Versions, ARenameStaysWithItsTextAndTheCountMayChangeBetweenRuns) {
  char dir[] = "/tmp/quillet-keep-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string database = on_postgresql() ? fresh_postgresql_store() : std::string(dir) + "/kept.db";
  std::unique_ptr<ServiceProcess> service;
  auto run_with = [&](const char* keep) {
    service.reset();
    service =
        std::make_unique<ServiceProcess>(std::vector<std::string>{"--versions-keep", keep, "--database", database});
  };
  run_with("3");
  std::string token = service->sign_up("13911110000");
  auto save = [&](const std::string& id, const std::string& content, const std::string& title) {
    ASSERT_EQ(
        service->send("PATCH", "/quillet/api/documents/" + id, Json{{"title", title}, {"content", content}}, token)
            .status,
        200);
  };
  const std::string id = service->send("POST", "/quillet/api/documents", Json{{"title", "t"}, {"content", "v0"}}, token)
                             .json()["document"]["id"];
  save(id, "v1", "t");
  ASSERT_EQ(service->send("PATCH", "/quillet/api/documents/" + id, Json{{"title", "renamed"}}, token).status, 200);
  const std::string renamed_at = versions_of(*service, id)["document"]["updatedAt"];
  save(id, "v2", "after");
  Json answer = versions_of(*service, id);
  ASSERT_EQ(numbers(answer), (std::vector<long long>{2, 1}));
  EXPECT_EQ(answer["versions"][0]["title"], "renamed");
  EXPECT_EQ(answer["versions"][0]["updatedAt"], renamed_at);
  EXPECT_EQ(answer["versions"][0]["replacedAt"], answer["document"]["updatedAt"]);
  EXPECT_EQ(answer["versions"][1]["title"], "t");

  for (int n = 3; n <= 6; ++n) save(id, "v" + std::to_string(n), "t");
  EXPECT_EQ(numbers(versions_of(*service, id)), (std::vector<long long>{6, 5, 4}));

  run_with("5");
  token = service->sign_up("13911110000");
  save(id, "v7", "t");
  EXPECT_EQ(numbers(versions_of(*service, id)), (std::vector<long long>{7, 6, 5, 4}));
  save(id, "v8", "t");
  save(id, "v9", "t");
  EXPECT_EQ(numbers(versions_of(*service, id)), (std::vector<long long>{9, 8, 7, 6, 5}));

  run_with("2");
  token = service->sign_up("13911110000");
  save(id, "v10", "t");
  answer = versions_of(*service, id);
  EXPECT_EQ(numbers(answer), (std::vector<long long>{10, 9}));
  EXPECT_EQ(answer["document"]["content"], "v10");
  std::string out;
  ASSERT_EQ(service->admin({"document", "restore", id, "9"}, &out), 0) << out;
  EXPECT_EQ(versions_of(*service, id)["document"]["content"], "v8");
  EXPECT_EQ(numbers(versions_of(*service, id)), (std::vector<long long>{11, 10}));
  std::filesystem::remove_all(dir);
}

// A database written before texts had a ring of their own: every text, version and time is there after the
// upgrade, and saves go on from it.
TEST(Versions, AnOlderSqliteDatabaseKeepsEveryTextAndVersion) {
  if (on_postgresql()) GTEST_SKIP() << "SQLite's own layout";
  char dir[] = "/tmp/quillet-upgrade-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string path = std::string(dir) + "/old.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const std::string sql = R"sql(
      CREATE TABLE accounts (id TEXT PRIMARY KEY, phone TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL,
        disabled INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL);
      CREATE TABLE sessions (id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(id),
        token_hash TEXT NOT NULL UNIQUE, created_at TEXT NOT NULL, revoked_at TEXT);
      CREATE INDEX sessions_by_account ON sessions(account_id);
      CREATE TABLE documents (id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(id),
        title TEXT NOT NULL, content TEXT NOT NULL, type TEXT NOT NULL, created_at TEXT NOT NULL,
        updated_at TEXT NOT NULL);
      CREATE INDEX documents_by_account ON documents(account_id, updated_at DESC);
      CREATE TABLE clipboard (account_id TEXT PRIMARY KEY REFERENCES accounts(id), id TEXT NOT NULL,
        content TEXT NOT NULL, source_device_id TEXT NOT NULL, created_at TEXT NOT NULL, expires_at TEXT NOT NULL);
      CREATE TABLE feedback (id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(id),
        content TEXT NOT NULL, reply TEXT NOT NULL DEFAULT '', read INTEGER NOT NULL DEFAULT 0,
        created_at TEXT NOT NULL, replied_at TEXT NOT NULL DEFAULT '');
      CREATE INDEX feedback_by_account ON feedback(account_id, created_at DESC);
      CREATE TABLE document_versions (document_id TEXT NOT NULL, number INTEGER NOT NULL,
        account_id TEXT NOT NULL REFERENCES accounts(id), title TEXT NOT NULL, content TEXT NOT NULL,
        type TEXT NOT NULL, updated_at TEXT NOT NULL, replaced_at TEXT NOT NULL, PRIMARY KEY (document_id, number));
      CREATE INDEX document_versions_by_age ON document_versions(replaced_at);
      PRAGMA user_version = 2;
      INSERT INTO accounts VALUES ('acc', '13922220000', ')sql" +
                            hash_password("secret1") + R"sql(', 0,
        '2026-01-01T00:00:00.000Z');
      INSERT INTO sessions VALUES ('kept', 'acc', ')sql" +
                            token_hash("from-before") + R"sql(', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 day'), NULL);
      INSERT INTO documents VALUES ('live', 'acc', 'third', '三 three', 'md', '2026-01-01T00:00:00.000Z',
        '2026-01-03T00:00:00.000Z');
      INSERT INTO documents VALUES ('alone', 'acc', 'only', 'only text', 'text', '2026-01-01T00:00:00.000Z',
        '2026-01-01T00:00:00.000Z');
      INSERT INTO document_versions VALUES ('live', 4, 'acc', 'first', 'one', 'md', '2026-01-01T00:00:00.000Z',
        '2026-01-02T00:00:00.000Z');
      INSERT INTO document_versions VALUES ('live', 5, 'acc', 'second', 'two 二', 'md', '2026-01-02T00:00:00.000Z',
        '2026-01-03T00:00:00.000Z');
      INSERT INTO document_versions VALUES ('gone', 1, 'acc', 'deleted', 'last words', 'text',
        '2026-01-04T00:00:00.000Z', '2026-01-05T00:00:00.000Z');
    )sql";
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
    sqlite3_close(db);
  }
  // Versions from January stay: kept for up to a hundred years here.
  ServiceProcess service({"--database", path, "--versions-max-age", "3153600000", "--versions-keep", "3"});
  // A session begun before the service noted when sessions were used goes on as one just used.
  EXPECT_EQ(service.get("/quillet/api/documents", "from-before").status, 200u);
  const std::string token = service.sign_up("13922220000");
  const Json listed = service.get("/quillet/api/documents", token).json()["documents"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], "live");
  EXPECT_EQ(listed[0]["content"], "三 three");
  EXPECT_EQ(listed[0]["title"], "third");
  EXPECT_EQ(listed[0]["updatedAt"], "2026-01-03T00:00:00.000Z");
  EXPECT_EQ(listed[1]["content"], "only text");

  Json live = versions_of(service, "live");
  ASSERT_EQ(numbers(live), (std::vector<long long>{5, 4}));
  EXPECT_EQ(live["versions"][0]["title"], "second");
  EXPECT_EQ(live["versions"][0]["size"], 5);
  EXPECT_EQ(live["versions"][0]["updatedAt"], "2026-01-02T00:00:00.000Z");
  EXPECT_EQ(live["versions"][0]["replacedAt"], "2026-01-03T00:00:00.000Z");
  EXPECT_EQ(live["versions"][1]["replacedAt"], "2026-01-02T00:00:00.000Z");
  EXPECT_EQ(service.get("/quillet/api/documents/live/versions", token).json()["versions"], live["versions"]);
  const Json gone = versions_of(service, "gone");
  EXPECT_TRUE(gone["document"].is_null());
  ASSERT_EQ(numbers(gone), (std::vector<long long>{1}));
  EXPECT_EQ(gone["versions"][0]["title"], "deleted");
  EXPECT_EQ(gone["versions"][0]["replacedAt"], "2026-01-05T00:00:00.000Z");

  // Saves number on from the versions, and the count holds from the first one.
  for (const char* text : {"four", "five"})
    ASSERT_EQ(
        service.send("PATCH", "/quillet/api/documents/live", Json{{"title", "t"}, {"content", text}}, token).status,
        200);
  live = versions_of(service, "live");
  EXPECT_EQ(numbers(live), (std::vector<long long>{7, 6, 5}));
  EXPECT_EQ(live["versions"][1]["title"], "third");
  EXPECT_EQ(live["versions"][1]["size"], 7);  // "三 three", sized when the store was upgraded
  EXPECT_EQ(live["versions"][2]["replacedAt"], "2026-01-03T00:00:00.000Z");
  std::string out;
  ASSERT_EQ(service.admin({"document", "restore", "live", "5"}, &out), 0) << out;
  EXPECT_EQ(versions_of(service, "live")["document"]["content"], "two 二");
  // A document deleted before texts kept their size and the deletion its revision is in the trash.
  const Json trash = service.get("/quillet/api/documents/deleted", token).json();
  ASSERT_EQ(trash["documents"].size(), 1u) << trash.dump();
  EXPECT_EQ(trash["documents"][0], (Json{{"id", "gone"},
                                         {"title", "deleted"},
                                         {"type", "text"},
                                         {"deletedAt", "2026-01-05T00:00:00.000Z"},
                                         {"size", 10}}));
  ASSERT_EQ(service.admin({"document", "restore", "gone", "1"}, &out), 0) << out;
  EXPECT_NE(out.find("back from the deleted documents"), std::string::npos) << out;
  const Json now_listed = service.get("/quillet/api/documents", token).json()["documents"];
  EXPECT_TRUE(std::any_of(now_listed.begin(), now_listed.end(), [](const Json& d) {
    return d["id"] == "gone" && d["content"] == "last words" && d["revision"] == 2;
  })) << now_listed.dump();
  ASSERT_EQ(
      service.request("DELETE", "/quillet/api/documents/alone", {}, {{"Authorization", "Bearer " + token}}).status,
      200);
  const Json alone = versions_of(service, "alone");
  ASSERT_EQ(numbers(alone), (std::vector<long long>{1}));
  EXPECT_EQ(alone["versions"][0]["title"], "only");
  std::filesystem::remove_all(dir);
}

// A save writes two texts to SQLite's log (the new one and the version); once a commit leaves the log long,
// it is copied into the database and starts over, so however long the saving goes on it stays bounded.
TEST(Versions, SqliteLogStaysBoundedWhileSavesKeepVersions) {
  if (on_postgresql()) GTEST_SKIP() << "SQLite's own log";
  ServiceProcess service;
  const Account account{service};
  const std::string id = account.create("start");
  const std::string text(8192, 'x');
  const std::string log = service.data_dir() + "/quillet.db-wal";
  std::uintmax_t largest = 0;
  for (int i = 1; i <= 3000; ++i) {
    ASSERT_EQ(account.save(id, std::to_string(i) + text).status, 200);
    std::error_code ec;
    if (i % 50 == 0) largest = std::max(largest, std::filesystem::file_size(log, ec));
  }
  // Never checkpointed, these saves leave some 160 MB in the log.
  EXPECT_GT(largest, 0u);
  EXPECT_LT(largest, 40u << 20);
  EXPECT_EQ(account.content(id), "3000" + text);
}

// A purge removes the text for good: neither the database's free pages nor its log still hold it. Both a
// short text (inside a page of the table) and a long one (on pages of its own) are tried.
TEST(Versions, APurgedTextLeavesNothingInTheSqliteFiles) {
  if (on_postgresql()) GTEST_SKIP() << "SQLite's own files";
  ServiceProcess service;
  const Account account{service};
  const std::string marker = "purged-" + random_token().substr(0, 16);
  std::string long_text;
  while (long_text.size() < 64 * 1024) long_text += marker + " ";
  const Headers auth{{"Authorization", "Bearer " + account.token}};
  for (const std::string& text : {marker, long_text}) {
    const std::string id = account.create(text);
    ASSERT_EQ(account.save(id, text + " again").status, 200);  // and a version of it
    ASSERT_EQ(service.request("DELETE", "/quillet/api/documents/" + id, {}, auth).status, 200);
    ASSERT_EQ(service.request("DELETE", "/quillet/api/documents/deleted/" + id, {}, auth).status, 200);
  }
  for (const char* file : {"/quillet.db", "/quillet.db-wal"}) {
    std::ifstream in(service.data_dir() + file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(marker), std::string::npos) << file;
  }
}

// Each writer saves 1, 2, 3, … to its own document while versions are pruned down to three; the service is
// killed mid-load. Whatever it acknowledged is there, and each document's versions are exactly the three
// saves before its current one: no half-done prune, no version without its save.
TEST(Versions, KillNineDuringPruningLeavesEveryDocumentConsistent) {
  ServiceProcess service({"--versions-keep", "3"});
  const Account account{service};
  constexpr int kWriters = 6;
  std::vector<std::string> ids;
  for (int i = 0; i < kWriters; ++i) ids.push_back(account.create("0"));

  const std::vector<long> acked = save_until_killed(
      kWriters, [&](int w, long n) { return account.save(ids[w], std::to_string(n)).status == 200; },
      std::chrono::milliseconds(1500), [&] { service.kill_hard(); });

  service.start();
  for (int w = 0; w < kWriters; ++w) {
    const long stored = std::stol(account.content(ids[w]));
    EXPECT_GE(stored, acked[w]);
    EXPECT_LE(stored, acked[w] + 1);
    ASSERT_GT(stored, 3) << "the load did not run long enough";
    const Json answer = versions_of(service, ids[w]);
    ASSERT_EQ(answer["versions"].size(), 3u) << answer.dump();
    // Each version was replaced by the save that the next newer one holds (the newest by the current text).
    std::string replaced_by = answer["document"]["updatedAt"];
    for (std::size_t k = 0; k < 3; ++k) {
      const auto& v = answer["versions"][k];
      EXPECT_EQ(v["number"].get<long long>(), stored - static_cast<long long>(k));
      EXPECT_EQ(v["replacedAt"], replaced_by);
      replaced_by = v["updatedAt"];
    }
  }
  // The chain's texts: restoring the newest version gives the save before the current one.
  std::string out;
  const long stored = std::stol(account.content(ids[0]));
  ASSERT_EQ(service.admin({"document", "restore", ids[0], std::to_string(stored)}, &out), 0) << out;
  EXPECT_EQ(account.content(ids[0]), std::to_string(stored - 1));
}

}  // namespace
}  // namespace quillet::test
