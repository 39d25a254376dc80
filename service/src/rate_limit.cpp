/*
 * Keeps one token count per key under a single mutex, topping it up from elapsed time when the key
 * is next asked about.
 */
#include "rate_limit.hpp"

#include <algorithm>

namespace quillet {

bool RateLimiter::allow(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto refill = [&](Bucket& b) {
    const double minutes = std::chrono::duration<double, std::ratio<60>>(now - b.at).count();
    // At 10 per minute, 30 seconds add 5 tokens, so 7 left becomes 10, not 12.
    b.tokens = std::min(per_minute_, b.tokens + minutes * per_minute_);
    b.at = now;
  };
  if (buckets_.size() > kPruneAbove) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      refill(it->second);
      it = it->second.tokens >= per_minute_ ? buckets_.erase(it) : std::next(it);
    }
  }
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{per_minute_, now});
  if (!fresh) refill(it->second);
  if (it->second.tokens < 1.0) return false;
  it->second.tokens -= 1.0;
  return true;
}

}  // namespace quillet
