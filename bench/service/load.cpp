// Load generator for quillet-service on loopback. Starts the service on a fresh database and prints:
//  1. acknowledged saves per second of 2 KB documents from 100 concurrent clients, each save a changed text
//     (so each keeps the replaced one as a version), beside SQLite's own rate for the same rows and settings
//     on the same disk (the floor), as a ratio: once with as many rows a commit as the service's group
//     commit reached, once with 100 (all clients in one commit); and beside SQLite alone doing all a save
//     does (its ring of texts: the new text written over the oldest, the replaced one left as a version).
//     CPU a save for the service and for its store thread, CPU a row for each floor, and what the service
//     does that the floor does not;
//  2. fan-out latency from a PATCH on one session to the event on another, with 1,000 open sockets, beside
//     the same client fed by a minimal server (the floor);
//  3. idle sockets (100,000 asked, fewer where the descriptor limit is lower): service memory per socket,
//     time to open them, and the fan-out of one save to all of them.
// Usage: service_load PATH/TO/quillet-service [seconds-of-save-load [saves|fanout [document-bytes]|idle
// [idle-sockets]]]
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <random>
#include <thread>

#include "loopback.hpp"

using namespace bench;

namespace {

struct Floor {
  double rate;    // rows a second
  double cpu_us;  // CPU a row, on the floor's one thread
};

// SQLite alone, on the same disk as the service's data and with its settings (WAL, full sync, foreign keys,
// deleted content overwritten):
// the service's documents table and index, 10 accounts of 10 documents as the load below, each update a
// 2 KB content and a new time stamp (so the index changes as the service's does), `batch` updates a commit.
// With `keep_versions`, each row is saved as the service saves a changed text while keeping the replaced one:
// its tables (the document row without its text, the texts in a ring of 51 per document, each account's usage
// kept by triggers) and its statements (compare the current text, write the new one over the oldest, point the
// document at it).
Floor sqlite_floor(int seconds, int batch, const std::string& content, bool keep_versions = false) {
  char tmpl[] = "/tmp/quillet-floor-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/floor.db").c_str(), &db);
  auto exec = [&](const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("floor: ") + sqlite3_errmsg(db));
  };
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=FULL");
  exec("PRAGMA foreign_keys=ON");
  exec("PRAGMA secure_delete=ON");
  exec("CREATE TABLE accounts (id TEXT PRIMARY KEY)");
  exec(
      "CREATE TABLE documents (id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(id), "
      "title TEXT NOT NULL, content TEXT NOT NULL, type TEXT NOT NULL, created_at TEXT NOT NULL, "
      "updated_at TEXT NOT NULL, number INTEGER NOT NULL DEFAULT 0, slot INTEGER NOT NULL DEFAULT 0)");
  exec("CREATE INDEX documents_by_account ON documents(account_id, updated_at DESC)");
  exec(
      "CREATE TABLE document_texts (document_id TEXT NOT NULL, slot INTEGER NOT NULL, number INTEGER NOT NULL, "
      "account_id TEXT NOT NULL REFERENCES accounts(id), type TEXT NOT NULL, title TEXT, updated_at TEXT, "
      "replaced_at TEXT, prev_title TEXT, prev_updated_at TEXT, saved_at TEXT, size INTEGER NOT NULL, "
      "deleted_revision INTEGER, created_at TEXT, bytes INTEGER NOT NULL DEFAULT 0, content TEXT NOT NULL, "
      "PRIMARY KEY (document_id, slot))");
  exec("CREATE INDEX document_texts_by_saved ON document_texts(saved_at) WHERE saved_at IS NOT NULL");
  exec("CREATE INDEX document_texts_by_replaced ON document_texts(replaced_at) WHERE replaced_at IS NOT NULL");
  exec("CREATE INDEX document_texts_by_account ON document_texts(account_id)");
  // Each account's bytes for its quota, kept by the service's triggers on its texts.
  exec(
      "CREATE TABLE account_usage (account_id TEXT PRIMARY KEY REFERENCES accounts(id), "
      "bytes INTEGER NOT NULL DEFAULT 0, documents INTEGER NOT NULL DEFAULT 0)");
  exec(
      "CREATE TRIGGER text_added AFTER INSERT ON document_texts BEGIN INSERT INTO account_usage (account_id, bytes) "
      "VALUES (NEW.account_id, NEW.bytes) ON CONFLICT (account_id) DO UPDATE SET bytes = bytes + excluded.bytes; END");
  exec(
      "CREATE TRIGGER text_replaced AFTER UPDATE OF bytes ON document_texts BEGIN UPDATE account_usage "
      "SET bytes = bytes + NEW.bytes - OLD.bytes WHERE account_id = NEW.account_id; END");
  constexpr int kRows = 100;
  // Random like the service's UUIDs (and as long): rows saved one after the other lie apart in the tables
  // and their indexes, as the service's clients' documents do.
  std::vector<std::string> uuids;
  std::mt19937_64 random(42);
  for (int i = 0; i < 2 * kRows; ++i) {
    char b[40];
    std::snprintf(b, sizeof b, "%08llx-%04llx-4%03llx-8%03llx-%012llx", random() & 0xffffffffULL, random() & 0xffffULL,
                  random() & 0xfffULL, random() & 0xfffULL, random() & 0xffffffffffffULL);
    uuids.emplace_back(b);
  }
  auto uuid = [&uuids](int i) { return uuids[static_cast<std::size_t>(i)]; };
  auto stamp = [](long n) {
    char b[32];
    std::snprintf(b, sizeof b, "2026-01-01T%02ld:%02ld:%02ld.%03ldZ", n / 3600000 % 24, n / 60000 % 60, n / 1000 % 60,
                  n % 1000);
    return std::string(b);
  };
  exec("BEGIN");
  for (int a = 0; a < kRows / 10; ++a) exec("INSERT INTO accounts VALUES ('" + uuid(kRows + a) + "')");
  for (int i = 0; i < kRows; ++i) {
    exec("INSERT INTO documents VALUES ('" + uuid(i) + "', '" + uuid(kRows + i / 10) + "', 'bench', '', 'text', '" +
         stamp(0) + "', '" + stamp(0) + "', 0, 0)");
    exec("INSERT INTO document_texts (document_id, slot, number, account_id, type, size, content) VALUES ('" + uuid(i) +
         "', 0, 0, '" + uuid(kRows + i / 10) + "', 'text', 0, '')");
  }
  exec("COMMIT");
  sqlite3_stmt* update = nullptr;
  sqlite3_prepare_v2(db, "UPDATE documents SET title = ?, updated_at = ?, content = ? WHERE id = ? AND account_id = ?",
                     -1, &update, nullptr);
  // A ring of 51: the current text and the 50 versions the service keeps by default.
  sqlite3_stmt* keep[3] = {};
  const char* keep_sql[3] = {
      "SELECT d.number, d.slot, d.title, d.updated_at, t.content IS ?3 FROM documents d JOIN document_texts t "
      "ON t.document_id = d.id AND t.slot = d.slot WHERE d.id = ?2 AND d.account_id = ?4",
      "INSERT INTO document_texts (document_id, slot, number, account_id, type, prev_title, prev_updated_at, "
      "saved_at, size, bytes, content) SELECT d.id, (d.number + 1) % 51, d.number + 1, d.account_id, d.type, "
      "d.title, d.updated_at, ?1, length(?3), length(CAST(?3 AS BLOB)), ?3 FROM documents d WHERE d.id = ?2 "
      "ON CONFLICT (document_id, slot) DO UPDATE SET number = excluded.number, title = NULL, updated_at = NULL, "
      "replaced_at = NULL, prev_title = excluded.prev_title, prev_updated_at = excluded.prev_updated_at, "
      "saved_at = excluded.saved_at, size = excluded.size, deleted_revision = NULL, created_at = NULL, "
      "bytes = excluded.bytes, content = excluded.content",
      "UPDATE documents SET title = 'bench', updated_at = ?1, number = number + 1, slot = (number + 1) % 51 "
      "WHERE id = ?2"};
  for (int k = 0; k < 3; ++k)
    if (sqlite3_prepare_v2(db, keep_sql[k], -1, &keep[k], nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("floor: ") + sqlite3_errmsg(db));
  long rows = 0;
  const auto thread_cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  };
  const double cpu0 = thread_cpu();
  const auto t0 = SteadyClock::now();
  const auto end = t0 + std::chrono::seconds(seconds);
  while (SteadyClock::now() < end) {
    exec("BEGIN IMMEDIATE");
    for (int i = 0; i < batch; ++i, ++rows) {
      const int row = static_cast<int>(rows % kRows);
      const std::string id = uuid(row), account = uuid(kRows + row / 10), at = stamp(rows + 1);
      if (keep_versions) {
        for (sqlite3_stmt* k : keep) {
          const std::string* values[] = {&at, &id, &content, &account};
          for (int p = 1; p <= sqlite3_bind_parameter_count(k); ++p)
            sqlite3_bind_text(k, p, values[p - 1]->data(), static_cast<int>(values[p - 1]->size()), SQLITE_STATIC);
          const int rc = sqlite3_step(k);
          if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            throw std::runtime_error(std::string("floor: ") + sqlite3_errmsg(db));
          sqlite3_reset(k);
        }
        continue;
      }
      sqlite3_bind_text(update, 1, "bench", -1, SQLITE_STATIC);
      sqlite3_bind_text(update, 2, at.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(update, 3, content.data(), static_cast<int>(content.size()), SQLITE_STATIC);
      sqlite3_bind_text(update, 4, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(update, 5, account.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(update) != SQLITE_DONE) throw std::runtime_error("floor: update failed");
      sqlite3_reset(update);
    }
    exec("COMMIT");
  }
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  const double cpu = thread_cpu() - cpu0;
  sqlite3_finalize(update);
  for (sqlite3_stmt* k : keep) sqlite3_finalize(k);
  sqlite3_close(db);
  std::filesystem::remove_all(dir);
  return {static_cast<double>(rows) / elapsed, cpu * 1e6 / static_cast<double>(rows)};
}

void bench_saves(const std::string& binary, int seconds) {
  constexpr int kClients = 100;
  Service service(binary, true);
  std::vector<SaveClient> clients;
  for (int i = 0; i < 10; ++i) {
    const std::string token = sign_up(service.port, "1360000" + std::to_string(1000 + i));
    for (int d = 0; d < kClients / 10; ++d) clients.push_back({token, new_document(service.port, token), service.port});
  }
  const SaveRun run = run_saves(
      clients, seconds, [&] { return service.cpu_seconds(); }, [&] { return service.cpu_seconds("quillet-store"); });
  service.stop();
  // The service's own count of requests per commit (a build that does not report it: only the full batch).
  long requests = 0, transactions = 0;
  const std::string log = service.log();
  const auto at = log.find("store: ");
  if (at != std::string::npos)
    std::sscanf(log.c_str() + at, "store: %ld requests in %ld transactions", &requests, &transactions);
  const double per_commit = transactions > 0 ? static_cast<double>(requests) / static_cast<double>(transactions) : 0;
  const int batch = std::max(1, static_cast<int>(std::lround(per_commit)));
  const double rate = static_cast<double>(run.saves) / run.seconds;
  const std::string content(2048, 'x');
  std::printf(
      "saves: %d clients, 2 KB documents, each save a changed text, durable (WAL, full sync): %.0f acknowledged "
      "saves/s over %.1f s, "
      "service CPU %.1f us per save (its store thread %.1f), %.1f saves a commit\n",
      kClients, rate, run.seconds, run.cpu_seconds * 1e6 / static_cast<double>(run.saves),
      run.store_cpu_seconds * 1e6 / static_cast<double>(run.saves), per_commit);
  for (const int rows : per_commit > 0 ? std::vector<int>{batch, kClients} : std::vector<int>{kClients}) {
    const Floor floor = sqlite_floor(seconds, rows, content);
    std::printf(
        "saves floor: SQLite alone, same rows and settings, %d rows a commit: %.0f rows/s, CPU %.1f us a row; "
        "ratio %.3f\n",
        rows, floor.rate, floor.cpu_us, rate / floor.rate);
  }
  // Each save keeps the text it replaces (50 a document by default): the floor doing that work too shows how
  // much of the gap is the work itself and how much is the service's own.
  const Floor kept = sqlite_floor(seconds, batch, content, true);
  std::printf(
      "saves floor keeping versions: SQLite alone doing all a save does (the ring of texts), %d rows a commit: "
      "%.0f rows/s, CPU %.1f us a row; ratio %.3f\n",
      batch, kept.rate, kept.cpu_us, rate / kept.rate);
  std::printf(
      "saves floor keeping versions: the same tables, triggers, three statements, commits and checkpoints as the "
      "service's; the service does besides, each save: on its store thread the session read (sessions joined to "
      "accounts), the account's usage read for its quota, a savepoint, "
      "the text's characters counted in C++ (the floor: SQLite's length()), the answer built as JSON; on its other "
      "threads each answer handed to its connection, HTTP and JSON in and out. The floor does nothing the service "
      "does not.\n");
}

// The fan-out's floor: a minimal server that takes the same client's WebSocket handshakes and, when told,
// writes one ready-made frame to each socket in turn from one thread. What the client and the kernel cost.
class FrameSprayer {
 public:
  FrameSprayer() : acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~FrameSprayer() {
    net::post(ioc_, [this] { ioc_.stop(); });
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  void send_all(const std::string& payload) {
    std::string frame(1, '\x81');  // final text frame, unmasked as from a server
    if (payload.size() < 126) {
      frame += static_cast<char>(payload.size());
    } else {
      const int bytes = payload.size() < 65536 ? 2 : 8;
      frame += static_cast<char>(bytes == 2 ? 126 : 127);
      for (int i = bytes - 1; i >= 0; --i) frame += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
    }
    frame += payload;
    net::post(ioc_, [this, frame = std::move(frame)] {
      beast::error_code ec;
      const auto t0 = SteadyClock::now();
      for (auto& ws : sockets_) net::write(beast::get_lowest_layer(*ws), net::buffer(frame), ec);
      std::lock_guard lock(m_);
      writing_.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
    });
  }
  // How long each `send_all` took to write every frame (ms): beside the last arrival, whether the writer or
  // the receiving client sets the pace.
  std::vector<double> writing() {
    std::lock_guard lock(m_);
    return writing_;
  }

 private:
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(socket));
      ws->async_accept([this, ws](beast::error_code ec) {
        if (!ec) sockets_.push_back(ws);
      });
      accept();
    });
  }
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<websocket::stream<tcp::socket>>> sockets_;
  std::mutex m_;
  std::vector<double> writing_;
  std::thread thread_;
};

