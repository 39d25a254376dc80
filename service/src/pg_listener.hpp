#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "store.hpp"

namespace quillet::pg {

// Hears what the other instances announce, on a connection and a thread of its own, and tells its caller;
// connects again (with a growing pause) whenever the connection drops.
class Listener {
 public:
  Listener(std::string url, std::string instance) : url_(std::move(url)), instance_(std::move(instance)) {}
  ~Listener() { stop(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  void start(Database::Heard heard, std::function<void()> gap);
  void stop();

 private:
  void loop(const Database::Heard& heard, const std::function<void()>& gap);
  bool stopping() const { return stopping_; }

  std::string url_;
  std::string instance_;
  std::atomic<bool> stopping_{false};
  int wake_ = -1;  // written to end the wait for the next notification
  std::thread thread_;
};

}  // namespace quillet::pg
