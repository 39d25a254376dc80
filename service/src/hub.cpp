#include "hub.hpp"

#include <algorithm>
#include <charconv>

#include "crypto.hpp"
#include "events.hpp"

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
    : per_account_(std::max<std::size_t>(1, per_account)), keep_(keep) {}

std::string Hub::position_text(const std::string& account_id) {
  std::lock_guard lock(mutex_);
  const Record& r = record_of(account_id);
  return r.tag + '.' + std::to_string(r.last_position);
}

Hub::Sequence Hub::sequence() const {
  std::lock_guard lock(mutex_);
  return sequence_;
}

namespace {

// The position a client's text names in `tag`'s record, at most `last`; nullopt for any other text.
std::optional<Hub::Position> parse_position(std::string_view text, std::string_view tag, Hub::Position last) {
  if (text.size() <= tag.size() + 1 || text.substr(0, tag.size()) != tag || text[tag.size()] != '.')
    return std::nullopt;
  const std::string_view digits = text.substr(tag.size() + 1);
  Hub::Position p = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), p);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (p > last) return std::nullopt;  // not given out yet: not ours
  return p;
}

}  // namespace

Hub::Joined Hub::join(const std::string& account_id, const std::string& session_id, const ClientIdentity& client,
                      std::weak_ptr<RealtimeSink> sink, std::string update, std::string_view since,
                      Sequence handshake) {
  std::lock_guard lock(mutex_);
  Joined joined{0, {}, false};
  const auto it = records_.find(account_id);
  const Record* r = it == records_.end() ? nullptr : &it->second;
  if (r)
    for (const auto& e : r->events)
      if (e.kind == Event::Kind::Close && e.sequence > handshake &&
          (e.closed_session.empty() || e.closed_session == session_id)) {
        joined.recheck = true;
        return joined;
      }
  joined.ticket = next_++;
  accounts_[account_id].push_back(Member{joined.ticket, session_id, client, std::move(sink), std::move(update)});
  // From the client's position when it names one of this record's, else from the handshake.
  const std::optional<Position> from =
      r && !since.empty() ? parse_position(since, r->tag, r->last_position) : std::nullopt;
  joined.lost = !since.empty() && !from;
  if (from) {
    if (*from < r->floor) joined.lost = true;
  } else if (handshake < (r ? r->floor_sequence : forgotten_)) {
    joined.lost = true;
  }
  if (r)
    for (const auto& e : r->events)
      if ((from ? e.position > *from : e.sequence > handshake) && e.kind != Event::Kind::Close)
        joined.missed.push_back(e);
  return joined;
}

void Hub::leave(const std::string& account_id, Ticket ticket) {
  std::lock_guard lock(mutex_);
  auto it = accounts_.find(account_id);
  if (it == accounts_.end()) return;
  std::erase_if(it->second, [&](const Member& m) { return m.ticket == ticket; });
  // Dropping the emptied list lets holds() answer from the key alone.
  if (it->second.empty()) accounts_.erase(it);
}

Hub::Record& Hub::record_of(const std::string& account_id) {
  auto [it, created] = records_.try_emplace(account_id);
  Record& r = it->second;
  if (created) {
    r.tag = random_token().substr(0, 12);
    r.floor_sequence = forgotten_;
    r.last = std::chrono::steady_clock::now();
  }
  return r;
}

const Hub::Recorded& Hub::record(const Event& event) {
  Record& r = record_of(event.account_id);
  std::erase_if(r.events, [&](const Recorded& e) { return replaces(e, event); });
  const Position p = ++r.last_position;
  r.events.push_back(Recorded{++sequence_, p, r.tag + '.' + std::to_string(p), event.kind, event.id,
                              event.closed_session, event.close_code, event.ids});
  if (r.events.size() > per_account_) {
    r.floor = r.events.front().position;
    r.floor_sequence = r.events.front().sequence;
    r.events.pop_front();
  }
  r.last = std::chrono::steady_clock::now();
  return r.events.back();
}

Hub::Publication Hub::record_event(const Event& event) {
  Publication p;
  std::lock_guard lock(mutex_);
  p.position_ = record(event).position_text;
  auto it = accounts_.find(event.account_id);
  if (it == accounts_.end()) return p;
  for (const auto& m : it->second)
    if (auto s = m.sink.lock()) p.targets_.push_back(std::move(s));
  if (p.targets_.empty()) return p;
  auto& held = outboxes_[event.account_id];
  if (!held) held = std::make_shared<Outbox>();
  p.outbox_ = held;
  p.turn_ = held->taken++;
  return p;
}

void Hub::publish(const Event& event, const std::function<std::optional<json::object>()>& make) {
  record_event(event).send(make);
}

Hub::Publication::~Publication() {
  if (outbox_) release(nullptr);
}

void Hub::Publication::send(const std::function<std::optional<json::object>()>& make) {
  if (!outbox_) return;
  // Built outside every lock: a large message must not hold up joins, leaves or other accounts. Handed over
  // whether or not it was built: a turn skipped would hold every later one back.
  std::shared_ptr<const std::string> shared;
  try {
    if (std::optional<json::object> message = make()) {
      (*message)["position"] = position_;
      shared = std::make_shared<const std::string>(json::serialize(*message));
    }
  } catch (...) {
    release(nullptr);
    throw;
  }
  release(std::move(shared));
}

void Hub::Publication::release(std::shared_ptr<const std::string> message) {
  const std::shared_ptr<Outbox> outbox = std::exchange(outbox_, nullptr);
  std::lock_guard lock(outbox->mutex);
  outbox->early.emplace(turn_, Outbox::Early{std::move(targets_), std::move(message)});
  for (auto it = outbox->early.begin(); it != outbox->early.end() && it->first == outbox->served;
       it = outbox->early.erase(it), ++outbox->served)
    if (it->second.message)
      for (auto& s : it->second.targets) s->send(it->second.message);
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
  forgotten_ = ++sequence_;  // past every event recorded, the last one too
}

void Hub::keep_alive(const std::shared_ptr<const std::string>& message) {
  {
    std::lock_guard lock(mutex_);
    const auto quiet_since = std::chrono::steady_clock::now() - keep_;
    std::erase_if(records_, [&](const auto& entry) {
      const Record& r = entry.second;
      if (r.last > quiet_since) return false;
      forgotten_ = std::max(forgotten_, r.events.empty() ? r.floor_sequence : r.events.back().sequence);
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
  // Released on return, so callers walk a snapshot: a socket that joins meanwhile is missed, and
  // one that leaves may still be called.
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
        if (auto s = m.sink.lock()) pushes.emplace_back(std::move(s), update_message(info));
      }
    }
  }
  for (auto& [sink, message] : pushes) sink->send(std::make_shared<const std::string>(std::move(message)));
}

}  // namespace quillet
