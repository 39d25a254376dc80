#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "group_commit.hpp"
#include "metrics.hpp"
#include "store.hpp"

namespace quillet {

namespace {

// Each entry moves the schema one version forward; a database is brought up to the last one on start.
const char* const kMigrations[] = {
    R"sql(
    CREATE TABLE accounts (
      id TEXT PRIMARY KEY,
      phone TEXT NOT NULL UNIQUE,
      password_hash TEXT NOT NULL,
      disabled INTEGER NOT NULL DEFAULT 0,
      created_at TEXT NOT NULL
    );
    CREATE TABLE sessions (
      id TEXT PRIMARY KEY,
      account_id TEXT NOT NULL REFERENCES accounts(id),
      token_hash TEXT NOT NULL UNIQUE,
      created_at TEXT NOT NULL,
      revoked_at TEXT
    );
    CREATE INDEX sessions_by_account ON sessions(account_id);
    CREATE TABLE documents (
      id TEXT PRIMARY KEY,
      account_id TEXT NOT NULL REFERENCES accounts(id),
      title TEXT NOT NULL,
      content TEXT NOT NULL,
      type TEXT NOT NULL,
      created_at TEXT NOT NULL,
      updated_at TEXT NOT NULL
    );
    CREATE INDEX documents_by_account ON documents(account_id, updated_at DESC);
    CREATE TABLE clipboard (
      account_id TEXT PRIMARY KEY REFERENCES accounts(id),
      id TEXT NOT NULL,
      content TEXT NOT NULL,
      source_device_id TEXT NOT NULL,
      created_at TEXT NOT NULL,
      expires_at TEXT NOT NULL
    );
    CREATE TABLE feedback (
      id TEXT PRIMARY KEY,
      account_id TEXT NOT NULL REFERENCES accounts(id),
      content TEXT NOT NULL,
      reply TEXT NOT NULL DEFAULT '',
      read INTEGER NOT NULL DEFAULT 0,
      created_at TEXT NOT NULL,
      replied_at TEXT NOT NULL DEFAULT ''
    );
    CREATE INDEX feedback_by_account ON feedback(account_id, created_at DESC);
    )sql",
    // No reference to documents: a deleted document's versions stay until they are too old.
    R"sql(
    CREATE TABLE document_versions (
      document_id TEXT NOT NULL,
      number INTEGER NOT NULL,
      account_id TEXT NOT NULL REFERENCES accounts(id),
      title TEXT NOT NULL,
      content TEXT NOT NULL,
      type TEXT NOT NULL,
      updated_at TEXT NOT NULL,
      replaced_at TEXT NOT NULL,
      PRIMARY KEY (document_id, number)
    );
    CREATE INDEX document_versions_by_age ON document_versions(replaced_at);
    )sql",
    // A document's texts, its current one and its versions, are rows of one ring per document: a save writes
    // its new text over the oldest and leaves the text it replaces where it is, so no save copies a text. The
    // document row names its current text (`number`, in `slot`) and the ring's size (`ring`; 0: laid out by
    // number, as an older store or a copy left it, until its next save).
    R"sql(
    CREATE TABLE document_texts (
      document_id TEXT NOT NULL,
      slot INTEGER NOT NULL,
      number INTEGER NOT NULL,
      account_id TEXT NOT NULL REFERENCES accounts(id),
      type TEXT NOT NULL,
      -- Set when the text was replaced other than by the next number (its document deleted, or an older store).
      title TEXT,
      updated_at TEXT,
      replaced_at TEXT,
      -- The title and time the previous number had when this text replaced it; NULL once that one is gone.
      prev_title TEXT,
      prev_updated_at TEXT,
      saved_at TEXT,
      content TEXT NOT NULL,
      PRIMARY KEY (document_id, slot)
    );
    CREATE INDEX document_texts_by_saved ON document_texts(saved_at) WHERE saved_at IS NOT NULL;
    CREATE INDEX document_texts_by_replaced ON document_texts(replaced_at) WHERE replaced_at IS NOT NULL;
    INSERT INTO document_texts (document_id, slot, number, account_id, type, title, updated_at, replaced_at, content)
      SELECT document_id, number, number, account_id, type, title, updated_at, replaced_at, content
      FROM document_versions;
    ALTER TABLE documents ADD COLUMN number INTEGER NOT NULL DEFAULT 1;
    ALTER TABLE documents ADD COLUMN slot INTEGER NOT NULL DEFAULT -1;
    ALTER TABLE documents ADD COLUMN ring INTEGER NOT NULL DEFAULT 0;
    UPDATE documents SET number = 1 +
      COALESCE((SELECT MAX(v.number) FROM document_versions v WHERE v.document_id = documents.id), 0);
    INSERT INTO document_texts (document_id, slot, number, account_id, type, content)
      SELECT id, -1, number, account_id, type, content FROM documents;
    ALTER TABLE documents DROP COLUMN content;
    DROP TABLE document_versions;
    )sql",
    R"sql(
    ALTER TABLE documents ADD COLUMN revision INTEGER NOT NULL DEFAULT 1;
    )sql",
    // Each text keeps its size, so that lists read no text, and a deleted document's last text what the
    // document needs to come back. The content stays the last column (reading a column after it would read
    // its overflow pages), so the texts move to a table of the new shape. A document deleted before kept no
    // revision or creation time: the number of its last text and that text's time stand in.
    R"sql(
    CREATE TABLE texts (
      document_id TEXT NOT NULL,
      slot INTEGER NOT NULL,
      number INTEGER NOT NULL,
      account_id TEXT NOT NULL REFERENCES accounts(id),
      type TEXT NOT NULL,
      title TEXT,
      updated_at TEXT,
      replaced_at TEXT,
      prev_title TEXT,
      prev_updated_at TEXT,
      saved_at TEXT,
      size INTEGER NOT NULL,
      -- Set on a deleted document's last text only: the revision the document had, and when it was created.
      deleted_revision INTEGER,
      created_at TEXT,
      content TEXT NOT NULL,
      PRIMARY KEY (document_id, slot)
    );
    INSERT INTO texts
      SELECT document_id, slot, number, account_id, type, title, updated_at, replaced_at, prev_title,
        prev_updated_at, saved_at, code_points(content), CASE WHEN last THEN number END,
        CASE WHEN last THEN updated_at END, content
      FROM (SELECT *, NOT EXISTS (SELECT 1 FROM documents d WHERE d.id = t.document_id) AND
              t.number = (SELECT MAX(m.number) FROM document_texts m WHERE m.document_id = t.document_id) AS last
            FROM document_texts t);
    DROP TABLE document_texts;
    ALTER TABLE texts RENAME TO document_texts;
    CREATE INDEX document_texts_by_saved ON document_texts(saved_at) WHERE saved_at IS NOT NULL;
    CREATE INDEX document_texts_by_replaced ON document_texts(replaced_at) WHERE replaced_at IS NOT NULL;
    CREATE INDEX document_texts_deleted ON document_texts(account_id, replaced_at) WHERE deleted_revision IS NOT NULL;
    )sql",
    // When each session was last in use, for its idle expiry; NULL for a session begun before this, which
    // counts as in use when it is next seen.
    R"sql(
    ALTER TABLE sessions ADD COLUMN last_used_at TEXT;
    )sql",
    // What each account holds, for its quota: each text keeps its bytes (before the content, which stays the last
    // column, so the texts move to a table of the new shape), and triggers keep every account's sum and its count
    // of documents in step with every write, whichever statement makes it.
    R"sql(
    CREATE TABLE texts (
      document_id TEXT NOT NULL,
      slot INTEGER NOT NULL,
      number INTEGER NOT NULL,
      account_id TEXT NOT NULL REFERENCES accounts(id),
      type TEXT NOT NULL,
      title TEXT,
      updated_at TEXT,
      replaced_at TEXT,
      prev_title TEXT,
      prev_updated_at TEXT,
      saved_at TEXT,
      size INTEGER NOT NULL,
      deleted_revision INTEGER,
      created_at TEXT,
      bytes INTEGER NOT NULL,
      content TEXT NOT NULL,
      PRIMARY KEY (document_id, slot)
    );
    INSERT INTO texts
      SELECT document_id, slot, number, account_id, type, title, updated_at, replaced_at, prev_title, prev_updated_at,
        saved_at, size, deleted_revision, created_at, length(CAST(content AS BLOB)), content
      FROM document_texts;
    DROP TABLE document_texts;
    ALTER TABLE texts RENAME TO document_texts;
    CREATE INDEX document_texts_by_saved ON document_texts(saved_at) WHERE saved_at IS NOT NULL;
    CREATE INDEX document_texts_by_replaced ON document_texts(replaced_at) WHERE replaced_at IS NOT NULL;
    CREATE INDEX document_texts_deleted ON document_texts(account_id, replaced_at) WHERE deleted_revision IS NOT NULL;
    CREATE INDEX document_texts_by_account ON document_texts(account_id);
    CREATE TABLE account_usage (
      account_id TEXT PRIMARY KEY REFERENCES accounts(id),
      bytes INTEGER NOT NULL DEFAULT 0,
      documents INTEGER NOT NULL DEFAULT 0
    );
    INSERT INTO account_usage (account_id, bytes, documents)
      SELECT a.id, (SELECT COALESCE(SUM(t.bytes), 0) FROM document_texts t WHERE t.account_id = a.id),
        (SELECT COUNT(*) FROM documents d WHERE d.account_id = a.id)
      FROM accounts a;
    CREATE TRIGGER text_added AFTER INSERT ON document_texts BEGIN
      INSERT INTO account_usage (account_id, bytes) VALUES (NEW.account_id, NEW.bytes)
        ON CONFLICT (account_id) DO UPDATE SET bytes = bytes + excluded.bytes;
    END;
    CREATE TRIGGER text_removed AFTER DELETE ON document_texts BEGIN
      UPDATE account_usage SET bytes = bytes - OLD.bytes WHERE account_id = OLD.account_id;
    END;
    CREATE TRIGGER text_replaced AFTER UPDATE OF bytes ON document_texts BEGIN
      UPDATE account_usage SET bytes = bytes + NEW.bytes - OLD.bytes WHERE account_id = NEW.account_id;
    END;
    CREATE TRIGGER document_added AFTER INSERT ON documents BEGIN
      INSERT INTO account_usage (account_id, documents) VALUES (NEW.account_id, 1)
        ON CONFLICT (account_id) DO UPDATE SET documents = documents + 1;
    END;
    CREATE TRIGGER document_removed AFTER DELETE ON documents BEGIN
      UPDATE account_usage SET documents = documents - 1 WHERE account_id = OLD.account_id;
    END;
    )sql",
    // Operators read every account's feedback a page at a time, newest first.
    R"sql(
    CREATE INDEX feedback_by_time ON feedback(created_at, id);
    )sql",
};

