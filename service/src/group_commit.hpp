#pragma once
// Group commit, as both stores do it: requests wait in a queue, a connection takes whatever has gathered
// and runs it in one transaction, where one request's failure undoes only its own writes, and every request
// hears whether its work committed only once the transaction has. SQLite runs the requests one after another,
// each in a savepoint of its own; PostgreSQL sends their statements together (SqliteBatch, PgBatch).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store.hpp"

namespace quillet {

struct Job {
  Database::Work work;
  Database::Done done;
  std::string token_hash;  // the session the work checks first, if any
};

class JobQueue {
 public:
  // Queues the job; once the queue is closed, answers it at once as not committed.
  void submit(Database::Work work, Database::Done done, std::string token_hash = {});
  // Waits for jobs and moves up to `max` of them into `batch`; false once closed and drained.
  bool take(std::vector<Job>& batch, std::size_t max);
  // Takes no more jobs; those already queued are still handed out. False when it was closed already.
  bool close();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool closed_ = false;
};

// Runs the completions of committed batches on a thread of its own, in the order they were handed over,
// so that the thread that commits goes on to the next batch instead of waking, request by request, the
// threads the answers go to (a wake-up a request cost that thread more than a request's statements did).
class Completions {
 public:
  using Answer = std::pair<Database::Done, Database::Result>;  // a job's completion and what became of its work

  Completions();
  ~Completions() { close(); }
  // Queues the answers behind those handed over before.
  void hand(std::vector<Answer> answers);
  // Runs whatever was handed over and not yet run, then ends the thread; later calls do nothing.
  void close();

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Answer> queue_;
  bool closed_ = false;
  std::thread thread_;  // last: it starts once the rest is in place
};

// One store's way of running a batch of jobs in one transaction.
class Batch {
 public:
  using Results = std::vector<Database::Result>;
  virtual ~Batch() = default;
  // Runs the jobs in one transaction and commits it, setting what became of each job's work in `results`
  // (Failed when called); throws when the transaction failed as a whole.
  virtual void run(std::vector<Job>& jobs, Results& results) = 0;
  // After run() threw `failure`: undoes what the transaction holds, and returns whether some of the jobs
  // committed after all (`results` says which).
  virtual bool recover(std::vector<Job>& jobs, Results& results, const std::exception& failure) = 0;
};

// The jobs of one store and the loop its threads run: each takes whatever has gathered, at most the store's
// limit, runs it as one batch and answers every job once the batch has ended.
class GroupCommit {
 public:
  explicit GroupCommit(std::size_t max_batch) : max_batch_(max_batch) {}

  void submit(Database::Work work, Database::Done done, std::string token_hash = {}) {
    queue_.submit(std::move(work), std::move(done), std::move(token_hash));
  }
  // Runs batches on the calling thread until the queue is closed and drained. The answers go to
  // `completions`, or, without it, run on this thread.
  void serve(Batch& batch, Completions* completions = nullptr);
  // Takes no more jobs; false when it was closed already.
  bool close() { return queue_.close(); }
  // Tells how well concurrent requests shared their commits, for whoever tunes the service or its disk; once
  // every thread that served has returned.
  void report() const;

 private:
  JobQueue queue_;
  const std::size_t max_batch_;
  std::atomic<std::uint64_t> transactions_{0}, jobs_{0};  // committed
};

// What a request's work throws when it lost a race with another writer (a deadlock, a serialisation
// failure): rolled back to its savepoint, it runs again.
struct Retryable : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A request that keeps losing such races fails after this many runs.
constexpr int kAttempts = 3;

}  // namespace quillet
