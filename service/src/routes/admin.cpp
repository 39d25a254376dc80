// Operators' routes, under the admin key: feedback replies, accounts, documents' versions, update rules.
#include "api.hpp"
#include "config.hpp"
#include "crypto.hpp"
#include "http_request.hpp"
#include "routes/common.hpp"
#include "text.hpp"

namespace quillet {

namespace {

constexpr std::size_t kMaxReplyChars = 10000;  // operators write longer, but not books
// Feedback entries in one answer of the operators' list: each at most 2,000 characters and its reply 10,000,
// so a page stays a few megabytes.
constexpr std::size_t kFeedbackPage = 100;

}  // namespace

// A page of every account's feedback, newest first, and where the next one starts ("next", null after the
// last): however many entries there are, an answer holds at most a page.
void Api::admin_list_feedback(std::shared_ptr<Call> call) {
  std::optional<FeedbackCursor> after;
  if (const std::string cursor = query_param(call->req.query, "after"); !cursor.empty()) {
    const auto comma = cursor.find(',');
    if (comma == std::string::npos || !parse_iso_time(cursor.substr(0, comma)))
      throw ApiError(ErrorCode::BadRequest, "翻页位置无效");
    after = FeedbackCursor{cursor.substr(0, comma), cursor.substr(comma + 1)};
  }
  run(call, [after](Store& store, Outcome& out) {
    std::vector<FeedbackRecord> page = store.feedback_page(after, kFeedbackPage + 1);
    Json next = nullptr;
    if (page.size() > kFeedbackPage) {
      page.resize(kFeedbackPage);
      next = json::string(page.back().created_at + ',' + page.back().id);
    }
    json::array list;
    for (const auto& f : page) list.emplace_back(feedback_json(f, true));
    out.ok(json::object{{"feedback", std::move(list)}, {"next", std::move(next)}});
  });
}

void Api::admin_reply_feedback(std::shared_ptr<Call> call, std::string id) {
  const json::object body = parse_object(call->req.body, {"reply"});
  const std::string reply(trim(required_string(body, "reply")));
  if (reply.empty()) throw ApiError(ErrorCode::BadRequest, "回复内容不能为空");
  if (chars(reply) > kMaxReplyChars) throw ApiError(ErrorCode::BadRequest, "回复内容过长");
  run(call, [this, id, reply](Store& store, Outcome& out) {
    const auto f = store.reply_feedback(id, reply, now());
    if (!f) return out.fail(ErrorCode::NotFound, "反馈不存在");
    Json j = feedback_json(*f);
    tell(store, out, Event{Event::Kind::FeedbackReplied, f->account_id, f->id}, j);
    out.ok(json::object{{"feedback", std::move(j)}});
  });
}

void Api::admin_account(std::shared_ptr<Call> call, std::string action) {
  if (action != "disable" && action != "enable" && action != "revoke" && action != "usage")
    throw ApiError(ErrorCode::NotFound, "接口不存在");
  const std::string phone = required_string(parse_object(call->req.body, {"phone"}), "phone");
  run(call, [this, action, phone](Store& store, Outcome& out) {
    std::optional<Account> account;
    for (const std::string& key : phone_keys(phone))
      if (!account) account = store.account_by_phone(key);
    if (!account) return out.fail(ErrorCode::NotFound, "账号不存在");
    if (action == "usage") {
      const Usage usage = store.usage(account->id);
      return out.ok(json::object{{"phone", account->phone},
                                 {"bytes", usage.bytes},
                                 {"documents", usage.documents},
                                 {"quotaBytes", options_.quota_bytes},
                                 {"quotaDocuments", options_.quota_documents}});
    }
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
// it. A deleted document comes back under its id, as from the trash.
void Api::admin_restore_version(std::shared_ptr<Call> call, std::string id, std::string number_text) {
  const long long number = version_number(number_text);
  run(call, [this, id, number](Store& store, Outcome& out) {
    const auto version = store.version(id, number);
    if (!version) return out.fail(ErrorCode::NotFound, "没有这个版本");
    const std::string at = now();
    const auto current = store.document_by_id(id);
    if (current) {
      const auto doc = store
                           .save_document(current->account_id, id, version->title, version->content, at,
                                          version_limits(), std::nullopt)
                           .document;
      if (!doc) return out.fail(ErrorCode::NotFound, "文档不存在或已被删除");
      Json j = document_json(*doc);
      tell(store, out, Event{Event::Kind::DocumentUpdated, current->account_id, id}, j);
      return out.ok(json::object{{"document", std::move(j)}, {"restoredAs", "update"}});
    }
    // With its last text; an older version is then saved over that, which stays a version in turn.
    auto doc = store.restore_deleted(version->account_id, id, at, "");
    if (doc && !version->deleted_revision)
      doc = store
                .save_document(version->account_id, id, version->title, version->content, at, version_limits(),
                               std::nullopt)
                .document;
    if (!doc) return out.fail(ErrorCode::NotFound, "没有这个版本");
    Json j = document_json(*doc);
    tell(store, out, Event{Event::Kind::DocumentCreated, version->account_id, id}, j);
    out.ok(json::object{{"document", std::move(j)}, {"restoredAs", "undeleted"}}, 201);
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

}  // namespace quillet
