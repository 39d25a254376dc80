// The account's own versions and trash: a document's earlier texts, one put back by an ordinary save, and
// deleted documents brought back under their id or removed for good. Another account's id reads like an
// unknown one.
#include "routes/common.hpp"

namespace quillet {

namespace {

// A restore takes no fields: an empty body or an object, whatever it holds.
std::optional<ApiError> not_empty_or_object(const std::string& body) {
  if (body.empty()) return std::nullopt;
  return Fields(body, {}).failure();
}

Json deleted_json(const DeletedDocument& d) {
  return json::object{
      {"id", d.id}, {"title", d.title}, {"type", d.type}, {"deletedAt", d.deleted_at}, {"size", d.size}};
}

void list_versions(Api& api, const std::shared_ptr<Call>& call) {
  api.run_authed(call, [id = call->args.at(0)](Store& store, const Auth& auth) -> Outcome {
    if (!store.has_document(auth.account_id, id)) return ApiError(ErrorCode::NotFound, "文档不存在或已被删除");
    json::array list;
    for (const auto& v : store.versions(id)) list.emplace_back(version_json(v, false));
    return Response{200, json::object{{"versions", std::move(list)}}};
  });
}

void show_version(Api& api, const std::shared_ptr<Call>& call) {
  const std::optional<long long> number = version_number(call->args.at(1));
  if (!number) return api.finish(call, bad_version_number());
  api.run_authed(call, [id = call->args.at(0), number = *number](Store& store, const Auth& auth) -> Outcome {
    if (!store.has_document(auth.account_id, id)) return ApiError(ErrorCode::NotFound, "文档不存在或已被删除");
    const auto version = store.version(id, number);
    if (!version) return ApiError(ErrorCode::NotFound, "没有这个版本");
    return Response{200, json::object{{"version", version_json(*version, true)}}};
  });
}

// A save like any other, of the version's title and text: the text it replaces becomes a version in turn.
void restore_version(Api& api, const std::shared_ptr<Call>& call) {
  const std::optional<long long> number = version_number(call->args.at(1));
  if (!number) return api.finish(call, bad_version_number());
  if (auto failure = not_empty_or_object(call->req.body)) return api.finish(call, std::move(*failure));
  api.run_authed(call, [&api, id = call->args.at(0), number = *number](Store& store, const Auth& auth) -> Outcome {
    if (!store.has_document(auth.account_id, id)) return ApiError(ErrorCode::NotFound, "文档不存在或已被删除");
    const auto version = store.version(id, number);
    if (!version) return ApiError(ErrorCode::NotFound, "没有这个版本");
    const Quota quota(store, api.options(), auth.account_id, static_cast<long long>(version->content.size()), 0);
    const auto doc = store
                         .save_document(auth.account_id, id, version->title, version->content, now(),
                                        version_limits(api.options()), std::nullopt)
                         .document;
    if (!doc) return ApiError(ErrorCode::NotFound, "文档不存在或已被删除");
    if (auto refused = quota.after(store)) return *refused;
    Json j = document_json(*doc);
    Response answer{200, json::object{{"document", j}}};
    api.tell(store, answer, Event{Event::Kind::DocumentUpdated, auth.account_id, id}, std::move(j));
    return answer;
  });
}

void list_trash(Api& api, const std::shared_ptr<Call>& call) {
  api.run_authed(call, [&api](Store& store, const Auth& auth) -> Outcome {
    json::array list;
    for (const auto& d : store.deleted_documents(auth.account_id, version_limits(api.options()).keep_after))
      list.emplace_back(deleted_json(d));
    return Response{200, json::object{{"documents", std::move(list)}, {"keepDays", keep_days(api.options())}}};
  });
}

void restore_from_trash(Api& api, const std::shared_ptr<Call>& call) {
  if (auto failure = not_empty_or_object(call->req.body)) return api.finish(call, std::move(*failure));
  api.run_authed(call, [&api, id = call->args.at(0)](Store& store, const Auth& auth) -> Outcome {
    // Its text counts already, as a deleted document's; the document itself counts again.
    const Quota quota(store, api.options(), auth.account_id, 0, 1);
    if (quota.refused()) return *quota.refused();
    const auto doc = store.restore_deleted(auth.account_id, id, now(), version_limits(api.options()).keep_after);
    if (!doc) return ApiError(ErrorCode::NotFound, "最近删除中没有这个文档");
    Json j = document_json(*doc);
    Response answer{201, json::object{{"document", j}}};
    api.tell(store, answer, Event{Event::Kind::DocumentCreated, auth.account_id, id}, std::move(j));
    return answer;
  });
}

// Tells every socket of the account that these deleted documents were removed for good: other devices showing
// the trash drop what went, since a restore of it would only fail.
void tell_purged(Api& api, Store& store, Response& answer, const std::string& account, std::vector<std::string> ids) {
  Event event{Event::Kind::DocumentsPurged, account};
  json::array subject(ids.begin(), ids.end());
  event.ids = std::move(ids);
  api.tell(store, answer, std::move(event), std::move(subject));
}

void purge_from_trash(Api& api, const std::shared_ptr<Call>& call) {
  api.run_authed(call, [&api, id = call->args.at(0)](Store& store, const Auth& auth) -> Outcome {
    std::vector<std::string> gone = store.purge_deleted(auth.account_id, id);
    if (gone.empty()) return ApiError(ErrorCode::NotFound, "最近删除中没有这个文档");
    Response answer{200, json::object{}};
    tell_purged(api, store, answer, auth.account_id, std::move(gone));
    return answer;
  });
}

void empty_trash(Api& api, const std::shared_ptr<Call>& call) {
  api.run_authed(call, [&api](Store& store, const Auth& auth) -> Outcome {
    std::vector<std::string> gone = store.purge_deleted(auth.account_id, "");
    Response answer{200, json::object{{"purged", static_cast<long long>(gone.size())}}};
    if (!gone.empty()) tell_purged(api, store, answer, auth.account_id, std::move(gone));
    return answer;
  });
}

}  // namespace

std::vector<Route> version_routes() {
  return {
      {"GET", "/quillet/api/documents/deleted", list_trash},
      {"DELETE", "/quillet/api/documents/deleted", empty_trash},
      {"POST", "/quillet/api/documents/deleted/{id}/restore", restore_from_trash},
      {"DELETE", "/quillet/api/documents/deleted/{id}", purge_from_trash},
      {"GET", "/quillet/api/documents/{id}/versions", list_versions},
      {"GET", "/quillet/api/documents/{id}/versions/{number}", show_version},
      {"POST", "/quillet/api/documents/{id}/versions/{number}/restore", restore_version, {.save = true}},
  };
}

}  // namespace quillet