void print_fanout(const char* what, const Arrivals& a) {
  std::printf("%s, %zu samples: first p50 %.2f ms p99 %.2f ms; last p50 %.2f ms p99 %.2f ms\n", what, a.first.size(),
              percentile(a.first, 50), percentile(a.first, 99), percentile(a.last, 50), percentile(a.last, 99));
}

// `listening` of the 1,000 sockets belong to the saving account's other session; the rest to another account.
// Then the floor: the same client's `listening` sockets fed by the FrameSprayer with an event of the same size.
void bench_fanout(const std::string& binary, int listening, std::size_t document_bytes) {
  constexpr int kSockets = 1000, kSamples = 500;
  Service service(binary);
  const std::string phone = "13700000001";
  const std::string actor = sign_up(service.port, phone);
  const std::string listener = call(service.port, http::verb::post, "/quillet/api/auth/login",
                                    {{"phone", phone}, {"password", "secret1"}})["token"];
  const std::string id = new_document(service.port, actor);

  Arrivals arrivals;
  arrivals.expected = listening;
  net::io_context ioc;
  auto guard = net::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  auto listeners =
      open_listeners(ioc, service.port, sign_up(service.port, "13700000002"), kSockets - listening, nullptr);
  auto more = open_listeners(ioc, service.port, listener, listening, nullptr);
  auto reader = std::make_unique<FrameReader>(ioc, more, [&](int) { arrivals.arrived(); });
  listeners.insert(listeners.end(), more.begin(), more.end());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // sockets join after their token check

  net::io_context client_ioc;
  beast::tcp_stream s(client_ioc);
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), service.port));
  std::size_t event_size = 0;
  for (int i = 0; i < kSamples; ++i) {
    arrivals.reset();
    std::string content = "sample " + std::to_string(i);
    content.resize(std::max(content.size(), document_bytes), 'x');
    const auto req = save_request(id, actor, content);
    const auto t0 = SteadyClock::now();
    // The event is {"type":"document.updated","document":...}: the answer's body and as much again.
    event_size = round_trip(s, req).size() + 28;
    arrivals.record("fan-out", i, t0);
  }
  reader.reset();
  for (auto& l : listeners) net::post(ioc, [l] { l->close(); });
  listeners.clear();
  char what[128];
  std::snprintf(what, sizeof what, "fan-out: PATCH to event of %zu bytes, %d open sockets of which %d receive it",
                event_size, kSockets, listening);
  print_fanout(what, arrivals);

  FrameSprayer sprayer;
  Arrivals floor;
  floor.expected = listening;
  listeners = open_listeners(ioc, sprayer.port(), "floor", listening, nullptr);
  reader = std::make_unique<FrameReader>(ioc, listeners, [&](int) { floor.arrived(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string payload(event_size, 'x');
  for (int i = 0; i < kSamples; ++i) {
    floor.reset();
    const auto t0 = SteadyClock::now();
    sprayer.send_all(payload);
    floor.record("fan-out floor", i, t0);
  }
  reader.reset();
  for (auto& l : listeners) net::post(ioc, [l] { l->close(); });
  guard.reset();
  ioc.stop();
  runner.join();
  std::snprintf(what, sizeof what, "fan-out floor: a minimal server writing one ready frame to the same client's %d",
                listening);
  print_fanout(what, floor);
  const std::vector<double> writing = sprayer.writing();
  std::printf(
      "fan-out floor: its writer wrote all %d frames in p50 %.2f ms p99 %.2f ms (what the last arrival "
      "takes beyond it is the receiving client's)\n",
      listening, percentile(writing, 50), percentile(writing, 99));
  std::printf("fan-out: last p50 %.1fx and p99 %.1fx the floor's\n",
              percentile(arrivals.last, 50) / std::max(1e-3, percentile(floor.last, 50)),
              percentile(arrivals.last, 99) / std::max(1e-3, percentile(floor.last, 99)));
}

void bench_idle(const std::string& binary, int asked) {
  // Both ends hold a descriptor per socket: where the hard limit is lower than asked, as many as it allows.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  const int sockets = std::min<long>(asked, static_cast<long>(lim.rlim_max) - 200);
  if (sockets < asked)
    std::printf("idle sockets: the descriptor hard limit here is %lu, so %d of the %d asked\n",
                static_cast<unsigned long>(lim.rlim_max), sockets, asked);
  Service service(binary);
  const std::string phone = "13500000001";
  const std::string token = sign_up(service.port, phone);
  const std::string actor = call(service.port, http::verb::post, "/quillet/api/auth/login",
                                 {{"phone", phone}, {"password", "secret1"}})["token"];
  const std::string id = new_document(service.port, actor);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long before = service.rss_kb();
  std::atomic<int> received{0};
  net::io_context ioc;
  auto guard = net::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  const auto t0 = SteadyClock::now();
  auto listeners = open_listeners(ioc, service.port, token, sockets, [&](int) { ++received; });
  const double open_s = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::seconds(3));  // sockets join after their token check
  const long after = service.rss_kb();

  const auto t1 = SteadyClock::now();
  call(service.port, http::verb::patch, "/quillet/api/documents/" + id, {{"title", "t"}, {"content", "fan-out"}},
       actor);
  while (received < sockets && SteadyClock::now() - t1 < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double fan_ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - t1).count();
  for (auto& l : listeners) net::post(ioc, [l] { l->close(); });
  guard.reset();
  ioc.stop();
  runner.join();
  std::printf(
      "idle sockets: %d open in %.1f s, service RSS %ld KB -> %ld KB: %.1f KB per socket; one save reached %d of "
      "them in %.0f ms\n",
      sockets, open_s, before, after, static_cast<double>(after - before) / sockets, received.load(), fan_ms);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH/TO/quillet-service [seconds]\n", argv[0]);
    return 2;
  }
  raise_descriptor_limit();
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  std::printf("quillet-service on loopback, %u cores shared by service and load generator\n",
              std::thread::hardware_concurrency());
  const std::string only = argc > 3 ? argv[3] : "";
  if (only.empty() || only == "saves") bench_saves(argv[1], seconds);
  if (only.empty() || only == "fanout") {
    const std::size_t document_bytes = only == "fanout" && argc > 4 ? std::atoi(argv[4]) : 0;
    bench_fanout(argv[1], 1, document_bytes);
    bench_fanout(argv[1], 1000, document_bytes);
  }
  if (only.empty() || only == "idle") bench_idle(argv[1], argc > 4 ? std::atoi(argv[4]) : 100000);
}
