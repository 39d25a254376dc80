// Several instances of quillet-service on one PostgreSQL, beside one instance on SQLite, on loopback.
// For SQLite and for 1, 2 and 3 instances on PostgreSQL:
//  1. acknowledged saves per second of 2 KB documents from 100 keep-alive clients spread over the instances,
//     beside the floor: PostgreSQL alone, committing the same updates of the same table on as many
//     connections as the instances hold, 25 rows a commit (the service's group commit at best);
//  2. fan-out: a PATCH through the first instance to its event on 1,000 sockets of the account's other
//     session spread over the instances, first and last arrival, beside one instance on SQLite.
// Usage: service_instances PATH/TO/quillet-service POSTGRESQL-URL [seconds-of-save-load]
#include <libpq-fe.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "../service/loopback.hpp"

using namespace bench;

namespace {

constexpr int kClients = 100, kSockets = 1000, kSamples = 200, kConnectionsPerInstance = 4;

// One or more instances on one store: SQLite (one instance) or the PostgreSQL at `url`, emptied first.
struct Deployment {
  Deployment(const std::string& binary, const std::string& url, int n) {
    if (!url.empty()) sql(url, "DROP SCHEMA IF EXISTS public CASCADE; CREATE SCHEMA public");
    for (int i = 0; i < n; ++i)
      instances.push_back(std::make_unique<Service>(
          binary, false,
          url.empty() ? std::vector<std::string>{}
                      : std::vector<std::string>{"--database", url, "--database-connections",
                                                 std::to_string(kConnectionsPerInstance)}));
  }
  unsigned short port(std::size_t i) const { return instances[i % instances.size()]->port; }
  double cpu_seconds() const {
    double sum = 0;
    for (const auto& s : instances) sum += s->cpu_seconds();
    return sum;
  }
  static void sql(const std::string& url, const std::string& text) {
    PGconn* c = PQconnectdb(url.c_str());
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);  // "drop cascades to …"
    PGresult* r = PQexec(c, text.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    const std::string error = PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
    if (!ok) throw std::runtime_error("PostgreSQL: " + error);
  }
  std::vector<std::unique_ptr<Service>> instances;
};

struct Saves {
  double rate, cpu_us;
};

Saves bench_saves(const Deployment& d, int seconds) {
  std::vector<SaveClient> clients;
  for (int i = 0; i < 10; ++i) {
    const std::string token = sign_up(d.port(0), "1360000" + std::to_string(1000 + i));
    for (int k = 0; k < kClients / 10; ++k)
      clients.push_back({token, new_document(d.port(0), token), d.port(clients.size())});
  }
  const SaveRun run = run_saves(clients, seconds, [&] { return d.cpu_seconds(); });
  return {static_cast<double>(run.saves) / run.seconds, run.cpu_seconds * 1e6 / static_cast<double>(run.saves)};
}

struct Fanout {
  double first_p50, first_p99, last_p50, last_p99;
};

Fanout bench_fanout(const Deployment& d) {
  const std::string phone = "13700000001";
  const std::string actor = sign_up(d.port(0), phone);
  const std::string id = new_document(d.port(0), actor);
  std::vector<std::string> tokens;  // the other session signs in once per instance, as its devices would
  for (std::size_t i = 0; i < d.instances.size(); ++i)
    tokens.push_back(call(d.port(i), http::verb::post, "/quillet/api/auth/login",
                          {{"phone", phone}, {"password", "secret1"}})["token"]);

  std::mutex m;
  std::condition_variable cv;
  int received = 0, opened = 0;
  SteadyClock::time_point first_at, last_at;
  net::io_context ioc;
  auto guard = net::make_work_guard(ioc);
  std::vector<std::shared_ptr<Listener>> sockets;
  for (int i = 0; i < kSockets; ++i) {
    const std::size_t at = static_cast<std::size_t>(i) % d.instances.size();
    sockets.push_back(std::make_shared<Listener>(ioc, d.port(at), tokens[at], [&] {
      std::lock_guard lock(m);
      if (++received == 1) first_at = SteadyClock::now();
      if (received == kSockets) {
        last_at = SteadyClock::now();
        cv.notify_all();
      }
    }));
  }
  for (auto& s : sockets)
    s->start([&] {
      std::lock_guard lock(m);
      ++opened;
      cv.notify_all();
    });
  std::thread runner([&] { ioc.run(); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return opened == kSockets; });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // sockets join after their token check

  net::io_context client_ioc;
  beast::tcp_stream s(client_ioc);
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), d.port(0)));
  std::vector<double> first, last;
  for (int i = 0; i < kSamples; ++i) {
    {
      std::lock_guard lock(m);
      received = 0;
    }
    http::request<http::string_body> req(http::verb::patch, "/quillet/api/documents/" + id, 11);
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::authorization, "Bearer " + actor);
    req.set(http::field::content_type, "application/json");
    req.body() = Json{{"title", "t"}, {"content", "sample " + std::to_string(i)}}.dump();
    req.prepare_payload();
    const auto t0 = SteadyClock::now();
    http::write(s, req);
    beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(s, b, res);
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return received == kSockets; })) {
      std::printf("  fan-out sample %d incomplete (%d of %d)\n", i, received, kSockets);
      continue;
    }
    first.push_back(std::chrono::duration<double, std::milli>(first_at - t0).count());
    last.push_back(std::chrono::duration<double, std::milli>(last_at - t0).count());
  }
  for (auto& l : sockets) net::post(ioc, [l] { l->close(); });
  guard.reset();
  runner.join();
  return {percentile(first, 50), percentile(first, 99), percentile(last, 50), percentile(last, 99)};
}

