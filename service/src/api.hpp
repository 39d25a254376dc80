#pragma once
// The service's operations as plain functions of a parsed request: no sockets, no Beast types. The route
// table and the handlers live in routes/, one file per resource; `Api` is the plumbing they share.
#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub.hpp"
#include "rate_limit.hpp"
#include "read_turns.hpp"
#include "route.hpp"
#include "store.hpp"
#include "text.hpp"
#include "update_policy.hpp"

namespace quillet {

struct ApiOptions {
  std::string admin_key;
  std::string update_rules_path;  // where operators' rule changes are kept
  double auth_per_minute = 20;
  long long feedback_per_hour = 30;     // feedback entries an account may write an hour
  long long feedback_unanswered = 100;  // and may have waiting for a reply at once
  std::chrono::seconds clipboard_ttl{300};
  long long versions_keep = 50;                             // replaced versions kept per document
  std::chrono::seconds versions_max_age{30 * 24 * 3600};    // and for how long after they were replaced
  std::chrono::seconds session_idle{90L * 24 * 3600};       // a session unused this long has ended
  std::chrono::seconds session_lifetime{365L * 24 * 3600};  // and one begun this long ago, however used
  long long quota_bytes = 1LL << 30;  // an account's texts, versions and deleted documents together; 0: none
  long long quota_documents = 10000;  // an account's documents; 0: none
};

// What the sign-in routes keep between requests (routes/auth.cpp).
struct SignIns {
  explicit SignIns(double per_minute);
  ~SignIns() { hashing.join(); }

  // Attempts count per address, per phone from each address, and per phone from everywhere, far looser: a
  // stranger's wrong passwords use up their own allowance for a phone, not its owner's.
  RateLimiter by_address, by_phone_address, by_phone;
  std::atomic<unsigned> hashing_waiting{0};  // passwords queued for (or being) hashed
  const std::string dummy_hash;              // verified against when a phone is unknown, so timing does not tell
  boost::asio::thread_pool hashing;
};

class Api {
 public:
  Api(Database& db, Hub& hub, UpdatePolicy& policy, ApiOptions options);
  ~Api();

  // Everything under the base path "/quillet" but the WebSocket.
  void handle(Request request, Respond respond);
  // What a request's body may be, from its head: its route's rule, or a small body's for a request no route
  // takes.
  BodyRule body_rule(std::string_view method, std::string_view path, Listener listener) const;

  // The token's session as the store knows it, or nullopt when the store failed; `done` runs on one of the
  // database's threads.
  void authenticate(const std::string& token, std::function<void(std::optional<Auth>)> done);
  // The same for a token's hash, without counting the check as a use of the session: a socket asks whether
  // its session has ended meanwhile.
  void recheck(const std::string& token_hash, std::function<void(std::optional<Auth>)> done);
  // When the session ends by itself (its idle time or its lifetime over), as it stood when `auth` was read.
  Clock::time_point session_end(const Auth& auth) const;

  Json update_info(const ClientIdentity& client) const { return policy_.info_for(client); }

  // An event another instance announced, for the sockets held here; runs on the store's listener.
  void hear(Store& store, const Event& event);
  // The messages of events a socket missed, read as their records are now, in order, in one of the account's
  // read turns: only "events.missed" when they come to more than `max_bytes` (past the first), so that the
  // client reads its list instead; nullopt when the store failed or too many of the account's reads wait
  // already. `done` runs on one of the database's threads.
  void replay(const std::string& account, std::vector<Hub::Recorded> missed, std::size_t max_bytes,
              std::function<void(std::optional<std::vector<std::string>>)> done);
  // Events may have been missed: every socket held here is closed so its client reconnects.
  void missed();

  // ---- For the handlers ----

  // Store work: its outcome, decided in one transaction. A failure it returns undoes what it wrote; what it
  // throws is an outage, answered INTERNAL (or STORAGE_FULL) and logged.
  using Work = std::function<Outcome(Store&)>;
  using AuthedWork = std::function<Outcome(Store&, const Auth&)>;

  // Answers the call with the work's outcome once it has committed. `token_hash`: the session the work checks
  // first, when it does (see Database::submit).
  void run(std::shared_ptr<Call> call, Work work, std::string token_hash = {});
  // The same for the signed-in user the request's token names; refused as the session's state says otherwise.
  void run_authed(std::shared_ptr<Call> call, AuthedWork work);
  // Answers the call (only its first answer counts).
  void finish(const std::shared_ptr<Call>& call, Outcome outcome);

  // Announces the event to the other instances and, once the work commits, to the sockets of the account here:
  // recorded in the hub before `answer` leaves, in commit order, and its message about `subject` (see
  // event_message) sent as the answer leaves.
  void tell(Store& store, Response& answer, Event event, Json subject);
  // Serves `rules` from now on, and tells the clients whose policy they change.
  void apply_rules(std::vector<UpdateRule> rules);

  Database& db() { return db_; }
  Hub& hub() { return hub_; }
  const UpdatePolicy& policy() const { return policy_; }
  const ApiOptions& options() const { return options_; }
  SignIns& sign_ins() { return sign_ins_; }

 private:
  struct Entry;
  struct Found;
  // The route that takes the request, with the segments it names.
  Found find(std::string_view method, std::string_view path, Listener listener) const;
  // Answers with `response`, whose items are a heavy read, once the account has a read turn for it.
  void finish_in_turn(const std::shared_ptr<Call>& call, Response response);
  // The token's session as a request may use it: one past its idle time or its lifetime is Revoked, and
  // a use is recorded often enough for the idle time to count.
  Auth session(Store& store, const std::string& hash, bool use = true) const;
  void check_session(std::string hash, bool use, std::function<void(std::optional<Auth>)> done);
  // An event's message as its record is now; nullopt when the record is gone or the event has none. A purge
  // has no record left: its message is the `ids` it names.
  static std::optional<json::object> read_message(Store& store, const std::string& account, Event::Kind kind,
                                                  const std::string& id, const std::vector<std::string>& ids);

  Database& db_;
  Hub& hub_;
  UpdatePolicy& policy_;
  ApiOptions options_;
  RateLimiter admin_failures_{10};  // wrong admin keys a minute, per client
  // Two lists or replays of an account at once: as many as its devices ask for after an outage, with a turn
  // left while one client is slow to take its list; twenty more waiting.
  ReadTurns reads_{2, 20};
  std::vector<Entry> routes_;
  SignIns sign_ins_;  // last: its threads end first, before what their work uses
};

}  // namespace quillet
