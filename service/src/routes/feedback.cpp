// Users' feedback and the operators' replies as the user reads them.
#include "api.hpp"
#include "crypto.hpp"
#include "routes/common.hpp"
#include "text.hpp"

namespace quillet {

namespace {

constexpr std::size_t kMaxFeedbackChars = 2000;  // the feedback form's own limit

}  // namespace

void Api::create_feedback(std::shared_ptr<Call> call) {
  const json::object body = parse_object(call->req.body, {"content"});
  const std::string content(trim(required_string(body, "content")));
  if (content.empty()) throw ApiError(ErrorCode::BadRequest, "反馈内容不能为空");
  if (chars(content) > kMaxFeedbackChars) throw ApiError(ErrorCode::BadRequest, "反馈内容不能超过 2000 个字符");
  run_authed(call, [this, content](Store& store, const Auth& auth, Outcome& out) {
    // Counted in the store, so that the limits hold across instances and restarts.
    const FeedbackCounts counts =
        store.feedback_counts(auth.account_id, iso_time(Clock::now() - std::chrono::hours(1)));
    if (counts.since >= options_.feedback_per_hour)
      return out.refuse(ErrorCode::RateLimited, json::object{{"message", "反馈提交过于频繁，请稍后再试"}});
    if (counts.unanswered >= options_.feedback_unanswered)
      return out.refuse(ErrorCode::RateLimited, json::object{{"message", "已有 " + std::to_string(counts.unanswered) +
                                                                             " 条反馈等待回复，请收到回复后再提交"}});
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

}  // namespace quillet
