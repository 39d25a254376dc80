#include "api.hpp"

#include <boost/asio/post.hpp>
#include <iostream>
#include <mutex>
#include <thread>

#include "config.hpp"
#include "crypto.hpp"
#include "text.hpp"

namespace quillet {

namespace {

// Limits, each with the reason for its size.
constexpr std::size_t kMaxTitleChars = 500;        // a title is a line, not a document
constexpr std::size_t kMaxTypeChars = 64;          // type names are short words
constexpr std::size_t kMaxPhoneChars = 32;         // longer than any phone number with a country prefix
constexpr std::size_t kMaxPasswordBytes = 1024;    // Argon2 cost must not grow with hostile input
constexpr std::size_t kMaxClipboardBytes = 32768;  // what clients promise to send at most
constexpr std::size_t kMaxDeviceIdChars = 128;     // a UUID with room to spare
constexpr std::size_t kMaxFeedbackChars = 2000;    // the feedback form's own limit
constexpr std::size_t kMaxReplyChars = 10000;      // operators write longer, but not books

std::string now() {
  return iso_time(Clock::now());
}

json::object parse_object(const std::string& body) {
  // Rejects ill-formed UTF-8 too, so nothing that is not text reaches the store.
  std::optional<Json> j = parse_json(body);
  if (!j) throw ApiError(ErrorCode::BadRequest, "请求内容不是有效的 JSON");
  if (!j->is_object()) throw ApiError(ErrorCode::BadRequest, "请求内容必须是 JSON 对象");
  return std::move(j->get_object());
}

const Json* field(const json::object& body, const char* key) {
  const Json* v = body.if_contains(key);
  return !v || v->is_null() ? nullptr : v;
}

std::string required_string(const json::object& body, const char* key) {
  const Json* v = field(body, key);
  if (!v) throw ApiError(ErrorCode::BadRequest, std::string("缺少字段 ") + key);
  if (!v->is_string()) throw ApiError(ErrorCode::BadRequest, std::string("字段 ") + key + " 必须是字符串");
  return std::string(v->get_string());
}

std::optional<std::string> optional_string(const json::object& body, const char* key) {
  if (!field(body, key)) return std::nullopt;
  return required_string(body, key);
}

std::size_t chars(const std::string& s) {
  return utf8_length(s).value_or(s.size());
}

std::string checked_title(const std::string& title) {
  if (chars(title) > kMaxTitleChars) throw ApiError(ErrorCode::BadRequest, "标题不能超过 500 个字符");
  return title;
}

Json document_json(const DocumentRecord& d) {
  return json::object{{"id", d.id},     {"title", d.title},          {"content", d.content},
                      {"type", d.type}, {"createdAt", d.created_at}, {"updatedAt", d.updated_at},
                      {"revision", d.revision}};
}

Json clipboard_json(const ClipboardRecord& c) {
  return json::object{{"id", c.id},
                      {"content", c.content},
                      {"sourceDeviceId", c.source_device_id},
                      {"createdAt", c.created_at},
                      {"expiresAt", c.expires_at}};
}

Json feedback_json(const FeedbackRecord& f, bool with_account = false) {
  json::object j{
      {"id", f.id}, {"content", f.content}, {"reply", f.reply}, {"read", f.read}, {"createdAt", f.created_at}};
  if (!f.replied_at.empty()) j["repliedAt"] = f.replied_at;
  if (with_account) j["phone"] = f.phone;
  return j;
}

Json user_json(const Account& a) {
  return json::object{{"id", a.id}, {"phone", a.phone}, {"createdAt", a.created_at}};
}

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

std::string bearer_token(const std::string& authorization) {
  constexpr std::string_view prefix = "Bearer ";
  if (authorization.size() <= prefix.size() || authorization.compare(0, prefix.size(), prefix) != 0) return {};
  return authorization.substr(prefix.size());
}

}  // namespace

struct Api::Route {
  const char* method;
  std::vector<const char*> pattern;  // "*" captures one segment
  bool admin;
  std::function<void(std::shared_ptr<Call>, std::vector<std::string>)> handler;
};

struct Api::Call {
  Request req;
  Respond respond;
  std::once_flag once;
};

// What one unit of store work decided: an answer or an error, and what to push once it is durable.
struct Api::Outcome {
  std::optional<Response> response;
  std::optional<ApiError> error;
  std::function<void()> after_commit;

