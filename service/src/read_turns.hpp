#pragma once
// Turns for an account's heavy reads (its document list, a socket's replay): each holds up to a document's
// text in memory while its client takes it, so an account's many connections, reading at once, could read the
// service's memory dry. A few run at once per account; the next ones wait for a turn, and past a few more they
// are refused.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quillet {

class ReadTurns {
 public:
  ReadTurns(std::size_t running, std::size_t waiting);

  // A turn under way, shared by its copies; the next one waiting starts as the last copy goes.
  class Turn {
   public:
    Turn() = default;

   private:
    friend class ReadTurns;
    struct Held;
    std::shared_ptr<Held> held_;
  };

  // Runs `start` with a turn of the account's, at once or, on the thread that ends a turn, once one ends;
  // false, and `start` never runs, when too many already wait.
  bool take(const std::string& account, std::function<void(Turn)> start);

 private:
  struct Queue {
    std::size_t running = 0;
    std::deque<std::function<void(Turn)>> waiting;
  };

  Turn turn(const std::string& account);
  void end(const std::string& account);

  const std::size_t running_, waiting_;
  std::mutex mutex_;
  std::unordered_map<std::string, Queue> accounts_;  // only accounts with a turn under way
};

}  // namespace quillet
