#include "group_commit.hpp"

#include <iostream>

#include "metrics.hpp"

namespace quillet {

void JobQueue::submit(Database::Work work, Database::Done done, std::string token_hash) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      queue_.push_back({std::move(work), std::move(done), std::move(token_hash)});
      cv_.notify_one();
      return;
    }
  }
  done(false);
}

bool JobQueue::take(std::vector<Job>& batch, std::size_t max) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return false;  // closed and drained
  while (!queue_.empty() && batch.size() < max) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return true;
}

bool JobQueue::close() {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  closed_ = true;
  cv_.notify_all();
  return true;
}

bool run_batch(std::vector<Job>& batch, Store& store, BatchStatements& statements) {
  std::vector<bool> ok(batch.size(), false);
  bool committed = false;
  try {
    statements.begin();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // A savepoint per job: one request's failure undoes only its own writes.
      for (int attempt = 1;; ++attempt) {
        try {
          batch[i].work(store);
          statements.keep();
          ok[i] = true;
          break;
        } catch (const Retryable&) {
          statements.undo();
          if (attempt == kAttempts) break;
        } catch (...) {
          // The work recorded its own failure (or none, which answers INTERNAL); undo what it wrote.
          statements.undo();
          break;
        }
      }
    }
    statements.commit();
    committed = true;
  } catch (const std::exception& e) {
    std::cerr << "store: commit failed: " << e.what() << '\n';
    metrics().database_error();
    statements.abandon();
  }
  metrics().transaction(batch.size(), committed);
  for (std::size_t i = 0; i < batch.size(); ++i) batch[i].done(committed && ok[i]);
  return committed;
}

}  // namespace quillet
