#include "sqlite_batch.hpp"

#include <algorithm>
#include <iostream>

namespace quillet {

void SqliteBatch::run(std::vector<Job>& batch, Results& results) {
  needs_room_.clear();
  begin();
  for (std::size_t i = 0; i < batch.size(); ++i)
    if (attempt(batch, results, i)) results[i] = Database::Result::Committed;
  step("COMMIT");  // the open savepoint commits with the rest
  if (!needs_room_.empty()) in_reserved_room(batch, results);
  after_commit();
}

bool SqliteBatch::recover(std::vector<Job>& batch, Results& results, const std::exception& failure) {
  roll_back();
  if (dynamic_cast<const StorageFull*>(&failure)) {
    bool committed = each_alone(batch, results);
    if (!needs_room_.empty()) committed = in_reserved_room(batch, results) || committed;
    if (committed) after_commit();
    return committed;
  }
  std::fill(results.begin(), results.end(), Database::Result::Failed);
  return false;
}

void SqliteBatch::after_commit() {
  db_.checkpoint_if_due();
  reserve_.restore();
}

void SqliteBatch::begin() {
  step("BEGIN IMMEDIATE");
  step("SAVEPOINT job");
}

void SqliteBatch::roll_back() {
  try {
    if (!sqlite3_get_autocommit(db_.raw())) db_.exec("ROLLBACK");
  } catch (...) {
  }
}

bool SqliteBatch::attempt(std::vector<Job>& batch, Results& results, std::size_t i) {
  for (int attempt = 1;; ++attempt) {
    try {
      db_.frees_room = false;
      batch[i].work(store_);
      step("RELEASE job");
      step("SAVEPOINT job");
      return true;
    } catch (const Retryable&) {
      undo(batch, results, i);
      if (attempt == kAttempts) return false;
    } catch (const StorageFull&) {
      undo(batch, results, i);
      if (db_.frees_room) needs_room_.push_back(i);
      return false;
    } catch (...) {
      // The work recorded its own failure (or none, which answers INTERNAL); undo what it wrote.
      undo(batch, results, i);
      return false;
    }
  }
}

void SqliteBatch::undo(std::vector<Job>& batch, Results& results, std::size_t i) {
  if (!sqlite3_get_autocommit(db_.raw())) return step("ROLLBACK TO job");
  begin();
  for (std::size_t k = 0; k < i; ++k)
    if (results[k] == Database::Result::Committed && !attempt(batch, results, k)) results[k] = Database::Result::Failed;
}

bool SqliteBatch::each_alone(std::vector<Job>& batch, Results& results) {
  // None runs again for another: each that committed is done.
  std::vector<Database::Result> others(batch.size(), Database::Result::Failed);
  bool any = false;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (results[i] != Database::Result::Committed) continue;
    results[i] = alone(batch, others, i);
    // Work that frees room may meet the full disk only at its commit, where its pages go to the log.
    if (results[i] == Database::Result::DiskFull && db_.frees_room) needs_room_.push_back(i);
    any = any || results[i] == Database::Result::Committed;
  }
  return any;
}

Database::Result SqliteBatch::alone(std::vector<Job>& batch, Results& others, std::size_t i) {
  try {
    begin();
    const bool done = attempt(batch, others, i);
    step("COMMIT");
    return done ? Database::Result::Committed : Database::Result::Failed;
  } catch (const StorageFull&) {
    roll_back();
    return Database::Result::DiskFull;
  } catch (const std::exception& e) {
    std::cerr << "store: commit failed: " << e.what() << '\n';
    roll_back();
    return Database::Result::Failed;
  }
}

bool SqliteBatch::in_reserved_room(std::vector<Job>& batch, Results& results) {
  std::vector<std::size_t> jobs = std::move(needs_room_);  // running them adds to needs_room_ again
  needs_room_.clear();
  std::sort(jobs.begin(), jobs.end());
  jobs.erase(std::unique(jobs.begin(), jobs.end()), jobs.end());
  reserve_.release();
  Results others(batch.size(), Database::Result::Failed);
  bool any = false;
  for (const std::size_t i : jobs) {
    if (results[i] == Database::Result::Committed) continue;
    results[i] = alone(batch, others, i);
    any = any || results[i] == Database::Result::Committed;
  }
  return any;
}

}  // namespace quillet
