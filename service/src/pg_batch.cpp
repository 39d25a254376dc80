#include "pg_batch.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "metrics.hpp"

namespace quillet::pg {

namespace {

// Thrown where a job's work waits for its statements' answers, to unwind it so it can run again.
struct Cancelled {};

bool is_retryable(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const Retryable&) {
    return true;
  } catch (...) {
  }
  return false;
}

}  // namespace

void PgBatch::run(std::vector<Job>& jobs, Results& results) {
  tasks_.clear();
  for (auto& job : jobs) tasks_.push_back(Task{&job});
  begin(jobs);
  // First without savepoints, which cost PostgreSQL a subtransaction a job: should any job need one
  // after all, the batch starts again, with them.
  savepoints_ = false;
  while (!settle()) again(jobs);
  commit();
  for (std::size_t i = 0; i < tasks_.size(); ++i)
    if (tasks_[i].stage == Stage::Succeeded) results[i] = Database::Result::Committed;
}

bool PgBatch::recover(std::vector<Job>&, Results&, const std::exception&) {
  queue_.clear();
  for (std::size_t i = 0; i < tasks_.size(); ++i) reset(i);
  c_.abandon();
  return false;
}

std::vector<Rows> PgBatch::pipeline(std::vector<Step> steps) {
  if (steps.empty()) return {};
  const std::size_t me = running_;
  tasks_[me].steps = std::move(steps);
  back_ = std::move(back_).resume();
  Task& t = tasks_[me];
  if (t.stage == Stage::Unwinding) throw Cancelled{};
  std::vector<Rows> rows;
  for (PGresult* r : t.results) rows.emplace_back(r);
  t.results.clear();
  if (t.statement_failure) std::rethrow_exception(std::exchange(t.statement_failure, nullptr));
  return rows;
}

void PgBatch::begin(const std::vector<Job>& jobs) {
  // A connection PostgreSQL dropped since the last batch (a restart, a failover) shows here, before any
  // request ran on it: connected again, the batch goes on as if nothing happened.
  try {
    if (c_.ok()) return start(jobs);
  } catch (const std::exception&) {
    if (c_.ok()) throw;
  }
  c_.connect();
  metrics().database_reconnected();
  start(jobs);
}

void PgBatch::start(const std::vector<Job>& jobs) {
  state_.sessions.clear();
  std::vector<std::string> tokens;
  for (const auto& job : jobs)
    if (!job.token_hash.empty()) tokens.push_back(job.token_hash);
  if (tokens.empty()) {
    c_.pipeline({Step{"BEGIN", {}, true}});
    return;
  }
  const std::vector<Rows> r = c_.pipeline({Step{"BEGIN", {}, true}, sessions_step(tokens)});
  keep_sessions(tokens, r[1], state_);
}

bool PgBatch::settle() {
  one_by_one_ = restart_ = false;
  for (;;) {
    for (std::size_t i = 0; i < tasks_.size() && !restart_; ++i)
      if (tasks_[i].stage == Stage::Answered) resume(i);
    if (!restart_) start_jobs();
    if (restart_) return false;
    if (queue_.empty()) break;
    flush();
  }
  if (std::any_of(tasks_.begin(), tasks_.end(),
                  [](const Task& t) { return t.stage != Stage::Succeeded && t.stage != Stage::Failed; }))
    throw std::logic_error("a request was left waiting");
  return true;
}

void PgBatch::again(const std::vector<Job>& jobs) {
  queue_.clear();
  for (std::size_t i = 0; i < tasks_.size(); ++i)
    if (tasks_[i].stage != Stage::Failed) reset(i);
  c_.pipeline({Step{"ROLLBACK", {}, true}});
  savepoints_ = true;
  start(jobs);
}

void PgBatch::commit() {
  std::vector<std::string> events;
  for (auto& t : tasks_)
    if (t.stage == Stage::Succeeded)
      events.insert(events.end(), std::make_move_iterator(t.events.begin()), std::make_move_iterator(t.events.end()));
  std::vector<Step> steps;
  if (!events.empty())
    steps.push_back(
        Step{"SELECT pg_notify($1, e) FROM unnest($2::text[]) e", {kChannel, array_param(events, kTextOid)}});
  c_.commit(std::move(steps));
}

void PgBatch::start_jobs() {
  for (std::size_t i = 0; i < tasks_.size(); ++i) {
    if (tasks_[i].stage != Stage::Idle) continue;
    const auto waiting = static_cast<std::size_t>(std::count_if(tasks_.begin(), tasks_.end(), [](const Task& t) {
      return t.stage == Stage::Waiting || t.stage == Stage::Answered;
    }));
    if (one_by_one_ ? waiting > 0 : waiting >= kMostWaiting) return;
    resume(i);
    if (restart_) return;
  }
}

void PgBatch::resume(std::size_t i) {
  switch_to(i);
  if (tasks_[i].fiber)
    asked(i);
  else
    ended(i);
}

void PgBatch::switch_to(std::size_t i) {
  Task& t = tasks_[i];
  if (!t.fiber)
    t.fiber = ctx::fiber(std::allocator_arg, stacks_.allocator(), [this, i](ctx::fiber&& back) {
      back_ = std::move(back);
      Task& task = tasks_[i];
      task.thrown = nullptr;
      try {
        task.job->work(*store_);
      } catch (const Cancelled&) {
      } catch (...) {
        task.thrown = std::current_exception();
      }
      return std::move(back_);
    });
  running_ = i;
  state_.events = &t.events;
  t.fiber = std::move(t.fiber).resume();
}

