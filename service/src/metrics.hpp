#pragma once
// What operators watch: counters and histograms that the hot paths bump with relaxed atomics (no lock, no
// allocation), gauges read from their owners when scraped, all written out in Prometheus' text format 0.0.4.
// Served at /quillet/metrics under the admin key, and by MetricsListener on an address of its own.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "listen_address.hpp"

namespace quillet {

class Metrics {
 public:
  using RouteId = std::uint16_t;
  // Requests no route answered (unknown paths, methods a path does not take, requests too broken to route):
  // one label, so that what clients make up cannot grow the series.
  static constexpr RouteId kUnknownRoute = 0;
  static constexpr RouteId kWebFileRoute = 1;    // the interface's web build
  static constexpr RouteId kPreflightRoute = 2;  // CORS preflights
  static constexpr std::size_t kMaxRoutes = 64;  // the route table has about 30
  static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

  // A gauge whose value its owner keeps (open connections, sockets in the hub): read at each scrape while the
  // source lives. Sources of one name add up.
  class Source {
   public:
    Source(const char* name, const char* help, std::function<double()> read);
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

   private:
    friend class Metrics;
    const char* name_;
    const char* help_;
    std::function<double()> read_;
  };

  Metrics();

  // The id of a route's label ("GET /api/documents/{id}"), given once at start-up; the same label gets the
  // same id. A `save` route's successful answers count as document saves.
  RouteId route(const std::string& label, bool save = false);

  void request(RouteId route, unsigned status, std::chrono::steady_clock::duration took) noexcept;
  void events_sent(std::uint64_t n = 1) noexcept { add(events_sent_, n); }
  void events_dropped(std::uint64_t n = 1) noexcept { add(events_dropped_, n); }
  // A store transaction ended: `jobs` requests shared it.
  void transaction(std::size_t jobs, bool committed) noexcept;
  void database_error() noexcept { add(database_errors_, 1); }
  void database_reconnected() noexcept { add(database_reconnects_, 1); }

  // Every series, in the text format.
  std::string exposition() const;

 private:
  static void add(std::atomic<std::uint64_t>& a, std::uint64_t n) { a.fetch_add(n, std::memory_order_relaxed); }

  // Request latency bounds in seconds: a cached read takes well under a millisecond, a save waits for a
  // commit's fsync (milliseconds), and anything past seconds is an outage.
  static constexpr std::array<double, 14> kLatencyBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                            0.1,    0.25,  0.5,    1,     2.5,  5,     10};
  // Requests per commit: a batch takes at most 256 (PostgreSQL) or 512 (SQLite), the largest in +Inf.
  static constexpr std::array<double, 9> kJobBounds = {1, 2, 4, 8, 16, 32, 64, 128, 256};

  template <std::size_t N>
  struct Histogram {
    std::array<std::atomic<std::uint64_t>, N + 1> buckets{};  // not cumulative; the last one is +Inf
    std::atomic<std::uint64_t> sum{};                         // in the unit the caller counts in
    void observe(const std::array<double, N>& bounds, double value, std::uint64_t counted) noexcept;
  };

  struct RouteCounts {
    std::array<std::atomic<std::uint64_t>, 600> by_status{};  // indexed by the status itself
    Histogram<kLatencyBounds.size()> latency;                 // sum in microseconds
    bool save = false;
  };

  friend class Source;
  void add_source(Source* s);
  void remove_source(Source* s);

  std::array<RouteCounts, kMaxRoutes> routes_;
  std::atomic<std::size_t> route_count_{0};
  std::atomic<std::uint64_t> saves_{0}, events_sent_{0}, events_dropped_{0}, rollbacks_{0}, database_errors_{0},
      database_reconnects_{0};
  Histogram<kJobBounds.size()> commit_jobs_;  // sum in jobs

  mutable std::mutex mutex_;  // labels and sources: start-up and scrapes only
  std::array<std::string, kMaxRoutes> labels_;
  std::vector<Source*> sources_;
};

// The process's metrics.
Metrics& metrics();

// Serves GET /metrics (nothing else, plain HTTP, no key) on a thread of its own, so that a scrape is answered
// however busy the service's threads are.
class MetricsListener {
 public:
  explicit MetricsListener(const ListenAddress& address);
  ~MetricsListener();

  unsigned short port() const;  // the bound port, also when 0 was asked for

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillet
