// Operators' routes, under the admin key: feedback replies, accounts, documents' versions, update rules.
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

constexpr Route::Traits kAdmin{.admin = true};

// A page of every account's feedback, newest first, and where the next one starts ("next", null after the
// last): however many entries there are, an answer holds at most a page.
void list_feedback(Api& api, const std::shared_ptr<Call>& call) {
  std::optional<FeedbackCursor> after;
  if (const std::string cursor = query_param(call->req.query, "after"); !cursor.empty()) {
    const auto comma = cursor.find(',');
    if (comma == std::string::npos || !parse_iso_time(cursor.substr(0, comma)))
      return api.finish(call, ApiError(ErrorCode::BadRequest, "翻页位置无效"));
    after = FeedbackCursor{cursor.substr(0, comma), cursor.substr(comma + 1)};
  }
  api.run(call, [after](Store& store) -> Outcome {
    std::vector<FeedbackRecord> page = store.feedback_page(after, kFeedbackPage + 1);
    Json next = nullptr;
    if (page.size() > kFeedbackPage) {
      page.resize(kFeedbackPage);
      next = json::string(page.back().created_at + ',' + page.back().id);
    }
    json::array list;
    for (const auto& f : page) list.emplace_back(feedback_json(f, true));
    return Response{200, json::object{{"feedback", std::move(list)}, {"next", std::move(next)}}};
  });
}

void reply_feedback(Api& api, const std::shared_ptr<Call>& call) {
  Fields in(call->req.body, {"reply"});
  const std::string reply(trim(in.string("reply")));
  in.check(!reply.empty(), "回复内容不能为空");
  in.check(chars(reply) <= kMaxReplyChars, "回复内容过长");
  if (in.failure()) return api.finish(call, *in.failure());
  api.run(call, [&api, id = call->args.at(0), reply](Store& store) -> Outcome {
    const auto f = store.reply_feedback(id, reply, now());
    if (!f) return ApiError(ErrorCode::NotFound, "反馈不存在");
    Json j = feedback_json(*f);
    Response answer{200, json::object{{"feedback", j}}};
    api.tell(store, answer, Event{Event::Kind::FeedbackReplied, f->account_id, f->id}, std::move(j));
    return answer;
  });
}

void account(Api& api, const std::shared_ptr<Call>& call) {
  const std::string& action = call->args.at(0);
  if (action != "disable" && action != "enable" && action != "revoke" && action != "usage")
    return api.finish(call, ApiError(ErrorCode::NotFound, "接口不存在"));
  Fields in(call->req.body, {"phone"});
  const std::string phone = in.string("phone");
  if (in.failure()) return api.finish(call, *in.failure());
  api.run(call, [&api, action, phone](Store& store) -> Outcome {
    std::optional<Account> account;
    for (const std::string& key : phone_keys(phone))
      if (!account) account = store.account_by_phone(key);
    if (!account) return ApiError(ErrorCode::NotFound, "账号不存在");
    if (action == "usage") {
      const Usage usage = store.usage(account->id);
      return Response{200, json::object{{"phone", account->phone},
                                        {"bytes", usage.bytes},
                                        {"documents", usage.documents},
                                        {"quotaBytes", api.options().quota_bytes},
                                        {"quotaDocuments", api.options().quota_documents}}};
    }
    if (action == "revoke")
      store.revoke_sessions(account->id, now());
    else
      store.set_disabled(account->id, action == "disable");
    Response answer{200, json::object{{"ok", true}, {"phone", account->phone}, {"action", action}}};
    if (action != "enable") {
      const int code = action == "revoke" ? 1008 : 4003;
      store.announce(Event{Event::Kind::Close, account->id, {}, {}, code});
      answer.effects = [&api, id = account->id, code] { api.hub().close(id, static_cast<std::uint16_t>(code)); };
    }
    return answer;
  });
}

void document_versions(Api& api, const std::shared_ptr<Call>& call) {
  api.run(call, [id = call->args.at(0)](Store& store) -> Outcome {
    const auto current = store.document_by_id(id);
    const auto versions = store.versions(id);
    if (!current && versions.empty()) return ApiError(ErrorCode::NotFound, "文档不存在，也没有保留的版本");
    json::array list;
    for (const auto& v : versions) list.emplace_back(version_json(v, false));
    return Response{200, json::object{{"document", current ? document_json(current->document) : Json(nullptr)},
                                      {"versions", std::move(list)}}};
  });
}

