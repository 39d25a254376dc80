#include "sqlite_batch.hpp"

#include <algorithm>
#include <iostream>

namespace quillet {

void SqliteBatch::run(std::vector<Job>& batch, Results& results) {
  begin();
  for (std::size_t i = 0; i < batch.size(); ++i)
    if (attempt(batch, results, i)) results[i] = Database::Result::Committed;
  step("COMMIT");  // the open savepoint commits with the rest
  db_.checkpoint_if_due();
}

bool SqliteBatch::recover(std::vector<Job>& batch, Results& results, const std::exception& failure) {
  roll_back();
  if (dynamic_cast<const StorageFull*>(&failure)) {
    const bool committed = each_alone(batch, results);
    if (committed) db_.checkpoint_if_due();
    return committed;
  }
  std::fill(results.begin(), results.end(), Database::Result::Failed);
  return false;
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

}  // namespace quillet
