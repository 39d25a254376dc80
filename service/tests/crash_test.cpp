// Durability: every save the service acknowledged is there after it is killed mid-load and restarted.
#include <gtest/gtest.h>

#include <algorithm>

#include "harness.hpp"

namespace quillet::test {
namespace {

TEST(Crash, AcknowledgedSavesSurviveKillNine) {
  ServiceProcess service;
  const std::string token = service.sign_up(unique_phone());
  constexpr int kWriters = 8;
  std::vector<std::string> ids;
  for (int i = 0; i < kWriters; ++i)
    ids.push_back(service.send("POST", "/quillet/api/documents", Json{{"title", "d"}, {"type", "text"}}, token)
                      .json()["document"]["id"]);

  const std::vector<long> acked = save_until_killed(
      kWriters,
      [&](int w, long n) {
        return service
                   .send("PATCH", "/quillet/api/documents/" + ids[w],
                         Json{{"title", "d"}, {"content", std::to_string(n) + std::string(2000, '.')}}, token)
                   .status == 200;
      },
      std::chrono::milliseconds(1500), [&] { service.kill_hard(); });

  service.start();
  const Json docs = service.get("/quillet/api/documents", token).json()["documents"];
  ASSERT_EQ(docs.size(), static_cast<std::size_t>(kWriters));
  long total = 0;
  for (const auto& d : docs) {
    const int w = static_cast<int>(std::find(ids.begin(), ids.end(), d["id"].get<std::string>()) - ids.begin());
    ASSERT_LT(w, kWriters);
    const long stored = std::stol(d["content"].get<std::string>());
    // The stored save is the last acknowledged one, or the one in flight when the service died.
    EXPECT_GE(stored, acked[w]) << "document " << w;
    EXPECT_LE(stored, acked[w] + 1) << "document " << w;
    total += acked[w];
  }
  EXPECT_GT(total, kWriters);  // the load really ran before the kill
}

}  // namespace
}  // namespace quillet::test
