#include "connection_limits.hpp"

#include <iostream>
#include <utility>

namespace quillet {

ConnectionLimits::Slot& ConnectionLimits::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    // The source loses its owner here, so its destructor does not give the same place back twice.
    owner_ = std::exchange(other.owner_, nullptr);
    address_ = std::move(other.address_);
    refusal_ = other.refusal_;
  }
  return *this;
}

void ConnectionLimits::Slot::release() {
  if (owner_) std::exchange(owner_, nullptr)->leave(address_);
}

ConnectionLimits::Slot ConnectionLimits::admit(const std::string& address, bool per_address_cap) {
  Slot slot;
  if (open_.fetch_add(1, std::memory_order_relaxed) >= capacity_) {
    open_.fetch_sub(1, std::memory_order_relaxed);
    if (!warned_.exchange(true)) std::cerr << what_ << ": the limit of " << capacity_ << " is reached\n";
    slot.refusal_ = Refusal::Full;
    return slot;
  }
  if (per_address_ > 0 && per_address_cap) {
    std::lock_guard lock(mutex_);
    unsigned& n = by_address_[address];
    if (n >= per_address_) {
      open_.fetch_sub(1, std::memory_order_relaxed);
      slot.refusal_ = Refusal::AddressFull;
      return slot;
    }
    ++n;
    slot.address_ = address;
  }
  slot.owner_ = this;
  // Past nine tenths the operator hears once, and again only after it has fallen below eight tenths.
  if (open() * 10 >= capacity_ * 9 && !warned_.exchange(true))
    std::cerr << what_ << ": " << open() << " open, near the limit of " << capacity_ << '\n';
  return slot;
}

void ConnectionLimits::leave(const std::string& address) {
  if (!address.empty()) {
    std::lock_guard lock(mutex_);
    auto it = by_address_.find(address);
    if (it != by_address_.end() && --it->second == 0) by_address_.erase(it);
  }
  const std::size_t now = open_.fetch_sub(1, std::memory_order_relaxed) - 1;
  // With a capacity of 100, the warning comes at 90 and is armed again at 79.
  if (now * 10 < capacity_ * 8 && warned_.load(std::memory_order_relaxed))
    warned_.store(false, std::memory_order_relaxed);
}

}  // namespace quillet
