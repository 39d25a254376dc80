#include "hub.hpp"

#include <algorithm>
#include <charconv>

#include "crypto.hpp"

namespace quillet {

namespace {

// Whether `later` stands for `earlier`: replayed, it reads the same record as it is now.
bool replaces(const Hub::Recorded& earlier, const Event& later) {
  using K = Event::Kind;
  if (earlier.kind != later.kind) return false;
  return later.kind == K::Clipboard ||
         ((later.kind == K::DocumentUpdated || later.kind == K::FeedbackReplied) && earlier.id == later.id);
}

}  // namespace

Hub::Hub(std::size_t per_account, std::chrono::seconds keep)
    : tag_(random_token().substr(0, 12)), per_account_(std::max<std::size_t>(1, per_account)), keep_(keep) {}

std::string Hub::position_text(Position position) const {
  return tag_ + '.' + std::to_string(position);
}

std::string Hub::position_text() const {
  return position_text(position());
}

Hub::Position Hub::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}

std::optional<Hub::Position> Hub::parse_position(std::string_view text) const {
  if (text.size() <= tag_.size() + 1 || text.substr(0, tag_.size()) != tag_ || text[tag_.size()] != '.')
    return std::nullopt;
  const std::string_view digits = text.substr(tag_.size() + 1);
  Position p = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), p);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (p > position()) return std::nullopt;  // not given out yet: not ours
  return p;
}

Hub::Joined Hub::join(const std::string& account_id, const std::string& session_id, const ClientIdentity& client,
                      std::weak_ptr<RealtimeSink> sink, std::string update, std::string_view since,
                      Position handshake) {
  std::optional<Position> asked;
  if (!since.empty()) asked = parse_position(since);
  std::lock_guard lock(mutex_);
  Joined joined{0, {}, !since.empty() && !asked};
  const auto it = records_.find(account_id);
  if (it != records_.end())
    for (const auto& e : it->second.events)
      if (e.kind == Event::Kind::Close && e.position > handshake &&
          (e.closed_session.empty() || e.closed_session == session_id)) {
        joined.recheck = true;
        return joined;
      }
  joined.ticket = next_++;
  accounts_[account_id].push_back(Member{joined.ticket, session_id, client, std::move(sink), std::move(update)});
  const Position from = asked.value_or(handshake);
  const Position floor = it == records_.end() ? forgotten_ : it->second.floor;
  if (from < floor) joined.lost = true;
  if (it != records_.end())
    for (const auto& e : it->second.events)
      if (e.position > from && e.kind != Event::Kind::Close) joined.missed.push_back(e);
  return joined;
}

void Hub::leave(const std::string& account_id, Ticket ticket) {
  std::lock_guard lock(mutex_);
  auto it = accounts_.find(account_id);
  if (it == accounts_.end()) return;
  std::erase_if(it->second, [&](const Member& m) { return m.ticket == ticket; });
  if (it->second.empty()) accounts_.erase(it);
}

Hub::Position Hub::record(const Event& event) {
  const Position p = ++position_;
  auto [it, created] = records_.try_emplace(event.account_id);
  Record& r = it->second;
  if (created) r.floor = forgotten_;
  std::erase_if(r.events, [&](const Recorded& e) { return replaces(e, event); });
  r.events.push_back(Recorded{p, event.kind, event.id, event.closed_session, event.close_code, event.ids});
  if (r.events.size() > per_account_) {
    r.floor = r.events.front().position;
    r.events.pop_front();
  }
  r.last = std::chrono::steady_clock::now();
  return p;
}

