#pragma once
// The service's operations as plain functions of a parsed request: no sockets, no Beast types.
#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "hub.hpp"
#include "metrics.hpp"
#include "rate_limit.hpp"
#include "read_turns.hpp"
#include "store.hpp"
#include "text.hpp"
#include "update_policy.hpp"

namespace quillet {

// Which routes a listener serves: the users' (the service's port), the operators' (the admin listener), or
// both (the admin interface served on the service's port, as its operator asked).
enum class Listener { Users, Operators, Both };

struct Request {
  std::string method;  // upper case, as sent
  std::string path;    // without the query
  std::string query;   // after the "?", as sent
  std::string authorization, product, platform, version, build;
  std::string peer;  // the client's address, for rate limits
  std::string body;
  Listener listener = Listener::Both;  // the routes of others' listeners are not found here
};

// The items of an answer's array too large to build whole: read a piece at a time, each once the piece before
// has gone out, in one of the account's read turns (see ReadTurns).
class ItemReader {
 public:
  explicit ItemReader(std::string account) : account_id(std::move(account)) {}
  virtual ~ItemReader() = default;
  // Hands `done`, on any thread, the next items, serialised and joined by commas: empty once there are no more,
  // nullopt when they could not be read.
  virtual void next(std::function<void(std::optional<std::string>)> done) = 0;

  const std::string account_id;
  ReadTurns::Turn turn;  // held until the reader goes
};

struct Response {
  Response(unsigned s = 200, std::optional<Json> b = std::nullopt) : status(s), body(std::move(b)) {}

  unsigned status;
  std::optional<Json> body;
  // A body that is not JSON (the metrics), sent as it is under `content_type` when `body` is empty.
  std::string text, content_type;
  Metrics::RouteId route = Metrics::kUnknownRoute;  // the route that answered, as the metrics count it
  // An array read as it is sent, the answer's first member, named `items_key`, before those of `body`: the
  // same text as if it were in `body`, without ever being whole in memory.
  std::shared_ptr<ItemReader> items;
  std::string items_key;
  // Pushes to other sockets that this answer's change causes; the caller runs them before it answers,
  // off the database thread.
  std::function<void()> effects;
};

// Called exactly once per request, from any thread.
using Respond = std::function<void(Response)>;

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

class Api {
 public:
  Api(Database& db, Hub& hub, UpdatePolicy& policy, ApiOptions options);
  ~Api();

  // Everything under the base path "/quillet" but the WebSocket.
  void handle(Request request, Respond respond);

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

  struct Call;
  struct Outcome;
  struct Route;

 private:
  using Work = std::function<void(Store&, Outcome&)>;
  using AuthedWork = std::function<void(Store&, const Auth&, Outcome&)>;

  // `token_hash`: the session the work checks first, when it does (see Database::submit).
  void run(std::shared_ptr<Call> call, Work work, std::string token_hash = {});
  void run_authed(std::shared_ptr<Call> call, AuthedWork work);
  void finish(const std::shared_ptr<Call>& call, Response response);
  // Answers with `response`, whose items are a heavy read, once the account has a read turn for it.
  void finish_in_turn(const std::shared_ptr<Call>& call, Response response);
  void fail(const std::shared_ptr<Call>& call, const ApiError& error);