// code_points(text): what text_size() counts, for a migration that sizes the texts already stored.
void code_points(sqlite3_context* context, int, sqlite3_value** args) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
  const auto n = static_cast<std::size_t>(sqlite3_value_bytes(args[0]));
  sqlite3_result_int64(context, p ? text_size(std::string_view(p, n)) : 0);
}

// A text's size in bytes, as the quota counts it.
long long bytes(std::string_view text) {
  return static_cast<long long>(text.size());
}

[[noreturn]] void fail(sqlite3* db, const char* what) {
  const std::string message = std::string(what) + ": " + sqlite3_errmsg(db);
  if (sqlite3_errcode(db) == SQLITE_FULL) throw StorageFull(message);
  throw std::runtime_error(message);
}

class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  Stmt& bind(int i, std::string_view v) {
    if (sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) != SQLITE_OK)
      fail(db_, "bind");
    return *this;
  }
  Stmt& bind_null(int i) {
    if (sqlite3_bind_null(s_, i) != SQLITE_OK) fail(db_, "bind");
    return *this;
  }
  Stmt& bind(int i, long long v) {
    if (sqlite3_bind_int64(s_, i, v) != SQLITE_OK) fail(db_, "bind");
    return *this;
  }
  // true: a row is ready to read.
  bool step() {
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, "step");
  }
  std::string text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))) : std::string();
  }
  long long integer(int col) const { return sqlite3_column_int64(s_, col); }
  bool is_null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  int changes() const { return sqlite3_changes(db_); }
  ~Stmt() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_;
};

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(const std::string& path) {
    // Process-wide settings, possible only before SQLite's first use (later they are refused and change
    // nothing). Allocation statistics take a mutex on every allocation, and nothing here reads them. The
    // journal that undoes one request's savepoint stays in memory: spilled to a temporary file (past 64 KB,
    // and from then on for good) it cost several writes to that file for each write to the log.
    static const bool kConfigured = [] {
      sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
      sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, -1);
      return true;
    }();
    (void)kConfigured;
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw std::runtime_error("cannot open database " + path + ": " + msg);
    }
    // WAL with full sync: an acknowledged commit survives a crash of the process or the machine.
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("PRAGMA foreign_keys=ON");
    exec("PRAGMA busy_timeout=5000");
    // What is deleted is overwritten, whatever the build of SQLite defaults to, so a purged text leaves nothing
    // behind in the database's free pages.
    exec("PRAGMA secure_delete=ON");
    if (sqlite3_create_function_v2(db_, "code_points", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                   nullptr, code_points, nullptr, nullptr, nullptr) != SQLITE_OK)
      fail(db_, "create function");
    migrate();
  }
  ~SqliteStore() override {
    for (auto& [_, s] : cache_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  sqlite3* db() const { return db_; }

  void exec(const char* sql) {
    char* err = nullptr;
    if (const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err); rc != SQLITE_OK) {
      std::string msg = std::string("sql failed: ") + (err ? err : "unknown");
      sqlite3_free(err);
      if (rc == SQLITE_FULL) throw StorageFull(msg);
      throw std::runtime_error(msg);
    }
  }

  Stmt prepare(const char* sql) {
    auto it = cache_.find(sql);
    if (it == cache_.end()) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) fail(db_, "prepare");
      it = cache_.emplace(sql, s).first;
    }
    return Stmt(db_, it->second);
  }

  Auth authenticate(const std::string& token_hash) override {
    auto s = prepare(
        "SELECT s.id, s.revoked_at, a.id, a.phone, a.disabled, s.created_at, s.last_used_at FROM sessions s "
        "JOIN accounts a ON a.id = s.account_id WHERE s.token_hash = ?");
    s.bind(1, token_hash);
    Auth auth;
    if (!s.step()) return auth;
    auth.session_id = s.text(0);
    auth.account_id = s.text(2);
    auth.phone = s.text(3);
    auth.created_at = s.text(5);
    auth.last_used_at = s.text(6);
    auth.kind = !s.text(1).empty() ? Auth::Kind::Revoked : s.integer(4) ? Auth::Kind::Disabled : Auth::Kind::Ok;
    return auth;
  }

  std::optional<Account> account_by_phone(const std::string& phone) override {
    auto s = prepare("SELECT id, phone, password_hash, disabled, created_at FROM accounts WHERE phone = ?");
    s.bind(1, phone);
    if (!s.step()) return std::nullopt;
    return Account{s.text(0), s.text(1), s.text(2), s.text(4), s.integer(3) != 0};
  }

  bool insert_account(const Account& a) override {
    auto s = prepare(
        "INSERT INTO accounts (id, phone, password_hash, disabled, created_at) VALUES (?, ?, ?, 0, ?) "
        "ON CONFLICT(phone) DO NOTHING");
    s.bind(1, a.id).bind(2, a.phone).bind(3, a.password_hash).bind(4, a.created_at);
    s.step();
    return s.changes() == 1;
  }

  void insert_session(const std::string& id, const std::string& account_id, const std::string& token_hash,
                      const std::string& at) override {
    auto s =
        prepare("INSERT INTO sessions (id, account_id, token_hash, created_at, last_used_at) VALUES (?, ?, ?, ?, ?4)");
    s.bind(1, id).bind(2, account_id).bind(3, token_hash).bind(4, at);
    s.step();
  }

  void revoke_session(const std::string& session_id, const std::string& at) override {
    auto s = prepare("UPDATE sessions SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL");
    s.bind(1, at).bind(2, session_id);
    s.step();
  }

  void touch_session(const std::string& session_id, const std::string& at) override {
    auto s = prepare("UPDATE sessions SET last_used_at = ? WHERE id = ?");
    s.bind(1, at).bind(2, session_id);
    s.step();
  }

  void revoke_sessions(const std::string& account_id, const std::string& at) override {
    auto s = prepare("UPDATE sessions SET revoked_at = ? WHERE account_id = ? AND revoked_at IS NULL");
    s.bind(1, at).bind(2, account_id);
    s.step();
  }

  void set_disabled(const std::string& account_id, bool disabled) override {
    auto s = prepare("UPDATE accounts SET disabled = ? WHERE id = ?");
    s.bind(1, disabled ? 1LL : 0LL).bind(2, account_id);
    s.step();
  }

  static DocumentRecord read_document(const Stmt& s) {
    return DocumentRecord{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5), s.integer(6)};
  }

  std::vector<std::string> document_ids(const std::string& account_id) override {
    auto s = prepare("SELECT id FROM documents WHERE account_id = ? ORDER BY updated_at DESC, rowid DESC");
    s.bind(1, account_id);
    std::vector<std::string> out;
    while (s.step()) out.push_back(s.text(0));
    return out;
  }

  std::optional<DocumentRecord> document(const std::string& account_id, const std::string& id) override {
    auto s = prepare(
        "SELECT d.id, d.title, t.content, d.type, d.created_at, d.updated_at, d.revision FROM documents d "
        "JOIN document_texts t ON t.document_id = d.id AND t.slot = d.slot WHERE d.id = ? AND d.account_id = ?");
    s.bind(1, id).bind(2, account_id);
    if (!s.step()) return std::nullopt;
    return read_document(s);
  }

  std::optional<OwnedDocument> document_by_id(const std::string& id) override {
    auto s = prepare(
        "SELECT d.id, d.title, t.content, d.type, d.created_at, d.updated_at, d.revision, d.account_id "
        "FROM documents d JOIN document_texts t ON t.document_id = d.id AND t.slot = d.slot WHERE d.id = ?");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return OwnedDocument{s.text(7), read_document(s)};
  }

  void insert_document(const std::string& account_id, const DocumentRecord& d) override {
    {
      auto s = prepare(
          "INSERT INTO documents (id, account_id, title, type, created_at, updated_at, number, slot, ring) "
          "VALUES (?, ?, ?, ?, ?, ?, 1, 0, 1)");
      s.bind(1, d.id).bind(2, account_id).bind(3, d.title).bind(4, d.type);
      s.bind(5, d.created_at).bind(6, d.updated_at);
      s.step();
    }
    auto s = prepare(
        "INSERT INTO document_texts (document_id, slot, number, account_id, type, size, bytes, content) "
        "VALUES (?, 0, 1, ?, ?, ?, ?, ?)");
    s.bind(1, d.id).bind(2, account_id).bind(3, d.type).bind(4, text_size(d.content)).bind(5, bytes(d.content));
    s.bind(6, d.content);
    s.step();
  }

  // One writer at a time: the revision read here stays the document's until this transaction ends.
  SaveResult save_document(const std::string& account_id, const std::string& id, const std::string& title,
                           const std::optional<std::string>& content, const std::string& at,
                           const VersionLimits& limits, std::optional<long long> base_revision) override {
    long long number = 0, slot = 0, ring = 0;
    bool unchanged = true;
    DocumentRecord doc{id, title, {}, {}, {}, at};
    std::string replaced_title, replaced_updated_at;
    {
      // The stored text is compared here rather than read out: a save's unchanged text is then never copied.
      auto s = prepare(
          "SELECT d.number, d.slot, d.ring, d.type, d.created_at, d.title, d.updated_at, t.content IS ?, d.revision "
          "FROM documents d JOIN document_texts t ON t.document_id = d.id AND t.slot = d.slot "
          "WHERE d.id = ? AND d.account_id = ?");
      if (content)
        s.bind(1, *content);
      else
        s.bind_null(1);
      s.bind(2, id).bind(3, account_id);
      if (!s.step()) return {};
      if (base_revision && *base_revision != s.integer(8)) return SaveResult{document(account_id, id), true};
      number = s.integer(0), slot = s.integer(1), ring = s.integer(2);
      doc.type = s.text(3), doc.created_at = s.text(4);
      replaced_title = s.text(5), replaced_updated_at = s.text(6);
      unchanged = !content || s.integer(7) != 0;
      doc.revision = s.integer(8) + 1;
    }
    if (unchanged) {
      {
        auto s = prepare("UPDATE documents SET title = ?, updated_at = ?, revision = revision + 1 WHERE id = ?");
        s.bind(1, title).bind(2, at).bind(3, id);
        s.step();
      }
      if (content) {
        doc.content = *content;
      } else {
        auto s = prepare("SELECT content FROM document_texts WHERE document_id = ? AND slot = ?");
        s.bind(1, id).bind(2, slot);
        s.step();
        doc.content = s.text(0);
      }
      return SaveResult{std::move(doc)};
    }
    // The ring holds the current text and `max_count` versions; the new text takes the oldest one's slot (a
    // text of the same document, so its account and type stay).
    const long long size = limits.max_count + 1;
    if (ring != size) lay_out_ring(id, number, size);
    ++number;
    slot = number % size;
    {
      auto s = prepare(
          "INSERT INTO document_texts (document_id, slot, number, account_id, type, prev_title, prev_updated_at, "
          "saved_at, size, bytes, content) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (document_id, slot) "
          "DO UPDATE SET number = excluded.number, title = NULL, updated_at = NULL, replaced_at = NULL, "
          "prev_title = excluded.prev_title, prev_updated_at = excluded.prev_updated_at, saved_at = excluded.saved_at, "
          "size = excluded.size, deleted_revision = NULL, created_at = NULL, bytes = excluded.bytes, "
          "content = excluded.content");
      s.bind(1, id).bind(2, slot).bind(3, number).bind(4, account_id).bind(5, doc.type);
      s.bind(6, replaced_title).bind(7, replaced_updated_at).bind(8, at).bind(9, text_size(*content));
      s.bind(10, bytes(*content)).bind(11, *content);
      s.step();
      note_replaced(at);
    }
    {
      auto s = prepare(
          "UPDATE documents SET title = ?, updated_at = ?, number = ?, slot = ?, revision = revision + 1 WHERE id = ?");
      s.bind(1, title).bind(2, at).bind(3, number).bind(4, slot).bind(5, id);
      s.step();
    }
    prune_by_age(limits.keep_after);
    // The new text is the caller's own: reading it back would only copy it once more.
    doc.content = *content;
    return SaveResult{std::move(doc)};
  }

  bool delete_document(const std::string& account_id, const std::string& id, const std::string& at,
                       const VersionLimits& limits) override {
    long long number = 0, slot = 0;
    {
      auto s = prepare(
          "SELECT number, slot, title, updated_at, revision, created_at FROM documents "
          "WHERE id = ? AND account_id = ?");
      s.bind(1, id).bind(2, account_id);
      if (!s.step()) return false;
      number = s.integer(0), slot = s.integer(1);
      // Its last text stays as a version; with no document to name its title and time, the text keeps them,
      // and what the document needs to come back.
      auto keep = prepare(
          "UPDATE document_texts SET title = ?, updated_at = ?, replaced_at = ?, deleted_revision = ?, created_at = ? "
          "WHERE document_id = ? AND slot = ?");
      keep.bind(1, s.text(2)).bind(2, s.text(3)).bind(3, at).bind(4, s.integer(4)).bind(5, s.text(5));
      keep.bind(6, id).bind(7, slot);
      keep.step();
      note_replaced(at);
    }
    {
      auto s = prepare("DELETE FROM document_texts WHERE document_id = ? AND number <= ?");
      s.bind(1, id).bind(2, number - limits.max_count);
      s.step();
    }
    {
      auto s = prepare("DELETE FROM documents WHERE id = ?");
      s.bind(1, id);
      s.step();
    }
    prune_by_age(limits.keep_after);
    return true;
  }

  std::vector<DocumentVersion> versions(const std::string& document_id) override {
    auto s = prepare(
        "SELECT number, account_id, type, '', title, updated_at, replaced_at, prev_title, prev_updated_at, saved_at, "
        "size, deleted_revision, created_at FROM document_texts WHERE document_id = ? ORDER BY number DESC");
    s.bind(1, document_id);
    return read_versions(s, document_id);
  }

  std::optional<DocumentVersion> version(const std::string& document_id, long long number) override {
    // Its own text and the next newer one, which names its title and times unless it keeps them itself.
    auto s = prepare(
        "SELECT number, account_id, type, content, title, updated_at, replaced_at, prev_title, prev_updated_at, "
        "saved_at, size, deleted_revision, created_at FROM document_texts WHERE document_id = ?1 "
        "AND number IN (?2, ?2 + 1) ORDER BY number DESC");
    s.bind(1, document_id).bind(2, number);
    for (auto& v : read_versions(s, document_id))
      if (v.number == number) return std::move(v);
    return std::nullopt;
  }

  bool has_document(const std::string& account_id, const std::string& id) override {
    auto s = prepare("SELECT 1 FROM documents WHERE id = ? AND account_id = ?");
    s.bind(1, id).bind(2, account_id);
    return s.step();
  }

  std::vector<DeletedDocument> deleted_documents(const std::string& account_id,
                                                 const std::string& keep_after) override {
    auto s = prepare(
        "SELECT document_id, title, type, replaced_at, size FROM document_texts WHERE account_id = ? "
        "AND deleted_revision IS NOT NULL AND replaced_at >= ? ORDER BY replaced_at DESC, document_id");
    s.bind(1, account_id).bind(2, keep_after);
    std::vector<DeletedDocument> out;
    while (s.step()) out.push_back(DeletedDocument{s.text(0), s.text(1), s.text(2), s.text(3), s.integer(4)});
    return out;
  }

  // The last text becomes the current one again, where it lies; the document is laid out as a ring at its
  // next save.
  std::optional<DocumentRecord> restore_deleted(const std::string& account_id, const std::string& id,
                                                const std::string& at, const std::string& keep_after) override {
    long long slot = 0, number = 0;
    DocumentRecord doc{id, {}, {}, {}, {}, at};
    {
      auto s = prepare(
          "SELECT slot, number, title, type, created_at, deleted_revision, content FROM document_texts "
          "WHERE document_id = ? AND account_id = ? AND deleted_revision IS NOT NULL AND replaced_at >= ?");
      s.bind(1, id).bind(2, account_id).bind(3, keep_after);
      if (!s.step()) return std::nullopt;
      slot = s.integer(0), number = s.integer(1);
      doc.title = s.text(2), doc.type = s.text(3), doc.created_at = s.is_null(4) ? at : s.text(4);
      doc.revision = s.integer(5) + 1;
      doc.content = s.text(6);
    }
    {
      auto s = prepare(
          "INSERT INTO documents (id, account_id, title, type, created_at, updated_at, number, slot, ring, revision) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?)");
      s.bind(1, id).bind(2, account_id).bind(3, doc.title).bind(4, doc.type).bind(5, doc.created_at).bind(6, at);
      s.bind(7, number).bind(8, slot).bind(9, doc.revision);
      s.step();
    }
    auto s = prepare(
        "UPDATE document_texts SET title = NULL, updated_at = NULL, replaced_at = NULL, deleted_revision = NULL, "
        "created_at = NULL WHERE document_id = ? AND slot = ?");
    s.bind(1, id).bind(2, slot);
    s.step();
    return doc;
  }

  std::vector<std::string> purge_deleted(const std::string& account_id, const std::string& id) override {
    std::vector<std::string> ids;
    {
      auto s = id.empty() ? prepare(
                                "SELECT document_id FROM document_texts WHERE account_id = ? "
                                "AND deleted_revision IS NOT NULL")
                          : prepare(
                                "SELECT document_id FROM document_texts WHERE account_id = ? "
                                "AND deleted_revision IS NOT NULL AND document_id = ?");
      s.bind(1, account_id);
      if (!id.empty()) s.bind(2, id);
      while (s.step()) ids.push_back(s.text(0));
    }
    for (const auto& gone : ids) {
      auto s = prepare("DELETE FROM document_texts WHERE document_id = ?");
      s.bind(1, gone);
      s.step();
    }
    if (!ids.empty()) checkpoint_due_ = true;
    return ids;
  }

  Usage usage(const std::string& account_id) override {
    auto s = prepare("SELECT bytes, documents FROM account_usage WHERE account_id = ?");
    s.bind(1, account_id);
    if (!s.step()) return {};
    return Usage{s.integer(0), s.integer(1)};
  }

  // Oldest first. A text dropped takes its document's older ones with it, so each document keeps its newest
  // texts, every one beside the newer text that names its title and time.
  void prune_versions(const std::string& account_id, long long wanted) override {
    std::vector<std::pair<std::string, long long>> doomed;  // a document, and the newest of its texts to drop
    {
      auto s = prepare(
          "SELECT t.document_id, t.number, t.bytes FROM document_texts t WHERE t.account_id = ? "
          "AND t.deleted_revision IS NULL AND NOT EXISTS "
          "(SELECT 1 FROM documents d WHERE d.id = t.document_id AND d.number = t.number) "
          "ORDER BY COALESCE(t.saved_at, t.updated_at), t.document_id, t.number");
      s.bind(1, account_id);
      for (long long freed = 0; freed < wanted && s.step(); freed += s.integer(2))
        doomed.emplace_back(s.text(0), s.integer(1));
    }
    for (const auto& [id, number] : doomed) {
      auto s = prepare(
          "DELETE FROM document_texts WHERE document_id = ?1 AND number <= ?2 AND deleted_revision IS NULL "
          "AND NOT EXISTS (SELECT 1 FROM documents d WHERE d.id = ?1 AND d.number = document_texts.number)");
      s.bind(1, id).bind(2, number);
      s.step();
    }
  }

  // Once a purge has committed, the log that still holds the purged texts is copied into the database
  // (whose pages secure_delete has overwritten) and emptied.
  void checkpoint_if_due() {
    if (!checkpoint_due_) return;
    checkpoint_due_ = false;
    try {
      exec("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const std::exception& e) {
      // The purge has committed all the same; the next one checkpoints again.
      std::cerr << "store: checkpoint failed: " << e.what() << '\n';
    }
  }

  std::optional<ClipboardRecord> clipboard(const std::string& account_id) override {
    auto s =
        prepare("SELECT id, content, source_device_id, created_at, expires_at FROM clipboard WHERE account_id = ?");
    s.bind(1, account_id);
    if (!s.step()) return std::nullopt;
    return ClipboardRecord{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4)};
  }

  void put_clipboard(const std::string& account_id, const ClipboardRecord& c) override {
    auto s = prepare(
        "INSERT INTO clipboard (account_id, id, content, source_device_id, created_at, expires_at) "
        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(account_id) DO UPDATE SET id = excluded.id, "
        "content = excluded.content, source_device_id = excluded.source_device_id, "
        "created_at = excluded.created_at, expires_at = excluded.expires_at");
    s.bind(1, account_id).bind(2, c.id).bind(3, c.content).bind(4, c.source_device_id);
    s.bind(5, c.created_at).bind(6, c.expires_at);
    s.step();
  }

  static FeedbackRecord read_feedback(const Stmt& s) {
    FeedbackRecord f{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5), s.text(6)};
    f.read = s.integer(7) != 0;
    return f;
  }

  void insert_feedback(const FeedbackRecord& f) override {
    auto s = prepare("INSERT INTO feedback (id, account_id, content, created_at) VALUES (?, ?, ?, ?)");
    s.bind(1, f.id).bind(2, f.account_id).bind(3, f.content).bind(4, f.created_at);
    s.step();
  }

  std::vector<FeedbackRecord> feedback(const std::string& account_id) override {
    auto s = prepare(
        "SELECT f.id, f.account_id, a.phone, f.content, f.reply, f.created_at, f.replied_at, "
        "f.read FROM feedback f JOIN accounts a ON a.id = f.account_id WHERE f.account_id = ? "
        "ORDER BY f.created_at DESC, f.rowid DESC");
    s.bind(1, account_id);
    std::vector<FeedbackRecord> out;
    while (s.step()) out.push_back(read_feedback(s));
    return out;
  }

  std::vector<FeedbackRecord> feedback_page(const std::optional<FeedbackCursor>& after, std::size_t limit) override {
    // A time past every stamp stands for "from the newest".
    auto s = prepare(
        "SELECT f.id, f.account_id, a.phone, f.content, f.reply, f.created_at, f.replied_at, "
        "f.read FROM feedback f JOIN accounts a ON a.id = f.account_id WHERE (f.created_at, f.id) < (?, ?) "
        "ORDER BY f.created_at DESC, f.id DESC LIMIT ?");
    s.bind(1, after ? after->created_at : "~").bind(2, after ? after->id : "");
    s.bind(3, static_cast<long long>(limit));
    std::vector<FeedbackRecord> out;
    while (s.step()) out.push_back(read_feedback(s));
    return out;
  }

  FeedbackCounts feedback_counts(const std::string& account_id, const std::string& since) override {
    auto s = prepare(
        "SELECT COALESCE(SUM(reply = ''), 0), COALESCE(SUM(created_at >= ?), 0) FROM feedback WHERE account_id = ?");
    s.bind(1, since).bind(2, account_id);
    s.step();
    return {s.integer(0), s.integer(1)};
  }

  long long unread_feedback(const std::string& account_id) override {
    auto s = prepare("SELECT COUNT(*) FROM feedback WHERE account_id = ? AND reply <> '' AND read = 0");
    s.bind(1, account_id);
    s.step();
    return s.integer(0);
  }

  void mark_feedback_read(const std::string& account_id) override {
    auto s = prepare("UPDATE feedback SET read = 1 WHERE account_id = ? AND reply <> '' AND read = 0");
    s.bind(1, account_id);
    s.step();
  }

  std::optional<FeedbackRecord> reply_feedback(const std::string& id, const std::string& reply,
                                               const std::string& at) override {
    {
      auto s = prepare("UPDATE feedback SET reply = ?, replied_at = ?, read = 0 WHERE id = ?");
      s.bind(1, reply).bind(2, at).bind(3, id);
      s.step();
      if (s.changes() != 1) return std::nullopt;
    }
    return feedback_item(id);
  }

  std::optional<FeedbackRecord> feedback_item(const std::string& id) override {
    auto s = prepare(
        "SELECT f.id, f.account_id, a.phone, f.content, f.reply, f.created_at, f.replied_at, f.read "
        "FROM feedback f JOIN accounts a ON a.id = f.account_id WHERE f.id = ?");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return read_feedback(s);
  }

  void each_row(Table table, const std::function<void(const Row&)>& row) override {
    if (table == Table::DocumentVersions) return each_version(row);
    Owned s(db_, table == Table::Documents ? "SELECT d.id, d.account_id, d.title, t.content, d.type, d.created_at, "
                                             "d.updated_at, d.revision, t.size FROM documents d JOIN document_texts t "
                                             "ON t.document_id = d.id AND t.slot = d.slot ORDER BY d.rowid"
                                           : select_all_sql(table, "rowid"));
    const std::size_t n = shape(table).columns.size();
    Row r(n);
    while (s.stmt->step()) {
      for (std::size_t i = 0; i < n; ++i) r[i] = s.stmt->text(static_cast<int>(i));
      row(r);
    }
  }

  // A copy's texts are laid out by number (the current one in slot -1, each version in the slot of its
  // number, keeping its own title and times); each document's next save lays them out as its ring.
  // Documents come before their versions (`kTables`), which number the current text on after them.
  void insert_row(Table table, const Row& row) override {
    if (table == Table::Documents) {
      Owned d(db_,
              "INSERT INTO documents (id, account_id, title, type, created_at, updated_at, number, slot, ring, "
              "revision) VALUES (?, ?, ?, ?, ?, ?, 1, -1, 0, ?)");
      d.stmt->bind(1, row[0]).bind(2, row[1]).bind(3, row[2]).bind(4, row[4]).bind(5, row[5]).bind(6, row[6]);
      d.stmt->bind(7, std::stoll(row[7])).step();
      Owned t(db_,
              "INSERT INTO document_texts (document_id, slot, number, account_id, type, size, bytes, content) "
              "VALUES (?, -1, 1, ?, ?, ?, ?, ?)");
      t.stmt->bind(1, row[0]).bind(2, row[1]).bind(3, row[4]).bind(4, std::stoll(row[8])).bind(5, bytes(row[3]));
      t.stmt->bind(6, row[3]).step();
      return;
    }
    if (table == Table::DocumentVersions) {
      const long long number = std::stoll(row[1]);
      if (number < 1) throw std::runtime_error("a version numbered " + row[1]);
      Owned v(db_,
              "INSERT INTO document_texts (document_id, slot, number, account_id, title, content, type, updated_at, "
              "replaced_at, size, deleted_revision, created_at, bytes) "
              "VALUES (?1, ?2, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
      v.stmt->bind(1, row[0]).bind(2, number).bind(3, row[2]).bind(4, row[3]).bind(5, row[4]).bind(6, row[5]);
      v.stmt->bind(7, row[6]).bind(8, row[7]).bind(9, std::stoll(row[8])).bind(12, bytes(row[4]));
      if (row[9].empty())
        v.stmt->bind_null(10).bind_null(11);
      else
        v.stmt->bind(10, std::stoll(row[9])).bind(11, row[10]);
      v.stmt->step();
      note_replaced(row[7]);
      // The current text numbers after every version of its document.
      Owned d(db_, "UPDATE documents SET number = ?2 + 1 WHERE id = ?1 AND number <= ?2");
      d.stmt->bind(1, row[0]).bind(2, number).step();
      Owned t(db_, "UPDATE document_texts SET number = ?2 + 1 WHERE document_id = ?1 AND slot = -1 AND number <= ?2");
      t.stmt->bind(1, row[0]).bind(2, number).step();
      return;
    }
    Owned s(db_, insert_sql(table, false));
    const auto& nullables = shape(table).nullables;
    for (std::size_t i = 0; i < row.size(); ++i)
      if (!(row[i].empty() && std::find(nullables.begin(), nullables.end(), i) != nullables.end()))
        s.stmt->bind(static_cast<int>(i + 1), row[i]);
    s.stmt->step();
  }

  long long count_rows(Table table) override {
    Owned s(db_, table == Table::DocumentVersions
                     ? "SELECT COUNT(*) FROM document_texts t WHERE NOT EXISTS "
                       "(SELECT 1 FROM documents d WHERE d.id = t.document_id AND d.slot = t.slot)"
                     : std::string("SELECT COUNT(*) FROM ") + shape(table).name);
    s.stmt->step();
    return s.stmt->integer(0);
  }

 private:
  // The versions among a document's texts that `s` reads newest first (number, account_id, type, content,
  // title, updated_at, replaced_at, prev_title, prev_updated_at, saved_at, size, deleted_revision, created_at):
  // every text but the document's current one. A text that does not keep its own title and times takes them
  // from the next newer one, which names those of the text it replaced.
  std::vector<DocumentVersion> read_versions(Stmt& s, const std::string& document_id) {
    std::optional<long long> current;
    {
      auto c = prepare("SELECT number FROM documents WHERE id = ?");
      c.bind(1, document_id);
      if (c.step()) current = c.integer(0);
    }
    std::vector<DocumentVersion> out;
    struct Successor {
      long long number;
      std::string title, updated_at, saved_at;
    };
    std::optional<Successor> newer;
    while (s.step()) {
      const long long number = s.integer(0);
      if (number != current) {
        DocumentVersion v{document_id, s.text(1), number,    s.text(4),     s.text(3),
                          s.text(2),   s.text(5), s.text(6), s.integer(10), s.is_null(11) ? 0 : s.integer(11),
                          s.text(12)};
        if (s.is_null(6) && newer && newer->number == number + 1) {
          v.title = newer->title, v.updated_at = newer->updated_at, v.replaced_at = newer->saved_at;
        }
        out.push_back(std::move(v));
      }
      newer.reset();
      if (!s.is_null(9)) newer = Successor{number, s.text(7), s.text(8), s.text(9)};
    }
    return out;
  }

  // Makes the document's texts a ring of `size` slots, the current text numbered `number`: texts too old to
  // stay once the next save comes are dropped and the rest move to the slot of their number. The moves go
  // through slots below every slot in use, so no two texts ever share one on the way.
  void lay_out_ring(const std::string& id, long long number, long long size) {
    {
      auto s = prepare("DELETE FROM document_texts WHERE document_id = ? AND number <= ?");
      s.bind(1, id).bind(2, number - size);
      s.step();
    }
    {
      auto s = prepare("UPDATE document_texts SET slot = -(?2 + 1) - number % ?2 WHERE document_id = ?1");
      s.bind(1, id).bind(2, size);
      s.step();
    }
    {
      auto s = prepare("UPDATE document_texts SET slot = -(?2 + 1) - slot WHERE document_id = ?1");
      s.bind(1, id).bind(2, size);
      s.step();
    }
    auto s = prepare("UPDATE documents SET ring = ?2, slot = ?3 WHERE id = ?1");
    s.bind(1, id).bind(2, size).bind(3, number % size);
    s.step();
  }

  // Drops every version replaced before `keep_after`: those a later text replaced (found by that text's
  // `saved_at`, which is then cleared, so each is looked at once) and those that keep their own time.
  void prune_by_age(const std::string& keep_after) {
    if (!oldest_replaced_) {
      auto s = prepare(
          "SELECT MIN(t) FROM (SELECT MIN(saved_at) AS t FROM document_texts WHERE saved_at IS NOT NULL "
          "UNION ALL SELECT MIN(replaced_at) FROM document_texts WHERE replaced_at IS NOT NULL)");
      s.step();
      oldest_replaced_ = s.is_null(0) ? std::string("~") : s.text(0);
    }
    if (keep_after <= *oldest_replaced_) return;
    oldest_replaced_.reset();
    {
      auto s = prepare(
          "DELETE FROM document_texts WHERE rowid IN (SELECT p.rowid FROM document_texts n JOIN document_texts p "
          "ON p.document_id = n.document_id AND p.number = n.number - 1 WHERE n.saved_at < ?1)");
      s.bind(1, keep_after);
      s.step();
    }
    {
      auto s = prepare(
          "UPDATE document_texts SET prev_title = NULL, prev_updated_at = NULL, saved_at = NULL WHERE saved_at < ?");
      s.bind(1, keep_after);
      s.step();
    }
    auto s = prepare("DELETE FROM document_texts WHERE replaced_at < ?");
    s.bind(1, keep_after);
    s.step();
  }

  // Every version, document by document, oldest first.
  void each_version(const std::function<void(const Row&)>& row) {
    std::vector<std::string> ids;
    {
      Owned s(db_, "SELECT document_id FROM document_texts GROUP BY document_id ORDER BY MIN(rowid)");
      while (s.stmt->step()) ids.push_back(s.stmt->text(0));
    }
    for (const auto& id : ids) {
      auto s = prepare(
          "SELECT number, account_id, type, content, title, updated_at, replaced_at, prev_title, prev_updated_at, "
          "saved_at, size, deleted_revision, created_at FROM document_texts WHERE document_id = ? "
          "ORDER BY number DESC");
      s.bind(1, id);
      auto versions = read_versions(s, id);
      for (auto v = versions.rbegin(); v != versions.rend(); ++v)
        row({v->document_id, std::to_string(v->number), v->account_id, v->title, v->content, v->type, v->updated_at,
             v->replaced_at, std::to_string(v->size), v->deleted_revision ? std::to_string(v->deleted_revision) : "",
             v->created_at});
    }
  }

  // A statement run once, for the table-by-table copy; the request path uses the cache instead.
  struct Owned {
    Owned(sqlite3* db, const std::string& sql) : raw(compile(db, sql)) { stmt.emplace(db, raw); }
    ~Owned() {
      stmt.reset();  // resets the statement, which must still exist
      sqlite3_finalize(raw);
    }
    static sqlite3_stmt* compile(sqlite3* db, const std::string& sql) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) fail(db, "prepare");
      return s;
    }
    sqlite3_stmt* raw;
    std::optional<Stmt> stmt;
  };

  void migrate() {
    long long version = 0;
    {
      auto s = prepare("PRAGMA user_version");
      if (s.step()) version = s.integer(0);
    }
    const long long target = std::size(kMigrations);
    if (version > target)
      throw std::runtime_error("the database was written by a newer quillet-service (schema " +
                               std::to_string(version) + ")");
    for (; version < target; ++version) {
      exec("BEGIN IMMEDIATE");
      try {
        exec(kMigrations[version]);
        exec(("PRAGMA user_version = " + std::to_string(version + 1)).c_str());
        exec("COMMIT");
      } catch (...) {
        exec("ROLLBACK");
        throw;
      }
    }
  }

  // A version replaced at `at` is kept from now on.
  void note_replaced(const std::string& at) {
    if (oldest_replaced_ && at < *oldest_replaced_) oldest_replaced_ = at;
  }

  sqlite3* db_ = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> cache_;  // keyed by the literal's address
  // When the earliest kept version was replaced ("~": none is kept; nullopt: not known), so that a save
  // runs the statements of an age pruning only when some version may be due. Undone writes leave it
  // earlier than the truth, which costs one pruning that finds nothing.
  std::optional<std::string> oldest_replaced_;
  bool checkpoint_due_ = false;  // a purge wrote since the last checkpoint
};

