// The PostgreSQL store: many service instances share it, and hear each other's changes through
// LISTEN/NOTIFY. Every string is kept as bytes (bytea) exactly as received, so text that PostgreSQL's
// own text type refuses (a NUL character, say) is stored as faithfully as in SQLite.
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "crypto.hpp"
#include "group_commit.hpp"
#include "json.hpp"
#include "metrics.hpp"
#include "pg_connection.hpp"
#include "store.hpp"
#include "text.hpp"

namespace quillet {

namespace {

using namespace pg;

const char* const kChannel = "quillet_events";

// Each entry moves the schema one version forward; the instance that starts first brings it up to date
// while the others wait on the same lock.
const char* const kMigrations[] = {
    R"sql(
    CREATE TABLE accounts (
      id bytea PRIMARY KEY,
      phone bytea NOT NULL UNIQUE,
      password_hash bytea NOT NULL,
      disabled boolean NOT NULL DEFAULT false,
      created_at bytea NOT NULL
    );
    CREATE TABLE sessions (
      id bytea PRIMARY KEY,
      account_id bytea NOT NULL REFERENCES accounts(id),
      token_hash bytea NOT NULL UNIQUE,
      created_at bytea NOT NULL,
      revoked_at bytea
    );
    CREATE INDEX sessions_by_account ON sessions(account_id);
    CREATE TABLE documents (
      seq bigint GENERATED ALWAYS AS IDENTITY,
      id bytea PRIMARY KEY,
      account_id bytea NOT NULL REFERENCES accounts(id),
      title bytea NOT NULL,
      content bytea NOT NULL,
      type bytea NOT NULL,
      created_at bytea NOT NULL,
      updated_at bytea NOT NULL
    );
    CREATE INDEX documents_by_account ON documents(account_id, updated_at DESC, seq DESC);
    CREATE TABLE clipboard (
      account_id bytea PRIMARY KEY REFERENCES accounts(id),
      id bytea NOT NULL,
      content bytea NOT NULL,
      source_device_id bytea NOT NULL,
      created_at bytea NOT NULL,
      expires_at bytea NOT NULL
    );
    CREATE TABLE feedback (
      seq bigint GENERATED ALWAYS AS IDENTITY,
      id bytea PRIMARY KEY,
      account_id bytea NOT NULL REFERENCES accounts(id),
      content bytea NOT NULL,
      reply bytea NOT NULL DEFAULT '',
      read boolean NOT NULL DEFAULT false,
      created_at bytea NOT NULL,
      replied_at bytea NOT NULL DEFAULT ''
    );
    CREATE INDEX feedback_by_account ON feedback(account_id, created_at DESC, seq DESC);
    CREATE TABLE settings (
      key text PRIMARY KEY,
      value bytea NOT NULL
    );
    )sql",
    // No reference to documents: a deleted document's versions stay until they are too old.
    R"sql(
    CREATE TABLE document_versions (
      document_id bytea NOT NULL,
      number bigint NOT NULL,
      account_id bytea NOT NULL REFERENCES accounts(id),
      title bytea NOT NULL,
      content bytea NOT NULL,
      type bytea NOT NULL,
      updated_at bytea NOT NULL,
      replaced_at bytea NOT NULL,
      PRIMARY KEY (document_id, number)
    );
    CREATE INDEX document_versions_by_age ON document_versions(replaced_at);
    )sql",
    R"sql(
    ALTER TABLE documents ADD COLUMN revision bigint NOT NULL DEFAULT 1;
    )sql",
    // Each text keeps its size, so that lists read no text, and a deleted document's last text what the
    // document needs to come back. A document deleted before kept no revision or creation time: the number of
    // its last text and that text's time stand in. The sizes already stored are counted as text_size() counts
    // them (every byte but UTF-8's continuation bytes), in the bytes' escaped form, where a continuation byte
    // reads "\2oo" (octal) and the text's own backslash "\\", so pairs of backslashes are replaced first.
    R"sql(
    ALTER TABLE documents ADD COLUMN size bigint NOT NULL DEFAULT 0;
    ALTER TABLE document_versions ADD COLUMN size bigint NOT NULL DEFAULT 0;
    ALTER TABLE document_versions ADD COLUMN deleted_revision bigint;
    ALTER TABLE document_versions ADD COLUMN created_at bytea;
    CREATE FUNCTION pg_temp.code_points(t bytea) RETURNS bigint LANGUAGE sql IMMUTABLE AS $$
      SELECT octet_length(t) - (length(e) - length(regexp_replace(e, '\\2[0-7][0-7]', '', 'g'))) / 4
      FROM (SELECT replace(encode(t, 'escape'), '\\', 'x') AS e) escaped
    $$;
    UPDATE documents SET size = pg_temp.code_points(content);
    UPDATE document_versions SET size = pg_temp.code_points(content);
    UPDATE document_versions v SET deleted_revision = v.number, created_at = v.updated_at
      WHERE NOT EXISTS (SELECT 1 FROM documents d WHERE d.id = v.document_id)
      AND v.number = (SELECT max(m.number) FROM document_versions m WHERE m.document_id = v.document_id);
    CREATE INDEX document_versions_deleted ON document_versions(account_id, replaced_at)
      WHERE deleted_revision IS NOT NULL;
    )sql",
    // When each session was last in use, for its idle expiry; NULL for a session begun before this, which
    // counts as in use when it is next seen.
    R"sql(
    ALTER TABLE sessions ADD COLUMN last_used_at bytea;
    )sql",
    // What each account holds, for its quota, kept in step with every write by triggers, whichever statement
    // makes it. octet_length reads a stored text's size without reading the text.
    R"sql(
    CREATE TABLE account_usage (
      account_id bytea PRIMARY KEY REFERENCES accounts(id),
      bytes bigint NOT NULL DEFAULT 0,
      documents bigint NOT NULL DEFAULT 0
    );
    INSERT INTO account_usage (account_id, bytes, documents)
      SELECT a.id,
        (SELECT COALESCE(sum(octet_length(d.content)), 0) FROM documents d WHERE d.account_id = a.id) +
        (SELECT COALESCE(sum(octet_length(v.content)), 0) FROM document_versions v WHERE v.account_id = a.id),
        (SELECT count(*) FROM documents d WHERE d.account_id = a.id)
      FROM accounts a;
    CREATE FUNCTION count_usage() RETURNS trigger LANGUAGE plpgsql AS $$
    DECLARE
      added_bytes bigint := 0;
      added_documents bigint := 0;
      owner bytea;
    BEGIN
      IF TG_OP <> 'DELETE' THEN
        owner := NEW.account_id;
        added_bytes := octet_length(NEW.content);
      END IF;
      IF TG_OP <> 'INSERT' THEN
        owner := OLD.account_id;
        added_bytes := added_bytes - octet_length(OLD.content);
      END IF;
      IF TG_TABLE_NAME = 'documents' AND TG_OP <> 'UPDATE' THEN
        added_documents := CASE WHEN TG_OP = 'INSERT' THEN 1 ELSE -1 END;
      END IF;
      INSERT INTO account_usage AS u (account_id, bytes, documents) VALUES (owner, added_bytes, added_documents)
        ON CONFLICT (account_id) DO UPDATE SET bytes = u.bytes + excluded.bytes, documents = u.documents + excluded.documents;
      RETURN NULL;
    END $$;
    CREATE TRIGGER documents_usage AFTER INSERT OR DELETE OR UPDATE OF content ON documents
      FOR EACH ROW EXECUTE FUNCTION count_usage();
    CREATE TRIGGER versions_usage AFTER INSERT OR DELETE OR UPDATE OF content ON document_versions
      FOR EACH ROW EXECUTE FUNCTION count_usage();
    )sql",
    // Operators read every account's feedback a page at a time, newest first.
    R"sql(
    CREATE INDEX feedback_by_time ON feedback(created_at, id);
    )sql",
};