  void ok(Json body, unsigned status = 200) { response = Response{status, std::move(body)}; }
  void fail(ErrorCode code, std::string message = {}) { error = ApiError(code, std::move(message)); }
};

Api::Api(Database& db, Hub& hub, UpdatePolicy& policy, ApiOptions options)
    : db_(db),
      hub_(hub),
      policy_(policy),
      options_(std::move(options)),
      by_address_(options_.auth_per_minute),
      by_phone_(options_.auth_per_minute),
      dummy_hash_(hash_password(random_token())),
      hashing_(std::max(1u, std::thread::hardware_concurrency())) {
  auto h0 = [this](void (Api::*f)(std::shared_ptr<Call>)) {
    return [this, f](std::shared_ptr<Call> c, std::vector<std::string>) { (this->*f)(std::move(c)); };
  };
  auto h1 = [this](void (Api::*f)(std::shared_ptr<Call>, std::string)) {
    return [this, f](std::shared_ptr<Call> c, std::vector<std::string> a) { (this->*f)(std::move(c), a.at(0)); };
  };
  auto h2 = [this](void (Api::*f)(std::shared_ptr<Call>, std::string, std::string)) {
    return [this, f](std::shared_ptr<Call> c, std::vector<std::string> a) {
      (this->*f)(std::move(c), a.at(0), a.at(1));
    };
  };
  routes_ = {
      {"GET", {"quillet", "health"}, false, h0(&Api::health)},
      {"GET", {"quillet", "api", "client", "bootstrap"}, false, h0(&Api::bootstrap)},
      {"POST", {"quillet", "api", "auth", "register"}, false, h0(&Api::register_account)},
      {"POST", {"quillet", "api", "auth", "login"}, false, h0(&Api::login)},
      {"GET", {"quillet", "api", "documents"}, false, h0(&Api::list_documents)},
      {"POST", {"quillet", "api", "documents"}, false, h0(&Api::create_document)},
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
      {"POST", {"quillet", "admin", "documents", "*", "versions", "*", "restore"}, true,
       h2(&Api::admin_restore_version)},
      {"GET", {"quillet", "admin", "update-rules"}, true, h0(&Api::admin_show_rules)},
      {"PUT", {"quillet", "admin", "update-rules"}, true, h0(&Api::admin_set_rules)},
  };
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
    call->respond(std::move(response));
  });
}

void Api::fail(const std::shared_ptr<Call>& call, const ApiError& error) {
  finish(call,
         Response{http_status(error.code),
                  json::object{{"error", code_name(error.code)},
                               {"message", error.message.empty() ? default_message(error.code) : error.message}}});
}

void Api::run(std::shared_ptr<Call> call, Work work) {
  auto outcome = std::make_shared<Outcome>();
  db_.submit(
      [work = std::move(work), outcome](Store& store) {
        *outcome = Outcome{};  // the store may run the work again after a conflict with another writer
        try {
          work(store, *outcome);
        } catch (const ApiError& e) {
          outcome->error = e;
          throw;  // undo whatever the work wrote before it failed
        } catch (const std::exception& e) {
          std::cerr << "request failed: " << e.what() << '\n';
          throw;
        }
        if (outcome->error) throw ApiError(*outcome->error);  // a failure never keeps partial writes
      },
      [this, call, outcome](bool committed) {
        if (outcome->error) return fail(call, *outcome->error);
        if (!committed || !outcome->response) return fail(call, ApiError(ErrorCode::Internal));
        outcome->response->effects = std::move(outcome->after_commit);
        finish(call, std::move(*outcome->response));
      });
}

