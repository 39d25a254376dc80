#include "rate_limit.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <optional>
#include <stdexcept>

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

namespace {

namespace ip = boost::asio::ip;

std::optional<ip::address> address_of(std::string_view text) {
  boost::system::error_code ec;
  // Brackets and a port are how some proxies write an address; neither is part of it.
  std::string s(text);
  if (s.size() > 2 && s.front() == '[')
    s = s.substr(1, s.find(']') - 1);
  else if (std::count(s.begin(), s.end(), ':') == 1)
    s = s.substr(0, s.find(':'));
  ip::address a = ip::make_address(s, ec);
  if (ec) return std::nullopt;
  // An IPv4 client reached over an IPv6 socket is the same client.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::address(ip::make_address_v4(ip::v4_mapped, a.to_v6()));
  return a;
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

TrustedProxies::TrustedProxies(const std::vector<std::string>& networks) {
  for (const std::string& n : networks) {
    const auto slash = n.find('/');
    const auto address = address_of(std::string_view(n).substr(0, slash));
    if (!address) throw std::invalid_argument("--trusted-proxy: not an address or network: " + n);
    unsigned prefix = address->is_v4() ? 32 : 128;
    if (slash != std::string::npos) {
      const std::string digits = n.substr(slash + 1);
      if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos ||
          std::stoul(digits) > prefix)
        throw std::invalid_argument("--trusted-proxy: not an address or network: " + n);
      prefix = static_cast<unsigned>(std::stoul(digits));
    }
    if (address->is_v4())
      v4_.push_back(ip::make_network_v4(address->to_v4(), prefix).canonical());
    else
      v6_.push_back(ip::make_network_v6(address->to_v6(), prefix).canonical());
  }
}

bool TrustedProxies::contains(std::string_view text) const {
  const auto address = address_of(text);
  if (!address) return false;
  if (address->is_v4()) {
    for (const auto& n : v4_)
      if (ip::make_network_v4(address->to_v4(), n.prefix_length()).canonical() == n) return true;
  } else {
    for (const auto& n : v6_)
      if (ip::make_network_v6(address->to_v6(), n.prefix_length()).canonical() == n) return true;
  }
  return false;
}

std::string TrustedProxies::client(std::string_view peer, std::string_view forwarded_for) const {
  if (!contains(peer)) return std::string(peer);
  std::string_view rest = forwarded_for;
  while (!rest.empty()) {
    const auto comma = rest.rfind(',');
    const std::string_view hop = trim_spaces(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(0, comma);
    const auto address = address_of(hop);
    if (!address) break;  // malformed: nothing from here on can be trusted
    if (!contains(hop)) return address->to_string();
  }
  return std::string(peer);
}

std::string address_key(std::string_view text) {
  const auto address = address_of(text);
  if (!address) return std::string(text);
  if (address->is_v4()) return address->to_string();
  return ip::make_network_v6(address->to_v6(), 64).canonical().to_string();
}

}  // namespace quillet
