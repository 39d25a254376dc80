#include "pg_store.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "pg_events.hpp"
#include "text.hpp"

namespace quillet::pg {

namespace {

bool has(const std::vector<std::size_t>& positions, std::size_t col) {
  return std::find(positions.begin(), positions.end(), col) != positions.end();
}

constexpr const char* kSessionColumns =
    "SELECT s.id, s.revoked_at IS NOT NULL, a.id, a.phone, a.disabled, s.token_hash, s.created_at, "
    "s.last_used_at FROM sessions s "
    "JOIN accounts a ON a.id = s.account_id WHERE ";

Auth read_auth(const Rows& r, int row) {
  Auth auth;
  auth.session_id = r.text(row, 0);
  auth.account_id = r.text(row, 2);
  auth.phone = r.text(row, 3);
  auth.created_at = r.text(row, 6);
  auth.last_used_at = r.text(row, 7);
  auth.kind = r.flag(row, 1) ? Auth::Kind::Revoked : r.flag(row, 4) ? Auth::Kind::Disabled : Auth::Kind::Ok;
  return auth;
}

class PgStore final : public Store {
 public:
  PgStore(Link& c, std::string instance, BatchState* batch = nullptr)
      : c_(c), instance_(std::move(instance)), batch_(batch) {}

  Auth authenticate(const std::string& token_hash) override {
    if (batch_)
      if (const auto it = batch_->sessions.find(token_hash); it != batch_->sessions.end()) return it->second;
    static const std::string by_token = std::string(kSessionColumns) + "s.token_hash = $1";
    const Rows r = c_.run(by_token.c_str(), {token_hash});
    return r.size() == 0 ? Auth{} : read_auth(r, 0);
  }

  std::optional<Account> account_by_phone(const std::string& phone) override {
    const Rows r =
        c_.run("SELECT id, phone, password_hash, disabled, created_at FROM accounts WHERE phone = $1", {phone});
    if (r.size() == 0) return std::nullopt;
    return Account{r.text(0, 0), r.text(0, 1), r.text(0, 2), r.text(0, 4), r.flag(0, 3)};
  }

  bool insert_account(const Account& a) override {
    return c_.run(
                 "INSERT INTO accounts (id, phone, password_hash, disabled, created_at) VALUES ($1, $2, $3, false, $4) "
                 "ON CONFLICT (phone) DO NOTHING",
                 {a.id, a.phone, a.password_hash, a.created_at})
               .affected() == 1;
  }

  void insert_session(const std::string& id, const std::string& account_id, const std::string& token_hash,
                      const std::string& at) override {
    if (batch_) batch_->sessions.erase(token_hash);
    c_.run("INSERT INTO sessions (id, account_id, token_hash, created_at, last_used_at) VALUES ($1, $2, $3, $4, $4)",
           {id, account_id, token_hash, at});
  }

  void revoke_session(const std::string& session_id, const std::string& at) override {
    if (batch_)
      std::erase_if(batch_->sessions, [&](const auto& entry) { return entry.second.session_id == session_id; });
    c_.run("UPDATE sessions SET revoked_at = $1 WHERE id = $2 AND revoked_at IS NULL", {at, session_id});
  }

  void touch_session(const std::string& session_id, const std::string& at) override {
    // Taken out rather than changed: should this job be undone, the next reads the session as it is.
    if (batch_)
      std::erase_if(batch_->sessions, [&](const auto& entry) { return entry.second.session_id == session_id; });
    c_.run("UPDATE sessions SET last_used_at = $1 WHERE id = $2", {at, session_id});
  }

  void revoke_sessions(const std::string& account_id, const std::string& at) override {
    forget_sessions(account_id);
    c_.run("UPDATE sessions SET revoked_at = $1 WHERE account_id = $2 AND revoked_at IS NULL", {at, account_id});
  }