void Api::run_authed(std::shared_ptr<Call> call, AuthedWork work) {
  const std::string token = bearer_token(call->req.authorization);
  if (token.empty()) return fail(call, ApiError(ErrorCode::Unauthorized));
  run(std::move(call), [hash = token_hash(token), work = std::move(work)](Store& store, Outcome& out) {
    const Auth auth = store.authenticate(hash);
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
  });
}

void Api::authenticate(const std::string& token, std::function<void(std::optional<Auth>)> done) {
  auto auth = std::make_shared<Auth>();
  db_.submit([hash = token_hash(token), auth](Store& store) { *auth = store.authenticate(hash); },
             [auth, done = std::move(done)](bool ok) { done(ok ? std::optional<Auth>(*auth) : std::nullopt); });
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
      if (!match) continue;
      path_known = true;
      if (method != route.method) continue;
      if (route.admin) {
        // Operators only: the key from the configuration, compared in constant time.
        const std::string key = bearer_token(call->req.authorization);
        if (options_.admin_key.empty() || !constant_time_equal(key, options_.admin_key))
          return fail(call, ApiError(ErrorCode::Unauthorized, "需要管理员密钥"));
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

void Api::health(std::shared_ptr<Call> call) {
  finish(call, Response{200, json::object{{"ok", true}, {"time", now()}}});
}

void Api::bootstrap(std::shared_ptr<Call> call) {
  const Json info = policy_.info_for({call->req.product, call->req.platform, call->req.version, call->req.build});
  finish(call, Response{200, json::object{{"update", info}}});
}

bool Api::check_rate(const std::shared_ptr<Call>& call, const std::string& phone) {
  const bool address_ok = by_address_.allow(call->req.peer);
  const bool phone_ok = by_phone_.allow(phone);
  if (address_ok && phone_ok) return true;
  fail(call, ApiError(ErrorCode::RateLimited));
  return false;
}

namespace {
struct SignIn {
  std::string phone, password;
};

SignIn sign_in_fields(const json::object& body) {
  std::string phone = required_string(body, "phone");
  std::string password = required_string(body, "password");
  if (trim(phone).empty()) throw ApiError(ErrorCode::BadRequest, "请输入手机号");
  if (chars(phone) > kMaxPhoneChars) throw ApiError(ErrorCode::BadRequest, "手机号过长");
  return {std::move(phone), std::move(password)};
}
}  // namespace

void Api::register_account(std::shared_ptr<Call> call) {
  SignIn in = sign_in_fields(parse_object(call->req.body));
  const std::string& phone = in.phone;
  const std::string& password = in.password;
  if (!password_form_ok(password)) return fail(call, ApiError(ErrorCode::InvalidPassword));
  if (!check_rate(call, phone)) return;
  boost::asio::post(hashing_, [this, call, phone, password] {
    std::string hash;
    try {
      hash = hash_password(password);
    } catch (const std::exception& e) {
      std::cerr << "register failed: " << e.what() << '\n';
      return fail(call, ApiError(ErrorCode::Internal));
    }
    Account account{random_uuid(), phone, std::move(hash), now(), false};
    run(call, [account](Store& store, Outcome& out) {
      if (!store.insert_account(account)) return out.fail(ErrorCode::PhoneTaken);
      const std::string token = random_token();
      store.insert_session(random_uuid(), account.id, token_hash(token), account.created_at);
      out.ok(json::object{{"token", token}, {"user", user_json(account)}});
    });
  });
}

void Api::login(std::shared_ptr<Call> call) {
  SignIn in = sign_in_fields(parse_object(call->req.body));
  const std::string& phone = in.phone;
  const std::string& password = in.password;
  if (!check_rate(call, phone)) return;
  if (password.size() > kMaxPasswordBytes) return fail(call, ApiError(ErrorCode::InvalidCredentials));
  auto account = std::make_shared<std::optional<Account>>();
  db_.submit([phone, account](Store& store) { *account = store.account_by_phone(phone); },
             [this, call, password, account](bool ok) {
               if (!ok) return fail(call, ApiError(ErrorCode::Internal));
               boost::asio::post(hashing_, [this, call, password, account] {
                 const bool match = verify_password(*account ? (*account)->password_hash : dummy_hash_, password);
                 if (!*account || !match) return fail(call, ApiError(ErrorCode::InvalidCredentials));
                 if ((*account)->disabled) return fail(call, ApiError(ErrorCode::AccountDisabled));
                 run(call, [a = **account](Store& store, Outcome& out) {
                   const std::string token = random_token();
                   store.insert_session(random_uuid(), a.id, token_hash(token), now());
                   out.ok(json::object{{"token", token}, {"user", user_json(a)}});
                 });
               });
             });
}

void Api::list_documents(std::shared_ptr<Call> call) {
  run_authed(call, [](Store& store, const Auth& auth, Outcome& out) {
    json::array docs;
    for (const auto& d : store.documents(auth.account_id)) docs.emplace_back(document_json(d));
    out.ok(json::object{{"documents", std::move(docs)}});
  });
}

void Api::create_document(std::shared_ptr<Call> call) {
  const json::object body = parse_object(call->req.body);
  DocumentRecord doc;
  doc.title = checked_title(optional_string(body, "title").value_or(""));
  doc.content = optional_string(body, "content").value_or("");
  // Any non-blank type is kept as sent: newer clients create types this service has never heard of.
  doc.type = optional_string(body, "type").value_or("text");
  if (trim(doc.type).empty()) throw ApiError(ErrorCode::BadRequest, "文档类型不能为空");
  if (chars(doc.type) > kMaxTypeChars) throw ApiError(ErrorCode::BadRequest, "文档类型过长");
  run_authed(call, [this, doc](Store& store, const Auth& auth, Outcome& out) mutable {
    doc.id = random_uuid();
    doc.created_at = doc.updated_at = now();
    store.insert_document(auth.account_id, doc);
    store.announce(Event{Event::Kind::DocumentCreated, auth.account_id, auth.session_id, doc.id});
    Json j = document_json(doc);
    push_document_event(out, auth.account_id, auth.session_id,
                        json::object{{"type", "document.created"}, {"document", j}});
    out.ok(json::object{{"document", std::move(j)}}, 201);
  });
}

void Api::update_document(std::shared_ptr<Call> call, std::string id) {
  const json::object body = parse_object(call->req.body);
  const std::string title = checked_title(required_string(body, "title"));
  const std::optional<std::string> content = optional_string(body, "content");
  run_authed(call, [this, id, title, content](Store& store, const Auth& auth, Outcome& out) {
    const std::string at = now();
    // The text a save replaces stays as a version, in the same transaction as the save.
    const auto doc = store.save_document(auth.account_id, id, title, content, at, version_limits());
    if (!doc) return out.fail(ErrorCode::NotFound, "文档不存在或已被删除");
    store.announce(Event{Event::Kind::DocumentUpdated, auth.account_id, auth.session_id, doc->id});
    Json j = document_json(*doc);
    push_document_event(out, auth.account_id, auth.session_id,
                        json::object{{"type", "document.updated"}, {"document", j}});
    out.ok(json::object{{"document", std::move(j)}});
  });
}

void Api::delete_document(std::shared_ptr<Call> call, std::string id) {
  run_authed(call, [this, id](Store& store, const Auth& auth, Outcome& out) {
    // Its last text stays restorable for as long as any replaced version.
    if (!store.delete_document(auth.account_id, id, now(), version_limits()))
      return out.fail(ErrorCode::NotFound, "文档不存在或已被删除");
    store.announce(Event{Event::Kind::DocumentDeleted, auth.account_id, auth.session_id, id});
    push_document_event(out, auth.account_id, auth.session_id,
                        json::object{{"type", "document.deleted"}, {"documentId", id}});
    out.ok(json::object{{"ok", true}});
  });
}

void Api::latest_clipboard(std::shared_ptr<Call> call) {
  run_authed(call, [](Store& store, const Auth& auth, Outcome& out) {
    auto item = store.clipboard(auth.account_id);
    // Expired items stay stored until replaced, but are never offered.
    if (item && item->expires_at <= now()) item.reset();
    out.ok(json::object{{"item", item ? clipboard_json(*item) : Json(nullptr)}});
  });
}

void Api::publish_clipboard(std::shared_ptr<Call> call) {
  const json::object body = parse_object(call->req.body);
  ClipboardRecord item;
  item.content = required_string(body, "content");
  item.source_device_id = optional_string(body, "sourceDeviceId").value_or("");
  if (item.content.empty()) throw ApiError(ErrorCode::BadRequest, "剪贴板文本为空");
  if (item.content.size() > kMaxClipboardBytes) throw ApiError(ErrorCode::ClipboardTooLarge);
  if (chars(item.source_device_id) > kMaxDeviceIdChars) throw ApiError(ErrorCode::BadRequest, "设备标识过长");
  run_authed(call, [this, item](Store& store, const Auth& auth, Outcome& out) mutable {
    const auto created = Clock::now();
    item.id = random_uuid();
    item.created_at = iso_time(created);
    item.expires_at = iso_time(created + options_.clipboard_ttl);
    store.put_clipboard(auth.account_id, item);
    store.announce(Event{Event::Kind::Clipboard, auth.account_id});
    Json j = clipboard_json(item);
    out.after_commit = [this, account = auth.account_id,
                        event = json::object{{"type", "clipboard.updated"}, {"item", j}}] {
      hub_.publish(account, [&] { return json::serialize(event); });
    };
    out.ok(json::object{{"item", std::move(j)}}, 201);
  });
}

void Api::create_feedback(std::shared_ptr<Call> call) {
  const json::object body = parse_object(call->req.body);
  const std::string content(trim(required_string(body, "content")));
  if (content.empty()) throw ApiError(ErrorCode::BadRequest, "反馈内容不能为空");
  if (chars(content) > kMaxFeedbackChars) throw ApiError(ErrorCode::BadRequest, "反馈内容不能超过 2000 个字符");
  run_authed(call, [content](Store& store, const Auth& auth, Outcome& out) {
    FeedbackRecord f;
    f.id = random_uuid();
    f.account_id = auth.account_id;
    f.content = content;
    f.created_at = now();
    store.insert_feedback(f);
    out.ok(json::object{{"feedback", feedback_json(f)}}, 201);
  });
}

void Api::list_feedback(std::shared_ptr<Call> call) {
  run_authed(call, [](Store& store, const Auth& auth, Outcome& out) {
    json::array list;
    for (const auto& f : store.feedback(auth.account_id)) list.emplace_back(feedback_json(f));
    out.ok(json::object{{"feedback", std::move(list)}});
  });
}

void Api::unread_feedback(std::shared_ptr<Call> call) {
  run_authed(call, [](Store& store, const Auth& auth, Outcome& out) {
    out.ok(json::object{{"count", store.unread_feedback(auth.account_id)}});
  });
}

void Api::mark_feedback_read(std::shared_ptr<Call> call) {
  run_authed(call, [](Store& store, const Auth& auth, Outcome& out) {
    store.mark_feedback_read(auth.account_id);
    out.ok(json::object{{"ok", true}});
  });
}

void Api::admin_list_feedback(std::shared_ptr<Call> call) {
  run(call, [](Store& store, Outcome& out) {
    json::array list;
    for (const auto& f : store.feedback("")) list.emplace_back(feedback_json(f, true));
    out.ok(json::object{{"feedback", std::move(list)}});
  });
}

void Api::admin_reply_feedback(std::shared_ptr<Call> call, std::string id) {
  const json::object body = parse_object(call->req.body);
  const std::string reply(trim(required_string(body, "reply")));
  if (reply.empty()) throw ApiError(ErrorCode::BadRequest, "回复内容不能为空");
  if (chars(reply) > kMaxReplyChars) throw ApiError(ErrorCode::BadRequest, "回复内容过长");
  run(call, [this, id, reply](Store& store, Outcome& out) {
    const auto f = store.reply_feedback(id, reply, now());
    if (!f) return out.fail(ErrorCode::NotFound, "反馈不存在");
    store.announce(Event{Event::Kind::FeedbackReplied, f->account_id, {}, f->id});
    Json j = feedback_json(*f);
    out.after_commit = [this, account = f->account_id,
                        event = json::object{{"type", "feedback.replied"}, {"feedback", j}}] {
      hub_.publish(account, [&] { return json::serialize(event); });
    };
    out.ok(json::object{{"feedback", std::move(j)}});
  });
}

void Api::admin_account(std::shared_ptr<Call> call, std::string action) {
  if (action != "disable" && action != "enable" && action != "revoke")
    throw ApiError(ErrorCode::NotFound, "接口不存在");
  const std::string phone = required_string(parse_object(call->req.body), "phone");
  run(call, [this, action, phone](Store& store, Outcome& out) {
    const auto account = store.account_by_phone(phone);
    if (!account) return out.fail(ErrorCode::NotFound, "账号不存在");
    if (action == "revoke")
      store.revoke_sessions(account->id, now());
    else
      store.set_disabled(account->id, action == "disable");
    if (action != "enable") {
      const int code = action == "revoke" ? 1008 : 4003;
      store.announce(Event{Event::Kind::Close, account->id, {}, {}, code});
      out.after_commit = [this, id = account->id, code] { hub_.close(id, static_cast<std::uint16_t>(code)); };
    }
    out.ok(json::object{{"ok", true}, {"phone", account->phone}, {"action", action}});
  });
}

VersionLimits Api::version_limits() const {
  return VersionLimits{options_.versions_keep, iso_time(Clock::now() - options_.versions_max_age)};
}

void Api::push_document_event(Outcome& out, const std::string& account, const std::string& except_session,
                              json::object event) {
  out.after_commit = [this, account, except_session, event = std::move(event)] {
    hub_.publish(
        account, [&] { return json::serialize(event); }, except_session);
  };
}

namespace {
Json version_json(const DocumentVersion& v, bool with_content) {
  json::object j{{"number", v.number},        {"title", v.title},
                 {"type", v.type},            {"updatedAt", v.updated_at},
                 {"replacedAt", v.replaced_at}, {"characters", chars(v.content)}};
  if (with_content) j["content"] = v.content;
  return j;
}
}  // namespace

void Api::admin_document_versions(std::shared_ptr<Call> call, std::string id) {
  run(call, [id](Store& store, Outcome& out) {
    const auto current = store.document_by_id(id);
    const auto versions = store.versions(id);
    if (!current && versions.empty()) return out.fail(ErrorCode::NotFound, "文档不存在，也没有保留的版本");
    json::array list;
    for (const auto& v : versions) list.emplace_back(version_json(v, false));
    out.ok(json::object{{"document", current ? document_json(current->document) : Json(nullptr)},
                        {"versions", std::move(list)}});
  });
}

// A restore is a save like any other: the text it replaces becomes a version, and every session hears of
// it. A deleted document comes back as a new document, since its id may not be reused.
void Api::admin_restore_version(std::shared_ptr<Call> call, std::string id, std::string number_text) {
  long long number = 0;
  try {
    std::size_t used = 0;
    number = std::stoll(number_text, &used);
    if (used != number_text.size() || number < 1) throw std::invalid_argument("number");
  } catch (const std::exception&) {
    throw ApiError(ErrorCode::BadRequest, "版本号必须是正整数");
  }
  run(call, [this, id, number](Store& store, Outcome& out) {
    const auto version = store.version(id, number);
    if (!version) return out.fail(ErrorCode::NotFound, "没有这个版本");
    const std::string at = now();
    const auto current = store.document_by_id(id);
    if (current) {
      const auto doc =
          store.save_document(current->account_id, id, version->title, version->content, at, version_limits());
      if (!doc) return out.fail(ErrorCode::NotFound, "文档不存在或已被删除");
      store.announce(Event{Event::Kind::DocumentUpdated, current->account_id, {}, id});
      Json j = document_json(*doc);
      push_document_event(out, current->account_id, "", json::object{{"type", "document.updated"}, {"document", j}});
      return out.ok(json::object{{"document", std::move(j)}, {"restoredAs", "update"}});
    }
    DocumentRecord doc{random_uuid(), version->title, version->content, version->type, at, at};
    store.insert_document(version->account_id, doc);
    store.announce(Event{Event::Kind::DocumentCreated, version->account_id, {}, doc.id});
    Json j = document_json(doc);
    push_document_event(out, version->account_id, "", json::object{{"type", "document.created"}, {"document", j}});
    out.ok(json::object{{"document", std::move(j)}, {"restoredAs", "new"}}, 201);
  });
}

void Api::admin_show_rules(std::shared_ptr<Call> call) {
  finish(call, Response{200, json::object{{"rules", policy_.rules_json()}}});
}

void Api::admin_set_rules(std::shared_ptr<Call> call) {
  const std::optional<Json> body = parse_json(call->req.body);
  if (!body) throw ApiError(ErrorCode::BadRequest, "更新规则不是有效的 JSON");
  std::vector<UpdateRule> rules;
  try {
    const Json* wrapped = body->is_object() ? body->get_object().if_contains("rules") : nullptr;
    rules = parse_update_rules(wrapped ? *wrapped : *body);
  } catch (const std::invalid_argument& e) {
    throw ApiError(ErrorCode::BadRequest, std::string("更新规则无效：") + e.what());
  }
  run(call, [this, rules = std::move(rules)](Store& store, Outcome& out) {
    Json j = rules_to_json(rules);
    const std::string text = json::serialize(j);
    // Kept first, so a restart keeps what the clients were just told: in the store when every instance
    // shares it, else in the rules file.
    if (!store.put_update_rules(text)) write_file_atomically(options_.update_rules_path, text + "\n");
    store.announce(Event{Event::Kind::Rules});
    out.after_commit = [this, rules] { apply_rules(rules); };
    out.ok(json::object{{"rules", std::move(j)}});
  });
}

void Api::apply_rules(std::vector<UpdateRule> rules) {
  policy_.replace(std::move(rules));
  hub_.refresh_updates([this](const ClientIdentity& c) { return policy_.info_for(c); });
}

void Api::hear(Store& store, const Event& e) {
  using K = Event::Kind;
  const auto send = [&](Json event, const std::string& skip = {}) {
    hub_.publish(e.account_id, [&] { return json::serialize(event); }, skip);
  };
  // Reads only for accounts with a socket here: most events concern sockets other instances hold.
  if (e.kind != K::Rules && !hub_.holds(e.account_id)) return;
  switch (e.kind) {
    case K::DocumentCreated:
    case K::DocumentUpdated:
      // The document as it is now: a later save may already have replaced the one announced.
      if (const auto doc = store.document(e.account_id, e.id))
        send(json::object{{"type", e.kind == K::DocumentCreated ? "document.created" : "document.updated"},
                          {"document", document_json(*doc)}},
             e.skip_session);
      return;
    case K::DocumentDeleted:
      return send(json::object{{"type", "document.deleted"}, {"documentId", e.id}}, e.skip_session);
    case K::Clipboard:
      if (const auto item = store.clipboard(e.account_id))
        send(json::object{{"type", "clipboard.updated"}, {"item", clipboard_json(*item)}});
      return;
    case K::FeedbackReplied:
      if (const auto f = store.feedback_item(e.id))
        send(json::object{{"type", "feedback.replied"}, {"feedback", feedback_json(*f)}});
      return;
    case K::Close:
      if (e.close_code == 1008 || e.close_code == 4003)
        hub_.close(e.account_id, static_cast<std::uint16_t>(e.close_code));
      return;
    case K::Rules:
      if (const auto text = store.update_rules())
        if (const auto j = parse_json(*text)) return apply_rules(parse_update_rules(*j));
      return;
  }
}

void Api::missed() {
  // 1012 (service restart): the clients come back at once and read afresh what they rely on.
  hub_.close_all(1012);
}

}  // namespace quillet