void PgBatch::asked(std::size_t i) {
  Task& t = tasks_[i];
  if (later_sent(i)) {
    if (!savepoints_) return restart();
    rewind_after(i, true);
  }
  if (t.held == Held::Nothing) {
    if (savepoints_) queue_.push_back({Out::Kind::Savepoint, Step{savepoint_sql(i, false), {}, true}, i});
    t.held = Held::Sent;
  }
  for (auto& step : t.steps) queue_.push_back({Out::Kind::Asked, std::move(step), i});
  t.steps.clear();
  t.stage = Stage::Waiting;
}

void PgBatch::ended(std::size_t i) {
  Task& t = tasks_[i];
  if (!t.statement_failed && !t.thrown) {
    t.stage = Stage::Succeeded;
    return;
  }
  const bool retry = is_retryable(t.thrown) && t.attempts + 1 < kAttempts;
  if (t.held != Held::Nothing && !savepoints_) {
    // What it wrote must be undone, and only that. Its failure stands: its work is not run again for it.
    if (!retry) {
      reset(i);
      t.stage = Stage::Failed;
    }
    return restart();
  }
  if (t.held != Held::Nothing) {
    rewind_after(i, false);  // the rollback to this job's savepoint undoes theirs too
    if (t.held == Held::Placed) queue_.push_back({Out::Kind::Rollback, Step{savepoint_sql(i, true), {}, true}});
  }
  const int attempts = t.attempts + 1;
  reset(i);
  if (retry) {
    t.attempts = attempts;
    one_by_one_ = true;
  } else {
    t.stage = Stage::Failed;
  }
}

bool PgBatch::later_sent(std::size_t i) const {
  for (std::size_t k = i + 1; k < tasks_.size(); ++k)
    if (tasks_[k].held != Held::Nothing) return true;
  return false;
}

void PgBatch::rewind_after(std::size_t i, bool roll_back) {
  std::optional<std::size_t> first_placed;
  for (std::size_t k = i + 1; k < tasks_.size(); ++k) {
    Task& t = tasks_[k];
    if (t.held == Held::Placed && !first_placed) first_placed = k;
    if (t.fiber || t.held != Held::Nothing) reset(k);
  }
  std::erase_if(queue_, [&](const Out& o) { return o.kind != Out::Kind::Rollback && o.task > i; });
  if (roll_back && first_placed)
    queue_.push_back({Out::Kind::Rollback, Step{savepoint_sql(*first_placed, true), {}, true}});
  one_by_one_ = true;
}

void PgBatch::reset(std::size_t i) {
  Task& t = tasks_[i];
  t.stage = Stage::Unwinding;
  while (t.fiber) switch_to(i);
  for (PGresult* r : t.results) PQclear(r);
  Job* job = t.job;
  t = Task{job};
}

void PgBatch::flush() {
  std::vector<Out> out = std::move(queue_);
  queue_.clear();
  std::vector<Step> steps;
  for (auto& o : out) steps.push_back(std::move(o.step));
  std::vector<PGresult*> results = c_.send(steps);
  std::size_t failed = results.size();
  for (std::size_t k = 0; k < results.size() && failed == results.size(); ++k)
    if (!succeeded(results[k])) failed = k;
  // A failure stops everything after it in the round trip: the batch's own statement fails the batch; a job's
  // fails that job, and the jobs after it run again.
  if (failed < results.size() && out[failed].kind != Out::Kind::Asked) {
    const std::exception_ptr failure = c_.failure(results[failed]);
    for (PGresult* r : results) PQclear(r);
    std::rethrow_exception(failure);
  }
  std::vector<std::size_t> answered;
  for (std::size_t k = 0; k < results.size(); ++k) {
    const Out& o = out[k];
    if (k > failed || o.kind != Out::Kind::Asked) {
      if (k < failed && o.kind == Out::Kind::Savepoint) tasks_[o.task].held = Held::Placed;
      PQclear(results[k]);
      continue;
    }
    Task& t = tasks_[o.task];
    if (k == failed) {
      t.statement_failure = c_.failure(results[k]);
      t.statement_failed = true;
      PQclear(results[k]);
    } else {
      t.results.push_back(results[k]);
    }
    if (answered.empty() || answered.back() != o.task) answered.push_back(o.task);
  }
  // The jobs whose statements were not run wait on: the failed job's end (or an earlier job's) runs them again.
  for (const std::size_t i : answered) tasks_[i].stage = Stage::Answered;
}

const char* PgBatch::savepoint_sql(std::size_t i, bool rollback) {
  static const auto names = [] {
    std::vector<std::string> v;
    for (std::size_t k = 0; k < kMaxBatch; ++k) {
      v.push_back("SAVEPOINT j" + std::to_string(k));
      v.push_back("ROLLBACK TO SAVEPOINT j" + std::to_string(k));
    }
    return v;
  }();
  return names[2 * i + (rollback ? 1 : 0)].c_str();
}

}  // namespace quillet::pg