bool has(const std::vector<std::size_t>& positions, std::size_t col) {
  return std::find(positions.begin(), positions.end(), col) != positions.end();
}

// What the jobs of one batch share on their connection: the sessions their tokens name, read together when
// the batch begins, and where the running job's events go, to be sent with the commit should it be kept.
struct BatchState {
  // By token hash; a token the batch names that no session has is there as Unknown. A job that changes a
  // session or an account takes what it changes out, so the jobs after it read it afresh.
  std::unordered_map<std::string, Auth> sessions;
  std::vector<std::string>* events = nullptr;
};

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
  // `batch`: the state of the batches this store's work runs in; none for a store that only reads.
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
    return DocumentRecord{r.text(row, 0), r.text(row, 1), r.text(row, 2),    r.text(row, 3),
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
    const Rows r = c_.run(
        "SELECT id, content, source_device_id, created_at, expires_at FROM clipboard WHERE account_id = $1",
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
    const Rows r = c_.run(
        "SELECT f.id, f.account_id, a.phone, f.content, f.reply, f.created_at, f.replied_at, "
        "f.read FROM feedback f JOIN accounts a ON a.id = f.account_id WHERE f.account_id = $1 "
        "ORDER BY f.created_at DESC, f.seq DESC",
        {account_id});
    std::vector<FeedbackRecord> out;
    for (int i = 0; i < r.size(); ++i) out.push_back(read_feedback(r, i));
    return out;
  }

  std::vector<FeedbackRecord> feedback_page(const std::optional<FeedbackCursor>& after, std::size_t limit) override {
    // A time past every stamp stands for "from the newest".
    const Rows r = c_.run(
        "SELECT f.id, f.account_id, a.phone, f.content, f.reply, f.created_at, f.replied_at, "
        "f.read FROM feedback f JOIN accounts a ON a.id = f.account_id WHERE (f.created_at, f.id) < ($1, $2) "
        "ORDER BY f.created_at DESC, f.id DESC LIMIT $3::bigint",
        {after ? after->created_at : "~", after ? after->id : "", integer_param(static_cast<long long>(limit))});
    std::vector<FeedbackRecord> out;
    for (int i = 0; i < r.size(); ++i) out.push_back(read_feedback(r, i));
    return out;
  }

  FeedbackCounts feedback_counts(const std::string& account_id, const std::string& since) override {
    const Rows r = c_.run(
        "SELECT count(*) FILTER (WHERE reply = ''), count(*) FILTER (WHERE created_at >= $2) FROM feedback "
        "WHERE account_id = $1",
        {account_id, since});
    return {r.integer(0, 0), r.integer(0, 1)};
  }

  std::optional<FeedbackRecord> feedback_item(const std::string& id) override {
    const Rows r = c_.run(
        "SELECT f.id, f.account_id, a.phone, f.content, f.reply, f.created_at, f.replied_at, f.read "
        "FROM feedback f JOIN accounts a ON a.id = f.account_id WHERE f.id = $1",
        {id});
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
    // Ids and kinds only, far below NOTIFY's 8000-byte payload limit; sent by PostgreSQL at commit.
    json::object payload{{"from", instance_}, {"kind", static_cast<int>(e.kind)}, {"account", e.account_id}};
    // Named "skip" as instances before every session heard its own changes read it: for Close it always named
    // the session closed, so an instance of either kind closes the same sockets while both serve.
    if (!e.closed_session.empty()) payload["skip"] = e.closed_session;
    if (!e.id.empty()) payload["id"] = e.id;
    if (e.close_code) payload["code"] = e.close_code;
    if (e.ids.empty()) return notify(json::serialize(payload));
    // A whole trash emptied can name more ids than one payload holds: it goes as several events, each heard as
    // a purge of its own.
    std::size_t from = 0;
    while (from < e.ids.size()) {
      json::array ids;
      std::size_t bytes = 0;
      for (; from < e.ids.size(); ++from) {
        const std::size_t size = json::serialize(json::string(e.ids[from])).size() + 1;  // and its comma
        if (!ids.empty() && bytes + size > kPurgedIdBytes) break;
        bytes += size;
        ids.emplace_back(e.ids[from]);
      }
      payload["ids"] = std::move(ids);
      notify(json::serialize(payload));
    }
  }

 private:
  // The ids one announced purge names at most, in bytes: with the rest of its payload well below 8000.
  static constexpr std::size_t kPurgedIdBytes = 6000;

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
  // up without gaps, so pruning by count takes the oldest. A deletion's version also keeps the document's revision and creation time, for
  // when it comes back. Pruning by age first asks the index for the oldest version: the prepared statement's
  // plan cannot know that $5 is older than nearly every version, and would otherwise read the whole table on
  // every save (five times the database's time a save, with 50 versions of 100 documents).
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

std::optional<Event> parse_event(std::string_view payload, const std::string& instance) {
  const auto j = parse_json(payload);
  if (!j || !j->is_object()) return std::nullopt;
  const auto* from = string_member(*j, "from");
  const auto* account = string_member(*j, "account");
  const Json* kind = j->get_object().if_contains("kind");
  if (!from || *from == instance || !account || !kind || !kind->is_int64()) return std::nullopt;
  const auto k = kind->get_int64();
  if (k < 0 || k > static_cast<int>(Event::Kind::DocumentsPurged)) return std::nullopt;
  Event e(static_cast<Event::Kind>(k), std::string(*account));
  // An earlier instance names the acting session of other kinds too, which every session now hears.
  if (const auto* s = string_member(*j, "skip"); s && e.kind == Event::Kind::Close) e.closed_session = *s;
  if (const auto* s = string_member(*j, "id")) e.id = *s;
  if (const Json* c = j->get_object().if_contains("code"); c && c->is_int64())
    e.close_code = static_cast<int>(c->get_int64());
  if (const Json* ids = j->get_object().if_contains("ids"); ids && ids->is_array())
    for (const Json& id : ids->get_array())
      if (id.is_string()) e.ids.emplace_back(id.get_string());
  // A purge that names nothing tells nothing.
  if (e.kind == Event::Kind::DocumentsPurged && e.ids.empty()) return std::nullopt;
  return e;
}

void migrate(Connection& c) {
  c.exec("BEGIN");
  try {
    // Instances starting together: one migrates, the others wait here and then find nothing to do.
    c.exec("SELECT pg_advisory_xact_lock(7163401245)");
    c.exec("CREATE TABLE IF NOT EXISTS quillet_schema (version integer NOT NULL)");
    const Rows r = c.run("SELECT max(version)::bigint FROM quillet_schema", {});
    long long version = r.null(0, 0) ? 0 : r.integer(0, 0);
    const long long target = std::size(kMigrations);
    if (version > target)
      throw std::runtime_error("the database was written by a newer quillet-service (schema " +
                               std::to_string(version) + ")");
    for (; version < target; ++version) {
      c.exec(kMigrations[version]);
      c.exec(("INSERT INTO quillet_schema (version) VALUES (" + std::to_string(version + 1) + ")").c_str());
    }
    c.exec("COMMIT");
  } catch (...) {
    PQclear(PQexec(c.raw(), "ROLLBACK"));
    throw;
  }
}

// At most this many requests share one commit, so one batch cannot hold the others' answers for long.
constexpr std::size_t kMaxBatch = 256;

namespace ctx = boost::context;

// Stacks for the jobs' fibers, kept from batch to batch: each is mapped once, with a guard page below it.
class Stacks {
 public:
  // What a fiber takes its stack from and gives it back to.
  struct Allocator {
    Stacks* stacks;
    ctx::stack_context allocate() { return stacks->take(); }
    void deallocate(ctx::stack_context& s) noexcept { stacks->free_.push_back(s); }
  };

  explicit Stacks(std::size_t most) { free_.reserve(most); }
  ~Stacks() {
    for (auto& s : free_) maker_.deallocate(s);
  }
  Allocator allocator() { return {this}; }

 private:
  ctx::stack_context take() {
    if (free_.empty()) return maker_.allocate();
    const ctx::stack_context s = free_.back();
    free_.pop_back();
    return s;
  }

  ctx::protected_fixedsize_stack maker_{256 * 1024};
  std::vector<ctx::stack_context> free_;
};

// Thrown where a job's work waits for its statements' answers, to unwind it so it can run again.
struct Cancelled {};

bool is_retryable(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const Retryable&) {
    return true;
  } catch (...) {
  }
  return false;
}