  void set_disabled(const std::string& account_id, bool disabled) override {
    forget_sessions(account_id);
    c_.run("UPDATE accounts SET disabled = $1 WHERE id = $2", {flag_param(disabled), account_id});
  }

  static DocumentRecord read_document(const Rows& r, int row) {
    return DocumentRecord{r.text(row, 0), r.text(row, 1), r.text(row, 2),   r.text(row, 3),
                          r.text(row, 4), r.text(row, 5), r.integer(row, 6)};
  }

  std::vector<std::string> document_ids(const std::string& account_id) override {
    const Rows r =
        c_.run("SELECT id FROM documents WHERE account_id = $1 ORDER BY updated_at DESC, seq DESC", {account_id});
    std::vector<std::string> out;
    for (int i = 0; i < r.size(); ++i) out.push_back(r.text(i, 0));
    return out;
  }

  std::optional<DocumentRecord> document(const std::string& account_id, const std::string& id) override {
    const Rows r = c_.run(
        "SELECT id, title, content, type, created_at, updated_at, revision FROM documents WHERE id = $1 "
        "AND account_id = $2",
        {id, account_id});
    if (r.size() == 0) return std::nullopt;
    return read_document(r, 0);
  }

  void insert_document(const std::string& account_id, const DocumentRecord& d) override {
    c_.run(
        "INSERT INTO documents (id, account_id, title, content, type, created_at, updated_at, size) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
        {d.id, account_id, d.title, d.content, d.type, d.created_at, d.updated_at,
         integer_param(text_size(d.content))});
  }

  // A save with a base revision compares it in the statement that writes, once the document is locked; when
  // it is no longer the document's, the same statement writes nothing and answers the document as it stands
  // instead. A refusal thus costs the batch no round trip of its own and leaves nothing to undo.
  SaveResult save_document(const std::string& account_id, const std::string& id, const std::string& title,
                           const std::optional<std::string>& content, const std::string& at,
                           const VersionLimits& limits, std::optional<long long> base_revision) override {
    const std::optional<std::string> base = base_revision ? std::optional(integer_param(*base_revision)) : std::nullopt;
    if (!content) {
      // Columns: saved, then the record.
      static const std::string rename = answering_current(
          "WITH saved AS (UPDATE documents SET title = $3, updated_at = $4, revision = revision + 1 "
          "WHERE id = $1 AND account_id = $2 AND ($5::bigint IS NULL OR revision = $5::bigint) "
          "RETURNING id, title, content, type, created_at, updated_at, revision) "
          "SELECT true, id, title, content, type, created_at, updated_at, revision FROM saved",
          "id, title, content, type, created_at, updated_at, revision");
      const Step step{rename.c_str(), {id, account_id, title, at, base}};
      // Without a base the update's own row lock is enough; with one, the document is locked first, so that
      // the record answered for a refusal is read after any save committed meanwhile.
      std::vector<Rows> r = base ? c_.pipeline({lock_step(account_id, id), step}) : c_.pipeline({step});
      const Rows& rows = r.back();
      if (rows.size() == 0) return {};
      DocumentRecord doc{rows.text(0, 1), rows.text(0, 2), rows.text(0, 3),   rows.text(0, 4),
                         rows.text(0, 5), rows.text(0, 6), rows.integer(0, 7)};
      return SaveResult{std::move(doc), !rows.flag(0, 0)};
    }
    // The new text is the caller's own: reading it back would only send it once more. The stored text is kept
    // only when $7 differs from it (and the base revision, $9, holds), and pruning follows only then. Columns:
    // saved, type, created_at, revision, then for a refusal the rest of the record.
    static const std::string save_keeping = answering_current(
        keeping_version(", saved AS (UPDATE documents SET title = $6, updated_at = $3, content = $7, size = $8, "
                        "revision = revision + 1 WHERE id = $1 AND account_id = $2 AND "
                        "($9::bigint IS NULL OR revision = $9::bigint) RETURNING type, created_at, revision) "
                        "SELECT true, type, created_at, revision, NULL::bytea, NULL::bytea, NULL::bytea FROM saved",
                        false, "d.content <> $7 AND ($9::bigint IS NULL OR d.revision = $9::bigint)"),
        "type, created_at, revision, title, content, updated_at");
    // The lock and the save travel together but run one after the other: the save, a statement of its own,
    // reads the document as the lock found it, after any save another instance committed meanwhile.
    const std::vector<Rows> r = c_.pipeline(
        {lock_step(account_id, id), Step{save_keeping.c_str(),
                                         {id, account_id, at, integer_param(limits.max_count), limits.keep_after, title,
                                          *content, integer_param(text_size(*content)), base}}});
    const Rows& rows = r[1];
    if (rows.size() == 0) return {};
    if (!rows.flag(0, 0))
      return SaveResult{DocumentRecord{id, rows.text(0, 4), rows.text(0, 5), rows.text(0, 1), rows.text(0, 2),
                                       rows.text(0, 6), rows.integer(0, 3)},
                        true};
    return SaveResult{DocumentRecord{id, title, *content, rows.text(0, 1), rows.text(0, 2), at, rows.integer(0, 3)}};
  }

