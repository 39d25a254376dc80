// What an account may keep, and a disk that fills up: the quota is met only once versions have made what
// room they can, a refusal loses nothing, and deleting and purging give the room back; a full disk fails
// only the write that met it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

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

// Takes every byte the file system under `dir` has left, in a file there; true once nothing is left.
bool fill_up(const std::string& dir) {
  const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string chunk(64 << 10, 'z');
  for (std::size_t size = chunk.size(); size > 0; size /= 2)
    while (::write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
    }
  ::close(fd);
  struct statvfs fs {};
  return ::statvfs(dir.c_str(), &fs) == 0 && fs.f_bavail == 0;
}

long long file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// On a disk full to the last byte a user can still delete and purge, and the room a purge frees takes saves
// again; nothing acknowledged is lost. The reserve that made it possible comes back once the disk has room.
TEST(DiskFull, DeletingAndPurgingGoThroughOnAFullDiskAndFreeRoomForSaves) {
  if (on_postgresql()) GTEST_SKIP() << "a full disk is tried on SQLite, whose file can lie on a small tmpfs";
  SmallDisk disk("16m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root: " << std::strerror(errno);
  const std::string reserve = disk.path() + "/quillet.db-reserve";
  ServiceProcess service(
      {"--database", disk.path() + "/quillet.db", "--quota-bytes", "0", "--disk-reserve", "3145728"});
  EXPECT_EQ(file_size(reserve), 3145728);
  const Account me{service};
  const std::string edited = me.create("first").json()["document"]["id"];
  ASSERT_EQ(me.save(edited, std::string(300000, 'e')).status, 200u);  // its first text is now a version
  std::vector<std::string> big;
  for (int i = 0; i < 40; ++i) {
    const Reply r = me.create(std::string(1 << 20, static_cast<char>('a' + i % 26)));
    if (r.status != 201u) {
      ASSERT_EQ(r.status, 507u) << r.body;
      break;
    }
    big.push_back(r.json()["document"]["id"]);
  }
  ASSERT_GE(big.size(), 3u);
  ASSERT_TRUE(fill_up(disk.path()));
  // Saves go on while the log has room of its own, and not into the reserve's.
  unsigned refused = 0;
  for (int i = 0; i < 8 && refused != 507u; ++i) refused = me.create(std::string(1 << 20, 'x')).status;
  ASSERT_EQ(refused, 507u);

  ASSERT_EQ(me.remove("/" + edited).status, 200u) << "a delete on a full disk";
  ASSERT_EQ(me.remove("/" + big[0]).status, 200u) << "a second delete, its reserve spent";
  ASSERT_EQ(me.remove("/deleted/" + edited).status, 200u) << "a purge on a full disk";
  ASSERT_EQ(me.remove("/deleted").status, 200u) << "a purge of everything deleted";
  EXPECT_EQ(service.get("/quillet/api/documents/deleted", me.token).json()["documents"].size(), 0u);

  const std::string after = me.create(std::string(512 << 10, 's')).json()["document"]["id"];
  ASSERT_FALSE(after.empty()) << "a save in the room the purge freed";
  EXPECT_EQ(me.save(after, std::string(512 << 10, 't')).status, 200u);
  for (std::size_t i = 1; i < big.size(); ++i)
    EXPECT_EQ(me.content(big[i]), std::string(1 << 20, static_cast<char>('a' + i % 26))) << i;
  EXPECT_EQ(me.content(after), std::string(512 << 10, 't'));

  ASSERT_EQ(::unlink((disk.path() + "/filler").c_str()), 0);
  EXPECT_EQ(me.save(after, "room again").status, 200u);
  EXPECT_EQ(file_size(reserve), 3145728) << "the reserve is taken again";
}

}  // namespace
}  // namespace quillet::test