// At most this many jobs of a batch wait for answers at once (each on a stack of its own).
constexpr std::size_t kMostWaiting = 64;

// Runs a batch of jobs in one transaction. Each job's work runs in a fiber and waits there for its
// statements' answers, so the jobs after it go on meanwhile: their statements travel in the same round trip,
// and a batch's saves cost one round trip together instead of one each. Every job must see what the jobs
// before it wrote, and nothing of the jobs after it, as if they had run one by one; and a failing job must undo
// only its own writes. The batch runs first without savepoints. Should a job fail after writing, or send more
// once later jobs' statements have gone, the batch starts again with a savepoint before each job's statements:
// then such a job rolls the later jobs back to their savepoint with it, and they run again one after another.
class PgBatch final : public Link {
 public:
  PgBatch(Connection& c, const std::string& instance)
      : c_(c), store_(*this, instance, &state_), stacks_(kMostWaiting) {}

  // Runs the jobs and answers every one; returns whether the transaction committed.
  bool run(std::vector<Job>& jobs) {
    tasks_.clear();
    for (auto& job : jobs) tasks_.push_back(Task{&job});
    bool committed = false;
    try {
      begin(jobs);
      // First without savepoints, which cost PostgreSQL a subtransaction a job: should any job need one
      // after all, the batch starts again, with them.
      savepoints_ = false;
      while (!settle()) again(jobs);
      commit();
      committed = true;
    } catch (const std::exception& e) {
      std::cerr << "store: commit failed: " << e.what() << '\n';
      metrics().database_error();
      queue_.clear();
      for (std::size_t i = 0; i < tasks_.size(); ++i) reset(i);
      c_.abandon();
    }
    metrics().transaction(jobs.size(), committed);
    for (const auto& t : tasks_)
      t.job->done(committed && t.ok ? Database::Result::Committed : Database::Result::Failed);
    return committed;
  }

