#include "pg_listener.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>

#include "json.hpp"
#include "metrics.hpp"
#include "pg_connection.hpp"
#include "pg_store.hpp"

namespace quillet::pg {

namespace {

std::optional<Event> parse_event(std::string_view payload, const std::string& instance) {
  const auto j = parse_json(payload);
  if (!j || !j->is_object()) return std::nullopt;
  const auto* from = string_member(*j, "from");
  const auto* account = string_member(*j, "account");
  const Json* kind = j->get_object().if_contains("kind");
  if (!from || *from == instance || !account || !kind || !kind->is_int64()) return std::nullopt;
  const auto k = kind->get_int64();
  if (k < 0 || k > static_cast<int>(Event::Kind::DocumentsPurged)) return std::nullopt;
  Event e(static_cast<Event::Kind>(k), std::string(*account));
  // An earlier instance names the acting session of other kinds too, which every session now hears.
  if (const auto* s = string_member(*j, "skip"); s && e.kind == Event::Kind::Close) e.closed_session = *s;
  if (const auto* s = string_member(*j, "id")) e.id = *s;
  if (const Json* c = j->get_object().if_contains("code"); c && c->is_int64())
    e.close_code = static_cast<int>(c->get_int64());
  if (const Json* ids = j->get_object().if_contains("ids"); ids && ids->is_array())
    for (const Json& id : ids->get_array())
      if (id.is_string()) e.ids.emplace_back(id.get_string());
  // A purge that names nothing tells nothing.
  if (e.kind == Event::Kind::DocumentsPurged && e.ids.empty()) return std::nullopt;
  return e;
}

}  // namespace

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
