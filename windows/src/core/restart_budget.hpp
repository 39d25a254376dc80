#pragma once

#include <chrono>
#include <deque>

namespace quillet {

// How often the web view is brought back after its renderer or browser process ended: at most three
// times in any minute. A process that dies every time would otherwise reload or recreate without end;
// past the budget, the program ends as a failed start does.
class RestartBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kRestarts = 3;
  static constexpr std::chrono::minutes kWindow{1};

  // A restart is wanted at `now`: true (and counted) while the budget allows it.
  bool allow(Clock::time_point now);

 private:
  std::deque<Clock::time_point> recent_;  // the restarts of the last minute, oldest first
};

}  // namespace quillet
