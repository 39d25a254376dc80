#include "group_commit.hpp"

#include <pthread.h>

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
  done(Database::Result::Failed);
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

Completions::Completions()
    : thread_([this] {
        pthread_setname_np(pthread_self(), "quillet-answers");
        loop();
      }) {}

void Completions::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Completions::hand(std::vector<Answer> answers) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty())
      queue_ = std::move(answers);
    else
      queue_.insert(queue_.end(), std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end()));
  }
  cv_.notify_one();
}

void Completions::loop() {
  std::vector<Answer> running;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closed and drained
      running.swap(queue_);
    }
    for (auto& [done, result] : running) done(result);
    running.clear();
  }
}

void GroupCommit::serve(Batch& batch, Completions* completions) {
  std::vector<Job> jobs;
  Batch::Results results;
  std::uint64_t transactions = 0, committed_jobs = 0;  // this thread's own until it returns
  while (queue_.take(jobs, max_batch_)) {
    results.assign(jobs.size(), Database::Result::Failed);
    bool committed = true;
    try {
      batch.run(jobs, results);
    } catch (const std::exception& e) {
      std::cerr << "store: commit failed: " << e.what() << '\n';
      metrics().database_error();
      committed = batch.recover(jobs, results, e);
    }
    metrics().transaction(jobs.size(), committed);
    if (committed) {
      ++transactions;
      committed_jobs += jobs.size();
    }
    if (completions) {
      std::vector<Completions::Answer> answers;
      answers.reserve(jobs.size());
      for (std::size_t i = 0; i < jobs.size(); ++i) answers.emplace_back(std::move(jobs[i].done), results[i]);
      completions->hand(std::move(answers));
    } else {
      for (std::size_t i = 0; i < jobs.size(); ++i) jobs[i].done(results[i]);
    }
    jobs.clear();
  }
  transactions_ += transactions;
  jobs_ += committed_jobs;
}

void GroupCommit::report() const {
  if (transactions_ > 0) std::clog << "store: " << jobs_ << " requests in " << transactions_ << " transactions\n";
}

}  // namespace quillet