  // The running job's round trip: queued with the others', answered once they all are.
  std::vector<Rows> pipeline(std::vector<Step> steps) override {
    if (steps.empty()) return {};
    const std::size_t me = running_;
    tasks_[me].steps = std::move(steps);
    back_ = std::move(back_).resume();
    Task& t = tasks_[me];
    if (t.cancelled) throw Cancelled{};
    std::vector<Rows> rows;
    for (PGresult* r : t.results) rows.emplace_back(r);
    t.results.clear();
    if (t.statement_failure) std::rethrow_exception(std::exchange(t.statement_failure, nullptr));
    return rows;
  }

 private:
  enum class Stage { Idle, Waiting, Answered, Done };
  struct Task {
    explicit Task(Job* j) : job(j) {}
    Job* job;
    Stage stage = Stage::Idle;
    ctx::fiber fiber;  // while the work runs
    int attempts = 0;
    bool savepoint = false;  // the job has sent statements, after its savepoint (when the batch takes them)
    bool placed = false;     // its savepoint is in place
    bool cancelled = false;
    bool failed = false;  // a statement of it failed: it is undone however its work ends
    bool ok = false;
    std::vector<Step> steps;  // asked for, until queued
    std::vector<PGresult*> results;
    std::exception_ptr statement_failure;  // its work's to throw
    std::exception_ptr thrown;             // what its work threw
    std::vector<std::string> events;
  };
  static constexpr std::size_t kBatch = static_cast<std::size_t>(-1);  // a statement of the batch's own
  struct Out {
    Step step;
    std::size_t task;
    bool answered;  // its result goes to the task's work (else it is the task's savepoint)
  };

