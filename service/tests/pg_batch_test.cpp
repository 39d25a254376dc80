// The PostgreSQL batch against a script in PostgreSQL's place: which statements travel in each round trip, and
// how the batch goes on when a request fails after writing or loses a race, all in one batch by construction.
#include "pg_batch.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <deque>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillet::pg {
namespace {

using Trips = std::vector<std::vector<std::string>>;

// Answers every statement with success, but for the runs the test makes fail, and records every round trip.
class ScriptedWire final : public Wire {
 public:
  // The next `runs` runs of `sql` fail with `failure`.
  void fail(const std::string& sql, std::exception_ptr failure, int runs = 1) {
    for (int i = 0; i < runs; ++i) script_[sql].push_back(failure);
  }

  Trips trips;

  bool ok() const override { return true; }
  void connect() override {}
  std::vector<PGresult*> send(const std::vector<Step>& steps) override {
    trips.emplace_back();
    std::vector<PGresult*> results;
    bool aborted = false;
    for (const auto& step : steps) {
      trips.back().push_back(step.sql);
      auto& failures = script_[step.sql];
      if (aborted) {
        results.push_back(PQmakeEmptyPGresult(nullptr, PGRES_PIPELINE_ABORTED));
      } else if (!failures.empty()) {
        PGresult* r = PQmakeEmptyPGresult(nullptr, PGRES_FATAL_ERROR);
        failed_[r] = failures.front();
        failures.pop_front();
        results.push_back(r);
        aborted = true;
      } else {
        results.push_back(PQmakeEmptyPGresult(nullptr, PGRES_COMMAND_OK));
      }
    }
    return results;
  }
  std::exception_ptr failure(const PGresult* r) const override { return failed_.at(r); }
  void commit(std::vector<Step> steps) override {
    steps.push_back(Step{"COMMIT", {}, true});
    pipeline(std::move(steps));
  }
  void abandon() noexcept override {}

 private:
  std::map<std::string, std::deque<std::exception_ptr>> script_;
  std::map<const PGresult*, std::exception_ptr> failed_;
};

// A request's work: its statements, one round trip each, then, when `refuses`, a failure of its own.
struct Request {
  std::vector<const char*> statements;
  bool refuses = false;
};

struct Case {
  const char* what;
  std::vector<Request> requests;
  std::function<void(ScriptedWire&)> script;
  Trips trips;
  std::vector<Database::Result> results;
  std::vector<int> runs;  // how often each request's work began
};

using R = Database::Result;
const auto lost_race = std::make_exception_ptr(Retryable("lost a race"));

TEST(PgBatch, RoundTripsShowTheBatchRunningAgainRollingBackAndRetrying) {
  const Case cases[] = {
      {"requests that need nothing undone share their round trip and one commit",
       {{{"a1"}}, {{"b1"}}, {{"c1"}}},
       nullptr,
       {{"BEGIN"}, {"a1", "b1", "c1"}, {"COMMIT"}},
       {R::Committed, R::Committed, R::Committed},
       {1, 1, 1}},
      {"a request sending again once later ones have sent starts the batch again, each request behind a "
       "savepoint: the later ones are rolled back with its next round trip and run again one by one",
       {{{"a1", "a2"}}, {{"b1"}}, {{"c1"}}},
       nullptr,
       {{"BEGIN"},
        {"a1", "b1", "c1"},
        {"ROLLBACK"},
        {"BEGIN"},
        {"SAVEPOINT j0", "a1", "SAVEPOINT j1", "b1", "SAVEPOINT j2", "c1"},
        {"ROLLBACK TO SAVEPOINT j1", "a2"},
        {"SAVEPOINT j1", "b1"},
        {"SAVEPOINT j2", "c1"},
        {"COMMIT"}},
       {R::Committed, R::Committed, R::Committed},
       {2, 3, 3}},
      {"a request failing after it wrote starts the batch again, each request behind a savepoint",
       {{{"a1"}, true}, {{"b1"}}},
       nullptr,
       {{"BEGIN"}, {"a1", "b1"}, {"ROLLBACK"}, {"BEGIN"}, {"SAVEPOINT j1", "b1"}, {"COMMIT"}},
       {R::Failed, R::Committed},
       {1, 2}},
      {"with savepoints, a failing request rolls back to its own, and the requests after it run again",
       {{{"a1"}, true}, {{"b1"}}, {{"c1"}, true}, {{"d1"}}},
       nullptr,
       {{"BEGIN"},
        {"a1", "b1", "c1", "d1"},
        {"ROLLBACK"},
        {"BEGIN"},
        {"SAVEPOINT j1", "b1", "SAVEPOINT j2", "c1", "SAVEPOINT j3", "d1"},
        {"ROLLBACK TO SAVEPOINT j2", "SAVEPOINT j3", "d1"},
        {"COMMIT"}},
       {R::Failed, R::Committed, R::Failed, R::Committed},
       {1, 2, 2, 3}},
      {"a lost race without savepoints starts the batch again, with them",
       {{{"race"}}, {{"b1"}}},
       [](ScriptedWire& w) { w.fail("race", lost_race); },
       {{"BEGIN"}, {"race", "b1"}, {"ROLLBACK"}, {"BEGIN"}, {"SAVEPOINT j0", "race", "SAVEPOINT j1", "b1"}, {"COMMIT"}},
       {R::Committed, R::Committed},
       {2, 2}},
      {"a lost race with savepoints is retried from its savepoint, the requests after it one by one",
       {{{"a1"}, true}, {{"race"}}, {{"c1"}}},
       [](ScriptedWire& w) { w.fail("race", lost_race, 2); },
       {{"BEGIN"},
        {"a1", "race", "c1"},
        {"ROLLBACK"},
        {"BEGIN"},
        {"SAVEPOINT j1", "race", "SAVEPOINT j2", "c1"},
        {"ROLLBACK TO SAVEPOINT j1", "SAVEPOINT j1", "race"},
        {"SAVEPOINT j2", "c1"},
        {"COMMIT"}},
       {R::Failed, R::Committed, R::Committed},
       {1, 3, 3}},
      {"a request that keeps losing fails, and only it",
       {{{"race"}}, {{"b1"}}},
       [](ScriptedWire& w) { w.fail("race", lost_race, kAttempts + 1); },
       {{"BEGIN"},
        {"race", "b1"},
        {"ROLLBACK"},
        {"BEGIN"},
        {"SAVEPOINT j0", "race", "SAVEPOINT j1", "b1"},
        {"ROLLBACK TO SAVEPOINT j0", "SAVEPOINT j0", "race"},
        {"ROLLBACK TO SAVEPOINT j0", "SAVEPOINT j0", "race"},
        {"ROLLBACK TO SAVEPOINT j0", "SAVEPOINT j1", "b1"},
        {"COMMIT"}},
       {R::Failed, R::Committed},
       {4, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedWire wire;
    if (c.script) c.script(wire);
    PgBatch batch(wire, "instance");
    Link& link = batch;
    std::vector<int> runs(c.requests.size());
    std::vector<Job> jobs;
    for (std::size_t i = 0; i < c.requests.size(); ++i)
      jobs.push_back(Job{[&, i](Store&) {
                           ++runs[i];
                           for (const char* sql : c.requests[i].statements) link.run(sql, {});
                           if (c.requests[i].refuses) throw std::runtime_error("refused");
                         },
                         [](Database::Result) {},
                         {}});
    Batch::Results results(jobs.size(), R::Failed);
    batch.run(jobs, results);
    EXPECT_EQ(wire.trips, c.trips);
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(runs, c.runs);
  }
}

}  // namespace
}  // namespace quillet::pg
