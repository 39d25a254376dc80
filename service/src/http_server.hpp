#pragma once
// The network side: accepts connections, moves bytes between sockets and the API, upgrades /quillet/ws.
#include <memory>

#include "api.hpp"
#include "config.hpp"
#include "hub.hpp"

namespace quillet {

class Server {
 public:
  Server(const Config& config, Api& api, Hub& hub);
  ~Server();

  unsigned short port() const;           // the bound port, also when 0 was asked for
  unsigned short admin_port() const;     // the admin interface's, the same as port() when it is served there
  std::size_t open_connections() const;  // HTTP and WebSocket, as counted against the limit
  void run();                            // serves until stop() or SIGINT/SIGTERM
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillet
