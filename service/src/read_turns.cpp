#include "read_turns.hpp"

#include <utility>

namespace quillet {

ReadTurns::ReadTurns(std::size_t running, std::size_t waiting) : running_(running ? running : 1), waiting_(waiting) {}

struct ReadTurns::Turn::Held {
  Held(ReadTurns& turns, std::string account) : owner(turns), account_id(std::move(account)) {}
  ~Held() { owner.end(account_id); }
  ReadTurns& owner;
  const std::string account_id;
};

ReadTurns::Turn ReadTurns::turn(const std::string& account) {
  Turn t;
  t.held_ = std::make_shared<Turn::Held>(*this, account);
  return t;
}

bool ReadTurns::take(const std::string& account, std::function<void(Turn)> start) {
  {
    std::lock_guard lock(mutex_);
    Queue& q = accounts_[account];
    if (q.running >= running_) {
      if (q.waiting.size() >= waiting_) return false;
      q.waiting.push_back(std::move(start));
      return true;
    }
    ++q.running;
  }
  start(turn(account));
  return true;
}

void ReadTurns::end(const std::string& account) {
  std::function<void(Turn)> next;
  {
    std::lock_guard lock(mutex_);
    const auto it = accounts_.find(account);
    if (it == accounts_.end()) return;
    Queue& q = it->second;
    if (q.waiting.empty()) {
      if (--q.running == 0) accounts_.erase(it);
      return;
    }
    // The turn passes to the next one waiting: the count stays.
    next = std::move(q.waiting.front());
    q.waiting.pop_front();
  }
  next(turn(account));
}

}  // namespace quillet
