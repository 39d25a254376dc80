#pragma once
// Per-key token buckets: `per_minute` attempts, refilled evenly, so a burst is bounded by the same number.
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quillet {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RateLimiter(double per_minute) : per_minute_(per_minute) {}

  // Takes one attempt for `key`; false when the key has none left.
  bool allow(const std::string& key, Clock::time_point now = Clock::now());

 private:
  struct Bucket {
    double tokens;
    Clock::time_point at;
  };
  // Past this many keys, full buckets are forgotten: they would behave exactly like new ones.
  static constexpr std::size_t kPruneAbove = 100000;

  double per_minute_;
  std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace quillet