// PostgreSQL alone: the service's documents table and index, `connections` clients each updating 2 KB
// contents and time stamps of `batch` rows of its own (10 to an account) a commit, synchronous_commit on.
double postgresql_floor(const std::string& url, int connections, int batch, int seconds) {
  Deployment::sql(url,
                  "DROP SCHEMA IF EXISTS public CASCADE; CREATE SCHEMA public; "
                  "CREATE TABLE documents (seq bigint GENERATED ALWAYS AS IDENTITY, id bytea PRIMARY KEY, "
                  "account_id bytea NOT NULL, title bytea NOT NULL, content bytea NOT NULL, type bytea NOT NULL, "
                  "created_at bytea NOT NULL, updated_at bytea NOT NULL); "
                  "CREATE INDEX documents_by_account ON documents(account_id, updated_at DESC, seq DESC); "
                  "INSERT INTO documents (id, account_id, title, content, type, created_at, updated_at) "
                  "SELECT convert_to(g::text, 'UTF8'), convert_to((g / 10)::text, 'UTF8'), 'bench', '', 'text', "
                  "'t', 't' FROM generate_series(0, " + std::to_string(connections * batch - 1) + ") g");
  std::atomic<long> rows{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c)
    clients.emplace_back([&, c] {
      PGconn* conn = PQconnectdb(url.c_str());
      PQclear(PQexec(conn, "SET synchronous_commit = on"));
      const std::string content(2048, 'x');
      for (long n = 0; !stop; ++n) {
        std::string sql = "BEGIN;";
        for (int i = 0; i < batch; ++i) {
          const int row = c * batch + i;
          sql += "UPDATE documents SET title = 'bench', updated_at = '" + std::to_string(n) + "', content = '" +
                 content + "' WHERE id = '" + std::to_string(row) + "' AND account_id = '" +
                 std::to_string(row / 10) + "';";
        }
        sql += "COMMIT";
        PGresult* r = PQexec(conn, sql.c_str());
        if (PQresultStatus(r) == PGRES_COMMAND_OK) rows += batch;
        PQclear(r);
      }
      PQfinish(conn);
    });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long before = rows;
  const auto t0 = SteadyClock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long after = rows;
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  stop = true;
  for (auto& t : clients) t.join();
  return static_cast<double>(after - before) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PATH/TO/quillet-service POSTGRESQL-URL [seconds]\n", argv[0]);
    return 2;
  }
  const std::string binary = argv[1], url = argv[2];
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 5;
  raise_descriptor_limit();
  std::printf("several instances on loopback, %u cores shared by PostgreSQL, the instances and the load\n",
              std::thread::hardware_concurrency());
  Saves sqlite_saves{};
  Fanout sqlite_fanout{};
  {
    Deployment d(binary, "", 1);
    sqlite_saves = bench_saves(d, seconds);
  }
  {
    Deployment d(binary, "", 1);
    sqlite_fanout = bench_fanout(d);
  }
  std::printf("SQLite, 1 instance: %.0f saves/s (service CPU %.0f us a save); fan-out to %d sockets: first p50 "
              "%.2f ms p99 %.2f ms, last p50 %.2f ms p99 %.2f ms\n",
              sqlite_saves.rate, sqlite_saves.cpu_us, kSockets, sqlite_fanout.first_p50, sqlite_fanout.first_p99,
              sqlite_fanout.last_p50, sqlite_fanout.last_p99);
  for (int n = 1; n <= 3; ++n) {
    const double floor = postgresql_floor(url, n * kConnectionsPerInstance, kClients / kConnectionsPerInstance, seconds);
    Saves saves{};
    Fanout fanout{};
    {
      Deployment d(binary, url, n);
      saves = bench_saves(d, seconds);
    }
    {
      Deployment d(binary, url, n);
      fanout = bench_fanout(d);
    }
    std::printf(
        "PostgreSQL, %d instance%s: %.0f saves/s (service CPU %.0f us a save); floor (PostgreSQL alone, %d "
        "connections, %d rows a commit) %.0f rows/s: ratio %.3f; SQLite's saves: ratio %.3f to the same floor\n"
        "  fan-out to %d sockets on %d instance%s: first p50 %.2f ms p99 %.2f ms, last p50 %.2f ms p99 %.2f ms; "
        "last p50 %.2f x, p99 %.2f x SQLite's\n",
        n, n == 1 ? "" : "s", saves.rate, saves.cpu_us, n * kConnectionsPerInstance,
        kClients / kConnectionsPerInstance, floor, saves.rate / floor, sqlite_saves.rate / floor, kSockets, n,
        n == 1 ? "" : "s", fanout.first_p50, fanout.first_p99, fanout.last_p50, fanout.last_p99,
        fanout.last_p50 / sqlite_fanout.last_p50, fanout.last_p99 / sqlite_fanout.last_p99);
  }
}
