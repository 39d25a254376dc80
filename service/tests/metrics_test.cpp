// The metrics against the real service: who may read them and where, that every documented series is there in
// the text format, and that they move with what the service does.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "harness.hpp"

namespace quillet::test {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr const char* kTextFormat = "text/plain; version=0.0.4; charset=utf-8";

// A request to the metrics listener, which the harness does not know.
Reply request_to(unsigned short port, http::verb method, const std::string& path) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(std::chrono::seconds(20));
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req(method, path, 11);
  req.set(http::field::host, "127.0.0.1");
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  Reply r;
  r.status = res.result_int();
  r.body = res.body();
  for (const auto& f : res) r.headers[std::string(f.name_string())] = std::string(f.value());
  return r;
}

// One scrape, read as Prometheus reads it: each sample line's family must have been typed before it.
struct Scrape {
  std::map<std::string, double> samples;     // `name{labels}` -> value
  std::map<std::string, std::string> types;  // family -> type
  std::set<std::string> helped;              // families with a HELP line
  std::string text;

  explicit Scrape(const Reply& reply) : text(reply.body) {
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.headers.at("Content-Type"), kTextFormat);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("# HELP ", 0) == 0) {
        helped.insert(line.substr(7, line.find(' ', 7) - 7));
      } else if (line.rfind("# TYPE ", 0) == 0) {
        const auto space = line.find(' ', 7);
        types[line.substr(7, space - 7)] = line.substr(space + 1);
      } else {
        const auto space = line.rfind(' ');
        if (space == std::string::npos) {
          ADD_FAILURE() << "not a sample: " << line;
          continue;
        }
        const std::string series = line.substr(0, space);
        std::string family = series.substr(0, series.find('{'));
        for (const char* suffix : {"_bucket", "_sum", "_count"})
          if (!types.count(family) && family.ends_with(suffix)) family.resize(family.size() - std::strlen(suffix));
        EXPECT_TRUE(types.count(family)) << "no TYPE before " << line;
        EXPECT_FALSE(samples.count(series)) << "twice: " << series;
        samples[series] = std::stod(line.substr(space + 1));
      }
    }
  }

  // 0 for a series not there yet: counters with labels appear at their first count.
  double operator[](const std::string& series) const {
    const auto it = samples.find(series);
    return it == samples.end() ? 0 : it->second;
  }
};