  bool delete_document(const std::string& account_id, const std::string& id, const std::string& at,
                       const VersionLimits& limits) override {
    static const std::string delete_keeping =
        keeping_version("DELETE FROM documents WHERE id = $1 AND account_id = $2", true);
    const std::vector<Rows> r = c_.pipeline(
        {lock_step(account_id, id),
         Step{delete_keeping.c_str(), {id, account_id, at, integer_param(limits.max_count), limits.keep_after}}});
    return r[1].affected() == 1;
  }

  static DocumentVersion read_version(const Rows& r, int row) {
    return DocumentVersion{r.text(row, 0),
                           r.text(row, 1),
                           r.integer(row, 2),
                           r.text(row, 3),
                           r.text(row, 4),
                           r.text(row, 5),
                           r.text(row, 6),
                           r.text(row, 7),
                           r.integer(row, 8),
                           r.null(row, 9) ? 0 : r.integer(row, 9),
                           r.null(row, 10) ? std::string() : r.text(row, 10)};
  }

  std::vector<DocumentVersion> versions(const std::string& document_id) override {
    const Rows r = c_.run(
        "SELECT document_id, account_id, number, title, ''::bytea, type, updated_at, replaced_at, size, "
        "deleted_revision, created_at FROM document_versions WHERE document_id = $1 ORDER BY number DESC",
        {document_id});
    std::vector<DocumentVersion> out;
    for (int i = 0; i < r.size(); ++i) out.push_back(read_version(r, i));
    return out;
  }

  std::optional<DocumentVersion> version(const std::string& document_id, long long number) override {
    const Rows r = c_.run(
        "SELECT document_id, account_id, number, title, content, type, updated_at, replaced_at, size, "
        "deleted_revision, created_at FROM document_versions WHERE document_id = $1 AND number = $2::bigint",
        {document_id, integer_param(number)});
    if (r.size() == 0) return std::nullopt;
    return read_version(r, 0);
  }

  // Locked until the transaction ends: the caller reads the document to change it (keeping the text it
  // replaces as a version only when the save changes it), and another instance's save must not slip in
  // between the read and the write.
  std::optional<OwnedDocument> document_by_id(const std::string& id) override {
    const Rows r = c_.run(
        "SELECT id, title, content, type, created_at, updated_at, revision, account_id FROM documents WHERE id = $1 "
        "FOR UPDATE",
        {id});
    if (r.size() == 0) return std::nullopt;
    return OwnedDocument{r.text(0, 7), read_document(r, 0)};
  }

  bool has_document(const std::string& account_id, const std::string& id) override {
    return c_.run("SELECT 1 FROM documents WHERE id = $1 AND account_id = $2", {id, account_id}).size() == 1;
  }

