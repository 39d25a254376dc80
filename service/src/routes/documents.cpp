// The account's documents: list, create, save, delete.
#include "crypto.hpp"
#include "routes/common.hpp"
#include "text.hpp"

namespace quillet {

namespace {

constexpr std::size_t kMaxTitleChars = 500;  // a title is a line, not a document
constexpr std::size_t kMaxTypeChars = 64;    // type names are short words

// A document's text is the one large body, and only a signed-in writer's.
constexpr BodyRule kDocumentBody{kMaxBody, true};

void check_title(Fields& in, const std::string& title) {
  in.check(chars(title) <= kMaxTitleChars, "标题不能超过 500 个字符");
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

void list_documents(Api& api, const std::shared_ptr<Call>& call) {
  api.run_authed(call, [&api](Store& store, const Auth& auth) -> Outcome {
    // Taken before the read: an event recorded after it may already be in the list (the client then hears it
    // twice, harmlessly), but none recorded before it is missing from the list. The records, read after the
    // ids, may be later than the position too, never earlier; one deleted meanwhile is left out.
    std::string position = api.hub().position_text(auth.account_id);
    Response answer{200, json::object{{"position", std::move(position)}}};
    answer.items = std::make_shared<DocumentItems>(api.db(), auth.account_id, store.document_ids(auth.account_id));
    answer.items_key = "documents";
    return answer;
  });
}

void create_document(Api& api, const std::shared_ptr<Call>& call) {
  Fields in(call->req.body, {"title", "content", "type"});
  DocumentRecord doc;
  doc.title = in.optional_string("title").value_or("");
  check_title(in, doc.title);
  doc.content = in.optional_string("content").value_or("");
  // Any non-blank type is kept as sent: newer clients create types this service has never heard of.
  doc.type = in.optional_string("type").value_or("text");
  in.check(!trim(doc.type).empty(), "文档类型不能为空");
  in.check(chars(doc.type) <= kMaxTypeChars, "文档类型过长");
  if (in.failure()) return api.finish(call, *in.failure());
  api.run_authed(call, [&api, doc](Store& store, const Auth& auth) mutable -> Outcome {
    const Quota quota(store, api.options(), auth.account_id, static_cast<long long>(doc.content.size()), 1);
    if (quota.refused()) return *quota.refused();
    doc.id = random_uuid();
    doc.created_at = doc.updated_at = now();
    store.insert_document(auth.account_id, doc);
    if (auto refused = quota.after(store)) return *refused;
    Json j = document_json(doc);
    Response answer{201, json::object{{"document", j}}};
    api.tell(store, answer, Event{Event::Kind::DocumentCreated, auth.account_id, doc.id}, std::move(j));
    return answer;
  });
}

// What a save sets: the title, the text when one is sent, and the revision the client built on.
struct Save {
  std::string title;
  std::optional<std::string> content;
  std::optional<long long> base_revision;
};

// A save that names the revision it was built on is made only while that is still the document's; else the
// client is given the record it missed, to merge its edit into. Without one, the last save wins.
void update_document(Api& api, const std::shared_ptr<Call>& call) {
  Fields in(call->req.body, {"title", "content", "baseRevision"});
  Save save;
  save.title = in.string("title");
  check_title(in, save.title);
  save.content = in.optional_string("content");
  save.base_revision = in.optional_whole_number("baseRevision");
  if (in.failure()) return api.finish(call, *in.failure());
  auto work = [&api, id = call->args.at(0), save = std::move(save)](Store& store, const Auth& auth) -> Outcome {
    const auto bytes = save.content ? static_cast<long long>(save.content->size()) : 0;
    const Quota quota(store, api.options(), auth.account_id, bytes, 0);
    // The text a save replaces stays as a version, in the same transaction as the save.
    const SaveResult saved = store.save_document(auth.account_id, id, save.title, save.content, now(),
                                                 version_limits(api.options()), save.base_revision);
    if (!saved.document) return ApiError(ErrorCode::NotFound, "文档不存在或已被删除");
    Json j = document_json(*saved.document);
    if (saved.conflict) return refusal(ErrorCode::RevisionConflict, json::object{{"document", std::move(j)}});
    if (auto refused = quota.after(store)) return *refused;
    Response answer{200, json::object{{"document", j}}};
    api.tell(store, answer, Event{Event::Kind::DocumentUpdated, auth.account_id, id}, std::move(j));
    return answer;
  };
  api.run_authed(call, std::move(work));
}

void delete_document(Api& api, const std::shared_ptr<Call>& call) {
  api.run_authed(call, [&api, id = call->args.at(0)](Store& store, const Auth& auth) -> Outcome {
    // Its last text stays restorable for as long as any replaced version.
    if (!store.delete_document(auth.account_id, id, now(), version_limits(api.options())))
      return ApiError(ErrorCode::NotFound, "文档不存在或已被删除");
    Response answer{200, json::object{{"ok", true}}};
    api.tell(store, answer, Event{Event::Kind::DocumentDeleted, auth.account_id, id}, json::string(id));
    return answer;
  });
}

}  // namespace

std::vector<Route> document_routes() {
  return {
      {"GET", "/quillet/api/documents", list_documents},
      {"POST", "/quillet/api/documents", create_document, {.body = kDocumentBody}},
      {"PATCH", "/quillet/api/documents/{id}", update_document, {.body = kDocumentBody, .save = true}},
      {"DELETE", "/quillet/api/documents/{id}", delete_document},
  };
}

}  // namespace quillet
