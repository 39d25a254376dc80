#include "pg_events.hpp"

#include "json.hpp"

namespace quillet::pg {

namespace {

// The ids one announced purge names at most, in bytes: with the rest of its payload well below 8000.
constexpr std::size_t kPurgedIdBytes = 6000;

}  // namespace

std::vector<std::string> event_payloads(const Event& e, const std::string& instance) {
  // Ids and kinds only, far below NOTIFY's 8000-byte payload limit; sent by PostgreSQL at commit.
  json::object payload{{"from", instance}, {"kind", static_cast<int>(e.kind)}, {"account", e.account_id}};
  // Named "skip" as instances before every session heard its own changes read it: for Close it always named
  // the session closed, so an instance of either kind closes the same sockets while both serve.
  if (!e.closed_session.empty()) payload["skip"] = e.closed_session;
  if (!e.id.empty()) payload["id"] = e.id;
  if (e.close_code) payload["code"] = e.close_code;
  if (e.ids.empty()) return {json::serialize(payload)};
  // A whole trash emptied can name more ids than one payload holds: it goes as several events, each heard as
  // a purge of its own.
  std::vector<std::string> payloads;
  std::size_t from = 0;
  while (from < e.ids.size()) {
    json::array ids;
    std::size_t bytes = 0;
    for (; from < e.ids.size(); ++from) {
      const std::size_t size = json::serialize(json::string(e.ids[from])).size() + 1;  // and its comma
      if (!ids.empty() && bytes + size > kPurgedIdBytes) break;
      bytes += size;
      ids.emplace_back(e.ids[from]);
    }
    payload["ids"] = std::move(ids);
    payloads.push_back(json::serialize(payload));
  }
  return payloads;
}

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

}  // namespace quillet::pg