  void begin(const std::vector<Job>& jobs) {
    // A connection PostgreSQL dropped since the last batch (a restart, a failover) shows here, before any
    // request ran on it: connected again, the batch goes on as if nothing happened.
    try {
      if (c_.ok()) return start(jobs);
    } catch (const std::exception&) {
      if (c_.ok()) throw;
    }
    c_.connect();
    metrics().database_reconnected();
    start(jobs);
  }

  // The transaction, with the sessions of the batch's tokens in the same round trip.
  void start(const std::vector<Job>& jobs) {
    state_.sessions.clear();
    std::vector<std::string> tokens;
    for (const auto& job : jobs)
      if (!job.token_hash.empty()) tokens.push_back(job.token_hash);
    if (tokens.empty()) {
      c_.pipeline({Step{"BEGIN", {}, true}});
      return;
    }
    static const std::string by_tokens = std::string(kSessionColumns) + "s.token_hash = ANY($1)";
    const std::vector<Rows> r =
        c_.pipeline({Step{"BEGIN", {}, true}, Step{by_tokens.c_str(), {array_param(tokens, kByteaOid)}}});
    for (const auto& hash : tokens) state_.sessions.emplace(hash, Auth{});
    for (int i = 0; i < r[1].size(); ++i) state_.sessions[r[1].text(i, 5)] = read_auth(r[1], i);
  }

  // Runs every job to its end; false when one needs a savepoint the batch has not taken.
  bool settle() {
    one_by_one_ = restart_ = false;
    for (;;) {
      for (std::size_t i = 0; i < tasks_.size() && !restart_; ++i)
        if (tasks_[i].stage == Stage::Answered) resume(i);
      if (!restart_) start_jobs();
      if (restart_) return false;
      if (queue_.empty()) break;
      flush();
    }
    if (std::any_of(tasks_.begin(), tasks_.end(), [](const Task& t) { return t.stage != Stage::Done; }))
      throw std::logic_error("a request was left waiting");
    return true;
  }

