// The plumbing every route shares: the route table, store work and its outcome, authentication, errors, and
// the events other instances announce. The handlers live in routes/, one file per resource.
#include "api.hpp"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <thread>

#include "crypto.hpp"
#include "events.hpp"
#include "routes/common.hpp"
#include "text.hpp"

namespace quillet {

namespace {

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return std::nullopt;
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 1;
  if (path.empty() || path[0] != '/') return parts;
  for (std::size_t i = 1; i <= path.size(); ++i)
    if (i == path.size() || path[i] == '/') {
      parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  return parts;
}

}  // namespace

Api::Api(Database& db, Hub& hub, UpdatePolicy& policy, ApiOptions options)
    : db_(db),
      hub_(hub),
      policy_(policy),
      options_(std::move(options)),
      by_address_(options_.auth_per_minute),
      by_phone_address_(options_.auth_per_minute),
      by_phone_(options_.auth_per_minute * 10),
      dummy_hash_(hash_password(random_token())),
      hashing_(std::max(1u, std::thread::hardware_concurrency())) {
  auto h0 = [this](void (Api::*f)(std::shared_ptr<Call>)) {
    return [this, f](std::shared_ptr<Call> c, std::vector<std::string>) { (this->*f)(std::move(c)); };
  };
  auto h1 = [this](void (Api::*f)(std::shared_ptr<Call>, std::string)) {
    return [this, f](std::shared_ptr<Call> c, std::vector<std::string> a) { (this->*f)(std::move(c), a.at(0)); };
  };
  auto h2 = [this](void (Api::*f)(std::shared_ptr<Call>, std::string, std::string)) {
    return
        [this, f](std::shared_ptr<Call> c, std::vector<std::string> a) { (this->*f)(std::move(c), a.at(0), a.at(1)); };
  };
  routes_ = {
      {"GET", {"quillet", "health"}, false, h0(&Api::health)},
      {"GET", {"quillet", "api", "client", "bootstrap"}, false, h0(&Api::bootstrap)},
      {"POST", {"quillet", "api", "auth", "register"}, false, h0(&Api::register_account)},
      {"POST", {"quillet", "api", "auth", "login"}, false, h0(&Api::login)},
      {"POST", {"quillet", "api", "auth", "logout"}, false, h0(&Api::logout)},
      {"GET", {"quillet", "api", "documents"}, false, h0(&Api::list_documents)},
      {"POST", {"quillet", "api", "documents"}, false, h0(&Api::create_document)},
      // Before the routes of one document: "deleted" is never a document's id (ids are UUIDs).
      {"GET", {"quillet", "api", "documents", "deleted"}, false, h0(&Api::list_trash)},
      {"DELETE", {"quillet", "api", "documents", "deleted"}, false, h0(&Api::empty_trash)},
      {"POST", {"quillet", "api", "documents", "deleted", "*", "restore"}, false, h1(&Api::restore_from_trash)},
      {"DELETE", {"quillet", "api", "documents", "deleted", "*"}, false, h1(&Api::purge_from_trash)},
      {"GET", {"quillet", "api", "documents", "*", "versions"}, false, h1(&Api::list_versions)},
      {"GET", {"quillet", "api", "documents", "*", "versions", "*"}, false, h2(&Api::show_version)},
      {"POST", {"quillet", "api", "documents", "*", "versions", "*", "restore"}, false, h2(&Api::restore_version)},
      {"PATCH", {"quillet", "api", "documents", "*"}, false, h1(&Api::update_document)},
      {"DELETE", {"quillet", "api", "documents", "*"}, false, h1(&Api::delete_document)},
      {"GET", {"quillet", "api", "clipboard"}, false, h0(&Api::latest_clipboard)},
      {"POST", {"quillet", "api", "clipboard"}, false, h0(&Api::publish_clipboard)},
      {"POST", {"quillet", "api", "feedback"}, false, h0(&Api::create_feedback)},
      {"GET", {"quillet", "api", "feedback"}, false, h0(&Api::list_feedback)},
      {"GET", {"quillet", "api", "feedback", "unread-count"}, false, h0(&Api::unread_feedback)},
      {"POST", {"quillet", "api", "feedback", "read"}, false, h0(&Api::mark_feedback_read)},
      {"GET", {"quillet", "admin", "feedback"}, true, h0(&Api::admin_list_feedback)},
      {"POST", {"quillet", "admin", "feedback", "*", "reply"}, true, h1(&Api::admin_reply_feedback)},
      {"POST", {"quillet", "admin", "accounts", "*"}, true, h1(&Api::admin_account)},
      {"GET", {"quillet", "admin", "documents", "*", "versions"}, true, h1(&Api::admin_document_versions)},
      {"POST",
       {"quillet", "admin", "documents", "*", "versions", "*", "restore"},
       true,
       h2(&Api::admin_restore_version)},
      {"GET", {"quillet", "admin", "update-rules"}, true, h0(&Api::admin_show_rules)},
      {"PUT", {"quillet", "admin", "update-rules"}, true, h0(&Api::admin_set_rules)},
      {"GET", {"quillet", "metrics"}, true, h0(&Api::metrics)},
  };
  // A route counts under its pattern, never its path: ids would make a series per document.
  for (auto& route : routes_) {
    std::string label = std::string(route.method) + ' ';
    for (std::size_t i = 1; i < route.pattern.size(); ++i) {
      const std::string_view part = route.pattern[i], before = route.pattern[i - 1];
      label += '/';
      label += part != "*" ? part : before == "versions" ? "{number}" : before == "accounts" ? "{action}" : "{id}";
    }
    // The saves operators watch: an edit, and a version restored over the document.
    const bool save = label == "PATCH /api/documents/{id}" || label.ends_with("/versions/{number}/restore");
    route.counted = quillet::metrics().route(label, save);
  }
}

Api::~Api() {
  hashing_.join();
}

void Api::finish(const std::shared_ptr<Call>& call, Response response) {
  std::call_once(call->once, [&] {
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
  if (!taken) fail(call, ApiError(ErrorCode::RateLimited));
}

void Api::fail(const std::shared_ptr<Call>& call, const ApiError& error) {
  finish(call, Response{http_status(error.code), error_body(error)});
}

void Api::run(std::shared_ptr<Call> call, Work work, std::string token_hash) {
  auto outcome = std::make_shared<Outcome>();
  db_.submit(
      [work = std::move(work), outcome](Store& store) {
        *outcome = Outcome{};  // the store may run the work again after a conflict with another writer
        try {
          work(store, *outcome);
        } catch (const ApiError& e) {
          outcome->error = e;
          throw;  // undo whatever the work wrote before it failed
        } catch (const StorageFull& e) {
          std::cerr << "request failed: " << e.what() << '\n';
          outcome->error = ApiError(ErrorCode::StorageFull);
          throw;
        } catch (const std::exception& e) {
          std::cerr << "request failed: " << e.what() << '\n';
          throw;
        }
        if (outcome->error) throw ApiError(*outcome->error);  // a failure never keeps partial writes
      },
      [this, call, outcome](Database::Result result) {
        if (outcome->error) return fail(call, *outcome->error);
        if (result == Database::Result::DiskFull) return fail(call, ApiError(ErrorCode::StorageFull));
        if (result != Database::Result::Committed || !outcome->response)
          return fail(call, ApiError(ErrorCode::Internal));
        outcome->response->effects = std::move(outcome->after_commit);
        if (outcome->response->items) return finish_in_turn(call, std::move(*outcome->response));
        finish(call, std::move(*outcome->response));
      },
      std::move(token_hash));
}

void Api::run_authed(std::shared_ptr<Call> call, AuthedWork work) {
  const std::string token(bearer_token(call->req.authorization));
  if (token.empty()) return fail(call, ApiError(ErrorCode::Unauthorized));
  std::string hash = token_hash(token);
  run(
      std::move(call),
      [this, hash, work = std::move(work)](Store& store, Outcome& out) {
        const Auth auth = session(store, hash);
        switch (auth.kind) {
          case Auth::Kind::Unknown:
            return out.fail(ErrorCode::Unauthorized);
          case Auth::Kind::Revoked:
            return out.fail(ErrorCode::SessionRevoked);
          case Auth::Kind::Disabled:
            return out.fail(ErrorCode::AccountDisabled);
          case Auth::Kind::Ok:
            return work(store, auth, out);
        }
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

void Api::handle(Request request, Respond respond) {
  auto call = std::make_shared<Call>();
  call->req = std::move(request);
  call->respond = std::move(respond);
  const std::string& method = call->req.method;
  const auto parts = split_path(call->req.path);

  bool path_known = false;
  try {
    for (const auto& route : routes_) {
      if (route.pattern.size() != parts.size()) continue;
      std::vector<std::string> args;
      bool match = true;
      for (std::size_t i = 0; match && i < parts.size(); ++i) {
        if (std::string_view(route.pattern[i]) == "*") {
          auto decoded = percent_decode(parts[i]);
          if (!decoded || decoded->empty())
            match = false;
          else
            args.push_back(std::move(*decoded));
        } else {
          match = parts[i] == route.pattern[i];
        }
      }
      if (!match || (route.admin ? call->req.listener == Listener::Users : call->req.listener == Listener::Operators))
        continue;
      path_known = true;
      if (method != route.method) continue;
      call->route = route.counted;
      if (route.admin) {
        // Operators only: the key from the configuration, compared in constant time.
        const std::string_view key = bearer_token(call->req.authorization);
        if (options_.admin_key.empty() || !constant_time_equal(key, options_.admin_key)) {
          // Guessing is slowed to a few tries a minute from one client, and every try within that is logged.
          if (!admin_failures_.allow(address_key(call->req.peer))) return fail(call, ApiError(ErrorCode::RateLimited));
          std::cerr << "admin: a wrong key from " << call->req.peer << " for " << method << ' ' << call->req.path
                    << '\n';
          return fail(call, ApiError(ErrorCode::Unauthorized, "需要管理员密钥"));
        }
      }
      return route.handler(call, std::move(args));
    }
    fail(call, path_known ? ApiError(ErrorCode::MethodNotAllowed) : ApiError(ErrorCode::NotFound, "接口不存在"));
  } catch (const ApiError& e) {
    fail(call, e);
  } catch (const std::exception& e) {
    std::cerr << "request failed: " << e.what() << '\n';
    fail(call, ApiError(ErrorCode::Internal));
  }
}

VersionLimits Api::version_limits() const {
  return VersionLimits{options_.versions_keep, iso_time(Clock::now() - options_.versions_max_age)};
}

void Api::tell(Store& store, Outcome& out, Event event, Json subject) {
  store.announce(event);
  json::object message = event_message(event.kind, std::move(subject));
  // Runs once, after the commit: the message can be handed over rather than copied.
  out.after_commit = [this, event = std::move(event), message = std::move(message)]() mutable {
    hub_.publish(event, [&] { return std::optional<json::object>(std::move(message)); });
  };
}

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
