#include "core/restart_budget.hpp"

namespace quillet {

bool RestartBudget::allow(Clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() >= kWindow) recent_.pop_front();
  if (recent_.size() >= static_cast<std::size_t>(kRestarts)) return false;
  recent_.push_back(now);
  return true;
}

}  // namespace quillet
