#include "listen_address.hpp"

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <stdexcept>
#include <string_view>

namespace quillet {

ListenAddress parse_listen_address(const std::string& flag, const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
    throw std::invalid_argument("--" + flag + " needs ADDRESS:PORT, such as 127.0.0.1:9187, not \"" + text + "\"");
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  if (ec) throw std::invalid_argument("--" + flag + ": \"" + host + "\" is not an IP address");
  unsigned port = 0;
  const std::string_view digits = std::string_view(text).substr(colon + 1);
  const auto [end, pec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (pec != std::errc() || end != digits.data() + digits.size() || port > 65535)
    throw std::invalid_argument("--" + flag + ": \"" + std::string(digits) + "\" is not a port");
  return {address.to_string(), static_cast<unsigned short>(port), address.is_loopback()};
}

ListenAddress parse_metrics_address(const std::string& text, bool remote_allowed) {
  ListenAddress address = parse_listen_address("metrics-listen", text);
  if (!address.loopback && !remote_allowed)
    throw std::invalid_argument("--metrics-listen: " + address.host +
                                " is not a loopback address; the metrics carry no key, so an address others reach "
                                "needs --metrics-remote as well");
  return address;
}

}  // namespace quillet
