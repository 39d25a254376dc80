// The plumbing every route shares: finding a request's route, store work and its outcome, authentication, and
// the events other instances announce. The routes and their handlers live in routes/, one file per resource.
#include "api.hpp"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <thread>

#include "crypto.hpp"
#include "events.hpp"
#include "records.hpp"

namespace quillet {

namespace {

// Turns each %XX into its byte and copies the rest as it stands: "a%20b" becomes "a b", while '+'
// stays '+'. A '%' without two hex digits after it gives nullopt, which handle() treats as a part
// that does not match.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // For "%4" both i + 2 and the size are 2, so the test stops before reading past the end. The
    // casts are needed because isxdigit is undefined for a negative char.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return std::nullopt;
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// The views point into the caller's string, which must outlive them. "/a/b" gives "a" and "b"; a
// trailing slash adds an empty last part, so "/a/" has two parts. A path that does not start with
// '/' gives none and so matches no route.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 1;
  if (path.empty() || path[0] != '/') return parts;
  // i runs one past the last character so that the final part, which no slash ends, is pushed too.
  for (std::size_t i = 1; i <= path.size(); ++i)
    if (i == path.size() || path[i] == '/') {
      parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  return parts;
}

bool is_capture(std::string_view part) {
  return part.size() > 2 && part.front() == '{' && part.back() == '}';
}

Response answer(Outcome outcome) {
  if (auto* error = std::get_if<ApiError>(&outcome)) return Response{http_status(error->code), error_body(*error)};
  return std::move(std::get<Response>(outcome));
}

// Thrown past the store by work that failed, so that the store undoes what it wrote.
struct UndoWrites {};

}  // namespace

struct Api::Entry {
  Route route;
  std::vector<std::string_view> parts;  // of the pattern
  Metrics::RouteId counted;
};

struct Api::Found {
  const Entry* entry = nullptr;
  std::vector<std::string> args;
  bool path_known = false;  // some route has the path, if not the method
};

SignIns::SignIns(double per_minute)
    : by_address(per_minute),
      by_phone_address(per_minute),
      by_phone(per_minute * 10),
      dummy_hash(hash_password(random_token())),
      hashing(std::max(1u, std::thread::hardware_concurrency())) {}

Api::Api(Database& db, Hub& hub, UpdatePolicy& policy, ApiOptions options)
    : db_(db), hub_(hub), policy_(policy), options_(std::move(options)), sign_ins_(options_.auth_per_minute) {
  for (Route& route : api_routes()) {
    // A route counts under its pattern, never its path: ids would make a series per document.
    const std::string label = std::string(route.method) + ' ' + (route.pattern + std::strlen("/quillet"));
    routes_.push_back({route, split_path(route.pattern), quillet::metrics().route(label, route.traits.save)});
  }
  // A word of the API before an id in the same place: "deleted" is never a document's id (ids are UUIDs).
  const auto captures = [](const Entry& e) {
    std::string mask;
    for (const auto part : e.parts) mask += is_capture(part) ? '1' : '0';
    return mask;
  };
  std::stable_sort(routes_.begin(), routes_.end(), [&](const Entry& a, const Entry& b) {
    return a.parts.size() != b.parts.size() ? a.parts.size() < b.parts.size() : captures(a) < captures(b);
  });
}

Api::~Api() = default;

Api::Found Api::find(std::string_view method, std::string_view path, Listener listener) const {
  const auto parts = split_path(path);
  Found found;
  for (const auto& entry : routes_) {
    if (entry.parts.size() != parts.size()) continue;
    if (entry.route.traits.admin ? listener == Listener::Users : listener == Listener::Operators) continue;
    std::vector<std::string> args;
    bool match = true;
    for (std::size_t i = 0; match && i < parts.size(); ++i) {
      if (is_capture(entry.parts[i])) {
        auto decoded = percent_decode(parts[i]);
        if (!decoded || decoded->empty())
          match = false;
        else
          args.push_back(std::move(*decoded));
      } else {
        match = parts[i] == entry.parts[i];
      }
    }
    if (!match) continue;
    found.path_known = true;
    if (method != entry.route.method) continue;
    found.entry = &entry;
    found.args = std::move(args);
    return found;
  }
  return found;
}

BodyRule Api::body_rule(std::string_view method, std::string_view path, Listener listener) const {
  const Found found = find(method, path, listener);
  return found.entry ? found.entry->route.traits.body : BodyRule{};
}

void Api::handle(Request request, Respond respond) {
  auto call = std::make_shared<Call>();
  call->req = std::move(request);
  call->respond = std::move(respond);
  try {
    Found found = find(call->req.method, call->req.path, call->req.listener);
    if (!found.entry)
      return finish(
          call, found.path_known ? ApiError(ErrorCode::MethodNotAllowed) : ApiError(ErrorCode::NotFound, "接口不存在"));
    const Entry& entry = *found.entry;
    call->route = entry.counted;
    call->args = std::move(found.args);
    if (entry.route.traits.admin) {
      // Operators only: the key from the configuration, compared in constant time.
      const std::string_view key = bearer_token(call->req.authorization);
      if (options_.admin_key.empty() || !constant_time_equal(key, options_.admin_key)) {
        // Guessing is slowed to a few tries a minute from one client, and every try within that is logged.
        if (!admin_failures_.allow(address_key(call->req.peer))) return finish(call, ApiError(ErrorCode::RateLimited));
        std::cerr << "admin: a wrong key from " << call->req.peer << " for " << call->req.method << ' '
                  << call->req.path << '\n';
        return finish(call, ApiError(ErrorCode::Unauthorized, "需要管理员密钥"));
      }
    }
    entry.route.handler(*this, call);
  } catch (const std::exception& e) {
    std::cerr << "request failed: " << e.what() << '\n';
    finish(call, ApiError(ErrorCode::Internal));
  }
}

void Api::finish(const std::shared_ptr<Call>& call, Outcome outcome) {
  std::call_once(call->once, [&] {
    Response response = answer(std::move(outcome));
    // A required update rides on every answer, failures included, so any request can stop an old client.
    if (policy_.may_require() && response.body && response.body->is_object() &&
        call->req.path.rfind("/quillet/admin", 0) != 0) {
      Json info = policy_.info_for({call->req.product, call->req.platform, call->req.version, call->req.build});
      const json::string* policy = string_member(info, "policy");
      if (policy && *policy == "required") response.body->get_object()["update"] = std::move(info);
    }
    response.route = call->route;
    call->respond(std::move(response));
  });
}

void Api::finish_in_turn(const std::shared_ptr<Call>& call, Response response) {
  auto held = std::make_shared<Response>(std::move(response));
  const bool taken = reads_.take(held->items->account_id, [this, call, held](ReadTurns::Turn turn) {
    held->items->turn = std::move(turn);
    finish(call, std::move(*held));
  });
  if (!taken) finish(call, ApiError(ErrorCode::RateLimited));
}

void Api::run(std::shared_ptr<Call> call, Work work, std::string token_hash) {
  struct Ran {
    std::optional<Outcome> outcome;
    bool disk_full = false;
  };
  auto ran = std::make_shared<Ran>();
  db_.submit(
      [work = std::move(work), ran](Store& store) {
        *ran = Ran{};  // the store may run the work again after a conflict with another writer
        try {
          ran->outcome = work(store);
        } catch (const std::exception& e) {
          std::cerr << "request failed: " << e.what() << '\n';
          ran->disk_full = dynamic_cast<const StorageFull*>(&e) != nullptr;
          throw;
        }
        if (std::holds_alternative<ApiError>(*ran->outcome)) throw UndoWrites{};  // a failure keeps no writes
      },
      [this, call, ran](Database::Result result) {
        if (ran->outcome && std::holds_alternative<ApiError>(*ran->outcome))
          return finish(call, std::move(*ran->outcome));
        if (result == Database::Result::DiskFull || ran->disk_full)
          return finish(call, ApiError(ErrorCode::StorageFull));
        if (result != Database::Result::Committed || !ran->outcome) return finish(call, ApiError(ErrorCode::Internal));
        Response& response = std::get<Response>(*ran->outcome);
        // Here, on the one thread that hears every commit in order: two saves of a document, answered on
        // different connections, reach every socket in the order they committed, and a socket opened once
        // the answer is in does not hear its event again.
        if (response.committed) std::exchange(response.committed, nullptr)();
        if (response.items) return finish_in_turn(call, std::move(response));
        finish(call, std::move(response));
      },
      std::move(token_hash));
}

void Api::run_authed(std::shared_ptr<Call> call, AuthedWork work) {
  const std::string token(bearer_token(call->req.authorization));
  if (token.empty()) return finish(call, ApiError(ErrorCode::Unauthorized));
  std::string hash = token_hash(token);
  run(
      std::move(call),
      [this, hash, work = std::move(work)](Store& store) -> Outcome {
        const Auth auth = session(store, hash);
        switch (auth.kind) {
          case Auth::Kind::Ok:
            return work(store, auth);
          case Auth::Kind::Revoked:
            return ApiError(ErrorCode::SessionRevoked);
          case Auth::Kind::Disabled:
            return ApiError(ErrorCode::AccountDisabled);
          case Auth::Kind::Unknown:
            break;
        }
        return ApiError(ErrorCode::Unauthorized);
      },
      hash);
}

Auth Api::session(Store& store, const std::string& hash, bool use) const {
  Auth auth = store.authenticate(hash);
  if (auth.kind != Auth::Kind::Ok) return auth;
  const auto now = Clock::now();
  if (auth.created_at < iso_time(now - options_.session_lifetime) ||
      (!auth.last_used_at.empty() && auth.last_used_at < iso_time(now - options_.session_idle))) {
    auth.kind = Auth::Kind::Revoked;  // the client signs in again, as after any ended session
    return auth;
  }
  // A write a day at most (a request's writes are what it costs), which the idle time cannot notice.
  const auto touch_every = std::min<std::chrono::seconds>(options_.session_idle / 90, std::chrono::hours(24));
  if (use && (auth.last_used_at.empty() || auth.last_used_at < iso_time(now - touch_every)))
    store.touch_session(auth.session_id, iso_time(now));
  return auth;
}

Clock::time_point Api::session_end(const Auth& auth) const {
  // Unreadable time stamps end nothing here: the requests' own check, on the same texts, decides then.
  Clock::time_point end = Clock::time_point::max();
  if (const auto created = parse_iso_time(auth.created_at)) end = *created + options_.session_lifetime;
  if (const auto used = parse_iso_time(auth.last_used_at)) end = std::min(end, *used + options_.session_idle);
  return end;
}

void Api::check_session(std::string hash, bool use, std::function<void(std::optional<Auth>)> done) {
  auto auth = std::make_shared<Auth>();
  db_.submit([this, hash = std::move(hash), use, auth](Store& store) { *auth = session(store, hash, use); },
             [auth, done = std::move(done)](Database::Result r) {
               done(r == Database::Result::Committed ? std::optional<Auth>(*auth) : std::nullopt);
             });
}

void Api::authenticate(const std::string& token, std::function<void(std::optional<Auth>)> done) {
  check_session(token_hash(token), true, std::move(done));
}

void Api::recheck(const std::string& hash, std::function<void(std::optional<Auth>)> done) {
  check_session(hash, false, std::move(done));
}

void Api::tell(Store& store, Response& answer, Event event, Json subject) {
  store.announce(event);
  struct Told {
    Event event;
    json::object message;
    std::optional<Hub::Publication> publication;
  };
  json::object message = event_message(event.kind, std::move(subject));
  auto told = std::make_shared<Told>(Told{std::move(event), std::move(message), std::nullopt});
  answer.committed = [this, told] { told->publication.emplace(hub_.record_event(told->event)); };
  // Runs once: the message can be handed over rather than copied.
  answer.effects = [told] {
    if (told->publication)
      told->publication->send([&] { return std::optional<json::object>(std::move(told->message)); });
  };
}

// The new rules go in first, because refresh_updates() is given a function that asks policy_ about
// a client.
void Api::apply_rules(std::vector<UpdateRule> rules) {
  policy_.replace(std::move(rules));
  hub_.refresh_updates([this](const ClientIdentity& c) { return policy_.info_for(c); });
}

std::optional<json::object> Api::read_message(Store& store, const std::string& account, Event::Kind kind,
                                              const std::string& id, const std::vector<std::string>& ids) {
  using K = Event::Kind;
  switch (kind) {
    case K::DocumentCreated:
    case K::DocumentUpdated:
      // The document as it is now: a later save may already have replaced the one announced.
      if (const auto doc = store.document(account, id)) return event_message(kind, document_json(*doc));
      return std::nullopt;
    case K::DocumentDeleted:
      return event_message(kind, json::string(id));
    case K::DocumentsPurged:
      return event_message(kind, json::array(ids.begin(), ids.end()));
    case K::Clipboard:
      if (const auto item = store.clipboard(account)) return event_message(kind, clipboard_json(*item));
      return std::nullopt;
    case K::FeedbackReplied:
      if (const auto f = store.feedback_item(id)) return event_message(kind, feedback_json(*f));
      return std::nullopt;
    case K::Close:
    case K::Rules:
      return std::nullopt;
  }
  return std::nullopt;
}

void Api::hear(Store& store, const Event& e) {
  using K = Event::Kind;
  switch (e.kind) {
    case K::Close:
      // With a session named, only its sockets: that session signed out.
      if (e.close_code == 1008 || e.close_code == 4003)
        hub_.close(e.account_id, static_cast<std::uint16_t>(e.close_code), e.closed_session);
      return;
    case K::Rules:
      if (const auto text = store.update_rules())
        if (const auto j = parse_json(*text)) return apply_rules(parse_update_rules(*j));
      return;
    default:
      // Recorded for every account, so that a socket joining here later hears it; read only for accounts with
      // a socket here: most events concern sockets other instances hold.
      hub_.publish(e, [&] { return read_message(store, e.account_id, e.kind, e.id, e.ids); });
  }
}

void Api::replay(const std::string& account, std::vector<Hub::Recorded> missed, std::size_t max_bytes,
                 std::function<void(std::optional<std::vector<std::string>>)> done) {
  auto read = [this, account, missed = std::move(missed), max_bytes, done](ReadTurns::Turn turn) {
    auto messages = std::make_shared<std::vector<std::string>>();
    db_.submit(
        [account, missed, max_bytes, messages](Store& store) {
          messages->clear();
          std::size_t bytes = 0;
          for (std::size_t i = 0; i < missed.size(); ++i) {
            const Hub::Recorded& e = missed[i];
            // A created document saved again since reads the same as its later save: sent once, as created.
            const bool told_as_created = e.kind == Event::Kind::DocumentUpdated &&
                                         std::any_of(missed.begin(), missed.begin() + static_cast<std::ptrdiff_t>(i),
                                                     [&](const Hub::Recorded& m) {
                                                       return m.kind == Event::Kind::DocumentCreated && m.id == e.id;
                                                     });
            if (told_as_created) continue;
            if (auto message = read_message(store, account, e.kind, e.id, e.ids)) {
              (*message)["position"] = e.position_text;
              messages->push_back(json::serialize(*message));
              bytes += messages->back().size();
            }
            // Its list, streamed, costs the service a document's text at a time, where this would be them all.
            if (bytes > max_bytes && messages->size() > 1) {
              *messages = {kEventsMissed};
              return;
            }
          }
        },
        [messages, done, turn = std::move(turn)](Database::Result r) {
          done(r == Database::Result::Committed ? std::optional<std::vector<std::string>>(std::move(*messages))
                                                : std::nullopt);
        });
  };
  if (!reads_.take(account, read)) done(std::nullopt);
}

void Api::missed() {
  // 1012 (service restart): the clients come back at once and read afresh what they rely on, since what they
  // missed cannot be replayed from here.
  hub_.forget_all();
  hub_.close_all(1012);
}

}  // namespace quillet
