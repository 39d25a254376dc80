// What an account may keep, and a disk that fills up: the quota is met only once versions have made what
// room they can, a refusal loses nothing, and deleting and purging give the room back; a full disk fails
// only the write that met it.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "harness.hpp"

namespace quillet::test {
namespace {

struct Account {
  const ServiceProcess& service;
  std::string phone = unique_phone();
  std::string token = service.sign_up(phone);

  Reply create(const std::string& content) const {
    return service.send("POST", "/quillet/api/documents", Json{{"title", "t"}, {"content", content}}, token);
  }
  Reply save(const std::string& id, const std::string& content) const {
    return service.send("PATCH", "/quillet/api/documents/" + id, Json{{"title", "t"}, {"content", content}}, token);
  }
  Reply remove(const std::string& path) const {
    return service.request("DELETE", "/quillet/api/documents" + path, {}, {{"Authorization", "Bearer " + token}});
  }
  std::string versions(const std::string& id) const {
    return service.get("/quillet/api/documents/" + id + "/versions", token).body;
  }
  std::string content(const std::string& id) const {
    const Json listed = service.get("/quillet/api/documents", token).json();
    for (const auto& d : listed["documents"])
      if (d["id"] == id) return d["content"];
    return "<missing>";
  }
  std::string usage() const {
    std::string out;
    EXPECT_EQ(service.admin({"account", "usage", phone}, &out), 0) << out;
    return out;
  }
};

std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

void expect_quota_refusal(const Reply& r, const std::string& words = {}) {
  EXPECT_EQ(r.status, 507u) << r.body;
  if (r.status != 507u) return;
  EXPECT_EQ(r.json()["error"], "QUOTA_EXCEEDED");
  const std::string message = r.json()["message"];
  EXPECT_EQ(message.rfind("存储空间已满", 0), 0u) << message;
  EXPECT_NE(message.find(words), std::string::npos) << message;
}

// Bytes are counted (a character of Chinese is three), the current texts, versions and deleted documents
// together; saves go on while the oldest versions make room, and one that cannot fit changes nothing.
TEST(Quota, VersionsMakeRoomFirstThenASaveIsRefusedAndDeletingAndPurgingGiveTheRoomBack) {
  ServiceProcess service({"--quota-bytes", "10000", "--quota-documents", "3"});
  const Account me{service}, other{service};
  const std::string id = me.create("").json()["document"]["id"];
  for (char c = 'a'; c <= 'f'; ++c) ASSERT_EQ(me.save(id, std::string(3000, c)).status, 200u) << c;
  EXPECT_EQ(me.usage(), me.phone + "\t9000 bytes of 10000\t1 documents of 3\n");  // two versions left

  const std::string versions = me.versions(id);
  expect_quota_refusal(me.save(id, repeated("字", 3400)));  // 10200 bytes, 3400 characters
  EXPECT_EQ(me.content(id), std::string(3000, 'f'));
  EXPECT_EQ(me.versions(id), versions);                          // the pruning the refused save tried is undone with it
  EXPECT_EQ(other.create(std::string(9000, 'o')).status, 201u);  // another account's room is its own

  // Deleted documents are not counted as documents, but their texts are.
  ASSERT_EQ(me.create("").status, 201u);
  ASSERT_EQ(me.create("").status, 201u);
  expect_quota_refusal(me.create(""), "文档数量");
  ASSERT_EQ(me.remove("/" + id).status, 200u);
  const std::string next = me.create("").json()["document"]["id"];
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(me.save(next, std::string(7000, 'n')).status, 200u);  // with the deleted document's versions gone
  expect_quota_refusal(me.save(next, std::string(7001, 'n')));    // its last text still counts
  ASSERT_EQ(me.remove("/deleted/" + id).status, 200u);
  EXPECT_EQ(me.save(next, std::string(7001, 'n')).status, 200u);
  EXPECT_EQ(me.usage(), me.phone + "\t7001 bytes of 10000\t3 documents of 3\n");
}

// A tmpfs of the test's own, as small as asked, unmounted when the test ends.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& size) {
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  std::string path() const { return dir_.path(); }

 private:
  ScratchDir dir_;
  bool mounted_ = false;
};

// A write the disk cannot take is answered 507 STORAGE_FULL, and only that one: small saves committed beside it
// (in the same group commit) are kept. Once the disk is full, everything acknowledged is there.
TEST(DiskFull, OnlyTheWriteThatMeetsAFullDiskFailsAndWhatWasAcknowledgedStays) {
  if (on_postgresql()) GTEST_SKIP() << "a full disk is tried on SQLite, whose file can lie on a small tmpfs";
  SmallDisk disk("8m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root: " << std::strerror(errno);
  ServiceProcess service({"--database", disk.path() + "/quillet.db", "--quota-bytes", "0"});
  const Account me{service};
  const std::string small = me.create("small").json()["document"]["id"];
  {
    std::vector<std::thread> savers;
    std::vector<unsigned> statuses(8);
    for (std::size_t k = 0; k < statuses.size(); ++k)
      savers.emplace_back([&, k] { statuses[k] = me.save(small, "small " + std::to_string(k)).status; });
    const Reply huge = me.create(std::string(12 << 20, 'h'));  // more than the disk holds
    for (auto& t : savers) t.join();
    EXPECT_EQ(huge.status, 507u) << huge.body;
    if (huge.status == 507u) EXPECT_EQ(huge.json()["error"], "STORAGE_FULL");
    for (const unsigned s : statuses) EXPECT_EQ(s, 200u);
  }

  std::vector<std::string> big;
  Reply refused;
  for (int i = 0; i < 40 && refused.status == 0; ++i) {
    const Reply r = me.create(std::string(1 << 20, static_cast<char>('a' + i % 26)));
    if (r.status == 201u)
      big.push_back(r.json()["document"]["id"]);
    else
      refused = r;
  }
  ASSERT_EQ(refused.status, 507u) << refused.body;
  EXPECT_EQ(refused.json()["error"], "STORAGE_FULL");
  ASSERT_GE(big.size(), 2u);
  for (const std::string& id : big) EXPECT_EQ(me.content(id).size(), 1u << 20);  // all acknowledged, all there
}

}  // namespace
}  // namespace quillet::test
