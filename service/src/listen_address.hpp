#pragma once
// The address a listener binds, as its flag takes it.
#include <string>

namespace quillet {

// "ADDR:PORT" ("127.0.0.1:9187", "[::1]:9187") as a listener's flag (`flag`, for the message) takes it.
// Throws std::invalid_argument saying what is wrong.
struct ListenAddress {
  std::string host;
  unsigned short port;
  bool loopback;
};
ListenAddress parse_listen_address(const std::string& flag, const std::string& text);

// As --metrics-listen takes it: also refused for an address other than loopback unless `remote_allowed`, since
// the listener has no key, and the metrics tell anyone who reads them how busy the service is and with what.
ListenAddress parse_metrics_address(const std::string& text, bool remote_allowed);

}  // namespace quillet
