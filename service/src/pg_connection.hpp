#pragma once
// libpq, as the PostgreSQL store uses it: every parameter and result in binary form, statements prepared once
// per connection, and each round trip a pipeline of statements.
#include <libpq-fe.h>

#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillet::pg {

// Results come in binary form: a bytea or text column is its raw bytes, a boolean one byte, a bigint
// eight bytes in network order.
class Rows {
 public:
  explicit Rows(PGresult* r) : r_(r) {}
  Rows(Rows&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  Rows(const Rows&) = delete;
  ~Rows() { PQclear(r_); }

  int size() const { return PQntuples(r_); }
  std::string text(int row, int col) const {
    return std::string(PQgetvalue(r_, row, col), static_cast<std::size_t>(PQgetlength(r_, row, col)));
  }
  bool null(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
  bool flag(int row, int col) const { return PQgetlength(r_, row, col) == 1 && PQgetvalue(r_, row, col)[0] != 0; }
  long long integer(int row, int col) const {
    unsigned long long v = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r_, row, col));
    for (int i = 0; i < PQgetlength(r_, row, col); ++i) v = (v << 8) | p[i];
    return static_cast<long long>(v);
  }
  long long affected() const { return std::atoll(PQcmdTuples(r_)); }
  std::string_view status() const { return PQcmdStatus(r_); }

 private:
  PGresult* r_;
};

std::string flag_param(bool v);
// A bigint parameter in binary form: eight bytes, most significant first.
std::string integer_param(long long v);
// A binary one-dimensional array of `type` (by oid), as PostgreSQL's array_recv reads it.
std::string array_param(const std::vector<std::string>& items, unsigned type);
constexpr unsigned kByteaOid = 17, kTextOid = 25;

// One statement of a pipeline, with its parameters in binary form (a missing one is NULL): a literal prepared
// on first use, or, `once`, a statement sent as it is (its text the caller's until the answer is in).
struct Step {
  const char* sql;
  std::vector<std::optional<std::string>> params;
  bool once = false;
};

// Where a store's statements go: straight to a connection, or through the batch of requests its work runs
// in, which sends them together with the other requests' statements.
class Link {
 public:
  virtual ~Link() = default;
  // `steps` in one round trip, run one after another; their rows, or throws the first one's failure
  // (Retryable for a lost race with another writer): the steps after it were not run.
  virtual std::vector<Rows> pipeline(std::vector<Step> steps) = 0;

  Rows run(const char* sql, std::initializer_list<std::optional<std::string>> params) {
    return std::move(pipeline({Step{sql, params}}).front());
  }
  // Not prepared: for statements run once.
  Rows run_once(const std::string& sql, std::vector<std::optional<std::string>> params) {
    return std::move(pipeline({Step{sql.c_str(), std::move(params), true}}).front());
  }
};

// What a failed statement's result means: Retryable when another writer won a lock or a serialisation race.
std::exception_ptr failure_of(const PGresult* r, PGconn* c);
bool succeeded(const PGresult* r);

// What a batch asks of its connection: PostgreSQL's, or, in the batch's tests, a script standing in for it.
class Wire : public Link {
 public:
  virtual bool ok() const = 0;
  // Connects again, dropping what the connection held.
  virtual void connect() = 0;
  // `steps` in one round trip, each step's result in order, the caller's to clear: a step after a failed one
  // was not run (PGRES_PIPELINE_ABORTED). Throws when the connection broke off, which drops it: what its
  // transaction holds is no longer known, and the next batch connects again.
  virtual std::vector<PGresult*> send(const std::vector<Step>& steps) = 0;
  // What a failed step's result means: Retryable when another writer won a lock or a serialisation race.
  virtual std::exception_ptr failure(const PGresult* r) const = 0;
  // `steps`, then COMMIT, in one round trip; throws when the transaction did not commit.
  virtual void commit(std::vector<Step> steps) = 0;
  // Drops the connection after a failure outside any request: rolls back whatever it holds.
  virtual void abandon() noexcept = 0;

  std::vector<Rows> pipeline(std::vector<Step> steps) override;
};

// One connection and the statements prepared on it. Used by one thread at a time.
class Connection final : public Wire {
 public:
  explicit Connection(const std::string& url) : url_(url) { connect(); }
  ~Connection() override { PQfinish(c_); }
  Connection(const Connection&) = delete;

  PGconn* raw() const { return c_; }
  bool ok() const override { return !broken_ && PQstatus(c_) == CONNECTION_OK; }
  void connect() override;

  // Statements in the simple protocol (several may share the text), for the schema's migrations.
  void exec(const char* sql);

  // libpq reads what the server answers while it still sends, so neither side waits on the other however much
  // either sends.
  std::vector<PGresult*> send(const std::vector<Step>& steps) override;
  std::exception_ptr failure(const PGresult* r) const override { return failure_of(r, c_); }
  void commit(std::vector<Step> steps) override;
  void abandon() noexcept override;

 private:
  // The name `sql` is prepared under on this connection, preparing it the first time.
  const char* prepare(const char* sql, std::size_t params);
  [[noreturn]] void fail_connection(const char* what);

  std::string url_;
  PGconn* c_ = nullptr;
  std::unordered_map<const char*, std::string> prepared_;  // keyed by the literal's address
  bool broken_ = false;
};

}  // namespace quillet::pg
