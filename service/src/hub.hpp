#pragma once
// The realtime hub: which sockets belong to which account, the fan-out of events to them, and a short
// record of each account's recent events, from which a socket hears what it would otherwise have missed.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store.hpp"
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
  struct Outbox;

 public:
  using Ticket = std::uint64_t;
  // Numbers the events this process has recorded, of every account, in the order it recorded them. Never
  // shown to clients: it would tell one account how busy the others are.
  using Sequence = std::uint64_t;
  // Numbers one account's events. Clients hold one as text tagged with the account's record, so that a
  // position from another instance, from before a restart or from a record since forgotten is never taken
  // for one here.
  using Position = std::uint64_t;

  // An event as the record keeps it: what it concerns, never the record itself, which is read afresh when
  // the event is replayed (a later save may have replaced it, and a document's text can be megabytes).
  struct Recorded {
    Sequence sequence;
    Position position;
    std::string position_text;  // as clients hold it
    Event::Kind kind;
    std::string id;                // the document or the feedback entry
    std::string closed_session;    // Close: the one session closed (every session of the account when empty)
    int close_code = 0;            // Close: what the sockets were closed with
    std::vector<std::string> ids;  // DocumentsPurged: the documents removed for good, told as they were
  };

  struct Joined {
    Ticket ticket;
    // Recorded after the position the socket comes from, oldest first, whichever session made them.
    std::vector<Recorded> missed;
    // Events after that position are no longer recorded, or it is not one of this process's positions: the
    // client must read what it relies on afresh.
    bool lost;
    // The account's (or this session's) sockets were closed since the handshake, so the token checked may
    // have been revoked meanwhile: the socket did not join, and checks it again.
    bool recheck = false;
  };

  // `per_account`: events an account's record holds at most (a document's later saves replace its earlier
  // ones there); `keep`: how long an account's record outlives its last event.
  explicit Hub(std::size_t per_account = 64, std::chrono::seconds keep = std::chrono::minutes(5));

  // The position of the account's last event, as text for clients.
  std::string position_text(const std::string& account_id);
  // The last event's sequence number, for a socket to take at its handshake, before its token is checked.
  Sequence sequence() const;

  // Joins the socket and, in the same step, takes what was recorded for the account after `since` (a
  // client's position as text; empty when it has none) or else after `handshake`. `update` is the record the
  // client is under when it joins; a later change of it is pushed.
  Joined join(const std::string& account_id, const std::string& session_id, const ClientIdentity& client,
              std::weak_ptr<RealtimeSink> sink, std::string update, std::string_view since, Sequence handshake);
  void leave(const std::string& account_id, Ticket ticket);

  // An event recorded, its message still to be sent to the account's sockets that had joined when it was
  // recorded, the acting session's too. The account's messages go in the order their events were recorded,
  // whatever the order they are sent in: one sent early waits for those before it. Let go unsent, it sends
  // nothing and holds none of the later ones back.
  class Publication {
   public:
    Publication() = default;
    Publication(Publication&&) noexcept = default;
    Publication& operator=(Publication&&) = delete;
    ~Publication();

    // Sends the message `make` builds, with the event's position added. `make` runs only when there is a
    // socket to send to, so an account with no open socket costs no serialisation (and no read); nullopt sends
    // nothing.
    void send(const std::function<std::optional<json::object>()>& make);

   private:
    friend class Hub;
    // Hands this turn's message (or none) to the outbox, and sends every message now due, in turn.
    void release(std::shared_ptr<const std::string> message);

    std::shared_ptr<Outbox> outbox_;  // none when there is no socket to send to, or once sent
    std::uint64_t turn_ = 0;
    std::vector<std::shared_ptr<RealtimeSink>> targets_;
    std::string position_;
  };

  // Records the event. Recording and choosing the sockets is one step: a socket joining at the same time
  // either hears the event or finds it recorded.
  Publication record_event(const Event& event);
  // Records the event and sends its message at once.
  void publish(const Event& event, const std::function<std::optional<json::object>()>& make);
  // Closes every socket of the account, or only those of one session when `session_id` is given; a socket
  // whose token was checked before and that joins after is told to check it again (see Joined::recheck).
  void close(const std::string& account_id, std::uint16_t code, const std::string& session_id = {});
  // Closes every socket, of every account.
  void close_all(std::uint16_t code);
  // Events may have gone unheard (the store's listener was away): no position given out so far is replayed
  // from any more; a client that names one is told it missed events.
  void forget_all();
  // Sockets joined, of every account: read by the metrics at each scrape.
  std::size_t sockets() const;
  // Offers `message` to every socket as a keep-alive (see RealtimeSink::keep_alive), and forgets the records of
  // accounts that have been quiet for longer than they are kept.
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

  // Every event of the account after `floor` that still tells something: a document's later save stands for
  // its earlier ones, the latest clipboard item for those before it.
  struct Record {
    std::string tag;  // random, in every position of this record
    std::deque<Recorded> events;
    Position last_position = 0;
    Position floor = 0;
    Sequence floor_sequence = 0;
    std::chrono::steady_clock::time_point last;
  };

  // One account's sends, in the order their events were recorded. Messages are built outside the lock and sent
  // from the threads their answers leave from: one built sooner (a small clipboard item), or a save whose answer
  // left sooner, must not overtake an earlier one (a save of 400 KB).
  struct Outbox {
    struct Early {
      std::vector<std::shared_ptr<RealtimeSink>> targets;
      std::shared_ptr<const std::string> message;  // none: nothing to send
    };
    std::mutex mutex;
    std::uint64_t taken = 0;               // turns handed out, under the hub's lock
    std::uint64_t served = 0;              // turns whose message has gone (or that had none), under the outbox's lock
    std::map<std::uint64_t, Early> early;  // turns handed over before the ones before them, under the outbox's lock
  };

  Record& record_of(const std::string& account_id);  // under the lock; made when missing
  const Recorded& record(const Event& event);        // under the lock
  std::vector<std::shared_ptr<RealtimeSink>> every_sink() const;

  const std::size_t per_account_;
  const std::chrono::seconds keep_;
  mutable std::mutex mutex_;
  Ticket next_ = 1;
  Sequence sequence_ = 0;
  // Events at or before this may have been forgotten with a quiet account's record.
  Sequence forgotten_ = 0;
  std::unordered_map<std::string, std::vector<Member>> accounts_;
  std::unordered_map<std::string, Record> records_;
  std::unordered_map<std::string, std::shared_ptr<Outbox>> outboxes_;
};

}  // namespace quillet
