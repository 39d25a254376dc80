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
};

[[noreturn]] void fail(sqlite3* db, const char* what) {
  throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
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
    migrate();
  }
  ~SqliteStore() override {
    for (auto& [_, s] : cache_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "unknown";
      sqlite3_free(err);
      throw std::runtime_error(std::string("sql failed: ") + msg);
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
        "SELECT s.id, s.revoked_at, a.id, a.phone, a.disabled FROM sessions s "
        "JOIN accounts a ON a.id = s.account_id WHERE s.token_hash = ?");
    s.bind(1, token_hash);
    Auth auth;
    if (!s.step()) return auth;
    auth.session_id = s.text(0);
    auth.account_id = s.text(2);
    auth.phone = s.text(3);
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
    auto s = prepare("INSERT INTO sessions (id, account_id, token_hash, created_at) VALUES (?, ?, ?, ?)");
    s.bind(1, id).bind(2, account_id).bind(3, token_hash).bind(4, at);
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
    return DocumentRecord{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5)};
  }

  std::vector<DocumentRecord> documents(const std::string& account_id) override {
    auto s = prepare(
        "SELECT id, title, content, type, created_at, updated_at FROM documents WHERE account_id = ? "
        "ORDER BY updated_at DESC, rowid DESC");
    s.bind(1, account_id);
    std::vector<DocumentRecord> out;
    while (s.step()) out.push_back(read_document(s));
    return out;
  }

  std::optional<DocumentRecord> document(const std::string& account_id, const std::string& id) override {
    auto s = prepare(
        "SELECT id, title, content, type, created_at, updated_at FROM documents WHERE id = ? AND account_id = ?");
    s.bind(1, id).bind(2, account_id);
    if (!s.step()) return std::nullopt;
    return read_document(s);
  }

  void insert_document(const std::string& account_id, const DocumentRecord& d) override {
    auto s = prepare(
        "INSERT INTO documents (id, account_id, title, content, type, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)");
    s.bind(1, d.id).bind(2, account_id).bind(3, d.title).bind(4, d.content).bind(5, d.type);
    s.bind(6, d.created_at).bind(7, d.updated_at);
    s.step();
  }

  std::optional<DocumentRecord> update_document(const std::string& account_id, const std::string& id,
                                                const std::string& title, const std::optional<std::string>& content,
                                                const std::string& at) override {
    if (!content) {
      auto s = prepare(
          "UPDATE documents SET title = ?, updated_at = ? WHERE id = ? AND account_id = ? "
          "RETURNING id, title, content, type, created_at, updated_at");
      s.bind(1, title).bind(2, at).bind(3, id).bind(4, account_id);
      if (!s.step()) return std::nullopt;
      return read_document(s);
    }
    // The new text is the caller's own: reading it back would only copy it once more.
    auto s = prepare(
        "UPDATE documents SET title = ?, updated_at = ?, content = ? WHERE id = ? AND account_id = ? "
        "RETURNING type, created_at");
    s.bind(1, title).bind(2, at).bind(3, *content).bind(4, id).bind(5, account_id);
    if (!s.step()) return std::nullopt;
    return DocumentRecord{id, title, *content, s.text(0), s.text(1), at};
  }

  bool delete_document(const std::string& account_id, const std::string& id) override {
    auto s = prepare("DELETE FROM documents WHERE id = ? AND account_id = ?");
    s.bind(1, id).bind(2, account_id);
    s.step();
    return s.changes() == 1;
  }

  void keep_version(const std::string& account_id, const std::string& id, const std::string& at,
                    const VersionLimits& limits, std::optional<std::string_view> unless_content) override {
    {
      // Compared here rather than read out: a save's unchanged text is then never copied.
      auto s = prepare(
          "INSERT INTO document_versions "
          "(document_id, number, account_id, title, content, type, updated_at, replaced_at) "
          "SELECT d.id, COALESCE((SELECT MAX(v.number) FROM document_versions v WHERE v.document_id = d.id), 0) + 1, "
          "d.account_id, d.title, d.content, d.type, d.updated_at, ? FROM documents d "
          "WHERE d.id = ? AND d.account_id = ? AND (?4 IS NULL OR d.content <> ?4)");
      s.bind(1, at).bind(2, id).bind(3, account_id);
      if (unless_content)
        s.bind(4, *unless_content);
      else
        s.bind_null(4);
      s.step();
      if (s.changes() != 1) return;
    }
    {
      // Numbers count up without gaps, and pruning always takes the oldest: the newest max_count stay.
      auto s = prepare(
          "DELETE FROM document_versions WHERE document_id = ? AND number <= "
          "(SELECT MAX(number) FROM document_versions WHERE document_id = ?) - ?");
      s.bind(1, id).bind(2, id).bind(3, limits.max_count);
      s.step();
    }
    auto s = prepare("DELETE FROM document_versions WHERE replaced_at < ?");
    s.bind(1, limits.keep_after);
    s.step();
  }

  static DocumentVersion read_version(const Stmt& s) {
    DocumentVersion v{s.text(0), s.text(1), s.integer(2), s.text(3), s.text(4), s.text(5), s.text(6), s.text(7)};
    return v;
  }

  std::vector<DocumentVersion> versions(const std::string& document_id) override {
    auto s = prepare(
        "SELECT document_id, account_id, number, title, content, type, updated_at, replaced_at "
        "FROM document_versions WHERE document_id = ? ORDER BY number DESC");
    s.bind(1, document_id);
    std::vector<DocumentVersion> out;
    while (s.step()) out.push_back(read_version(s));
    return out;
  }

  std::optional<DocumentVersion> version(const std::string& document_id, long long number) override {
    auto s = prepare(
        "SELECT document_id, account_id, number, title, content, type, updated_at, replaced_at "
        "FROM document_versions WHERE document_id = ? AND number = ?");
    s.bind(1, document_id).bind(2, number);
    if (!s.step()) return std::nullopt;
    return read_version(s);
  }

  std::optional<OwnedDocument> document_by_id(const std::string& id) override {
    auto s = prepare(
        "SELECT id, title, content, type, created_at, updated_at, account_id FROM documents WHERE id = ?");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return OwnedDocument{s.text(6), read_document(s)};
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
    auto s = account_id.empty()
                 ? prepare(
                       "SELECT f.id, f.account_id, a.phone, f.content, f.reply, f.created_at, f.replied_at, "
                       "f.read FROM feedback f JOIN accounts a ON a.id = f.account_id "
                       "ORDER BY f.created_at DESC, f.rowid DESC")
                 : prepare(
                       "SELECT f.id, f.account_id, a.phone, f.content, f.reply, f.created_at, f.replied_at, "
                       "f.read FROM feedback f JOIN accounts a ON a.id = f.account_id WHERE f.account_id = ? "
                       "ORDER BY f.created_at DESC, f.rowid DESC");
    if (!account_id.empty()) s.bind(1, account_id);
    std::vector<FeedbackRecord> out;
    while (s.step()) out.push_back(read_feedback(s));
    return out;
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
    Owned s(db_, select_all_sql(table, "rowid"));
    const std::size_t n = shape(table).columns.size();
    Row r(n);
    while (s.stmt->step()) {
      for (std::size_t i = 0; i < n; ++i) r[i] = s.stmt->text(static_cast<int>(i));
      row(r);
    }
  }

  void insert_row(Table table, const Row& row) override {
    Owned s(db_, insert_sql(table, false));
    const auto& nullables = shape(table).nullables;
    for (std::size_t i = 0; i < row.size(); ++i)
      if (!(row[i].empty() && std::find(nullables.begin(), nullables.end(), i) != nullables.end()))
        s.stmt->bind(static_cast<int>(i + 1), row[i]);
    s.stmt->step();
  }

  long long count_rows(Table table) override {
    Owned s(db_, std::string("SELECT COUNT(*) FROM ") + shape(table).name);
    s.stmt->step();
    return s.stmt->integer(0);
  }

 private:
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

  sqlite3* db_ = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> cache_;  // keyed by the literal's address
};

