#pragma once
// Group commit, as both stores do it: requests wait in a queue, a connection takes whatever has gathered
// and runs it in one transaction, where one request's failure undoes only its own writes, and every request
// hears whether its work committed only once the transaction has. SQLite runs the requests one after another,
// each in a savepoint of its own; PostgreSQL sends their statements together (SqliteBatch, PgBatch).
#include <condition_variable>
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

// What a request's work throws when it lost a race with another writer (a deadlock, a serialisation
// failure): rolled back to its savepoint, it runs again.
struct Retryable : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A request that keeps losing such races fails after this many runs.
constexpr int kAttempts = 3;

}  // namespace quillet