class Metrics : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service = new ServiceProcess({"--metrics-listen", "127.0.0.1:0"});
    admin_key = read_key(service->data_dir() + "/admin.key");
  }
  static void TearDownTestSuite() { delete service; }

  static std::string read_key(const std::string& path) {
    std::string key;
    FILE* f = fopen(path.c_str(), "r");
    char buf[256];
    if (f && fgets(buf, sizeof buf, f)) key = buf;
    if (f) fclose(f);
    while (!key.empty() && key.back() == '\n') key.pop_back();
    return key;
  }

  static Scrape scrape() { return Scrape(request_to(service->metrics_port(), http::verb::get, "/metrics")); }

  // Scrapes until `done` holds, for at most ten seconds; the last scrape either way.
  static Scrape scrape_until(const std::function<bool(const Scrape&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      Scrape s = scrape();
      if (done(s) || std::chrono::steady_clock::now() > deadline) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  static ServiceProcess* service;
  static std::string admin_key;
};
ServiceProcess* Metrics::service = nullptr;
std::string Metrics::admin_key;

TEST_F(Metrics, OperatorsReadThemWithTheAdminKeyOrOnTheListenerOfTheirOwn) {
  ASSERT_NE(service->metrics_port(), 0);
  ASSERT_NE(service->metrics_port(), service->port());
  // Through the service's own port only with the key; the listener serves /metrics alone, without one.
  struct Case {
    const char* what;
    bool listener;
    http::verb method;
    std::string path, key;
    unsigned status;
  };
  const Case cases[] = {
      {"no key", false, http::verb::get, "/quillet/metrics", "", 401},
      {"another key", false, http::verb::get, "/quillet/metrics", "not-the-key", 401},
      {"a session's token", false, http::verb::get, "/quillet/metrics", service->sign_up(unique_phone()), 401},
      {"the admin key", false, http::verb::get, "/quillet/metrics", admin_key, 200},
      {"outside the base path", false, http::verb::get, "/metrics", admin_key, 404},
      {"the listener", true, http::verb::get, "/metrics", "", 200},
      {"the listener, with a query", true, http::verb::get, "/metrics?x=1", "", 200},
      {"the listener, another path", true, http::verb::get, "/quillet/metrics", "", 404},
      {"the listener, another method", true, http::verb::post, "/metrics", "", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply r = c.listener ? request_to(service->metrics_port(), c.method, c.path) : service->get(c.path, c.key);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
    if (c.status == 200) {
      Scrape s(r);
      EXPECT_EQ(s["quillet_build_info{version=\"0.1.5\"}"], 1);
    } else if (!c.listener && c.status == 401) {
      EXPECT_EQ(r.json()["error"], "UNAUTHORIZED");
      EXPECT_EQ(r.body.find("quillet_"), std::string::npos);
    }
  }

  // Every documented series, each with its HELP and TYPE.
  const Scrape s = scrape();
  const std::pair<const char*, const char*> documented[] = {
      {"quillet_build_info", "gauge"},
      {"quillet_http_requests_total", "counter"},
      {"quillet_http_request_duration_seconds", "histogram"},
      {"quillet_document_saves_total", "counter"},
      {"quillet_connections_open", "gauge"},
      {"quillet_realtime_sockets", "gauge"},
      {"quillet_realtime_events_sent_total", "counter"},
      {"quillet_realtime_events_dropped_total", "counter"},
      {"quillet_database_transactions_total", "counter"},
      {"quillet_database_commit_requests", "histogram"},
      {"quillet_database_errors_total", "counter"},
      {"quillet_database_reconnects_total", "counter"},
      {"process_open_fds", "gauge"},
      {"process_max_fds", "gauge"},
  };
  for (const auto& [name, type] : documented) {
    EXPECT_EQ(s.types.count(name) ? s.types.at(name) : "missing", type) << name;
    EXPECT_TRUE(s.helped.count(name)) << name;
  }
  EXPECT_GT(s["process_open_fds"], 0);
  EXPECT_GT(s["process_max_fds"], s["process_open_fds"]);
}

TEST_F(Metrics, RequestsSavesAndTransactionsCountUnderTheirRoutesPattern) {
  const std::string token = service->sign_up(unique_phone());
  const std::string id =
      service->send("POST", "/quillet/api/documents", Json{{"title", "t"}, {"content", ""}, {"type", "text"}}, token)
          .json()["document"]["id"];
  const Scrape before = scrape();

  const std::string path = "/quillet/api/documents/" + id;
  ASSERT_EQ(service->send("PATCH", path, Json{{"title", "t"}, {"content", "saved"}}, token).status, 200u);
  ASSERT_EQ(service->send("PATCH", path + "0", Json{{"title", "t"}, {"content", "x"}}, token).status, 404u);
  ASSERT_EQ(service->get(path + "/versions", token).status, 200u);
  ASSERT_EQ(service->get("/quillet/no/such/" + id).status, 404u);
  ASSERT_EQ(service->request("PUT", path).status, 405u);
  // On one connection, after a request a route answered: a body refused before any route is reached.
  const std::string answers = service->raw(
      "GET /quillet/health HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /quillet/api/documents HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n");
  ASSERT_NE(answers.find("HTTP/1.1 413"), std::string::npos) << answers.substr(0, 300);
  const Scrape after = scrape();

  const std::string patch = "route=\"PATCH /api/documents/{id}\"";
  const std::pair<std::string, double> moved[] = {
      {"quillet_http_requests_total{" + patch + ",status=\"200\"}", 1},
      {"quillet_http_requests_total{" + patch + ",status=\"404\"}", 1},
      {"quillet_http_requests_total{route=\"GET /api/documents/{id}/versions\",status=\"200\"}", 1},
      // Paths no route takes, and methods they do not, share one label.
      {"quillet_http_requests_total{route=\"unknown\",status=\"404\"}", 1},
      {"quillet_http_requests_total{route=\"unknown\",status=\"405\"}", 1},
      {"quillet_http_requests_total{route=\"unknown\",status=\"413\"}", 1},
      {"quillet_http_requests_total{route=\"GET /health\",status=\"200\"}", 1},
      {"quillet_http_request_duration_seconds_count{" + patch + "}", 2},
      {"quillet_http_request_duration_seconds_bucket{" + patch + ",le=\"+Inf\"}", 2},
      // The failed save is no save.
      {"quillet_document_saves_total", 1},
  };
  for (const auto& [series, by] : moved) EXPECT_EQ(after[series] - before[series], by) << series;
  EXPECT_GT(after["quillet_http_request_duration_seconds_sum{" + patch + "}"],
            before["quillet_http_request_duration_seconds_sum{" + patch + "}"]);
  // A route's id never becomes a label.
  EXPECT_EQ(after.text.find(id), std::string::npos);

  // The save, the failed save and the versions read each took the store: at least one commit, and the commits'
  // histogram agrees with the count.
  const std::string commits = "quillet_database_transactions_total{result=\"commit\"}";
  EXPECT_GE(after[commits] - before[commits], 1);
  EXPECT_EQ(after["quillet_database_commit_requests_count"], after[commits]);
  EXPECT_GE(after["quillet_database_commit_requests_sum"], after[commits]);
  EXPECT_EQ(after["quillet_database_errors_total"], 0);
}

TEST_F(Metrics, VersionRestoresCountAsSavesOnePerRestore) {
  const std::string token = service->sign_up(unique_phone());
  const std::string stranger = service->sign_up(unique_phone());
  const std::string id =
      service->send("POST", "/quillet/api/documents", Json{{"title", "t"}, {"content", "one"}, {"type", "text"}}, token)
          .json()["document"]["id"];
  const std::string path = "/quillet/api/documents/" + id;
  ASSERT_EQ(service->send("PATCH", path, Json{{"title", "t"}, {"content", "two"}}, token).status, 200u);
  const Json::number_integer_t number = service->get(path + "/versions", token).json()["versions"][0]["number"];
  const std::string version = "/documents/" + id + "/versions/" + std::to_string(number) + "/restore";
  struct Case {
    const char* what;
    std::string path, key;
    unsigned status;
    double saves;
  };
  const Case cases[] = {
      {"the user's restore", "/quillet/api" + version, token, 200, 1},
      {"an operator's restore", "/quillet/admin" + version, admin_key, 200, 1},
      {"a version there is not", path + "/versions/999/restore", token, 404, 0},
      {"another account's document", "/quillet/api" + version, stranger, 404, 0},
      {"a deleted document, by an operator", "/quillet/admin" + version, admin_key, 201, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.status == 201)
      ASSERT_EQ(service->request("DELETE", path, "", {{"Authorization", "Bearer " + token}}).status, 200u);
    const double before = scrape()["quillet_document_saves_total"];
    EXPECT_EQ(service->request("POST", c.path, "", {{"Authorization", "Bearer " + c.key}}).status, c.status);
    EXPECT_EQ(scrape()["quillet_document_saves_total"] - before, c.saves);
  }
}

TEST_F(Metrics, ASocketShowsWhileOpenAndItsEventsAreCountedSentOrDropped) {
  const std::string token = service->sign_up(unique_phone());
  const Scrape before = scrape();
  {
    WsClient ws(service->port(), token);
    join_hub(*service, token, {&ws});
    const Scrape open = scrape();
    EXPECT_EQ(open["quillet_realtime_sockets"], before["quillet_realtime_sockets"] + 1);
    EXPECT_GE(open["quillet_connections_open"], 1);
    // join_hub's probes reached it.
    EXPECT_GT(open["quillet_realtime_events_sent_total"], before["quillet_realtime_events_sent_total"]);
  }
  const Scrape closed = scrape_until(
      [&](const Scrape& s) { return s["quillet_realtime_sockets"] == before["quillet_realtime_sockets"]; });
  EXPECT_EQ(closed["quillet_realtime_sockets"], before["quillet_realtime_sockets"]) << "the closed socket still counts";

  // A socket that never reads falls behind until the service lets it go: what it did not get is dropped.
  WsClient stuck(service->port(), token, "0.1.5", 4096);
  join_hub(*service, token, {&stuck});
  const double dropped = scrape()["quillet_realtime_events_dropped_total"];
  const std::string big(32000, 'x');
  bool seen = false;
  for (int i = 1; i <= 3000 && !seen; ++i) {
    ASSERT_EQ(service->send("POST", "/quillet/api/clipboard", Json{{"content", big}}, token).status, 201u);
    if (i % 100 == 0) seen = scrape()["quillet_realtime_events_dropped_total"] > dropped;
  }
  EXPECT_TRUE(seen) << "no event of the socket that never reads was counted dropped";
  const Scrape gone = scrape_until(
      [&](const Scrape& s) { return s["quillet_realtime_sockets"] == before["quillet_realtime_sockets"]; });
  EXPECT_EQ(gone["quillet_realtime_sockets"], before["quillet_realtime_sockets"]) << "the dropped socket still counts";
}

// Every message handed to a socket counts once: sent when it was written whole, dropped when it never was. A
// socket that never reads is let go with one message half written and the rest never begun; what it had been
// written whole it still gets, so its client can tell the service's counts exactly.
TEST(MetricsOfASlowSocket, EachMessageCountsOnceAsWrittenOrDropped) {
  // No keep-alive during the test, and a queue of one message, so that the socket falls behind at once.
  ServiceProcess service(
      {"--metrics-listen", "127.0.0.1:0", "--keepalive-interval", "3600", "--socket-queue-bytes", "1"});
  const auto scrape = [&] { return Scrape(request_to(service.metrics_port(), http::verb::get, "/metrics")); };
  const auto sockets_become = [&](double n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (scrape()["quillet_realtime_sockets"] != n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return scrape()["quillet_realtime_sockets"] == n;
  };
  const std::string token = service.sign_up(unique_phone());
  WsClient stuck(service.port(), token, "0.1.5", 4096);
  ASSERT_TRUE(stuck.connected());
  ASSERT_TRUE(sockets_become(1)) << "the socket never joined";
  const Scrape before = scrape();

  // Each a message of some 32 KB: together far more than the kernel's buffers of the two ends hold.
  constexpr int kEvents = 128;
  const std::string big(32000, 'x');
  for (int i = 0; i < kEvents; ++i)
    ASSERT_EQ(service.send("POST", "/quillet/api/clipboard", Json{{"content", big}}, token).status, 201u);
  ASSERT_TRUE(sockets_become(0)) << "the socket that never reads was not let go";
  int received = 0;
  while (const auto message = stuck.next(std::chrono::milliseconds(5000)))
    if (message->value("type", "") == "clipboard.updated") ++received;
  ASSERT_LT(received, kEvents) << "the socket never fell behind";

  const Scrape after = scrape();
  EXPECT_EQ(after["quillet_realtime_events_sent_total"] - before["quillet_realtime_events_sent_total"], received);
  EXPECT_EQ(after["quillet_realtime_events_dropped_total"] - before["quillet_realtime_events_dropped_total"],
            kEvents - received);
}

// Connections that say nothing keep no scrape waiting: one address holds a few places at most, and each of
// them only for a moment.
TEST_F(Metrics, IdleConnectionsFromOneAddressKeepNoScrapeWaiting) {
  net::io_context ioc;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 12; ++i) {
    tcp::socket& s = idle.emplace_back(ioc);
    s.open(tcp::v4());
    s.bind({net::ip::make_address("127.0.0.2"), 0});  // another address than the scraper's
    s.connect({net::ip::make_address("127.0.0.1"), service->metrics_port()});
  }
  EXPECT_EQ(scrape()["quillet_build_info{version=\"0.1.5\"}"], 1);
  // Each ends (the service closes it) well before the ten seconds that a scrape's whole exchange may take.
  for (std::size_t i = 0; i < idle.size(); ++i) {
    const timeval wait{5, 0};
    ::setsockopt(idle[i].native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte;
    const ssize_t n = ::recv(idle[i].native_handle(), &byte, 1, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "connection " << i << " still open";
  }
}

// The listener has no key: an address others reach is taken only when asked for, and a mistake is named.
TEST(MetricsListen, AddressesOtherThanLoopbackAreRefusedUnlessAskedForAndMistakesNamed) {
  ScratchDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"0.0.0.0:9187", "--metrics-remote"}, {"192.0.2.1:9187", "--metrics-remote"},
      {"127.0.0.1", "ADDRESS:PORT"},        {"localhost:9187", "is not an IP address"},
      {"127.0.0.1:70000", "is not a port"}, {"127.0.0.1:x", "is not a port"},
  };
  for (const auto& [address, said] : cases) {
    std::string out;
    EXPECT_EQ(run_service({"serve", "--data-dir", dir.path(), "--metrics-listen", address}, &out), 2) << address;
    EXPECT_NE(out.find(said), std::string::npos) << address << ": " << out;
  }
  // Asked for, an address others could reach passes the check and is bound (here one this machine does not
  // have, so the bind fails instead: nothing listens beyond loopback).
  std::string out;
  EXPECT_EQ(run_service({"serve", "--port", "0", "--data-dir", dir.path(), "--metrics-listen", "192.0.2.1:9187",
                         "--metrics-remote"},
                        &out),
            1)
      << out;
  EXPECT_NE(out.find("bind"), std::string::npos) << out;
}

// Requests that arrive while the store is busy wait for it together and share the next commit: the commits'
// histogram counts fewer commits than the requests they held. Each store's writes are held up from outside
// (SQLite's write lock, a lock on PostgreSQL's documents) while the saves are sent.
TEST(Batching, SavesThatWaitForTheStoreShareACommit) {
  const std::string store = fresh_postgresql_store();
  std::vector<std::string> flags = {"--metrics-listen", "127.0.0.1:0"};
  if (!store.empty()) flags.insert(flags.end(), {"--database", store});
  ServiceProcess s(flags);
  const std::string token = s.sign_up(unique_phone());
  constexpr int kSaves = 12;
  std::vector<std::string> ids;
  for (int i = 0; i < kSaves; ++i)
    ids.push_back(s.send("POST", "/quillet/api/documents", Json{{"title", "t"}, {"content", "v0"}}, token)
                      .json()["document"]["id"]);
  const auto scrape = [&] { return Scrape(request_to(s.metrics_port(), http::verb::get, "/metrics")); };
  const Scrape before = scrape();

  std::optional<PostgresqlConnection> pg;
  sqlite3* db = nullptr;
  if (!store.empty()) {
    pg.emplace(store);
    pg->exec("BEGIN");
    pg->exec("LOCK TABLE documents IN EXCLUSIVE MODE");
  } else {
    ASSERT_EQ(sqlite3_open((s.data_dir() + "/quillet.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  std::vector<unsigned> statuses(kSaves);
  std::vector<std::thread> senders;
  for (int i = 0; i < kSaves; ++i)
    senders.emplace_back([&, i] {
      statuses[i] =
          s.send("PATCH", "/quillet/api/documents/" + ids[i], Json{{"title", "t"}, {"content", "v1"}}, token).status;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // well within SQLite's 5 s busy timeout
  if (pg) {
    pg->exec("COMMIT");
  } else {
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  for (auto& t : senders) t.join();
  for (int i = 0; i < kSaves; ++i) EXPECT_EQ(statuses[i], 200u) << i;

  const Scrape after = scrape();
  const double commits =
      after["quillet_database_commit_requests_count"] - before["quillet_database_commit_requests_count"];
  const double requests =
      after["quillet_database_commit_requests_sum"] - before["quillet_database_commit_requests_sum"];
  EXPECT_GE(requests, kSaves);
  EXPECT_LT(commits, requests) << "every request was committed alone";
}

}  // namespace
}  // namespace quillet::test