// A restore is a save like any other: the text it replaces becomes a version, and every session hears of
// it. A deleted document comes back under its id, as from the trash.
void restore_version(Api& api, const std::shared_ptr<Call>& call) {
  const std::optional<long long> number = version_number(call->args.at(1));
  if (!number) return api.finish(call, bad_version_number());
  api.run(call, [&api, id = call->args.at(0), number = *number](Store& store) -> Outcome {
    const auto version = store.version(id, number);
    if (!version) return ApiError(ErrorCode::NotFound, "没有这个版本");
    const std::string at = now();
    const VersionLimits limits = version_limits(api.options());
    const auto current = store.document_by_id(id);
    if (current) {
      const auto doc =
          store.save_document(current->account_id, id, version->title, version->content, at, limits, std::nullopt)
              .document;
      if (!doc) return ApiError(ErrorCode::NotFound, "文档不存在或已被删除");
      Json j = document_json(*doc);
      Response answer{200, json::object{{"document", j}, {"restoredAs", "update"}}};
      api.tell(store, answer, Event{Event::Kind::DocumentUpdated, current->account_id, id}, std::move(j));
      return answer;
    }
    // With its last text; an older version is then saved over that, which stays a version in turn.
    auto doc = store.restore_deleted(version->account_id, id, at, "");
    if (doc && !version->deleted_revision)
      doc = store.save_document(version->account_id, id, version->title, version->content, at, limits, std::nullopt)
                .document;
    if (!doc) return ApiError(ErrorCode::NotFound, "没有这个版本");
    Json j = document_json(*doc);
    Response answer{201, json::object{{"document", j}, {"restoredAs", "undeleted"}}};
    api.tell(store, answer, Event{Event::Kind::DocumentCreated, version->account_id, id}, std::move(j));
    return answer;
  });
}

void show_rules(Api& api, const std::shared_ptr<Call>& call) {
  api.finish(call, Response{200, json::object{{"rules", api.policy().rules_json()}}});
}

void set_rules(Api& api, const std::shared_ptr<Call>& call) {
  const std::optional<Json> body = parse_json(call->req.body);
  if (!body) return api.finish(call, ApiError(ErrorCode::BadRequest, "更新规则不是有效的 JSON"));
  std::vector<UpdateRule> rules;
  try {
    const Json* wrapped = body->is_object() ? body->get_object().if_contains("rules") : nullptr;
    rules = parse_update_rules(wrapped ? *wrapped : *body);
  } catch (const std::invalid_argument& e) {
    return api.finish(call, ApiError(ErrorCode::BadRequest, std::string("更新规则无效：") + e.what()));
  }
  api.run(call, [&api, rules = std::move(rules)](Store& store) -> Outcome {
    Json j = rules_to_json(rules);
    const std::string text = json::serialize(j);
    // Kept first, so a restart keeps what the clients were just told: in the store when every instance
    // shares it, else in the rules file.
    if (!store.put_update_rules(text)) write_file_atomically(api.options().update_rules_path, text + "\n");
    store.announce(Event{Event::Kind::Rules});
    Response answer{200, json::object{{"rules", std::move(j)}}};
    answer.effects = [&api, rules] { api.apply_rules(rules); };
    return answer;
  });
}

}  // namespace

std::vector<Route> admin_routes() {
  return {
      {"GET", "/quillet/admin/feedback", list_feedback, kAdmin},
      {"POST", "/quillet/admin/feedback/{id}/reply", reply_feedback, kAdmin},
      {"POST", "/quillet/admin/accounts/{action}", account, kAdmin},
      {"GET", "/quillet/admin/documents/{id}/versions", document_versions, kAdmin},
      {"POST",
       "/quillet/admin/documents/{id}/versions/{number}/restore",
       restore_version,
       {.admin = true, .save = true}},
      {"GET", "/quillet/admin/update-rules", show_rules, kAdmin},
      {"PUT", "/quillet/admin/update-rules", set_rules, {.admin = true, .body = {kMaxRulesBody}}},
  };
}

}  // namespace quillet
