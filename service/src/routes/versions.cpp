// The account's own versions and trash: a document's earlier texts, one put back by an ordinary save, and
// deleted documents brought back under their id or removed for good. Another account's id reads like an
// unknown one.
#include "api.hpp"
#include "routes/common.hpp"

namespace quillet {

namespace {

constexpr long long kSecondsPerDay = 24 * 3600;

// A restore takes no fields: an empty body or an object, whatever it holds.
void check_empty_or_object(const std::string& body) {
  if (!body.empty()) parse_object(body, {});
}

Json deleted_json(const DeletedDocument& d) {
  return json::object{
      {"id", d.id}, {"title", d.title}, {"type", d.type}, {"deletedAt", d.deleted_at}, {"size", d.size}};
}

}  // namespace

long long Api::keep_days() const {
  return std::max(1LL,
                  (static_cast<long long>(options_.versions_max_age.count()) + kSecondsPerDay - 1) / kSecondsPerDay);
}

void Api::list_versions(std::shared_ptr<Call> call, std::string id) {
  run_authed(call, [id](Store& store, const Auth& auth, Outcome& out) {
    if (!store.has_document(auth.account_id, id)) return out.fail(ErrorCode::NotFound, "文档不存在或已被删除");
    json::array list;
    for (const auto& v : store.versions(id)) list.emplace_back(version_json(v, false));
    out.ok(json::object{{"versions", std::move(list)}});
  });
}

void Api::show_version(std::shared_ptr<Call> call, std::string id, std::string number_text) {
  const long long number = version_number(number_text);
  run_authed(call, [id, number](Store& store, const Auth& auth, Outcome& out) {
    if (!store.has_document(auth.account_id, id)) return out.fail(ErrorCode::NotFound, "文档不存在或已被删除");
    const auto version = store.version(id, number);
    if (!version) return out.fail(ErrorCode::NotFound, "没有这个版本");
    out.ok(json::object{{"version", version_json(*version, true)}});
  });
}

// A save like any other, of the version's title and text: the text it replaces becomes a version in turn.
void Api::restore_version(std::shared_ptr<Call> call, std::string id, std::string number_text) {
  const long long number = version_number(number_text);
  check_empty_or_object(call->req.body);
  run_authed(call, [this, id, number](Store& store, const Auth& auth, Outcome& out) {
    if (!store.has_document(auth.account_id, id)) return out.fail(ErrorCode::NotFound, "文档不存在或已被删除");
    const auto version = store.version(id, number);
    if (!version) return out.fail(ErrorCode::NotFound, "没有这个版本");
    const auto before = usage_before(store, auth.account_id, static_cast<long long>(version->content.size()), 0);
    const auto doc =
        store
            .save_document(auth.account_id, id, version->title, version->content, now(), version_limits(), std::nullopt)
            .document;
    if (!doc) return out.fail(ErrorCode::NotFound, "文档不存在或已被删除");
    keep_within_quota(store, auth.account_id, before);
    Json j = document_json(*doc);
    tell(store, out, Event{Event::Kind::DocumentUpdated, auth.account_id, id}, j);
    out.ok(json::object{{"document", std::move(j)}});
  });
}

void Api::list_trash(std::shared_ptr<Call> call) {
  run_authed(call, [this](Store& store, const Auth& auth, Outcome& out) {
    json::array list;
    for (const auto& d : store.deleted_documents(auth.account_id, version_limits().keep_after))
      list.emplace_back(deleted_json(d));
    out.ok(json::object{{"documents", std::move(list)}, {"keepDays", keep_days()}});
  });
}

void Api::restore_from_trash(std::shared_ptr<Call> call, std::string id) {
  check_empty_or_object(call->req.body);
  run_authed(call, [this, id](Store& store, const Auth& auth, Outcome& out) {
    // Its text counts already, as a deleted document's; the document itself counts again.
    usage_before(store, auth.account_id, 0, 1);
    const auto doc = store.restore_deleted(auth.account_id, id, now(), version_limits().keep_after);
    if (!doc) return out.fail(ErrorCode::NotFound, "最近删除中没有这个文档");
    Json j = document_json(*doc);
    tell(store, out, Event{Event::Kind::DocumentCreated, auth.account_id, id}, j);
    out.ok(json::object{{"document", std::move(j)}}, 201);
  });
}

// Other devices showing the trash drop what went: a restore of it would only fail.
void Api::purge_from_trash(std::shared_ptr<Call> call, std::string id) {
  run_authed(call, [this, id](Store& store, const Auth& auth, Outcome& out) {
    std::vector<std::string> gone = store.purge_deleted(auth.account_id, id);
    if (gone.empty()) return out.fail(ErrorCode::NotFound, "最近删除中没有这个文档");
    tell_purged(store, out, auth.account_id, std::move(gone));
    out.ok(json::object{});
  });
}

void Api::empty_trash(std::shared_ptr<Call> call) {
  run_authed(call, [this](Store& store, const Auth& auth, Outcome& out) {
    std::vector<std::string> gone = store.purge_deleted(auth.account_id, "");
    const auto purged = static_cast<long long>(gone.size());
    if (!gone.empty()) tell_purged(store, out, auth.account_id, std::move(gone));
    out.ok(json::object{{"purged", purged}});
  });
}

void Api::tell_purged(Store& store, Outcome& out, const std::string& account, std::vector<std::string> ids) {
  Event event{Event::Kind::DocumentsPurged, account};
  json::array subject(ids.begin(), ids.end());
  event.ids = std::move(ids);
  tell(store, out, std::move(event), std::move(subject));
}

}  // namespace quillet
