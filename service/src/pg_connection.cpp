#include "pg_connection.hpp"

#include <cstdint>
#include <stdexcept>

#include "group_commit.hpp"

namespace quillet::pg {

std::string flag_param(bool v) {
  return std::string(1, v ? '\1' : '\0');
}

std::string integer_param(long long v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
  return out;
}

std::string array_param(const std::vector<std::string>& items, unsigned type) {
  std::string out;
  const auto put = [&out](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
  };
  put(1);  // dimensions
  put(0);  // no NULL among them
  put(type);
  put(static_cast<std::uint32_t>(items.size()));
  put(1);  // the first index
  for (const auto& item : items) {
    put(static_cast<std::uint32_t>(item.size()));
    out += item;
  }
  return out;
}

std::exception_ptr failure_of(const PGresult* r, PGconn* c) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  std::string msg = r ? PQresultErrorMessage(r) : PQerrorMessage(c);
  const bool conflict = state && (std::string_view(state) == "40001" || std::string_view(state) == "40P01");
  while (!msg.empty() && msg.back() == '\n') msg.pop_back();
  if (conflict) return std::make_exception_ptr(Retryable(msg));
  if (state && std::string_view(state) == "53100") return std::make_exception_ptr(StorageFull("PostgreSQL: " + msg));
  return std::make_exception_ptr(std::runtime_error("PostgreSQL: " + msg));
}

bool succeeded(const PGresult* r) {
  const auto status = PQresultStatus(r);
  return status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
}

namespace {

// Parameters as libpq takes them, all binary.
class Params {
 public:
  explicit Params(const std::vector<std::optional<std::string>>& params) {
    for (const auto& p : params) {
      values_.push_back(p ? p->data() : nullptr);
      lengths_.push_back(p ? static_cast<int>(p->size()) : 0);
    }
    formats_.assign(values_.size(), 1);
  }
  int count() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  std::vector<const char*> values_;
  std::vector<int> lengths_, formats_;
};

}  // namespace

void Connection::connect() {
  PQfinish(c_);
  prepared_.clear();
  broken_ = false;
  c_ = PQconnectdb(url_.c_str());
  if (PQstatus(c_) != CONNECTION_OK) {
    // libpq's message names the host and the cause, never the password.
    std::string msg = PQerrorMessage(c_);
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    throw std::runtime_error("cannot connect to PostgreSQL: " + msg);
  }
  PQsetNoticeProcessor(
      c_, [](void*, const char*) {}, nullptr);  // "already exists, skipping" and the like
  // The server's defaults could weaken what an answer promises, so they are set here, per connection.
  exec("SET synchronous_commit = on; SET client_encoding = 'UTF8'; SET application_name = 'quillet-service'");
  // Every prepared statement finds its rows through a key, whatever its parameters, so one plan serves all
  // runs. Left to choose, PostgreSQL planned a save afresh on every run once the versions table had grown
  // (1.6 ms of planning for 0.3 ms of work), and the batch's token check too (an array parameter).
  exec("SET plan_cache_mode = force_generic_plan");
}

void Connection::exec(const char* sql) {
  PGresult* r = PQexec(c_, sql);
  if (!succeeded(r)) {
    const std::exception_ptr failure = failure_of(r, c_);
    PQclear(r);
    std::rethrow_exception(failure);
  }
  PQclear(r);
}

std::vector<Rows> Wire::pipeline(std::vector<Step> steps) {
  std::vector<PGresult*> results = send(steps);
  std::vector<Rows> out;
  for (PGresult* r : results) out.emplace_back(r);  // owned from here on, failed or not
  for (std::size_t i = 0; i < results.size(); ++i)
    if (!succeeded(results[i])) std::rethrow_exception(failure(results[i]));
  return out;
}

void Connection::commit(std::vector<Step> steps) {
  steps.push_back(Step{"COMMIT", {}, true});
  // A transaction that failed unnoticed answers COMMIT with ROLLBACK, not with an error.
  if (pipeline(std::move(steps)).back().status() != "COMMIT")
    throw std::runtime_error("PostgreSQL rolled the transaction back");
}

std::vector<PGresult*> Connection::send(const std::vector<Step>& steps) {
  std::vector<const char*> names;
  for (const auto& s : steps) names.push_back(s.once ? nullptr : prepare(s.sql, s.params.size()));
  if (PQenterPipelineMode(c_) != 1) fail_connection("cannot enter pipeline mode");
  bool sent = true;
  for (std::size_t i = 0; sent && i < steps.size(); ++i) {
    Params p(steps[i].params);
    sent = names[i]
               ? PQsendQueryPrepared(c_, names[i], p.count(), p.values(), p.lengths(), p.formats(), 1) == 1
               : PQsendQueryParams(c_, steps[i].sql, p.count(), nullptr, p.values(), p.lengths(), p.formats(), 1) == 1;
  }
  sent = sent && PQpipelineSync(c_) == 1;
  // Each statement's result, then the end of that statement's results; then the sync's.
  std::vector<PGresult*> results;
  results.reserve(steps.size());
  for (std::size_t i = 0; sent && i < steps.size(); ++i) {
    PGresult* r = PQgetResult(c_);
    if (!r) break;
    results.push_back(r);
    while (PGresult* extra = PQgetResult(c_)) PQclear(extra);
  }
  PGresult* sync = results.size() == steps.size() ? PQgetResult(c_) : nullptr;
  const bool whole = sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
  PQclear(sync);
  if (!whole || PQexitPipelineMode(c_) != 1) {
    for (PGresult* r : results) PQclear(r);
    fail_connection("the pipeline broke off");
  }
  return results;
}

void Connection::abandon() noexcept {
  if (!ok()) return;
  if (PQpipelineStatus(c_) != PQ_PIPELINE_OFF)
    broken_ = true;
  else
    PQclear(PQexec(c_, "ROLLBACK"));
}

const char* Connection::prepare(const char* sql, std::size_t params) {
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) {
    const std::string name = "q" + std::to_string(prepared_.size());
    PGresult* r = PQprepare(c_, name.c_str(), sql, static_cast<int>(params), nullptr);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      const std::exception_ptr failure = failure_of(r, c_);
      PQclear(r);
      std::rethrow_exception(failure);
    }
    PQclear(r);
    it = prepared_.emplace(sql, name).first;
  }
  return it->second.c_str();
}

void Connection::fail_connection(const char* what) {
  std::string msg = PQerrorMessage(c_);
  while (!msg.empty() && msg.back() == '\n') msg.pop_back();
  broken_ = true;
  throw std::runtime_error(std::string("PostgreSQL: ") + what + (msg.empty() ? "" : ": " + msg));
}

}  // namespace quillet::pg
