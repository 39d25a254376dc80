#include "hub.hpp"

#include <algorithm>

namespace quillet {

Hub::Ticket Hub::join(const std::string& account_id, const std::string& session_id, const ClientIdentity& client,
                      std::weak_ptr<RealtimeSink> sink, std::string update) {
  std::lock_guard lock(mutex_);
  const Ticket t = next_++;
  accounts_[account_id].push_back(Member{t, session_id, client, std::move(sink), std::move(update)});
  return t;
}

void Hub::leave(const std::string& account_id, Ticket ticket) {
  std::lock_guard lock(mutex_);
  auto it = accounts_.find(account_id);
  if (it == accounts_.end()) return;
  std::erase_if(it->second, [&](const Member& m) { return m.ticket == ticket; });
  if (it->second.empty()) accounts_.erase(it);
}

void Hub::publish(const std::string& account_id, const std::function<std::string()>& make,
                  const std::string& skip_session) {
  std::vector<std::shared_ptr<RealtimeSink>> targets;
  {
    std::lock_guard lock(mutex_);
    auto it = accounts_.find(account_id);
    if (it == accounts_.end()) return;
    for (const auto& m : it->second)
      if (skip_session.empty() || m.session_id != skip_session)
        if (auto s = m.sink.lock()) targets.push_back(std::move(s));
  }
  if (targets.empty()) return;
  // Sent outside the lock: a slow socket must not hold up joins, leaves or other accounts.
  auto shared = std::make_shared<const std::string>(make());
  for (auto& s : targets) s->send(shared);
}

void Hub::close(const std::string& account_id, std::uint16_t code, const std::string& session_id) {
  std::vector<std::shared_ptr<RealtimeSink>> targets;
  {
    std::lock_guard lock(mutex_);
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

void Hub::keep_alive(const std::shared_ptr<const std::string>& message) {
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

bool Hub::holds(const std::string& account_id) const {
  std::lock_guard lock(mutex_);
  return accounts_.contains(account_id);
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
