// The PostgreSQL store: many service instances share it, and hear each other's changes through
// LISTEN/NOTIFY. Each of a few connections runs batches of requests on a thread of its own.
#include <algorithm>
#include <memory>
#include <thread>

#include "crypto.hpp"
#include "pg_batch.hpp"
#include "pg_listener.hpp"
#include "pg_schema.hpp"

namespace quillet {

namespace {

using namespace pg;

class PgDatabase final : public Database {
 public:
  PgDatabase(const std::string& url, unsigned connections) : instance_(random_uuid()), listener_(url, instance_) {
    {
      Connection first(url);
      migrate(first);
    }
    for (unsigned i = 0; i < std::max(1u, connections); ++i) {
      auto worker = std::make_unique<Worker>(url, instance_);
      workers_.push_back(std::move(worker));
    }
    for (auto& w : workers_) w->thread = std::thread([this, w = w.get()] { commits_.serve(w->batch); });
  }
  ~PgDatabase() override { stop(); }

  void submit(Work work, Done done, std::string token_hash) override {
    commits_.submit(std::move(work), std::move(done), std::move(token_hash));
  }

  void stop() override {
    if (!commits_.close()) return;
    for (auto& w : workers_)
      if (w->thread.joinable()) w->thread.join();
    listener_.stop();
    commits_.report();
  }

  void listen(Heard heard, std::function<void()> gap) override { listener_.start(std::move(heard), std::move(gap)); }

 private:
  struct Worker {
    Worker(const std::string& url, const std::string& instance) : connection(url), batch(connection, instance) {}
    Connection connection;
    PgBatch batch;
    std::thread thread;
  };

  std::string instance_;
  Listener listener_;
  std::vector<std::unique_ptr<Worker>> workers_;
  GroupCommit commits_{kMaxBatch};
};

}  // namespace

std::unique_ptr<Database> open_postgresql(const std::string& url, unsigned connections) {
  return std::make_unique<PgDatabase>(url, connections);
}

}  // namespace quillet