  std::vector<DeletedDocument> deleted_documents(const std::string& account_id,
                                                 const std::string& keep_after) override {
    const Rows r = c_.run(
        "SELECT document_id, title, type, replaced_at, size FROM document_versions WHERE account_id = $1 "
        "AND deleted_revision IS NOT NULL AND replaced_at >= $2 ORDER BY replaced_at DESC, document_id",
        {account_id, keep_after});
    std::vector<DeletedDocument> out;
    for (int i = 0; i < r.size(); ++i)
      out.push_back(DeletedDocument{r.text(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3), r.integer(i, 4)});
    return out;
  }

  // The last text moves back into the document, so the next save keeps it as a version under its number
  // again. Two instances restoring at once: the second finds the version gone.
  std::optional<DocumentRecord> restore_deleted(const std::string& account_id, const std::string& id,
                                                const std::string& at, const std::string& keep_after) override {
    const Rows r = c_.run(
        "WITH back AS (DELETE FROM document_versions WHERE document_id = $1 AND account_id = $2 "
        "AND deleted_revision IS NOT NULL AND replaced_at >= $4 "
        "RETURNING title, content, type, created_at, deleted_revision, size) "
        "INSERT INTO documents (id, account_id, title, content, type, created_at, updated_at, revision, size) "
        "SELECT $1, $2, title, content, type, COALESCE(created_at, $3), $3, deleted_revision + 1, size FROM back "
        "RETURNING title, content, type, created_at, revision",
        {id, account_id, at, keep_after});
    if (r.size() == 0) return std::nullopt;
    return DocumentRecord{id, r.text(0, 0), r.text(0, 1), r.text(0, 2), r.text(0, 3), at, r.integer(0, 4)};
  }

  // The deleted documents' last texts are locked first: one restored meanwhile by another instance is no
  // longer among them, and keeps its versions.
  std::vector<std::string> purge_deleted(const std::string& account_id, const std::string& id) override {
    const Rows r =
        id.empty() ? c_.run(
                         "WITH doomed AS (SELECT document_id FROM document_versions WHERE account_id = $1 "
                         "AND deleted_revision IS NOT NULL FOR UPDATE), "
                         "gone AS (DELETE FROM document_versions WHERE document_id IN (SELECT document_id FROM doomed) "
                         "RETURNING document_id, deleted_revision) "
                         "SELECT DISTINCT document_id FROM gone WHERE deleted_revision IS NOT NULL",
                         {account_id})
                   : c_.run(
                         "WITH doomed AS (SELECT document_id FROM document_versions WHERE account_id = $1 "
                         "AND deleted_revision IS NOT NULL AND document_id = $2 FOR UPDATE), "
                         "gone AS (DELETE FROM document_versions WHERE document_id IN (SELECT document_id FROM doomed) "
                         "RETURNING document_id, deleted_revision) "
                         "SELECT DISTINCT document_id FROM gone WHERE deleted_revision IS NOT NULL",
                         {account_id, id});
    std::vector<std::string> ids;
    for (int i = 0; i < r.size(); ++i) ids.push_back(r.text(i, 0));
    return ids;
  }

  Usage usage(const std::string& account_id) override {
    const Rows r = c_.run("SELECT bytes, documents FROM account_usage WHERE account_id = $1", {account_id});
    if (r.size() == 0) return {};
    return Usage{r.integer(0, 0), r.integer(0, 1)};
  }

  // Oldest first, until the bytes before a version reach what is wanted.
  void prune_versions(const std::string& account_id, long long wanted) override {
    c_.run(
        "WITH ordered AS (SELECT document_id, number, sum(octet_length(content)) OVER "
        "(ORDER BY replaced_at, document_id, number) - octet_length(content) AS before FROM document_versions "
        "WHERE account_id = $1 AND deleted_revision IS NULL) "
        "DELETE FROM document_versions v USING ordered o WHERE v.document_id = o.document_id "
        "AND v.number = o.number AND o.before < $2::bigint",
        {account_id, integer_param(wanted)});
  }

