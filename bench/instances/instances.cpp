// Several instances of quillet-service on one PostgreSQL, beside one instance on SQLite, on loopback.
// For SQLite and for 1, 2 and 3 instances on PostgreSQL:
//  1. acknowledged saves per second of 2 KB documents from 100 keep-alive clients an instance, spread over the
//     instances, beside two floors, each PostgreSQL alone on as many connections as the instances hold, 25 rows
//     a commit (the service's group commit at best, with as many saves in flight as the clients): committing the same
//     updates of the same table, and doing all a save does, in the service's own tables (the replaced text kept as a
//     version, versions pruned);
//  2. fan-out: a PATCH through the first instance to its event on 1,000 sockets of the account's other
//     session spread over the instances, first and last arrival, beside one instance on SQLite.
//  3. idle sockets past what one process may hold: 100,000 asked, spread over as many instances as the
//     descriptor hard limit needs (one instance here when it allows them all), each instance's share held by
//     a process of its own; the instances' memory per socket, and one save's fan-out to all of them.
// Usage: service_instances PATH/TO/quillet-service POSTGRESQL-URL [seconds-of-save-load [idle-sockets]]
// (0 seconds: only the idle sockets; 0 idle sockets: none)
#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "../service/loopback.hpp"

using namespace bench;

namespace {

constexpr int kClientsPerInstance = 100, kSockets = 1000, kSamples = 200, kConnectionsPerInstance = 4;

// One or more instances on one store: SQLite (one instance) or the PostgreSQL at `url`, emptied first.
struct Deployment {
  Deployment(const std::string& binary, const std::string& url, int n) {
    if (!url.empty()) sql(url, "DROP SCHEMA IF EXISTS public CASCADE; CREATE SCHEMA public");
    for (int i = 0; i < n; ++i)
      instances.push_back(
          std::make_unique<Service>(binary, true,
                                    url.empty() ? std::vector<std::string>{}
                                                : std::vector<std::string>{"--database", url, "--database-connections",
                                                                           std::to_string(kConnectionsPerInstance)}));
  }
  unsigned short port(std::size_t i) const { return instances[i % instances.size()]->port; }
  // Stops the instances and reads their count of requests a commit, over all they ran.
  double per_commit() {
    long requests = 0, transactions = 0;
    for (auto& s : instances) {
      s->stop();
      const std::string log = s->log();
      long r = 0, t = 0;
      if (const auto at = log.find("store: ");
          at != std::string::npos &&
          std::sscanf(log.c_str() + at, "store: %ld requests in %ld transactions", &r, &t) == 2) {
        requests += r;
        transactions += t;
      }
    }
    return transactions > 0 ? static_cast<double>(requests) / static_cast<double>(transactions) : 0;
  }
  double cpu_seconds() const {
    double sum = 0;
    for (const auto& s : instances) sum += s->cpu_seconds();
    return sum;
  }
  static void sql(const std::string& url, const std::string& text) {
    PGconn* c = PQconnectdb(url.c_str());
    PQsetNoticeProcessor(
        c, [](void*, const char*) {}, nullptr);  // "drop cascades to …"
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
  double per_commit;  // requests a commit, as the instances count them (0: they did not say)
};

Saves bench_saves(Deployment& d, int seconds) {
  std::vector<SaveClient> clients;
  const int accounts = 10 * static_cast<int>(d.instances.size());
  for (int i = 0; i < accounts; ++i) {
    const std::string token = sign_up(d.port(0), "1360000" + std::to_string(1000 + i));
    for (int k = 0; k < kClientsPerInstance / 10; ++k)
      clients.push_back({token, new_document(d.port(0), token), d.port(clients.size())});
  }
  const SaveRun run = run_saves(clients, seconds, [&] { return d.cpu_seconds(); });
  return {static_cast<double>(run.saves) / run.seconds, run.cpu_seconds * 1e6 / static_cast<double>(run.saves),
          d.per_commit()};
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
  int opened = 0;
  net::io_context ioc;
  auto guard = net::make_work_guard(ioc);
  std::vector<std::shared_ptr<Listener>> sockets;
  for (int i = 0; i < kSockets; ++i) {
    const std::size_t at = static_cast<std::size_t>(i) % d.instances.size();
    sockets.push_back(std::make_shared<Listener>(ioc, d.port(at), tokens[at], nullptr));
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
  Arrivals arrivals;
  arrivals.expected = kSockets;
  auto reader = std::make_unique<FrameReader>(ioc, sockets, [&](int) { arrivals.arrived(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // sockets join after their token check

  net::io_context client_ioc;
  beast::tcp_stream s(client_ioc);
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), d.port(0)));
  for (int i = 0; i < kSamples; ++i) {
    arrivals.reset();
    const auto req = save_request(id, actor, "sample " + std::to_string(i));
    const auto t0 = SteadyClock::now();
    round_trip(s, req);
    arrivals.record("  fan-out", i, t0);
  }
  reader.reset();
  for (auto& l : sockets) net::post(ioc, [l] { l->close(); });
  guard.reset();
  runner.join();
  return {percentile(arrivals.first, 50), percentile(arrivals.first, 99), percentile(arrivals.last, 50),
          percentile(arrivals.last, 99)};
}

long long steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

// The child's side of (3): holds `n` sockets of `token` on `port`, from loopback addresses of its own. Prints
// "open SECONDS" once all are open, then "arrived COUNT LAST_NS" once each has had a message (or after two
// minutes), LAST_NS on the monotonic clock all processes share; lets go once its standard input closes.
int hold_sockets(unsigned short port, const std::string& token, int n, std::uint32_t first_source) {
  raise_descriptor_limit();
  std::atomic<int> received{0};
  std::atomic<long long> last_ns{0};
  net::io_context ioc;
  auto guard = net::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  const auto t0 = SteadyClock::now();
  auto sockets = open_listeners(
      ioc, port, token, n,
      [&](int) {
        last_ns = steady_ns();
        ++received;
      },
      first_source);
  std::printf("open %.2f\n", std::chrono::duration<double>(SteadyClock::now() - t0).count());
  std::fflush(stdout);
  const auto deadline = SteadyClock::now() + std::chrono::minutes(2);
  while (received < n && SteadyClock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::printf("arrived %d %lld\n", received.load(), last_ns.load());
  std::fflush(stdout);
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  for (auto& l : sockets) net::post(ioc, [l] { l->close(); });
  guard.reset();
  ioc.stop();
  runner.join();
  return 0;
}

// A holder process: this program again, in its holding mode.
struct Holder {
  int pid = -1, to = -1;
  FILE* from = nullptr;
  Holder(const std::string& self, unsigned short port, const std::string& token, int n, std::uint32_t source) {
    int in[2], out[2];
    // Close-on-exec: a later holder must not inherit this one's input, or its end would never come.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid = fork();
    if (pid == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      close(in[1]);
      close(out[0]);
      exec_or_exit({self, "--hold", std::to_string(port), token, std::to_string(n), std::to_string(source)});
    }
    close(in[0]);
    close(out[1]);
    to = in[1];
    from = fdopen(out[0], "r");
  }
  ~Holder() {
    close(to);
    std::fclose(from);
    waitpid(pid, nullptr, 0);
  }
};

void bench_idle_spread(const std::string& self, const std::string& binary, const std::string& url, int asked) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  const long per_process = static_cast<long>(lim.rlim_max) - 300;  // the service's own files, pool, listener
  const int n = static_cast<int>((asked + per_process - 1) / per_process);
  // The asked number in all: the first `asked % n` holders take one more.
  const auto share = [&](int i) { return asked / n + (i < asked % n ? 1 : 0); };
  Deployment d(binary, url, n);
  const std::string phone = "13500000001";
  const std::string actor = sign_up(d.port(0), phone);
  const std::string id = new_document(d.port(0), actor);
  long before = 0;
  for (const auto& s : d.instances) before += s->rss_kb();

  std::vector<std::unique_ptr<Holder>> holders;
  for (int i = 0; i < n; ++i) {
    const std::string token = call(d.port(i), http::verb::post, "/quillet/api/auth/login",
                                   {{"phone", phone}, {"password", "secret1"}})["token"];
    // 127.0.(i+1).2 on: a block of addresses for each holder, as ports are taken per address at bind.
    holders.push_back(std::make_unique<Holder>(self, d.port(i), token, share(i), 0x7f000002u + ((i + 1u) << 8)));
  }
  double open_s = 0;
  for (auto& h : holders) {
    double seconds = 0;
    if (std::fscanf(h->from, " open %lf", &seconds) != 1) throw std::runtime_error("a holder failed to start");
    open_s = std::max(open_s, seconds);
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));  // sockets join after their token check
  long after = 0;
  for (const auto& s : d.instances) after += s->rss_kb();

  const long long t1 = steady_ns();
  call(d.port(0), http::verb::patch, "/quillet/api/documents/" + id, {{"title", "t"}, {"content", "fan-out"}}, actor);
  int received = 0;
  long long last = t1;
  for (auto& h : holders) {
    int count = 0;
    long long at = 0;
    if (std::fscanf(h->from, " arrived %d %lld", &count, &at) != 2) throw std::runtime_error("a holder failed");
    received += count;
    last = std::max(last, at);
  }
  holders.clear();
  std::printf(
      "idle sockets: %d on %d instance%s on PostgreSQL (one process may hold %lu descriptors here), held by as "
      "many processes: open in %.1f s, the instances' RSS %ld KB -> %ld KB: %.1f KB per socket; one save "
      "through the first instance reached %d of them in %.0f ms\n",
      asked, n, n == 1 ? "" : "s", static_cast<unsigned long>(lim.rlim_max), open_s, before, after,
      static_cast<double>(after - before) / asked, received, static_cast<double>(last - t1) / 1e6);
}

// Rows per second the floor's clients commit over `seconds`, after a second's warm-up; then stops them.
double measure_rows(const std::atomic<long>& rows, std::atomic<bool>& stop, std::vector<std::thread>& clients,
                    int seconds) {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long before = rows;
  const auto t0 = SteadyClock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long after = rows;
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  stop = true;
  for (auto& t : clients) t.join();
  if (after == before) throw std::runtime_error("a PostgreSQL floor committed nothing");
  return static_cast<double>(after - before) / elapsed;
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
                  "'t', 't' FROM generate_series(0, " +
                      std::to_string(connections * batch - 1) + ") g");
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
                 content + "' WHERE id = '" + std::to_string(row) + "' AND account_id = '" + std::to_string(row / 10) +
                 "';";
        }
        sql += "COMMIT";
        PGresult* r = PQexec(conn, sql.c_str());
        if (PQresultStatus(r) == PGRES_COMMAND_OK) rows += batch;
        PQclear(r);
      }
      PQfinish(conn);
    });
  return measure_rows(rows, stop, clients, seconds);
}

