#pragma once
// Per-key token buckets: `per_minute` attempts, refilled evenly, so a burst is bounded by the same number;
// and who a client is for them: its address behind the operator's proxies, an IPv6 host by its /64.
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// The proxies the operator put in front of the service (--trusted-proxy): only their word on who the client
// is counts.
class TrustedProxies {
 public:
  TrustedProxies() = default;
  // Each an address or a network (ADDR/PREFIX), IPv4 or IPv6; throws std::invalid_argument naming a bad one.
  explicit TrustedProxies(const std::vector<std::string>& networks);

  bool contains(std::string_view address) const;
  // The client's address: the connection's own, unless that is a trusted proxy's; then the nearest address in
  // `forwarded_for` (X-Forwarded-For, each proxy appending the address it was reached from) that is not a
  // trusted proxy's. Anything farther was written by the client itself and proves nothing. A malformed list
  // counts from the proxy's own address.
  std::string client(std::string_view peer, std::string_view forwarded_for) const;

 private:
  std::vector<boost::asio::ip::network_v4> v4_;
  std::vector<boost::asio::ip::network_v6> v6_;
};

// What a client's attempts count under: its IPv4 address, or the /64 of its IPv6 one, since a host is given a
// whole /64 and may take any address in it. Anything else (no address known) is kept as it is.
std::string address_key(std::string_view address);

}  // namespace quillet