  std::optional<ClipboardRecord> clipboard(const std::string& account_id) override {
    const Rows r =
        c_.run("SELECT id, content, source_device_id, created_at, expires_at FROM clipboard WHERE account_id = $1",
               {account_id});
    if (r.size() == 0) return std::nullopt;
    return ClipboardRecord{r.text(0, 0), r.text(0, 1), r.text(0, 2), r.text(0, 3), r.text(0, 4)};
  }

  void put_clipboard(const std::string& account_id, const ClipboardRecord& c) override {
    c_.run(
        "INSERT INTO clipboard (account_id, id, content, source_device_id, created_at, expires_at) "
        "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (account_id) DO UPDATE SET id = excluded.id, "
        "content = excluded.content, source_device_id = excluded.source_device_id, "
        "created_at = excluded.created_at, expires_at = excluded.expires_at",
        {account_id, c.id, c.content, c.source_device_id, c.created_at, c.expires_at});
  }

  // What read_feedback() reads, followed by a condition.
  static constexpr const char* kFeedbackColumns =
      "SELECT f.id, f.account_id, a.phone, f.content, f.reply, f.created_at, f.replied_at, f.read "
      "FROM feedback f JOIN accounts a ON a.id = f.account_id WHERE ";

  static FeedbackRecord read_feedback(const Rows& r, int row) {
    FeedbackRecord f{r.text(row, 0), r.text(row, 1), r.text(row, 2), r.text(row, 3),
                     r.text(row, 4), r.text(row, 5), r.text(row, 6)};
    f.read = r.flag(row, 7);
    return f;
  }

  void insert_feedback(const FeedbackRecord& f) override {
    c_.run("INSERT INTO feedback (id, account_id, content, created_at) VALUES ($1, $2, $3, $4)",
           {f.id, f.account_id, f.content, f.created_at});
  }

  std::vector<FeedbackRecord> feedback(const std::string& account_id) override {
    static const std::string by_account =
        kFeedbackColumns + std::string("f.account_id = $1 ORDER BY f.created_at DESC, f.seq DESC");
    const Rows r = c_.run(by_account.c_str(), {account_id});
    std::vector<FeedbackRecord> out;
    for (int i = 0; i < r.size(); ++i) out.push_back(read_feedback(r, i));
    return out;
  }

  std::vector<FeedbackRecord> feedback_page(const std::optional<FeedbackCursor>& after, std::size_t limit) override {
    // A time past every stamp stands for "from the newest".
    static const std::string page =
        kFeedbackColumns +
        std::string("(f.created_at, f.id) < ($1, $2) ORDER BY f.created_at DESC, f.id DESC LIMIT $3::bigint");
    const Rows r = c_.run(page.c_str(), {after ? after->created_at : "~", after ? after->id : "",
                                         integer_param(static_cast<long long>(limit))});
    std::vector<FeedbackRecord> out;
    for (int i = 0; i < r.size(); ++i) out.push_back(read_feedback(r, i));
    return out;
  }

  // The account is locked until the transaction ends, so that another instance's or connection's entry is
  // counted once it has committed, and no two can both find room for the last one. The lock takes no more than
  // it must: the references of the account's other writes still read it.
  FeedbackCounts feedback_counts(const std::string& account_id, const std::string& since) override {
    const std::vector<Rows> r = c_.pipeline(
        {Step{"SELECT 1 FROM accounts WHERE id = $1 FOR NO KEY UPDATE", {account_id}},
         Step{"SELECT count(*) FILTER (WHERE reply = ''), count(*) FILTER (WHERE created_at >= $2) FROM feedback "
              "WHERE account_id = $1",
              {account_id, since}}});
    return {r[1].integer(0, 0), r[1].integer(0, 1)};
  }