  // The handlers, one file per resource under routes/.
  // client.cpp
  void health(std::shared_ptr<Call> call);
  void bootstrap(std::shared_ptr<Call> call);
  // auth.cpp
  void register_account(std::shared_ptr<Call> call);
  void login(std::shared_ptr<Call> call);
  void logout(std::shared_ptr<Call> call);
  // The token's session as a request may use it: one past its idle time or its lifetime is Revoked, and
  // a use is recorded often enough for the idle time to count.
  Auth session(Store& store, const std::string& hash, bool use = true) const;
  void check_session(std::string hash, bool use, std::function<void(std::optional<Auth>)> done);
  bool check_rate(const std::shared_ptr<Call>& call, const std::string& phone);
  // Runs `work` on the hashing threads, or answers 503 when too many passwords already wait there.
  void hash_then(const std::shared_ptr<Call>& call, std::function<void()> work);
  // documents.cpp
  void list_documents(std::shared_ptr<Call> call);
  void create_document(std::shared_ptr<Call> call);
  void update_document(std::shared_ptr<Call> call, std::string id);
  void delete_document(std::shared_ptr<Call> call, std::string id);
  // The account's use before a change that adds at most `bytes` and `documents`; nullopt when the change
  // cannot take it past its quota. Throws QuotaExceeded for a document past the count.
  std::optional<Usage> usage_before(Store& store, const std::string& account_id, long long bytes,
                                    long long documents) const;
  // Refuses a change that took the account from `before` past its quota, once its oldest versions have made
  // what room they can: they go first, so that an ordinary user never meets the quota.
  void keep_within_quota(Store& store, const std::string& account_id, const std::optional<Usage>& before) const;
  // versions.cpp
  void list_versions(std::shared_ptr<Call> call, std::string id);
  void show_version(std::shared_ptr<Call> call, std::string id, std::string number);
  void restore_version(std::shared_ptr<Call> call, std::string id, std::string number);
  void list_trash(std::shared_ptr<Call> call);
  void restore_from_trash(std::shared_ptr<Call> call, std::string id);
  void purge_from_trash(std::shared_ptr<Call> call, std::string id);
  void empty_trash(std::shared_ptr<Call> call);
  // Tells every socket of the account that these deleted documents were removed for good.
  void tell_purged(Store& store, Outcome& out, const std::string& account, std::vector<std::string> ids);
  // How long a deleted document stays in the trash, in whole days rounded up, as clients tell their users.
  long long keep_days() const;
  // clipboard.cpp
  void latest_clipboard(std::shared_ptr<Call> call);
  void publish_clipboard(std::shared_ptr<Call> call);
  // feedback.cpp
  void create_feedback(std::shared_ptr<Call> call);
  void list_feedback(std::shared_ptr<Call> call);
  void unread_feedback(std::shared_ptr<Call> call);
  void mark_feedback_read(std::shared_ptr<Call> call);
  // admin.cpp
  void admin_list_feedback(std::shared_ptr<Call> call);
  void admin_reply_feedback(std::shared_ptr<Call> call, std::string id);
  void admin_account(std::shared_ptr<Call> call, std::string action);
  void admin_document_versions(std::shared_ptr<Call> call, std::string id);
  void admin_restore_version(std::shared_ptr<Call> call, std::string id, std::string number);
  void admin_show_rules(std::shared_ptr<Call> call);
  void admin_set_rules(std::shared_ptr<Call> call);
  // metrics.cpp
  void metrics(std::shared_ptr<Call> call);

  void apply_rules(std::vector<UpdateRule> rules);
  VersionLimits version_limits() const;
  // Announces the event to the other instances and, once the work commits, sends its message about `subject`
  // (see event_message) to every socket of the account here.
  void tell(Store& store, Outcome& out, Event event, Json subject);
  // An event's message as its record is now; nullopt when the record is gone or the event has none. A purge
  // has no record left: its message is the `ids` it names.
  static std::optional<json::object> read_message(Store& store, const std::string& account, Event::Kind kind,
                                                  const std::string& id, const std::vector<std::string>& ids);

  Database& db_;
  Hub& hub_;
  UpdatePolicy& policy_;
  ApiOptions options_;
  // Sign-in attempts count per address, per phone from each address, and per phone from everywhere, far
  // looser: a stranger's wrong passwords use up their own allowance for a phone, not its owner's.
  RateLimiter by_address_, by_phone_address_, by_phone_;
  RateLimiter admin_failures_{10};  // wrong admin keys a minute, per client
  // Two lists or replays of an account at once: as many as its devices ask for after an outage, with a turn
  // left while one client is slow to take its list; twenty more waiting.
  ReadTurns reads_{2, 20};
  std::atomic<unsigned> hashing_waiting_{0};  // passwords queued for (or being) hashed
  std::string dummy_hash_;                    // verified against when a phone is unknown, so timing does not tell
  boost::asio::thread_pool hashing_;
  std::vector<Route> routes_;
};

}  // namespace quillet
