// Durability: every save the service acknowledged is there after it is killed mid-load and restarted.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

  std::vector<std::atomic<long>> acked(kWriters);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (long n = 1; !stop; ++n) {
        try {
          const auto r =
              service.send("PATCH", "/quillet/api/documents/" + ids[w],
                           Json{{"title", "d"}, {"content", std::to_string(n) + std::string(2000, '.')}}, token);
          if (r.status != 200) return;
          acked[w] = n;
        } catch (const std::exception&) {
          return;  // the service died under this request: it was never acknowledged
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  service.kill_hard();
  stop = true;
  for (auto& t : writers) t.join();

  service.start();
  const Json docs = service.get("/quillet/api/documents", token).json()["documents"];
  ASSERT_EQ(docs.size(), static_cast<std::size_t>(kWriters));
  long total = 0;
  for (const auto& d : docs) {
    const int w = static_cast<int>(std::find(ids.begin(), ids.end(), d["id"].get<std::string>()) - ids.begin());
    ASSERT_LT(w, kWriters);
    const long stored = std::stol(d["content"].get<std::string>());
    // The stored save is the last acknowledged one, or the one in flight when the service died.
    EXPECT_GE(stored, acked[w].load()) << "document " << w;
    EXPECT_LE(stored, acked[w].load() + 1) << "document " << w;
    total += acked[w];
  }
  EXPECT_GT(total, kWriters);  // the load really ran before the kill
}

}  // namespace
}  // namespace quillet::test