  std::optional<FeedbackRecord> feedback_item(const std::string& id) override {
    static const std::string by_id = kFeedbackColumns + std::string("f.id = $1");
    const Rows r = c_.run(by_id.c_str(), {id});
    if (r.size() == 0) return std::nullopt;
    return read_feedback(r, 0);
  }

  long long unread_feedback(const std::string& account_id) override {
    return c_.run("SELECT COUNT(*) FROM feedback WHERE account_id = $1 AND reply <> '' AND NOT read", {account_id})
        .integer(0, 0);
  }

  void mark_feedback_read(const std::string& account_id) override {
    c_.run("UPDATE feedback SET read = true WHERE account_id = $1 AND reply <> '' AND NOT read", {account_id});
  }

  std::optional<FeedbackRecord> reply_feedback(const std::string& id, const std::string& reply,
                                               const std::string& at) override {
    if (c_.run("UPDATE feedback SET reply = $1, replied_at = $2, read = false WHERE id = $3", {reply, at, id})
            .affected() != 1)
      return std::nullopt;
    return feedback_item(id);
  }

  std::optional<std::string> update_rules() override {
    const Rows r = c_.run("SELECT value FROM settings WHERE key = 'update-rules'", {});
    if (r.size() == 0) return std::nullopt;
    return r.text(0, 0);
  }

  bool put_update_rules(const std::string& text) override {
    c_.run(
        "INSERT INTO settings (key, value) VALUES ('update-rules', $1) "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
        {text});
    return true;
  }

  void each_row(Table table, const std::function<void(const Row&)>& row) override {
    const TableShape& t = shape(table);
    const char* order = table == Table::Documents || table == Table::Feedback ? "seq"
                        : table == Table::DocumentVersions                    ? "document_id, number"
                                                                              : "id";
    const Rows rows = c_.run_once(select_all_sql(table, order), {});
    Row r(t.columns.size());
    for (int i = 0; i < rows.size(); ++i) {
      for (std::size_t col = 0; col < r.size(); ++col) {
        const int c = static_cast<int>(col);
        if (rows.null(i, c))
          r[col].clear();
        else if (has(t.booleans, col))
          r[col] = rows.flag(i, c) ? "1" : "0";
        else if (has(t.integers, col))
          r[col] = std::to_string(rows.integer(i, c));
        else
          r[col] = rows.text(i, c);
      }
      row(r);
    }
  }

  void insert_row(Table table, const Row& row) override {
    const TableShape& t = shape(table);
    std::vector<std::optional<std::string>> params;
    for (std::size_t col = 0; col < row.size(); ++col) {
      if (row[col].empty() && has(t.nullables, col))
        params.emplace_back(std::nullopt);
      else if (has(t.booleans, col))
        params.emplace_back(flag_param(row[col] != "0" && !row[col].empty()));
      else if (has(t.integers, col))
        params.emplace_back(integer_param(std::stoll(row[col])));
      else
        params.emplace_back(row[col]);
    }
    c_.run_once(insert_sql(table, true), params);
  }

  long long count_rows(Table table) override {
    return c_.run_once(std::string("SELECT COUNT(*) FROM ") + shape(table).name, {}).integer(0, 0);
  }

  void announce(const Event& e) override {
    for (auto& text : event_payloads(e, instance_)) notify(std::move(text));
  }

 private:
  void notify(std::string text) {
    if (!batch_) {
      c_.run("SELECT pg_notify($1, $2)", {kChannel, text});
      return;
    }
    // Sent with the batch's commit, where a refusal would fail every job: refused here instead, as
    // PostgreSQL would refuse it (a payload must be UTF-8 and under 8000 bytes), failing only this job.
    if (text.size() >= 8000 || !utf8_length(text)) throw std::runtime_error("an event cannot be announced");
    batch_->events->push_back(std::move(text));
  }

