// Versions of documents: what a save replaces stays, bounded by count and age; operators list and restore
// them; pruning is part of the save's own transaction, so a kill at any moment leaves a consistent chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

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
  ASSERT_TRUE(a.connected());
  ASSERT_EQ(account.save(id, "device A's text").status, 200);
  ASSERT_EQ(account.save(id, "device B's text").status, 200);

  std::string out;
  ASSERT_EQ(service.admin({"document", "restore", id, "2"}, &out), 0) << out;
  EXPECT_NE(out.find("restored version 2 of " + id), std::string::npos) << out;
  EXPECT_EQ(account.content(id), "device A's text");
  // A restore is pushed like any save, to every session of the account.
  const auto pushed = a.next();
  ASSERT_TRUE(pushed);
  EXPECT_EQ((*pushed)["type"], "document.updated");
  EXPECT_EQ((*pushed)["document"]["content"], "device A's text");
  // The text the restore replaced is a version too.
  EXPECT_EQ(numbers(versions_of(service, id)), (std::vector<long long>{3, 2, 1}));

  EXPECT_NE(service.admin({"document", "restore", id, "99"}, &out), 0);
  EXPECT_NE(service.admin({"document", "restore", id, "x/../1"}, &out), 0);
}

TEST(Versions, ADeletedDocumentComesBackAsANewDocument) {
  ServiceProcess service;
  const Account account{service};
  const std::string id = account.create("first");
  ASSERT_EQ(account.save(id, "last words").status, 200);
  ASSERT_EQ(service.request("DELETE", "/quillet/api/documents/" + id, {}, {{"Authorization", "Bearer " + account.token}})
                .status,
            200);
  const Json answer = versions_of(service, id);
  EXPECT_TRUE(answer["document"].is_null());
  ASSERT_EQ(numbers(answer), (std::vector<long long>{2, 1}));

  WsClient a(service.port(), account.token);
  ASSERT_TRUE(a.connected());
  std::string out;
  ASSERT_EQ(service.admin({"document", "restore", id, "2"}, &out), 0) << out;
  const auto pushed = a.next();
  ASSERT_TRUE(pushed);
  EXPECT_EQ((*pushed)["type"], "document.created");
  const std::string restored = (*pushed)["document"]["id"];
  EXPECT_NE(restored, id);
  EXPECT_EQ(account.content(restored), "last words");
  EXPECT_EQ(account.content(id), "<missing>");
}

TEST(Versions, VersionsOlderThanTheAgeAreDroppedWithTheNextSave) {
  ServiceProcess service({"--versions-max-age", "1"});
  const Account account{service};
  const std::string old_doc = account.create("a0");
  ASSERT_EQ(account.save(old_doc, "a1").status, 200);
  ASSERT_EQ(numbers(versions_of(service, old_doc)).size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string other = account.create("b0");
  ASSERT_EQ(account.save(other, "b1").status, 200);
  EXPECT_TRUE(numbers(versions_of(service, old_doc)).empty());
  EXPECT_EQ(numbers(versions_of(service, other)).size(), 1u);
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