  // Back to the transaction's start, every job but those that failed to run again, each after a savepoint of
  // its own.
  void again(const std::vector<Job>& jobs) {
    queue_.clear();
    for (std::size_t i = 0; i < tasks_.size(); ++i)
      if (tasks_[i].stage != Stage::Done || tasks_[i].ok) reset(i);
    c_.pipeline({Step{"ROLLBACK", {}, true}});
    savepoints_ = true;
    start(jobs);
  }

  void commit() {
    std::vector<std::string> events;
    for (auto& t : tasks_)
      if (t.ok)
        events.insert(events.end(), std::make_move_iterator(t.events.begin()), std::make_move_iterator(t.events.end()));
    std::vector<Step> steps;
    if (!events.empty())
      steps.push_back(
          Step{"SELECT pg_notify($1, e) FROM unnest($2::text[]) e", {kChannel, array_param(events, kTextOid)}});
    steps.push_back(Step{"COMMIT", {}, true});
    // A transaction that failed unnoticed answers COMMIT with ROLLBACK, not with an error.
    if (c_.pipeline(std::move(steps)).back().status() != "COMMIT")
      throw std::runtime_error("PostgreSQL rolled the transaction back");
  }

  // Starts the jobs not yet running, in order: all of them (as many as may wait at once) while every job so far
  // has sent its statements before the jobs after it; one at a time once one has not.
  void start_jobs() {
    for (std::size_t i = 0; i < tasks_.size(); ++i) {
      if (tasks_[i].stage != Stage::Idle) continue;
      const auto waiting = static_cast<std::size_t>(std::count_if(tasks_.begin(), tasks_.end(), [](const Task& t) {
        return t.stage == Stage::Waiting || t.stage == Stage::Answered;
      }));
      if (one_by_one_ ? waiting > 0 : waiting >= kMostWaiting) return;
      resume(i);
      if (restart_) return;
    }
  }

  // Runs task `i`'s work (from its start, or on from its round trip) until it waits again or ends.
  void resume(std::size_t i) {
    switch_to(i);
    if (tasks_[i].fiber)
      asked(i);
    else
      ended(i);
  }

  void switch_to(std::size_t i) {
    Task& t = tasks_[i];
    if (!t.fiber)
      t.fiber = ctx::fiber(std::allocator_arg, stacks_.allocator(), [this, i](ctx::fiber&& back) {
        back_ = std::move(back);
        Task& task = tasks_[i];
        task.thrown = nullptr;
        try {
          task.job->work(store_);
        } catch (const Cancelled&) {
        } catch (...) {
          task.thrown = std::current_exception();
        }
        return std::move(back_);
      });
    running_ = i;
    state_.events = &t.events;
    t.fiber = std::move(t.fiber).resume();
  }

  void asked(std::size_t i) {
    Task& t = tasks_[i];
    if (later_sent(i)) {
      if (!savepoints_) return restart();
      rewind_after(i, true);
    }
    if (!t.savepoint) {
      if (savepoints_) queue_.push_back({Step{savepoint_sql(i, false), {}, true}, i, false});
      t.savepoint = true;
    }
    for (auto& step : t.steps) queue_.push_back({std::move(step), i, true});
    t.steps.clear();
    t.stage = Stage::Waiting;
  }

  void ended(std::size_t i) {
    Task& t = tasks_[i];
    if (!t.failed && !t.thrown) {
      t.ok = true;
      t.stage = Stage::Done;
      return;
    }
    const bool retry = is_retryable(t.thrown) && t.attempts + 1 < kAttempts;
    if (t.savepoint && !savepoints_) {
      // What it wrote must be undone, and only that. Its failure stands: its work is not run again for it.
      if (!retry) {
        reset(i);
        t.stage = Stage::Done;
      }
      return restart();
    }
    if (t.savepoint) {
      rewind_after(i, false);  // the rollback to this job's savepoint undoes theirs too
      if (t.placed) queue_.push_back({Step{savepoint_sql(i, true), {}, true}, kBatch, false});
    }
    const int attempts = t.attempts + 1;
    reset(i);
    if (retry) {
      t.attempts = attempts;
      one_by_one_ = true;
    } else {
      t.stage = Stage::Done;
    }
  }

  void restart() { restart_ = true; }

  bool later_sent(std::size_t i) const {
    for (std::size_t k = i + 1; k < tasks_.size(); ++k)
      if (tasks_[k].savepoint) return true;
    return false;
  }