// PostgreSQL alone doing all a save does, in the tables the service made: `connections` clients, each saving
// a changed 2 KB text into `batch` documents of its own (10 to an account) a commit, each row in the store's
// one statement that keeps the replaced text as the next version, prunes the document's versions beyond 50
// and every version replaced before the age limit (none here, as in the service's run), and updates the
// document; synchronous_commit on. Prepared once and sent a commit at a time in one round trip (pipeline
// mode): the least a client can ask of the server for that work.
double postgresql_saves_floor(const std::string& binary, const std::string& url, int connections, int batch,
                              int seconds) {
  { Deployment d(binary, url, 1); }  // an instance that starts makes the schema, and leaves it empty
  Deployment::sql(url,
                  "INSERT INTO accounts (id, phone, password_hash, created_at) "
                  "SELECT convert_to(g::text, 'UTF8'), convert_to(g::text, 'UTF8'), '', 't' FROM generate_series(0, " +
                      std::to_string((connections * batch - 1) / 10) +
                      ") g; "
                      "INSERT INTO documents (id, account_id, title, content, type, created_at, updated_at) "
                      "SELECT convert_to(g::text, 'UTF8'), convert_to((g / 10)::text, 'UTF8'), 'bench', '', 'text', "
                      "'t', 't' FROM generate_series(0, " +
                      std::to_string(connections * batch - 1) + ") g");
  std::atomic<long> rows{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c)
    clients.emplace_back([&, c] {
      PGconn* conn = PQconnectdb(url.c_str());
      PQclear(PQexec(conn, "SET synchronous_commit = on; SET plan_cache_mode = force_generic_plan"));  // as the store
      PQclear(PQprepare(
          conn, "save",
          "WITH kept AS (INSERT INTO document_versions (document_id, number, account_id, title, content, type, "
          "updated_at, replaced_at, size) SELECT d.id, COALESCE((SELECT MAX(v.number) FROM document_versions v "
          "WHERE v.document_id = d.id), 0) + 1, d.account_id, d.title, d.content, d.type, d.updated_at, $3, d.size "
          "FROM documents d WHERE d.id = $1 AND d.account_id = $2 RETURNING number), "
          "by_count AS (DELETE FROM document_versions WHERE document_id = $1 AND number <= (SELECT number FROM kept) "
          "- 50), by_age AS (DELETE FROM document_versions WHERE replaced_at < $5 AND (SELECT o.replaced_at FROM "
          "document_versions o ORDER BY o.replaced_at LIMIT 1) < $5) UPDATE documents SET title = 'bench', "
          "updated_at = $3, content = $4, size = 2048, revision = revision + 1 WHERE id = $1 AND account_id = $2",
          5, nullptr));
      // A commit's statements in one round trip, each parsed and planned once on this connection.
      PQenterPipelineMode(conn);
      const std::string rest(2040, 'x'), keep_after = "2000-01-01T00:00:00.000Z";
      std::vector<std::string> ids, accounts;
      for (int i = 0; i < batch; ++i) {
        ids.push_back(std::to_string(c * batch + i));
        accounts.push_back(std::to_string((c * batch + i) / 10));
      }
      for (long n = 0; !stop; ++n) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "2026-01-01T00:00:%012ldZ", n);
        const std::string content = std::to_string(100000000 + n % 100000000).substr(1) + rest;
        PQsendQueryParams(conn, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0);
        for (int i = 0; i < batch; ++i) {
          const char* values[] = {ids[i].c_str(), accounts[i].c_str(), stamp, content.c_str(), keep_after.c_str()};
          PQsendQueryPrepared(conn, "save", 5, values, nullptr, nullptr, 0);
        }
        PQsendQueryParams(conn, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0);
        PQpipelineSync(conn);
        bool ok = true;
        for (int i = 0; i < batch + 2; ++i) {
          PGresult* r = PQgetResult(conn);
          ok = ok && r && PQresultStatus(r) == PGRES_COMMAND_OK;
          PQclear(r);
          while (PGresult* end = PQgetResult(conn)) PQclear(end);
        }
        PQclear(PQgetResult(conn));  // the sync
        if (!ok) {
          std::fprintf(stderr, "floor: %s", PQerrorMessage(conn));
          break;
        }
        rows += batch;
      }
      PQfinish(conn);
    });
  return measure_rows(rows, stop, clients, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--hold")
    return hold_sockets(static_cast<unsigned short>(std::atoi(argv[2])), argv[3], std::atoi(argv[4]),
                        static_cast<std::uint32_t>(std::stoul(argv[5])));
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PATH/TO/quillet-service POSTGRESQL-URL [seconds [idle-sockets]]\n", argv[0]);
    return 2;
  }
  const std::string binary = argv[1], url = argv[2];
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 5;
  const int idle = argc > 4 ? std::atoi(argv[4]) : 100000;
  raise_descriptor_limit();
  std::printf("several instances on loopback, %u cores shared by PostgreSQL, the instances and the load\n",
              std::thread::hardware_concurrency());
  if (seconds > 0) {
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
    std::printf(
        "SQLite, 1 instance: %.0f saves/s (service CPU %.0f us a save, %.1f a commit); fan-out to %d sockets: first "
        "p50 "
        "%.2f ms p99 %.2f ms, last p50 %.2f ms p99 %.2f ms\n",
        sqlite_saves.rate, sqlite_saves.cpu_us, sqlite_saves.per_commit, kSockets, sqlite_fanout.first_p50,
        sqlite_fanout.first_p99, sqlite_fanout.last_p50, sqlite_fanout.last_p99);
    for (int n = 1; n <= 3; ++n) {
      const int connections = n * kConnectionsPerInstance, batch = kClientsPerInstance / kConnectionsPerInstance;
      const double floor = postgresql_floor(url, connections, batch, seconds);
      const double saves_floor = postgresql_saves_floor(binary, url, connections, batch, seconds);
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
          "PostgreSQL, %d instance%s: %.0f saves/s (service CPU %.0f us a save, %.1f a commit); floor (PostgreSQL "
          "alone, %d "
          "connections, %d rows a commit) %.0f rows/s: ratio %.3f; SQLite's saves: ratio %.3f to the same floor\n"
          "  floor doing all a save does (the replaced text kept as a version, versions pruned) %.0f rows/s: "
          "ratio %.3f; SQLite's saves: ratio %.3f to it\n"
          "  fan-out to %d sockets on %d instance%s: first p50 %.2f ms p99 %.2f ms, last p50 %.2f ms p99 %.2f ms; "
          "last p50 %.2f x, p99 %.2f x SQLite's\n",
          n, n == 1 ? "" : "s", saves.rate, saves.cpu_us, saves.per_commit, connections, batch, floor,
          saves.rate / floor, sqlite_saves.rate / floor, saves_floor, saves.rate / saves_floor,
          sqlite_saves.rate / saves_floor, kSockets, n, n == 1 ? "" : "s", fanout.first_p50, fanout.first_p99,
          fanout.last_p50, fanout.last_p99, fanout.last_p50 / sqlite_fanout.last_p50,
          fanout.last_p99 / sqlite_fanout.last_p99);
    }
  }
  if (idle > 0) bench_idle_spread("/proc/self/exe", binary, url, idle);
}
