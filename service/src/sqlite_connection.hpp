#pragma once
// SQLite, as the store uses it: one connection, opened for durable commits, its statements prepared once.
#include <sqlite3.h>

#include <string>
#include <string_view>
#include <unordered_map>

namespace quillet::sqlite {

// Throws what the connection's last error means: StorageFull when the disk had no room.
[[noreturn]] void fail(sqlite3* db, const char* what);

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
// The store's one connection. Used by one thread at a time.
class Connection {
 public:
  explicit Connection(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* raw() const { return db_; }
  // Statements run as they are (several may share the text), for the schema and the transaction's edges.
  void exec(const char* sql);
  // The statement for `sql`, a literal, prepared on its first use and kept.
  Stmt prepare(const char* sql);

  // A purge wrote: once its transaction commits, the log that still holds the purged texts is copied into the
  // database (whose pages secure_delete has overwritten) and emptied.
  void checkpoint_after_commit() { checkpoint_due_ = true; }
  void checkpoint_if_due();

  // Set by work that frees room (a delete, a purge), which may then have the disk reserve's should it meet a
  // full disk; the batch clears it before each job runs.
  bool frees_room = false;

 private:
  sqlite3* db_ = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> cache_;  // keyed by the literal's address
  bool checkpoint_due_ = false;                           // a purge wrote since the last checkpoint
};

}  // namespace quillet::sqlite
