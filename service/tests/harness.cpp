#include "harness.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <tuple>

namespace quillet::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

Json Reply::json() const {
  // The parse does not throw: a bad body fails the test here and comes back as a discarded value,
  // on which looking up a key throws.
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) ADD_FAILURE() << "not JSON: " << body;
  return j;
}

// The counter makes repeated calls differ, also across threads, and the process id sets test
// processes apart: with pid 54321 the first call joins 139, 4321 and 100000 into 1394321100000.
std::string unique_phone() {
  static std::atomic<int> n{0};
  return "139" + std::to_string(getpid() % 10000) + std::to_string(100000 + n++);
}

std::vector<long> save_until_killed(int writers, const std::function<bool(int, long)>& save,
                                    std::chrono::milliseconds load_time, const std::function<void()>& kill) {
  // Starts at 0, which is what a writer reports if its first save was never acknowledged.
  std::vector<std::atomic<long>> acked(writers);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (long n = 1; !stop; ++n) {
        try {
          if (!save(w, n)) return;
          // Recorded only after the answer came: if 41 was acknowledged and the kill lands during
          // 42, this stays 41 although 42 may be stored. Callers have to allow for one more than
          // the result.
          acked[w] = n;
        } catch (const std::exception&) {
          return;  // the service died under this request
        }
      }
    });
  }
  std::this_thread::sleep_for(load_time);
  // The kill comes before `stop`, so writers are still sending when it lands; the other way round
  // they could all be idle by then.
  kill();
  stop = true;
  for (auto& t : threads) t.join();
  std::vector<long> out;
  for (const auto& a : acked) out.push_back(a.load());
  return out;
}

bool on_postgresql() {
  const char* file = std::getenv("QUILLET_TEST_POSTGRESQL");
  return file && *file;
}

namespace {
// Call only when the variable is set. Just the first line of the file is used, and a file that
// cannot be opened ends in the same error as an empty one.
std::string cluster_url() {
  std::ifstream in(std::getenv("QUILLET_TEST_POSTGRESQL"));
  std::string url;
  std::getline(in, url);
  if (url.empty()) throw std::runtime_error("no PostgreSQL URL in $QUILLET_TEST_POSTGRESQL");
  return url;
}

// Starts with a letter so that it can stand in SQL without quotes: process 4242 gets t4242_0, then
// d4242_1, as both prefixes draw on one counter.
std::string fresh_name(char prefix) {
  static std::atomic<int> n{0};
  return prefix + std::to_string(getpid()) + "_" + std::to_string(n++);
}
}  // namespace

