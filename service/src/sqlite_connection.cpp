#include "sqlite_connection.hpp"

#include <iostream>
#include <stdexcept>

#include "store.hpp"

namespace quillet::sqlite {

void fail(sqlite3* db, const char* what) {
  const std::string message = std::string(what) + ": " + sqlite3_errmsg(db);
  if (sqlite3_errcode(db) == SQLITE_FULL) throw StorageFull(message);
  throw std::runtime_error(message);
}

Connection::Connection(const std::string& path) {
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
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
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
}

Connection::~Connection() {
  for (auto& [_, s] : cache_) sqlite3_finalize(s);
  sqlite3_close(db_);
}

void Connection::exec(const char* sql) {
  char* err = nullptr;
  if (const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err); rc != SQLITE_OK) {
    std::string msg = std::string("sql failed: ") + (err ? err : "unknown");
    sqlite3_free(err);
    if (rc == SQLITE_FULL) throw StorageFull(msg);
    throw std::runtime_error(msg);
  }
}

Stmt Connection::prepare(const char* sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) fail(db_, "prepare");
    it = cache_.emplace(sql, s).first;
  }
  return Stmt(db_, it->second);
}

void Connection::checkpoint_if_due() {
  if (!checkpoint_due_) return;
  checkpoint_due_ = false;
  try {
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const std::exception& e) {
    // The purge has committed all the same; the next one checkpoints again.
    std::cerr << "store: checkpoint failed: " << e.what() << '\n';
  }
}

}  // namespace quillet::sqlite
