#include "pg_listener.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "metrics.hpp"
#include "pg_connection.hpp"
#include "pg_events.hpp"
#include "pg_store.hpp"

namespace quillet::pg {

void Listener::start(Database::Heard heard, std::function<void()> gap) {
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_ < 0) throw std::runtime_error("eventfd failed");
  thread_ = std::thread([this, heard = std::move(heard), gap = std::move(gap)] { loop(heard, gap); });
}

void Listener::stop() {
  stopping_ = true;
  if (wake_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (wake_ >= 0) ::close(wake_);
  wake_ = -1;
}

void Listener::loop(const Database::Heard& heard, const std::function<void()>& gap) {
  bool lost = false;
  int backoff_ms = 200;
  while (!stopping()) {
    std::unique_ptr<Connection> c;
    try {
      c = std::make_unique<Connection>(url_);
      c->exec("LISTEN quillet_events");
    } catch (const std::exception& e) {
      if (!lost) {
        std::cerr << "realtime: " << e.what() << '\n';
        metrics().database_error();
        lost = true;
        gap();
      }
      pollfd wake{wake_, POLLIN, 0};
      ::poll(&wake, 1, backoff_ms);
      backoff_ms = std::min(backoff_ms * 2, 5000);
      continue;
    }
    backoff_ms = 200;
    const std::unique_ptr<Store> store = pg_store(*c, instance_);
    if (lost) {
      std::cerr << "realtime: listening again\n";
      metrics().database_reconnected();
      lost = false;
      gap();  // sockets that joined while nothing was heard may have missed events too
      try {
        heard(*store, Event{Event::Kind::Rules});  // the one shared setting: read it afresh
      } catch (const std::exception& e) {
        std::cerr << "realtime: " << e.what() << '\n';
      }
    }
    while (!stopping()) {
      pollfd fds[2] = {{PQsocket(c->raw()), POLLIN, 0}, {wake_, POLLIN, 0}};
      ::poll(fds, 2, 10000);
      if (stopping()) return;
      if (!PQconsumeInput(c->raw()) || !c->ok()) break;
      while (PGnotify* n = PQnotifies(c->raw())) {
        const auto event = parse_event(n->extra, instance_);
        PQfreemem(n);
        if (!event) continue;
        try {
          heard(*store, *event);
        } catch (const std::exception& e) {
          std::cerr << "realtime: " << e.what() << '\n';
        }
        if (!c->ok()) break;
      }
      if (!c->ok()) break;
    }
    if (stopping()) return;
    std::cerr << "realtime: lost the listening connection\n";
    metrics().database_error();
    lost = true;
    gap();
  }
}

}  // namespace quillet::pg
