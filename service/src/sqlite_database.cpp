// The SQLite store: one file that one service instance alone uses, its work run on one thread.
#include <pthread.h>

#include <thread>

#include "disk_reserve.hpp"
#include "sqlite_batch.hpp"
#include "sqlite_schema.hpp"
#include "sqlite_store.hpp"

namespace quillet {

namespace {

sqlite::Connection& migrated(sqlite::Connection& db) {
  sqlite::migrate(db);
  return db;
}

class SqliteDatabase final : public Database {
 public:
  SqliteDatabase(const std::string& path, std::uint64_t reserve)
      : db_(path), store_(sqlite_store(migrated(db_))), reserve_(path + "-reserve", reserve), thread_([this] {
          pthread_setname_np(pthread_self(), "quillet-store");  // for top -H, perf and the benchmarks
          loop();
        }) {}
  ~SqliteDatabase() override { stop(); }

  void submit(Work work, Done done, std::string) override { commits_.submit(std::move(work), std::move(done)); }

  void stop() override {
    if (!commits_.close()) return;
    if (thread_.joinable()) thread_.join();
    completions_.close();
    commits_.report();
  }

 private:
  void loop() {
    SqliteBatch batch(db_, *store_, reserve_);
    commits_.serve(batch, &completions_);
  }

  sqlite::Connection db_;
  std::unique_ptr<Store> store_;
  DiskReserve reserve_;
  GroupCommit commits_{kSqliteMaxBatch};
  Completions completions_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Database> open_sqlite(const std::string& path, std::uint64_t disk_reserve) {
  return std::make_unique<SqliteDatabase>(path, disk_reserve);
}

}  // namespace quillet