// At most this many requests share one commit, so one batch cannot hold the others' answers for long.
constexpr std::size_t kMaxBatch = 512;

// Runs a batch on the store's one connection: the requests one after another, each in a savepoint of its own,
// so that one request's failure undoes only its own writes. Its statements are prepared once like every other:
// parsing them again for every request cost more than the save's own update.
class SqliteBatch {
 public:
  SqliteBatch(SqliteStore& store, Completions& completions) : store_(store), completions_(completions) {}

  // Runs the batch in one transaction and hands every job's answer to `completions`; returns whether the
  // transaction committed. Should the disk have no room for the commit, each job runs again in a transaction
  // of its own, so that only those the disk cannot take fail.
  bool run(std::vector<Job>& batch) {
    std::vector<Database::Result> results(batch.size(), Database::Result::Failed);
    bool committed = false;
    try {
      begin();
      for (std::size_t i = 0; i < batch.size(); ++i)
        if (attempt(batch, results, i)) results[i] = Database::Result::Committed;
      step("COMMIT");  // the open savepoint commits with the rest
      committed = true;
      store_.checkpoint_if_due();
    } catch (const StorageFull& e) {
      std::cerr << "store: commit failed: " << e.what() << '\n';
      metrics().database_error();
      roll_back();
      committed = each_alone(batch, results);
      if (committed) store_.checkpoint_if_due();
    } catch (const std::exception& e) {
      std::cerr << "store: commit failed: " << e.what() << '\n';
      metrics().database_error();
      roll_back();
      std::fill(results.begin(), results.end(), Database::Result::Failed);
    }
    metrics().transaction(batch.size(), committed);
    std::vector<Completions::Answer> answers;
    answers.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) answers.emplace_back(std::move(batch[i].done), results[i]);
    completions_.hand(std::move(answers));
    return committed;
  }

 private:
  void step(const char* sql) { store_.prepare(sql).step(); }

  void begin() {
    step("BEGIN IMMEDIATE");
    step("SAVEPOINT job");
  }

  void roll_back() {
    try {
      if (!sqlite3_get_autocommit(store_.db())) store_.exec("ROLLBACK");
    } catch (...) {
    }
  }

  // Runs job `i` in the open savepoint, again after a lost race; false when it failed, its writes undone.
  bool attempt(std::vector<Job>& batch, std::vector<Database::Result>& results, std::size_t i) {
    for (int attempt = 1;; ++attempt) {
      try {
        batch[i].work(store_);
        step("RELEASE job");
        step("SAVEPOINT job");
        return true;
      } catch (const Retryable&) {
        undo(batch, results, i);
        if (attempt == kAttempts) return false;
      } catch (...) {
        // The work recorded its own failure (or none, which answers INTERNAL); undo what it wrote.
        undo(batch, results, i);
        return false;
      }
    }
  }

  // Undoes job `i`'s writes. A full disk may make SQLite roll the whole transaction back, the jobs before this
  // one too: those that had succeeded then run again in a new one.
  void undo(std::vector<Job>& batch, std::vector<Database::Result>& results, std::size_t i) {
    if (!sqlite3_get_autocommit(store_.db())) return step("ROLLBACK TO job");
    begin();
    for (std::size_t k = 0; k < i; ++k)
      if (results[k] == Database::Result::Committed && !attempt(batch, results, k))
        results[k] = Database::Result::Failed;
  }

  // Each job that succeeded in the batch, in a transaction of its own; true when any committed.
  bool each_alone(std::vector<Job>& batch, std::vector<Database::Result>& results) {
    // None runs again for another: each that committed is done.
    std::vector<Database::Result> others(batch.size(), Database::Result::Failed);
    bool any = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (results[i] != Database::Result::Committed) continue;
      try {
        begin();
        results[i] = attempt(batch, others, i) ? Database::Result::Committed : Database::Result::Failed;
        step("COMMIT");
        any = any || results[i] == Database::Result::Committed;
      } catch (const StorageFull&) {
        results[i] = Database::Result::DiskFull;
        roll_back();
      } catch (const std::exception& e) {
        std::cerr << "store: commit failed: " << e.what() << '\n';
        results[i] = Database::Result::Failed;
        roll_back();
      }
    }
    return any;
  }
  SqliteStore& store_;
  Completions& completions_;
};

