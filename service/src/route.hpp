#pragma once
// A request and its answer as the API sees them (no sockets, no Beast types), and a route: its entry in the
// table, which says all that is known of it before its handler runs, the call its handler answers, and what the
// handler's work comes to.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "errors.hpp"
#include "json.hpp"
#include "metrics.hpp"
#include "read_turns.hpp"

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
  // What this answer's change makes known, once it has committed: `committed` runs first, in the order the
  // changes committed, before the answer leaves (the events take their places in the hub then); `effects` as
  // the answer leaves, off the database thread (the pushes to the sockets, in those places' order).
  std::function<void()> committed, effects;
};

// Called exactly once per request, from any thread.
using Respond = std::function<void(Response)>;

// What a request came to: its answer, or an expected failure, answered as the error table says. Returned by a
// handler's store work, a failure also undoes what the work wrote; an answer with an error status does not.
using Outcome = std::variant<Response, ApiError>;

// Limits on a request's body, each with the reason for its size; each route's entry names its own.
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;  // a large spreadsheet snapshot, with room to spare
// Every body but a document's: a clipboard item of 32 KB escaped at worst six times over, a feedback entry.
constexpr std::size_t kSmallBody = 256 * 1024;
constexpr std::size_t kMaxRulesBody = 1024 * 1024;  // an operator's update rules

// How large a request's body may be, known from its head before the body is read. Past kSmallBody, a route
// that takes large bodies only from signed-in users has the token checked before the body is read.
struct BodyRule {
  std::size_t limit = kSmallBody;
  bool signed_in_beyond_small = false;
};

// One request being answered.
struct Call {
  Request req;
  Respond respond;
  std::vector<std::string> args;  // the path's segments its route's pattern names in braces, decoded, in order
  std::once_flag once;
  Metrics::RouteId route = Metrics::kUnknownRoute;
};

class Api;
// Answers the call, at once or once its work is done, always through Api::finish.
using Handler = void (*)(Api& api, const std::shared_ptr<Call>& call);

// A route's entry in the table: everything about it.
struct Route {
  struct Traits {
    bool admin = false;  // operators' only, under the admin key
    BodyRule body = {};
    bool save = false;  // its successful answers count as document saves
  };

  const char* method;
  // Under the base path; a segment in braces ("{id}") is the handler's, and names the route in the metrics.
  const char* pattern;
  Handler handler;
  Traits traits = {};
};

// Every route, gathered from the files of routes/, one per resource.
std::vector<Route> api_routes();

}  // namespace quillet
