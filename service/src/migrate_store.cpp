#include "migrate_store.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>

#include "store.hpp"

namespace quillet {

namespace {

std::string location(const std::string& spec) {
  if (is_postgresql(spec)) return spec;
  std::string path = spec.rfind("sqlite:", 0) == 0 ? spec.substr(7) : spec;
  if (path.empty()) throw std::invalid_argument("no store given");
  return path;
}

// Runs `work` in one transaction of `db` and waits for it; rethrows what the work threw.
void run_sync(Database& db, const std::function<void(Store&)>& work) {
  std::exception_ptr error;
  std::promise<bool> committed;
  db.submit(
      [&](Store& store) {
        error = nullptr;  // the store may run the work again after a lost race
        try {
          work(store);
        } catch (...) {
          error = std::current_exception();
          throw;
        }
      },
      [&](Database::Result r) { committed.set_value(r == Database::Result::Committed); });
  const bool ok = committed.get_future().get();
  if (error) std::rethrow_exception(error);
  if (!ok) throw std::runtime_error("the transaction did not commit");
}

// Rows on their way from the source's thread to the target's, a bounded number at a time.
class Pipe {
 public:
  bool put(Table table, const Row& row) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return q_.size() < 1024 || aborted_; });
    if (aborted_) return false;
    q_.emplace_back(table, row);
    cv_.notify_all();
    return true;
  }
  std::optional<std::pair<Table, Row>> take() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !q_.empty() || ended_ || aborted_; });
    if (q_.empty() || aborted_) return std::nullopt;
    auto item = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return item;
  }
  void end() {
    std::lock_guard lock(m_);
    ended_ = true;
    cv_.notify_all();
  }
  void abort() {
    std::lock_guard lock(m_);
    aborted_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::pair<Table, Row>> q_;
  bool ended_ = false, aborted_ = false;
};

std::vector<long long> counts(Database& db) {
  std::vector<long long> out;
  run_sync(db, [&](Store& store) {
    for (Table t : kTables) out.push_back(store.count_rows(t));
  });
  return out;
}

}  // namespace

std::string migrate_store(const std::string& from, const std::string& to) {
  const std::string source_at = location(from), target_at = location(to);
  // Opening a SQLite path creates it: a mistyped source must not pass for an empty store.
  if (!is_postgresql(source_at) && !std::filesystem::exists(source_at))
    throw std::invalid_argument("no such store: " + source_at);
  auto source = open_database(source_at, 1);
  auto target = open_database(target_at, 1);
  for (long long n : counts(*target))
    if (n != 0) throw std::runtime_error("the target store is not empty; nothing was copied");

  Pipe pipe;
  auto reading = std::async(std::launch::async, [&] {
    try {
      run_sync(*source, [&](Store& store) {
        for (Table t : kTables)
          store.each_row(t, [&](const Row& row) {
            if (!pipe.put(t, row)) throw std::runtime_error("the copy was abandoned");
          });
      });
      pipe.end();
    } catch (...) {
      pipe.abort();
      throw;
    }
  });
  try {
    run_sync(*target, [&](Store& store) {
      while (auto item = pipe.take()) store.insert_row(item->first, item->second);
      reading.wait();
      reading.get();  // a failed read undoes every row written
    });
  } catch (...) {
    pipe.abort();
    if (reading.valid()) reading.wait();
    throw;
  }

  const auto before = counts(*source), after = counts(*target);
  std::string report;
  bool same = true;
  for (std::size_t i = 0; i < before.size(); ++i) {
    report += std::string(shape(kTables[i]).name) + ": " + std::to_string(before[i]) + " copied, " +
              std::to_string(after[i]) + " in the target\n";
    same = same && before[i] == after[i];
  }
  source->stop();
  target->stop();
  if (!same) throw std::runtime_error("the counts differ after the copy:\n" + report);
  return report;
}

}  // namespace quillet