void postgresql_exec(const std::string& sql) {
  PGconn* c = PQconnectdb(cluster_url().c_str());
  PGresult* r = PQexec(c, sql.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  const std::string error = PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
  if (!ok) throw std::runtime_error("PostgreSQL: " + error);
}

namespace {
// The result of a statement that succeeded; else throws with the connection's message.
PGresult* checked(PGconn* c, PGresult* r) {
  if (PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK) return r;
  PQclear(r);
  throw std::runtime_error(std::string("PostgreSQL: ") + PQerrorMessage(c));
}
}  // namespace

std::string postgresql_value(const std::string& sql) {
  PGconn* c = PQconnectdb(cluster_url().c_str());
  std::string value;
  try {
    PGresult* r = checked(c, PQexec(c, sql.c_str()));
    if (PQntuples(r) > 0) value = PQgetvalue(r, 0, 0);
    PQclear(r);
  } catch (...) {
    PQfinish(c);
    throw;
  }
  PQfinish(c);
  return value;
}

PostgresqlConnection::PostgresqlConnection(const std::string& url) : c_(PQconnectdb(url.c_str())) {
  if (PQstatus(c_) != CONNECTION_OK) {
    const std::string error = PQerrorMessage(c_);
    PQfinish(c_);
    throw std::runtime_error("PostgreSQL: " + error);
  }
}

PostgresqlConnection::~PostgresqlConnection() {
  PQfinish(c_);
}

void PostgresqlConnection::exec(const std::string& sql) {
  PQclear(checked(c_, PQexec(c_, sql.c_str())));
}

std::string fresh_postgresql_store() {
  if (!on_postgresql()) return {};
  // A schema per store is as isolated as a database and far cheaper to create.
  const std::string schema = fresh_name('t');
  postgresql_exec("CREATE SCHEMA " + schema);
  // The option decodes to -c search_path=t4242_0, which sends unqualified table names to the new
  // schema. The cluster's URL must not have a query part of its own, since the question mark is
  // added here.
  return cluster_url() + "?options=-c%20search_path%3D" + schema;
}

std::string fresh_postgresql_database(std::string* name) {
  *name = fresh_name('d');
  postgresql_exec("CREATE DATABASE " + *name);
  const std::string url = cluster_url();
  // Swaps what follows the last slash, so h/base becomes h/d4242_1; the cluster's URL therefore
  // has to end in a database name.
  return url.substr(0, url.rfind('/') + 1) + *name;
}

ServiceProcess::ServiceProcess(std::vector<std::string> extra, unsigned descriptor_limit)
    : extra_(std::move(extra)), descriptor_limit_(descriptor_limit) {
  // A --database given by the test wins. Otherwise the fresh store's URL is kept in extra_, so a
  // later start() opens the same store.
  if (on_postgresql() && std::find(extra_.begin(), extra_.end(), "--database") == extra_.end()) {
    extra_.push_back("--database");
    extra_.push_back(fresh_postgresql_store());
  }
  char tmpl[] = "/tmp/quillet-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  data_dir_ = tmpl;
  start();
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  // What the service logged reaches the test's own output, as if it had written there.
  if (const std::string text = log(); !text.empty()) std::cerr << text << std::flush;
  std::error_code ec;
  std::filesystem::remove_all(data_dir_, ec);
  std::filesystem::remove(log_path(), ec);
}

void ServiceProcess::start() {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args = {QUILLET_SERVICE_BINARY, "serve", "--port", "0", "--data-dir", data_dir_,
                                   "--rate-limit-auth",    "100000"};
  args.insert(args.end(), extra_.begin(), extra_.end());
  const int log_fd = ::open(log_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    if (log_fd >= 0) dup2(log_fd, STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    if (descriptor_limit_) {
      const rlimit lim{descriptor_limit_, descriptor_limit_};
      setrlimit(RLIMIT_NOFILE, &lim);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  if (log_fd >= 0) ::close(log_fd);
  // "listening on …", then "metrics on …" with --metrics-listen, and last "admin on …", each with its port.
  const auto next_line = [&] {
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    const auto colon = line.rfind(':');
    return std::make_pair(line, colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1));
  };
  auto [line, port] = next_line();
  if (line.rfind("listening on ", 0) != 0 || port <= 0) {
    close(out[0]);
    throw std::runtime_error("service did not start: " + line + "\n" + log());
  }
  port_ = static_cast<unsigned short>(port);
  for (std::tie(line, port) = next_line(); line.rfind("metrics on ", 0) == 0; std::tie(line, port) = next_line())
    metrics_port_ = static_cast<unsigned short>(port);
  close(out[0]);
  if (line.rfind("admin on ", 0) != 0) throw std::runtime_error("no admin listener: " + line);
  admin_port_ = static_cast<unsigned short>(port);
}

std::string ServiceProcess::log() const {
  std::ifstream in(log_path(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void ServiceProcess::store_exec(const std::string& sql) const {
  const auto flag = std::find(extra_.begin(), extra_.end(), "--database");
  const std::string database = flag != extra_.end() && flag + 1 != extra_.end() ? *(flag + 1) : std::string();
  if (on_postgresql()) return PostgresqlConnection(database).exec(sql);
  sqlite3* db = nullptr;
  if (sqlite3_open((database.empty() ? data_dir_ + "/quillet.db" : database).c_str(), &db) != SQLITE_OK)
    throw std::runtime_error("cannot open the service's SQLite store");
  sqlite3_busy_timeout(db, 10000);  // the service may be writing
  char* error = nullptr;
  const int status = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  if (status != SQLITE_OK) throw std::runtime_error("SQLite: " + message);
}

void ServiceProcess::kill_hard() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status;
  ::waitpid(pid_, &status, 0);
  // Marks the child as reaped, so that neither a second kill nor the destructor signals a process
  // id the system may have given to another process.
  pid_ = -1;
}

Reply ServiceProcess::request(const std::string& method, const std::string& path, const std::string& body,
                              const Headers& headers) const {
  const bool operators = path.rfind("/quillet/admin", 0) == 0 || path.rfind("/quillet/metrics", 0) == 0;
  return request_at(operators ? admin_port_ : port_, method, path, body, headers);
}

Reply ServiceProcess::request_at(unsigned short port, const std::string& method, const std::string& path,
                                 const std::string& body, const Headers& headers) const {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(std::chrono::seconds(20));
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req(http::string_to_verb(method), path, 11);
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.set(k, v);
  if (!body.empty()) req.body() = body;
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(256 * 1024 * 1024);  // a list of large documents
  http::read(stream, buffer, parser);
  Reply r;
  r.status = parser.get().result_int();
  r.body = parser.get().body();
  for (const auto& f : parser.get()) r.headers[std::string(f.name_string())] = std::string(f.value());
  return r;
}

Reply ServiceProcess::get(const std::string& path, const std::string& token) const {
  Headers h;
  if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
  return request("GET", path, {}, h);
}

Reply ServiceProcess::send(const std::string& method, const std::string& path, const Json& body,
                           const std::string& token) const {
  Headers h{{"Content-Type", "application/json"}};
  if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
  return request(method, path, body.dump(), h);
}

std::string ServiceProcess::raw(const std::string& bytes, const std::string& until) const {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
  stream.expires_after(std::chrono::seconds(5));
  beast::error_code ec;
  net::write(stream, net::buffer(bytes), ec);
  std::string out;
  char buf[4096];
  for (;;) {
    stream.expires_after(std::chrono::seconds(5));
    const std::size_t n = stream.read_some(net::buffer(buf), ec);
    out.append(buf, n);
    if (ec || (!until.empty() && out.find(until) != std::string::npos)) break;
  }
  return out;
}

std::string ServiceProcess::sign_up(const std::string& phone, const std::string& password) const {
  Reply r = send("POST", "/quillet/api/auth/register", Json{{"phone", phone}, {"password", password}});
  if (r.status == 409) r = send("POST", "/quillet/api/auth/login", Json{{"phone", phone}, {"password", password}});
  if (r.status != 200) throw std::runtime_error("sign up failed: " + r.body);
  return r.json()["token"].get<std::string>();
}

int run_service(const std::vector<std::string>& args, std::string* out, const std::string& stdin_text,
                const std::string& scratch_dir) {
  std::string cmd = QUILLET_SERVICE_BINARY;
  for (const auto& a : args) {
    std::string quoted = "'";
    // Inside single quotes the shell treats no other character specially, so only the quote itself
    // needs care: a'b becomes 'a'\''b'.
    for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += " " + quoted + "'";
  }
  if (!stdin_text.empty()) {
    // One fixed name per directory: calls that pass input with the same scratch_dir must not
    // overlap.
    const std::string input_file = scratch_dir + "/stdin.txt";
    FILE* f = fopen(input_file.c_str(), "w");
    fwrite(stdin_text.data(), 1, stdin_text.size(), f);
    fclose(f);
    cmd += " < '" + input_file + "'";
  }
  cmd += " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string text;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  const int status = pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ServiceProcess::admin(const std::vector<std::string>& args, std::string* out, const std::string& stdin_text) const {
  std::vector<std::string> all = {"admin", "--url", "http://127.0.0.1:" + std::to_string(admin_port_) + "/quillet",
                                  "--data-dir", data_dir_};
  all.insert(all.end(), args.begin(), args.end());
  return run_service(all, out, stdin_text, data_dir_);
}

void ServiceProcess::reset_peak_memory() const {
  std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5";
}

long ServiceProcess::status_kb(const std::string& field) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  throw std::runtime_error("no " + field + " for the service");
}

WsClient::WsClient(unsigned short port, const std::string& token, const std::string& version, int receive_buffer,
                   const std::string& since)
    : ws_(ioc_) {
  beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(5));
  beast::error_code ec;
  if (receive_buffer > 0) {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.open(tcp::v4(), ec);
    if (!ec) socket.set_option(net::socket_base::receive_buffer_size(receive_buffer), ec);
    if (ec) return;
  }
  beast::get_lowest_layer(ws_).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return;
  const std::string target = "/quillet/ws?token=" + token + "&product=quillet&platform=windows&version=" + version +
                             "&build=106" + (since.empty() ? "" : "&since=" + since);
  ws_.handshake("127.0.0.1", target, ec);
  beast::get_lowest_layer(ws_).expires_never();
  ok_ = !ec;
}

WsClient::~WsClient() {
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
}

// Once a wait has run out, later calls return nullopt at once, so a test cannot check for silence
// this way and then go on with the socket; heard_until_now() allows that.
std::optional<Json> WsClient::next(std::chrono::milliseconds wait) {
  if (!ok_ || closed_) return std::nullopt;
  beast::flat_buffer buffer;
  std::optional<Json> result;
  bool done = false;
  beast::get_lowest_layer(ws_).expires_after(wait);
  ws_.async_read(buffer, [&](beast::error_code ec, std::size_t) {
    done = true;
    if (ec == websocket::error::closed) {
      closed_ = true;
      close_code_ = ws_.reason().code;
    } else if (ec) {
      // A timeout leaves close_code_ at 0, which keeps it apart from kDropped, a connection that
      // ended without a close frame.
      closed_ = ec != beast::error::timeout;
      if (closed_) close_code_ = kDropped;
    } else {
      result = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    }
  });
  // A context that has run out of work stays stopped, and run() would return at once without
  // restart(). run() ends only when the read has finished, which keeps the captured locals valid.
  ioc_.restart();
  ioc_.run();
  beast::get_lowest_layer(ws_).expires_never();
  (void)done;
  if (!closed_ && !result) closed_ = true;  // a timed-out read leaves the stream unusable
  return result;
}

void WsClient::say(const std::string& text) {
  beast::error_code ec;
  ws_.write(net::buffer(text), ec);
}

int WsClient::close_code(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!closed_ && std::chrono::steady_clock::now() < deadline) {
    next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  }
  return close_code_;
}

bool WsClient::ended_within(std::chrono::milliseconds wait) {
  if (!ok_) return false;
  // Asynchronous reads: a stream's deadline holds for those only.
  auto& stream = beast::get_lowest_layer(ws_);
  // Set once, so it covers the whole chain of reads; data that keeps coming does not extend it.
  stream.expires_after(wait);
  static char sink[65536];
  std::optional<bool> ended;
  // Reads beneath the WebSocket layer, so frames are lost and next() cannot be used afterwards.
  std::function<void()> read_more = [&] {
    stream.async_read_some(net::buffer(sink), [&](beast::error_code ec, std::size_t) {
      if (!ec) return read_more();
      ended = ec != beast::error::timeout;  // the end of the stream, or a reset: either way it was let go
    });
  };
  read_more();
  ioc_.restart();
  ioc_.run();
  return ended.value_or(false);
}

namespace {

constexpr std::string_view kProbe = "probe ";

// A probe's text: unique to one call, so that a socket is known to have heard this call's probes.
std::string probe_text(const char* what) {
  static std::atomic<int> n{0};
  return std::string(kProbe) + what + " " + std::to_string(getpid()) + "-" + std::to_string(n++);
}

// The text of a clipboard event, empty for any other message.
std::string clipboard_text(const Json& message) {
  if (!message.is_object() || message.value("type", "") != "clipboard.updated") return {};
  const auto item = message.find("item");
  if (item == message.end() || !item->is_object()) return {};
  const auto content = item->find("content");
  return content != item->end() && content->is_string() ? content->get<std::string>() : std::string();
}

// `text` must not be empty, as a message of another type would match it.
bool is_clipboard_text(const Json& message, const std::string& text) {
  return clipboard_text(message) == text;
}

}  // namespace

bool is_probe(const Json& message) {
  if (message.is_object() && message.value("type", "") == "keepalive") return true;
  return clipboard_text(message).rfind(kProbe, 0) == 0;
}

void join_hub(const ServiceProcess& through, const std::string& token, const std::vector<WsClient*>& sockets) {
  for (WsClient* s : sockets)
    if (!s->connected()) throw std::runtime_error("join_hub: a socket did not open");
  const std::string probe = probe_text("join");
  std::atomic<bool> joined{false};
  std::thread prober([&] {
    while (!joined) {
      try {
        through.send("POST", "/quillet/api/clipboard", Json{{"content", probe}}, token);
      } catch (const std::exception&) {
        // A refused or dropped request: the next one tries again, and the socket's wait has its deadline.
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // paces the probes
    }
  });
  // Failures are noted, and thrown only after the prober is joined: destroying a thread that is
  // still joinable ends the process.
  std::string failure;
  for (WsClient* s : sockets) {
    for (;;) {
      const auto m = s->next(std::chrono::seconds(10));
      if (!m) {
        failure = "join_hub: a socket heard no probe (closed, or never joined)";
        break;
      }
      // Only this call's probe counts; one left over from an earlier call is skipped.
      if (is_clipboard_text(*m, probe)) break;
      if (!is_probe(*m)) {
        failure = "join_hub: a socket heard something before it joined: " + m->dump();
        break;
      }
    }
    if (!failure.empty()) break;
  }
  joined = true;
  prober.join();
  if (!failure.empty()) throw std::runtime_error(failure);
}

std::optional<Json> next_event(WsClient& socket, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // One deadline for the whole call: with 10 s to wait and a probe after 4, the next read gets
    // 6.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto m = socket.next(left);
    if (!m || !is_probe(*m)) return m;
  }
}

// Relies on the socket having joined its hub, and on messages reaching it in the order they were
// published: what comes before the marker was sent before it.
std::vector<Json> heard_until_now(const ServiceProcess& through, const std::string& token, WsClient& socket) {
  const std::string marker = probe_text("marker");
  const Reply sent = through.send("POST", "/quillet/api/clipboard", Json{{"content", marker}}, token);
  if (sent.status != 201) throw std::runtime_error("heard_until_now: the marker was refused: " + sent.body);
  std::vector<Json> heard;
  while (const auto m = socket.next(std::chrono::seconds(10))) {
    if (is_clipboard_text(*m, marker)) return heard;
    if (!is_probe(*m)) heard.push_back(*m);
  }
  throw std::runtime_error("heard_until_now: the marker never came");
}

UpdateRulesRestored::UpdateRulesRestored(const ServiceProcess& service) : service_(service) {
  if (service_.admin({"update", "show"}, &rules_) != 0) throw std::runtime_error("update show failed: " + rules_);
}

UpdateRulesRestored::~UpdateRulesRestored() {
  std::string out;
  // A destructor must not throw, so a failure is reported to the test instead. The service has to
  // be running still.
  if (service_.admin({"update", "set", "-"}, &out, rules_) != 0)
    ADD_FAILURE() << "the update rules stay changed: " << out;
}

ScratchDir::ScratchDir() {
  char tmpl[] = "/tmp/quillet-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace quillet::test