  // Undoes the jobs after `i` that have begun, to run them again one by one: rolled back to the first one's
  // savepoint (when `roll_back`), their statements not yet sent taken back.
  void rewind_after(std::size_t i, bool roll_back) {
    std::size_t first_placed = kBatch;
    for (std::size_t k = i + 1; k < tasks_.size(); ++k) {
      Task& t = tasks_[k];
      if (t.placed && first_placed == kBatch) first_placed = k;
      if (t.fiber || t.savepoint) reset(k);
    }
    std::erase_if(queue_, [&](const Out& o) { return o.task != kBatch && o.task > i; });
    if (roll_back && first_placed != kBatch)
      queue_.push_back({Step{savepoint_sql(first_placed, true), {}, true}, kBatch, false});
    one_by_one_ = true;
  }

  // Back to Idle: its work, should it be waiting, unwound; its answers and events dropped.
  void reset(std::size_t i) {
    Task& t = tasks_[i];
    t.cancelled = true;
    while (t.fiber) switch_to(i);
    for (PGresult* r : t.results) PQclear(r);
    Job* job = t.job;
    t = Task{job};
  }

  // Sends what is queued in one round trip and hands each job its answers.
  void flush() {
    std::vector<Out> out = std::move(queue_);
    queue_.clear();
    std::vector<Step> steps;
    for (auto& o : out) steps.push_back(std::move(o.step));
    std::vector<PGresult*> results = c_.send(steps);
    std::size_t failed = results.size();
    for (std::size_t k = 0; k < results.size() && failed == results.size(); ++k)
      if (!succeeded(results[k])) failed = k;
    // A failure stops everything after it in the round trip: the batch's own statement fails the batch; a job's
    // fails that job, and the jobs after it run again.
    if (failed < results.size() && !out[failed].answered) {
      const std::exception_ptr failure = failure_of(results[failed], c_.raw());
      for (PGresult* r : results) PQclear(r);
      std::rethrow_exception(failure);
    }
    std::vector<std::size_t> answered;
    for (std::size_t k = 0; k < results.size(); ++k) {
      const Out& o = out[k];
      if (k > failed || !o.answered) {
        if (k < failed && o.task != kBatch) tasks_[o.task].placed = true;
        PQclear(results[k]);
        continue;
      }
      Task& t = tasks_[o.task];
      if (k == failed) {
        t.statement_failure = failure_of(results[k], c_.raw());
        t.failed = true;
        PQclear(results[k]);
      } else {
        t.results.push_back(results[k]);
      }
      if (answered.empty() || answered.back() != o.task) answered.push_back(o.task);
    }
    // The jobs whose statements were not run wait on: the failed job's end (or an earlier job's) runs them again.
    for (const std::size_t i : answered) tasks_[i].stage = Stage::Answered;
  }

  // "SAVEPOINT jN", or the rollback to it.
  static const char* savepoint_sql(std::size_t i, bool rollback) {
    static const auto names = [] {
      std::vector<std::string> v;
      for (std::size_t k = 0; k < kMaxBatch; ++k) {
        v.push_back("SAVEPOINT j" + std::to_string(k));
        v.push_back("ROLLBACK TO SAVEPOINT j" + std::to_string(k));
      }
      return v;
    }();
    return names[2 * i + (rollback ? 1 : 0)].c_str();
  }

  Connection& c_;
  BatchState state_;
  PgStore store_;
  Stacks stacks_;
  std::vector<Task> tasks_;
  std::vector<Out> queue_;  // to be sent in the next round trip
  bool savepoints_ = false;  // each job's statements follow a savepoint of its own
  bool one_by_one_ = false;  // jobs run one after another, none sending before the one before it has ended
  bool restart_ = false;     // a job needs a savepoint the batch has not taken
  std::size_t running_ = 0;  // the task whose fiber runs
  ctx::fiber back_;          // to the batch, from the running fiber
};

class PgDatabase final : public Database {
 public:
  PgDatabase(const std::string& url, unsigned connections) : url_(url), instance_(random_uuid()) {
    {
      Connection first(url);
      migrate(first);
    }
    for (unsigned i = 0; i < std::max(1u, connections); ++i) {
      auto worker = std::make_unique<Worker>(url, instance_);
      workers_.push_back(std::move(worker));
    }
    for (auto& w : workers_) w->thread = std::thread([this, w = w.get()] { loop(*w); });
  }
  ~PgDatabase() override { stop(); }

