// Users' feedback and the operators' replies as the user reads them.
#include "crypto.hpp"
#include "routes/common.hpp"
#include "text.hpp"

namespace quillet {

namespace {

constexpr std::size_t kMaxFeedbackChars = 2000;  // the feedback form's own limit

void create_feedback(Api& api, const std::shared_ptr<Call>& call) {
  Fields in(call->req.body, {"content"});
  const std::string content(trim(in.string("content")));
  in.check(!content.empty(), "反馈内容不能为空");
  in.check(chars(content) <= kMaxFeedbackChars, "反馈内容不能超过 2000 个字符");
  if (in.failure()) return api.finish(call, *in.failure());
  api.run_authed(call, [&api, content](Store& store, const Auth& auth) -> Outcome {
    // Counted in the store, so that the limits hold across instances and restarts.
    const FeedbackCounts counts =
        store.feedback_counts(auth.account_id, iso_time(Clock::now() - std::chrono::hours(1)));
    if (counts.since >= api.options().feedback_per_hour)
      return refusal(ErrorCode::RateLimited, json::object{{"message", "反馈提交过于频繁，请稍后再试"}});
    if (counts.unanswered >= api.options().feedback_unanswered)
      return refusal(ErrorCode::RateLimited, json::object{{"message", "已有 " + std::to_string(counts.unanswered) +
                                                                          " 条反馈等待回复，请收到回复后再提交"}});
    FeedbackRecord f;
    f.id = random_uuid();
    f.account_id = auth.account_id;
    f.content = content;
    f.created_at = now();
    store.insert_feedback(f);
    return Response{201, json::object{{"feedback", feedback_json(f)}}};
  });
}

void list_feedback(Api& api, const std::shared_ptr<Call>& call) {
  api.run_authed(call, [](Store& store, const Auth& auth) -> Outcome {
    json::array list;
    for (const auto& f : store.feedback(auth.account_id)) list.emplace_back(feedback_json(f));
    return Response{200, json::object{{"feedback", std::move(list)}}};
  });
}

void unread_feedback(Api& api, const std::shared_ptr<Call>& call) {
  api.run_authed(call, [](Store& store, const Auth& auth) -> Outcome {
    return Response{200, json::object{{"count", store.unread_feedback(auth.account_id)}}};
  });
}

void mark_feedback_read(Api& api, const std::shared_ptr<Call>& call) {
  api.run_authed(call, [](Store& store, const Auth& auth) -> Outcome {
    store.mark_feedback_read(auth.account_id);
    return Response{200, json::object{{"ok", true}}};
  });
}

}  // namespace

std::vector<Route> feedback_routes() {
  return {
      {"POST", "/quillet/api/feedback", create_feedback},
      {"GET", "/quillet/api/feedback", list_feedback},
      {"GET", "/quillet/api/feedback/unread-count", unread_feedback},
      {"POST", "/quillet/api/feedback/read", mark_feedback_read},
  };
}

}  // namespace quillet
