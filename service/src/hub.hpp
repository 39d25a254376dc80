#pragma once
// The realtime hub: which sockets belong to which account, and the fan-out of events to them.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "update_policy.hpp"

namespace quillet {

// A connected socket as the hub sees it. Both calls may come from any thread.
class RealtimeSink {
 public:
  virtual ~RealtimeSink() = default;
  virtual void send(std::shared_ptr<const std::string> message) = 0;
  virtual void close(std::uint16_t code) = 0;
  // Sends `message` unless something was sent since the previous call, so a socket hears from the service
  // at least once every two calls' interval.
  virtual void keep_alive(std::shared_ptr<const std::string> message) = 0;
};

class Hub {
 public:
  using Ticket = std::uint64_t;

  // `update` is the record the client is under when it joins; a later change of it is pushed.
  Ticket join(const std::string& account_id, const std::string& session_id, const ClientIdentity& client,
              std::weak_ptr<RealtimeSink> sink, std::string update);
  void leave(const std::string& account_id, Ticket ticket);

  // Sends the message to every socket of the account except those of `skip_session`; `make` runs only
  // when there is a socket to send to, so an account with no open socket costs no serialisation.
  void publish(const std::string& account_id, const std::function<std::string()>& make,
               const std::string& skip_session = {});
  // Closes every socket of the account, or only those of one session when `session_id` is given.
  void close(const std::string& account_id, std::uint16_t code, const std::string& session_id = {});
  // Closes every socket, of every account.
  void close_all(std::uint16_t code);
  // Sockets joined, of every account: read by the metrics at each scrape.
  std::size_t sockets() const;
  bool holds(const std::string& account_id) const;
  // Offers `message` to every socket as a keep-alive (see RealtimeSink::keep_alive).
  void keep_alive(const std::shared_ptr<const std::string>& message);
  // Recomputes every socket's update record and pushes "client.update" where it changed.
  void refresh_updates(const std::function<Json(const ClientIdentity&)>& info_for);

 private:
  struct Member {
    Ticket ticket;
    std::string session_id;
    ClientIdentity client;
    std::weak_ptr<RealtimeSink> sink;
    std::string update;  // serialised, to compare
  };

  std::vector<std::shared_ptr<RealtimeSink>> every_sink() const;

  mutable std::mutex mutex_;
  Ticket next_ = 1;
  std::unordered_map<std::string, std::vector<Member>> accounts_;
};

}  // namespace quillet