class SqliteDatabase final : public Database {
 public:
  explicit SqliteDatabase(const std::string& path)
      : store_(path), thread_([this] {
          pthread_setname_np(pthread_self(), "quillet-store");  // for top -H, perf and the benchmarks
          loop();
        }) {}
  ~SqliteDatabase() override { stop(); }

  void submit(Work work, Done done, std::string) override { queue_.submit(std::move(work), std::move(done)); }

  void stop() override {
    if (!queue_.close()) return;
    if (thread_.joinable()) thread_.join();
    completions_.close();
    // How well concurrent requests shared their commits, for whoever tunes the service or its disk.
    if (transactions_ > 0) std::clog << "store: " << jobs_ << " requests in " << transactions_ << " transactions\n";
  }

 private:
  void loop() {
    SqliteBatch batches(store_, completions_);
    std::vector<Job> batch;
    while (queue_.take(batch, kMaxBatch)) {
      if (batches.run(batch)) {
        ++transactions_;
        jobs_ += batch.size();
      }
      batch.clear();
    }
  }

  SqliteStore store_;
  JobQueue queue_;
  Completions completions_;
  std::uint64_t transactions_ = 0, jobs_ = 0;  // committed; the database thread's own until it ends
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Database> open_sqlite(const std::string& path) {
  return std::make_unique<SqliteDatabase>(path);
}

}  // namespace quillet
