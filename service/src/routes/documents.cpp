// The account's documents: list, create, save, delete.
#include "api.hpp"
#include "crypto.hpp"
#include "routes/common.hpp"
#include "text.hpp"

namespace quillet {

namespace {

constexpr std::size_t kMaxTitleChars = 500;  // a title is a line, not a document
constexpr std::size_t kMaxTypeChars = 64;    // type names are short words

std::string checked_title(const std::string& title) {
  if (chars(title) > kMaxTitleChars) throw ApiError(ErrorCode::BadRequest, "标题不能超过 500 个字符");
  return title;
}

void append_serialized(std::string& out, const Json& j) {
  json::serializer sr;
  sr.reset(&j);
  while (!sr.done()) {
    const std::size_t at = out.size();
    out.resize(at + 65536);
    out.resize(at + sr.read(out.data() + at, 65536).size());
  }
}

// The records of a list, a piece at a time: as many as come to kPieceBytes, or one larger document alone.
class DocumentItems final : public ItemReader {
 public:
  DocumentItems(Database& db, std::string account, std::vector<std::string> ids)
      : ItemReader(std::move(account)), db_(db), ids_(std::move(ids)) {}

  void next(std::function<void(std::optional<std::string>)> done) override {
    auto piece = std::make_shared<std::string>();
    auto read = std::make_shared<std::size_t>(0);  // ids gone through
    db_.submit(
        [this, piece, read](Store& store) {
          piece->clear();  // the store may run the work again
          std::size_t i = next_;
          for (; i < ids_.size() && piece->size() < kPieceBytes; ++i) {
            Json j;
            if (const auto doc = store.document(account_id, ids_[i])) {
              piece->reserve(piece->size() + doc->title.size() + doc->content.size() + 512);
              j = document_json(*doc);
            } else {
              continue;
            }
            // The record's copy of the text is gone by now, and the answer's is written straight into the piece.
            if (!piece->empty()) *piece += ',';
            append_serialized(*piece, j);
          }
          *read = i;
        },
        [this, piece, read, done = std::move(done)](Database::Result r) {
          if (r != Database::Result::Committed) return done(std::nullopt);
          next_ = *read;
          done(std::move(*piece));
        });
  }

 private:
  // Small documents share a read and a write; a large one is read alone, and only once the one before is out.
  static constexpr std::size_t kPieceBytes = 256 * 1024;

  Database& db_;
  const std::vector<std::string> ids_;
  std::size_t next_ = 0;  // the first id not read yet
};

}  // namespace

std::optional<Usage> Api::usage_before(Store& store, const std::string& account_id, long long bytes,
                                       long long documents) const {
  const long long max_bytes = options_.quota_bytes, max_documents = options_.quota_documents;
  if ((!max_bytes || bytes == 0) && (!max_documents || documents == 0)) return std::nullopt;
  const Usage before = store.usage(account_id);
  if (max_documents && documents > 0 && before.documents + documents > max_documents)
    throw ApiError(ErrorCode::QuotaExceeded, "存储空间已满：文档数量已达上限，请删除不需要的文档后再试");
  if (!max_bytes || before.bytes + bytes <= max_bytes) return std::nullopt;
  return before;
}

void Api::keep_within_quota(Store& store, const std::string& account_id, const std::optional<Usage>& before) const {
  if (!before) return;
  const long long max = options_.quota_bytes;
  // A change that does not grow the account is never refused, however full it is.
  const auto too_much = [&](const Usage& now) { return now.bytes > max && now.bytes > before->bytes; };
  const Usage now = store.usage(account_id);
  if (!too_much(now)) return;
  store.prune_versions(account_id, now.bytes - max);
  if (too_much(store.usage(account_id))) throw ApiError(ErrorCode::QuotaExceeded);
}

void Api::list_documents(std::shared_ptr<Call> call) {
  run_authed(call, [this](Store& store, const Auth& auth, Outcome& out) {
    // Taken before the read: an event recorded after it may already be in the list (the client then hears it
    // twice, harmlessly), but none recorded before it is missing from the list. The records, read after the
    // ids, may be later than the position too, never earlier; one deleted meanwhile is left out.
    std::string position = hub_.position_text(auth.account_id);
    out.ok(json::object{{"position", std::move(position)}});
    out.response->items = std::make_shared<DocumentItems>(db_, auth.account_id, store.document_ids(auth.account_id));
    out.response->items_key = "documents";
  });
}

void Api::create_document(std::shared_ptr<Call> call) {
  const json::object body = parse_object(call->req.body, {"title", "content", "type"});
  DocumentRecord doc;
  doc.title = checked_title(optional_string(body, "title").value_or(""));
  doc.content = optional_string(body, "content").value_or("");
  // Any non-blank type is kept as sent: newer clients create types this service has never heard of.
  doc.type = optional_string(body, "type").value_or("text");
  if (trim(doc.type).empty()) throw ApiError(ErrorCode::BadRequest, "文档类型不能为空");
  if (chars(doc.type) > kMaxTypeChars) throw ApiError(ErrorCode::BadRequest, "文档类型过长");
  run_authed(call, [this, doc](Store& store, const Auth& auth, Outcome& out) mutable {
    const auto before = usage_before(store, auth.account_id, static_cast<long long>(doc.content.size()), 1);
    doc.id = random_uuid();
    doc.created_at = doc.updated_at = now();
    store.insert_document(auth.account_id, doc);
    keep_within_quota(store, auth.account_id, before);
    Json j = document_json(doc);
    tell(store, out, Event{Event::Kind::DocumentCreated, auth.account_id, doc.id}, j);
    out.ok(json::object{{"document", std::move(j)}}, 201);
  });
}

// A save that names the revision it was built on is made only while that is still the document's; else the
// client is given the record it missed, to merge its edit into. Without one, the last save wins.
void Api::update_document(std::shared_ptr<Call> call, std::string id) {
  const json::object body = parse_object(call->req.body, {"title", "content", "baseRevision"});
  const std::string title = checked_title(required_string(body, "title"));
  const std::optional<std::string> content = optional_string(body, "content");
  const std::optional<long long> base_revision = optional_whole_number(body, "baseRevision");
  run_authed(call, [this, id, title, content, base_revision](Store& store, const Auth& auth, Outcome& out) {
    const std::string at = now();
    const auto before = usage_before(store, auth.account_id, content ? static_cast<long long>(content->size()) : 0, 0);
    // The text a save replaces stays as a version, in the same transaction as the save.
    const SaveResult saved =
        store.save_document(auth.account_id, id, title, content, at, version_limits(), base_revision);
    if (!saved.document) return out.fail(ErrorCode::NotFound, "文档不存在或已被删除");
    Json j = document_json(*saved.document);
    if (saved.conflict) return out.refuse(ErrorCode::RevisionConflict, json::object{{"document", std::move(j)}});
    keep_within_quota(store, auth.account_id, before);
    tell(store, out, Event{Event::Kind::DocumentUpdated, auth.account_id, id}, j);
    out.ok(json::object{{"document", std::move(j)}});
  });
}

void Api::delete_document(std::shared_ptr<Call> call, std::string id) {
  run_authed(call, [this, id](Store& store, const Auth& auth, Outcome& out) {
    // Its last text stays restorable for as long as any replaced version.
    if (!store.delete_document(auth.account_id, id, now(), version_limits()))
      return out.fail(ErrorCode::NotFound, "文档不存在或已被删除");
    tell(store, out, Event{Event::Kind::DocumentDeleted, auth.account_id, id}, json::string(id));
    out.ok(json::object{{"ok", true}});
  });
}

}  // namespace quillet
