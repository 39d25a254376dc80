#pragma once
#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "group_commit.hpp"
#include "pg_connection.hpp"
#include "pg_store.hpp"

namespace quillet::pg {

// At most this many requests share one commit, so one batch cannot hold the others' answers for long.
constexpr std::size_t kMaxBatch = 256;

namespace ctx = boost::context;

// Stacks for the jobs' fibers, kept from batch to batch: each is mapped once, with a guard page below it.
class Stacks {
 public:
  // What a fiber takes its stack from and gives it back to.
  struct Allocator {
    Stacks* stacks;
    ctx::stack_context allocate() { return stacks->take(); }
    void deallocate(ctx::stack_context& s) noexcept { stacks->free_.push_back(s); }
  };

  explicit Stacks(std::size_t most) { free_.reserve(most); }
  ~Stacks() {
    for (auto& s : free_) maker_.deallocate(s);
  }
  Allocator allocator() { return {this}; }

 private:
  ctx::stack_context take() {
    if (free_.empty()) return maker_.allocate();
    const ctx::stack_context s = free_.back();
    free_.pop_back();
    return s;
  }

  ctx::protected_fixedsize_stack maker_{256 * 1024};
  std::vector<ctx::stack_context> free_;
};

// At most this many jobs of a batch wait for answers at once (each on a stack of its own).
constexpr std::size_t kMostWaiting = 64;

// Runs a batch of jobs in one transaction. Each job's work runs in a fiber and waits there for its
// statements' answers, so the jobs after it go on meanwhile: their statements travel in the same round trip,
// and a batch's saves cost one round trip together instead of one each. Every job must see what the jobs
// before it wrote, and nothing of the jobs after it, as if they had run one by one; and a failing job must undo
// only its own writes. The batch runs first without savepoints. Should a job fail after writing, or send more
// once later jobs' statements have gone, the batch starts again with a savepoint before each job's statements:
// then such a job rolls the later jobs back to their savepoint with it, and they run again one after another.
class PgBatch final : public Batch, public Link {
 public:
  PgBatch(Wire& c, const std::string& instance)
      : c_(c), store_(pg_store(*this, instance, &state_)), stacks_(kMostWaiting) {}

  void run(std::vector<Job>& jobs, Results& results) override;
  // Whatever failed, every job is undone and the connection dropped: what its transaction holds is not known.
  bool recover(std::vector<Job>& jobs, Results& results, const std::exception& failure) override;

  // The running job's round trip: queued with the others', answered once they all are.
  std::vector<Rows> pipeline(std::vector<Step> steps) override;

 private:
  // Where a job stands in the batch.
  enum class Stage {
    Idle,       // not begun, or to begin again
    Waiting,    // its work waits for the answers to its statements, queued or sent
    Answered,   // the answers are in: its work goes on next
    Unwinding,  // taken back while waiting: its work unwinds from its round trip
    Succeeded,  // its work ended well: committed with the batch
    Failed,     // its work or a statement of it failed: its writes are undone, and it is not run again
  };
  // What the transaction holds of a job.
  enum class Held {
    Nothing,
    Sent,    // its statements, queued or sent (after its savepoint, when the batch takes them)
    Placed,  // those, and its savepoint is in place: a rollback to it undoes the job and those after it
  };
  struct Task {
    explicit Task(Job* j) : job(j) {}
    Job* job;
    Stage stage = Stage::Idle;
    Held held = Held::Nothing;
    ctx::fiber fiber;  // while the work runs
    int attempts = 0;
    bool statement_failed = false;  // it is undone however its work ends
    std::vector<Step> steps;        // asked for, until queued
    std::vector<PGresult*> results;
    std::exception_ptr statement_failure;  // its work's to throw
    std::exception_ptr thrown;             // what its work threw
    std::vector<std::string> events;
  };
  // A statement for the next round trip: one a job's work asked for, whose answer goes back to it, the job's
  // savepoint, or a rollback to a savepoint, which is the batch's own.
  struct Out {
    enum class Kind { Asked, Savepoint, Rollback } kind;
    Step step;
    std::size_t task = 0;  // the job it is of, but for a rollback
  };

  void begin(const std::vector<Job>& jobs);

  // The transaction, with the sessions of the batch's tokens in the same round trip.
  void start(const std::vector<Job>& jobs);

  // Runs every job to its end; false when one needs a savepoint the batch has not taken.
  bool settle();

  // Back to the transaction's start, every job but those that failed to run again, each after a savepoint of
  // its own.
  void again(const std::vector<Job>& jobs);

  void commit();

  // Starts the jobs not yet running, in order: all of them (as many as may wait at once) while every job so far
  // has sent its statements before the jobs after it; one at a time once one has not.
  void start_jobs();

  // Runs task `i`'s work (from its start, or on from its round trip) until it waits again or ends.
  void resume(std::size_t i);

  void switch_to(std::size_t i);

  void asked(std::size_t i);

  void ended(std::size_t i);

  void restart() { restart_ = true; }

  bool later_sent(std::size_t i) const;

  // Undoes the jobs after `i` that have begun, to run them again one by one: rolled back to the first one's
  // savepoint (when `roll_back`), their statements not yet sent taken back.
  void rewind_after(std::size_t i, bool roll_back);

  // Back to Idle: its work, should it be waiting, unwound; its answers and events dropped.
  void reset(std::size_t i);

  // Sends what is queued in one round trip and hands each job its answers.
  void flush();

  // "SAVEPOINT jN", or the rollback to it.
  static const char* savepoint_sql(std::size_t i, bool rollback);

  Wire& c_;
  BatchState state_;
  std::unique_ptr<Store> store_;
  Stacks stacks_;
  std::vector<Task> tasks_;
  std::vector<Out> queue_;   // to be sent in the next round trip
  bool savepoints_ = false;  // each job's statements follow a savepoint of its own
  bool one_by_one_ = false;  // jobs run one after another, none sending before the one before it has ended
  bool restart_ = false;     // a job needs a savepoint the batch has not taken
  std::size_t running_ = 0;  // the task whose fiber runs
  ctx::fiber back_;          // to the batch, from the running fiber
};

}  // namespace quillet::pg
