#pragma once
// How many connections are open, in all and per client address, and whether one more may come in.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quillet {

class ConnectionLimits {
 public:
  enum class Refusal { None, Full, AddressFull };

  // Holds one admitted connection's place until it is destroyed; moves with the connection.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept { *this = std::move(other); }
    Slot& operator=(Slot&& other) noexcept;
    ~Slot() { release(); }

    Refusal refusal() const { return refusal_; }

   private:
    friend class ConnectionLimits;
    void release();

    ConnectionLimits* owner_ = nullptr;
    std::string address_;  // empty when addresses are not counted
    Refusal refusal_ = Refusal::None;
  };

  // `capacity`: connections in all; `per_address`: from one client address, 0 for no cap; `what` they are, as
  // the log names them.
  ConnectionLimits(std::size_t capacity, unsigned per_address, const char* what = "connections")
      : capacity_(capacity), per_address_(per_address), what_(what) {}

  // `per_address_cap`: false for a client whose connections carry many users' (a trusted proxy).
  Slot admit(const std::string& address, bool per_address_cap = true);
  std::size_t open() const { return open_.load(std::memory_order_relaxed); }
  std::size_t capacity() const { return capacity_; }

 private:
  void leave(const std::string& address);

  const std::size_t capacity_;
  const unsigned per_address_;
  const char* const what_;
  std::atomic<std::size_t> open_{0};
  std::atomic<bool> warned_{false};  // said in the log that the limit is near; said again after it eased
  std::mutex mutex_;
  std::unordered_map<std::string, unsigned> by_address_;
};

}  // namespace quillet