void Hub::publish(const Event& event, const std::function<std::optional<json::object>()>& make) {
  std::vector<std::shared_ptr<RealtimeSink>> targets;
  Position p;
  std::shared_ptr<Outbox> outbox;
  std::uint64_t turn = 0;
  {
    std::lock_guard lock(mutex_);
    p = record(event);
    auto it = accounts_.find(event.account_id);
    if (it == accounts_.end()) return;
    for (const auto& m : it->second)
      if (auto s = m.sink.lock()) targets.push_back(std::move(s));
    if (targets.empty()) return;
    auto& held = outboxes_[event.account_id];
    if (!held) held = std::make_shared<Outbox>();
    outbox = held;
    turn = outbox->taken++;
  }
  // Built outside the lock: a large message must not hold up joins, leaves or other accounts. Sent in turn,
  // whether or not it was built: a turn skipped would hold every later one back.
  std::shared_ptr<const std::string> shared;
  auto send_in_turn = [&] {
    std::unique_lock lock(outbox->mutex);
    outbox->turn.wait(lock, [&] { return outbox->served == turn; });
    if (shared)
      for (auto& s : targets) s->send(shared);
    ++outbox->served;
    outbox->turn.notify_all();
  };
  try {
    if (std::optional<json::object> message = make()) {
      (*message)["position"] = position_text(p);
      shared = std::make_shared<const std::string>(json::serialize(*message));
    }
  } catch (...) {
    send_in_turn();
    throw;
  }
  send_in_turn();
}

void Hub::close(const std::string& account_id, std::uint16_t code, const std::string& session_id) {
  std::vector<std::shared_ptr<RealtimeSink>> targets;
  {
    std::lock_guard lock(mutex_);
    record(Event{Event::Kind::Close, account_id, {}, session_id, code});
    auto it = accounts_.find(account_id);
    if (it == accounts_.end()) return;
    for (const auto& m : it->second)
      if (session_id.empty() || m.session_id == session_id)
        if (auto s = m.sink.lock()) targets.push_back(std::move(s));
  }
  for (auto& s : targets) s->close(code);
}

void Hub::close_all(std::uint16_t code) {
  for (auto& s : every_sink()) s->close(code);
}

std::size_t Hub::sockets() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [account, members] : accounts_) n += members.size();
  return n;
}

void Hub::forget_all() {
  std::lock_guard lock(mutex_);
  records_.clear();
  forgotten_ = ++position_;  // past every position given out, the last one too
}

void Hub::keep_alive(const std::shared_ptr<const std::string>& message) {
  {
    std::lock_guard lock(mutex_);
    const auto quiet_since = std::chrono::steady_clock::now() - keep_;
    std::erase_if(records_, [&](const auto& entry) {
      const Record& r = entry.second;
      if (r.last > quiet_since) return false;
      forgotten_ = std::max(forgotten_, r.events.empty() ? r.floor : r.events.back().position);
      return true;
    });
    // An outbox with nothing on its way starts afresh when its account next publishes.
    std::erase_if(outboxes_, [&](const auto& entry) {
      Outbox& o = *entry.second;
      std::lock_guard sending(o.mutex);
      return o.served == o.taken;
    });
  }
  for (auto& s : every_sink()) s->keep_alive(message);
}

// Taken under the lock and used outside it, as everywhere here.
std::vector<std::shared_ptr<RealtimeSink>> Hub::every_sink() const {
  std::vector<std::shared_ptr<RealtimeSink>> targets;
  std::lock_guard lock(mutex_);
  for (const auto& [_, members] : accounts_)
    for (const auto& m : members)
      if (auto s = m.sink.lock()) targets.push_back(std::move(s));
  return targets;
}

void Hub::refresh_updates(const std::function<Json(const ClientIdentity&)>& info_for) {
  std::vector<std::pair<std::shared_ptr<RealtimeSink>, std::string>> pushes;
  {
    std::lock_guard lock(mutex_);
    for (auto& [_, members] : accounts_) {
      for (auto& m : members) {
        const Json info = info_for(m.client);
        std::string text = json::serialize(info);
        if (text == m.update) continue;
        m.update = std::move(text);
        if (auto s = m.sink.lock())
          pushes.emplace_back(std::move(s), json::serialize(json::object{{"type", "client.update"}, {"update", info}}));
      }
    }
  }
  for (auto& [sink, message] : pushes) sink->send(std::make_shared<const std::string>(std::move(message)));
}

}  // namespace quillet