// At most this many requests share one commit, so one batch cannot hold the others' answers for long.
constexpr std::size_t kMaxBatch = 512;

// A batch's statements on the store's one connection, prepared once like every other statement: parsing
// them again for every request cost more than the save's own update.
class SqliteBatch final : public BatchStatements {
 public:
  explicit SqliteBatch(SqliteStore& store) : store_(store) {}
  void begin() override {
    run("BEGIN IMMEDIATE");
    run("SAVEPOINT job");
  }
  void keep() override {
    run("RELEASE job");
    run("SAVEPOINT job");
  }
  void undo() override { run("ROLLBACK TO job"); }
  void commit() override { run("COMMIT"); }  // the open savepoint commits with the rest
  void abandon() noexcept override {
    try {
      store_.exec("ROLLBACK");
    } catch (...) {
    }
  }

 private:
  void run(const char* sql) { store_.prepare(sql).step(); }
  SqliteStore& store_;
};

class SqliteDatabase final : public Database {
 public:
  explicit SqliteDatabase(const std::string& path) : store_(path), thread_([this] { loop(); }) {}
  ~SqliteDatabase() override { stop(); }

  void submit(Work work, Done done) override { queue_.submit(std::move(work), std::move(done)); }

  void stop() override {
    if (!queue_.close()) return;
    if (thread_.joinable()) thread_.join();
    // How well concurrent requests shared their commits, for whoever tunes the service or its disk.
    if (transactions_ > 0)
      std::clog << "store: " << jobs_ << " requests in " << transactions_ << " transactions\n";
  }

 private:
  void loop() {
    SqliteBatch statements(store_);
    std::vector<Job> batch;
    while (queue_.take(batch, kMaxBatch)) {
      if (run_batch(batch, store_, statements)) {
        ++transactions_;
        jobs_ += batch.size();
      }
      batch.clear();
    }
  }

  SqliteStore store_;
  JobQueue queue_;
  std::uint64_t transactions_ = 0, jobs_ = 0;  // committed; the database thread's own until it ends
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Database> open_sqlite(const std::string& path) {
  return std::make_unique<SqliteDatabase>(path);
}

}  // namespace quillet