  void forget_sessions(const std::string& account_id) {
    if (!batch_) return;
    std::erase_if(batch_->sessions, [&](const auto& entry) { return entry.second.account_id == account_id; });
  }

  // Locks the document until the transaction ends, whatever its text: a save of the text it already has
  // still writes the row, and another instance's save between this one's check and its write would be
  // overwritten without being kept; two instances keeping a version at once would number it alike. The
  // statement that follows it reads the document afresh, as it is once locked.
  static Step lock_step(const std::string& account_id, const std::string& id) {
    return Step{"SELECT 1 FROM documents WHERE id = $1 AND account_id = $2 FOR UPDATE", {id, account_id}};
  }

  // `change` to the locked document ($1, of account $2; a statement, or further CTEs and one), run in one
  // statement with what keeps its stored title and text as a new version replaced at $3 (when `when` holds of
  // the stored document d) and prunes versions beyond the newest $4 and those replaced before $5. One statement
  // is one round trip instead of four, and its parts all read the document as it was before it. Numbers count
  // up without gaps, so pruning by count takes the oldest. A deletion's version also keeps the document's revision and
  // creation time, for when it comes back. Pruning by age first asks the index for the oldest version: the prepared
  // statement's plan cannot know that $5 is older than nearly every version, and would otherwise read the whole table
  // on every save (five times the database's time a save, with 50 versions of 100 documents).
  static std::string keeping_version(const char* change, bool deleting, const char* when = "true") {
    return std::string(
               "WITH kept AS (INSERT INTO document_versions "
               "(document_id, number, account_id, title, content, type, updated_at, replaced_at, size, "
               "deleted_revision, created_at) "
               "SELECT d.id, COALESCE((SELECT MAX(v.number) FROM document_versions v WHERE v.document_id = d.id), 0) "
               "+ 1, d.account_id, d.title, d.content, d.type, d.updated_at, $3::bytea, d.size, ") +
           (deleting ? "d.revision, d.created_at" : "NULL, NULL") +
           " FROM documents d WHERE d.id = $1 AND d.account_id = $2 AND " + when +
           " RETURNING number), "
           "by_count AS (DELETE FROM document_versions WHERE document_id = $1 AND "
           "number <= (SELECT number FROM kept) - $4::bigint), "
           "by_age AS (DELETE FROM document_versions WHERE replaced_at < $5 AND EXISTS (SELECT 1 FROM kept) AND "
           "(SELECT o.replaced_at FROM document_versions o ORDER BY o.replaced_at LIMIT 1) < $5) " +
           change;
  }

  // `saving`, a statement whose last CTE `saved` is the update of document $1 (of account $2) and which answers
  // true and the columns it returned, followed by a row of false and `columns` of the document as it stands
  // when nothing was updated: the statement's snapshot is from before its update, which is the document the
  // refusal concerns.
  static std::string answering_current(const std::string& saving, const char* columns) {
    return saving + " UNION ALL SELECT false, " + columns +
           " FROM documents WHERE id = $1 AND account_id = $2 AND NOT EXISTS (SELECT 1 FROM saved)";
  }

  Link& c_;
  std::string instance_;
  BatchState* batch_;
};

}  // namespace

std::unique_ptr<Store> pg_store(Link& link, std::string instance, BatchState* batch) {
  return std::make_unique<PgStore>(link, std::move(instance), batch);
}

Step sessions_step(const std::vector<std::string>& tokens) {
  static const std::string by_tokens = std::string(kSessionColumns) + "s.token_hash = ANY($1)";
  return Step{by_tokens.c_str(), {array_param(tokens, kByteaOid)}};
}

void keep_sessions(const std::vector<std::string>& tokens, const Rows& rows, BatchState& state) {
  for (const auto& hash : tokens) state.sessions.emplace(hash, Auth{});
  for (int i = 0; i < rows.size(); ++i) state.sessions[rows.text(i, 5)] = read_auth(rows, i);
}

}  // namespace quillet::pg
