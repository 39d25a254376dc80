#pragma once
#include <vector>

#include "disk_reserve.hpp"
#include "group_commit.hpp"
#include "sqlite_connection.hpp"

namespace quillet {

// At most this many requests share one commit, so one batch cannot hold the others' answers for long.
constexpr std::size_t kSqliteMaxBatch = 512;

// Runs a batch on the store's one connection: the requests one after another, each in a savepoint of its own,
// so that one request's failure undoes only its own writes. Its statements are prepared once like every other:
// parsing them again for every request cost more than the save's own update.
class SqliteBatch final : public Batch {
 public:
  SqliteBatch(sqlite::Connection& db, Store& store, DiskReserve& reserve) : db_(db), store_(store), reserve_(reserve) {}

  // The jobs one after another in one transaction. Should the disk have no room for the commit, each job runs
  // again in a transaction of its own, so that only those the disk cannot take fail. Work that frees room and
  // met a full disk then runs once more, alone, in the room of the disk reserve, so that no other work takes
  // that room.
  void run(std::vector<Job>& batch, Results& results) override;
  bool recover(std::vector<Job>& batch, Results& results, const std::exception& failure) override;

 private:
  void step(const char* sql) { db_.prepare(sql).step(); }
  void begin();
  void roll_back();
  // Runs job `i` in the open savepoint, again after a lost race; false when it failed, its writes undone.
  bool attempt(std::vector<Job>& batch, Results& results, std::size_t i);
  // Undoes job `i`'s writes. A full disk may make SQLite roll the whole transaction back, the jobs before this
  // one too: those that had succeeded then run again in a new one.
  void undo(std::vector<Job>& batch, Results& results, std::size_t i);
  // Each job that succeeded in the batch, in a transaction of its own; true when any committed.
  bool each_alone(std::vector<Job>& batch, Results& results);
  // Job `i` in a transaction of its own: Committed, Failed, or DiskFull when its commit met a full disk.
  Database::Result alone(std::vector<Job>& batch, Results& others, std::size_t i);
  // The jobs in `needs_room_`, each alone, once the reserve has given its room back (if it still held any);
  // true when any committed.
  bool in_reserved_room(std::vector<Job>& batch, Results& results);
  // What every batch that committed does after it.
  void after_commit();

  sqlite::Connection& db_;
  Store& store_;
  DiskReserve& reserve_;
  std::vector<std::size_t> needs_room_;  // jobs of the batch that free room and met a full disk
};

}  // namespace quillet