  void submit(Work work, Done done, std::string token_hash) override {
    queue_.submit(std::move(work), std::move(done), std::move(token_hash));
  }

  void stop() override {
    if (!queue_.close()) return;
    stopping_ = true;
    for (auto& w : workers_)
      if (w->thread.joinable()) w->thread.join();
    if (wake_ >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
    if (listener_.joinable()) listener_.join();
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
    // How well concurrent requests shared their commits, as the SQLite store tells it.
    std::uint64_t jobs = 0, transactions = 0;
    for (const auto& w : workers_) {
      jobs += w->jobs;
      transactions += w->transactions;
    }
    if (transactions > 0) std::clog << "store: " << jobs << " requests in " << transactions << " transactions\n";
  }

  void listen(Heard heard, std::function<void()> gap) override {
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0) throw std::runtime_error("eventfd failed");
    listener_ = std::thread([this, heard = std::move(heard), gap = std::move(gap)] { listen_loop(heard, gap); });
  }

 private:
  struct Worker {
    Worker(const std::string& url, const std::string& instance) : connection(url), batches(connection, instance) {}
    Connection connection;
    PgBatch batches;
    std::uint64_t transactions = 0, jobs = 0;  // committed; the worker's own until it ends
    std::thread thread;
  };

  void loop(Worker& w) {
    std::vector<Job> batch;
    while (queue_.take(batch, kMaxBatch)) {
      if (w.batches.run(batch)) {
        ++w.transactions;
        w.jobs += batch.size();
      }
      batch.clear();
    }
  }

  bool stopping() const { return stopping_; }

  void listen_loop(const Heard& heard, const std::function<void()>& gap) {
    bool lost = false;
    int backoff_ms = 200;
    while (!stopping()) {
      std::unique_ptr<Connection> c;
      try {
        c = std::make_unique<Connection>(url_);
        c->exec("LISTEN quillet_events");
      } catch (const std::exception& e) {
        if (!lost) {
          std::cerr << "realtime: " << e.what() << '\n';
          metrics().database_error();
          lost = true;
          gap();
        }
        pollfd wake{wake_, POLLIN, 0};
        ::poll(&wake, 1, backoff_ms);
        backoff_ms = std::min(backoff_ms * 2, 5000);
        continue;
      }
      backoff_ms = 200;
      PgStore store(*c, instance_);
      if (lost) {
        std::cerr << "realtime: listening again\n";
        metrics().database_reconnected();
        lost = false;
        gap();  // sockets that joined while nothing was heard may have missed events too
        try {
          heard(store, Event{Event::Kind::Rules});  // the one shared setting: read it afresh
        } catch (const std::exception& e) {
          std::cerr << "realtime: " << e.what() << '\n';
        }
      }
      while (!stopping()) {
        pollfd fds[2] = {{PQsocket(c->raw()), POLLIN, 0}, {wake_, POLLIN, 0}};
        ::poll(fds, 2, 10000);
        if (stopping()) return;
        if (!PQconsumeInput(c->raw()) || !c->ok()) break;
        while (PGnotify* n = PQnotifies(c->raw())) {
          const auto event = parse_event(n->extra, instance_);
          PQfreemem(n);
          if (!event) continue;
          try {
            heard(store, *event);
          } catch (const std::exception& e) {
            std::cerr << "realtime: " << e.what() << '\n';
          }
          if (!c->ok()) break;
        }
        if (!c->ok()) break;
      }
      if (stopping()) return;
      std::cerr << "realtime: lost the listening connection\n";
      metrics().database_error();
      lost = true;
      gap();
    }
  }

  std::string url_;
  std::string instance_;
  std::vector<std::unique_ptr<Worker>> workers_;
  JobQueue queue_;
  std::atomic<bool> stopping_{false};  // also tells the listener to end
  int wake_ = -1;
  std::thread listener_;
};

}  // namespace

std::unique_ptr<Database> open_postgresql(const std::string& url, unsigned connections) {
  return std::make_unique<PgDatabase>(url, connections);
}

bool is_postgresql(const std::string& database) {
  return database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0;
}

std::unique_ptr<Database> open_database(const std::string& database, unsigned connections) {
  return is_postgresql(database) ? open_postgresql(database, connections) : open_sqlite(database);
}

}  // namespace quillet
