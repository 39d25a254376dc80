#pragma once
// Drives the real quillet-service binary: a fresh data directory, a free loopback port, plain HTTP and
// WebSocket clients.
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

struct pg_conn;  // libpq's connection, whose header only the harness's source includes

namespace quillet::test {

using Json = nlohmann::ordered_json;

struct Reply {
  unsigned status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
  Json json() const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// The store the suites run against: SQLite in each service's data directory, or, when the environment
// names a PostgreSQL cluster (QUILLET_TEST_POSTGRESQL: the file holding its URL), a fresh schema there
// for each service.
bool on_postgresql();
// A URL to a fresh, empty PostgreSQL store, for services that share one; empty on SQLite.
std::string fresh_postgresql_store();
// A URL to a fresh database of its own (named in `name`), for a test that acts on every connection to it.
std::string fresh_postgresql_database(std::string* name);
// Runs SQL on the test cluster.
void postgresql_exec(const std::string& sql);
// The first value a query on the test cluster answers, as text; empty when it answers no row.
std::string postgresql_value(const std::string& sql);
// A connection of the test's own to a store, held open: to keep a transaction (and its locks) while the
// service acts.
class PostgresqlConnection {
 public:
  explicit PostgresqlConnection(const std::string& url);
  ~PostgresqlConnection();
  PostgresqlConnection(const PostgresqlConnection&) = delete;
  PostgresqlConnection& operator=(const PostgresqlConnection&) = delete;
  void exec(const std::string& sql);

 private:
  ::pg_conn* c_;
};

class ServiceProcess {
 public:
  // `extra` flags go after serve's defaults; the data directory and the store are kept across restart(). A
  // `descriptor_limit` caps the service's open files (soft and hard), as an operator's ulimit would.
  explicit ServiceProcess(std::vector<std::string> extra = {}, unsigned descriptor_limit = 0);
  ~ServiceProcess();

  void start();
  void kill_hard();  // SIGKILL: no chance to flush anything
  void restart() {
    kill_hard();
    start();
  }

  unsigned short port() const { return port_; }
  // The process's resident memory now, and the most it has held since it started or since reset_peak_memory(),
  // in KB.
  long memory_kb() const { return status_kb("VmRSS"); }
  long peak_memory_kb() const { return status_kb("VmHWM"); }
  void reset_peak_memory() const;
  // The port of the service's own metrics listener (--metrics-listen), 0 without one.
  unsigned short metrics_port() const { return metrics_port_; }
  // The admin interface's listener, where request() sends paths under /quillet/admin and /quillet/metrics.
  unsigned short admin_port() const { return admin_port_; }
  const std::string& data_dir() const { return data_dir_; }
  // What the service wrote to its standard error so far (it reaches the test's own when the service ends).
  std::string log() const;

  // Runs SQL on the service's own store, in its dialect (SQLite's, or PostgreSQL's when on_postgresql()), as
  // an older version of the service or an operator would have written it.
  void store_exec(const std::string& sql) const;

  Reply request(const std::string& method, const std::string& path, const std::string& body = {},
                const Headers& headers = {}) const;
  Reply request_at(unsigned short port, const std::string& method, const std::string& path,
                   const std::string& body = {}, const Headers& headers = {}) const;
  Reply get(const std::string& path, const std::string& token = {}) const;
  Reply send(const std::string& method, const std::string& path, const Json& body, const std::string& token = {}) const;
  // Raw bytes on a fresh connection; returns what the service answered before closing, or once what it answered
  // holds `until`.
  std::string raw(const std::string& bytes, const std::string& until = {}) const;

  // Registers (or signs in) and returns the token.
  std::string sign_up(const std::string& phone, const std::string& password = "secret1") const;
  // Runs `quillet-service admin …` against this service; returns the exit status, output in `out`.
  int admin(const std::vector<std::string>& args, std::string* out = nullptr, const std::string& stdin_text = {}) const;

 private:
  std::string log_path() const { return data_dir_ + ".log"; }
  long status_kb(const std::string& field) const;  // a field of /proc/PID/status

  std::vector<std::string> extra_;
  unsigned descriptor_limit_;
  std::string data_dir_;
  int pid_ = -1;
  unsigned short port_ = 0, metrics_port_ = 0, admin_port_ = 0;
};

class WsClient {
 public:
  // A `receive_buffer` (bytes) stands for a client that reads slowly: the kernel holds little for it. `since`:
  // the event position the client asks to hear from.
  WsClient(unsigned short port, const std::string& token, const std::string& version = "0.1.5", int receive_buffer = 0,
           const std::string& since = {});
  ~WsClient();

  bool connected() const { return ok_; }
  // The next text message, or nullopt when none arrives in `wait` or the socket closed.
  std::optional<Json> next(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
  void say(const std::string& text);
  // Waits for the service to close; returns the close code, kDropped when the connection ended without one,
  // 0 when it did not end in time.
  int close_code(std::chrono::milliseconds wait = std::chrono::milliseconds(3000));
  static constexpr int kDropped = -1;
  // Reads whatever is still on its way, as bytes, until the connection ends: true when the service let it
  // go within `wait` (an end of stream or a reset), false when it is still open then.
  bool ended_within(std::chrono::milliseconds wait);

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  bool ok_ = false;
  bool closed_ = false;
  int close_code_ = 0;
};

std::string unique_phone();

// A socket that has opened joins its account's hub only once its token is checked, and an event sent
// before then never reaches it. This returns once each socket has heard a probe (a clipboard item of the
// account, published through `through` again and again until then); throws when one never does. Through an
// instance other than the socket's, the probe also shows that its instance hears the others.
void join_hub(const ServiceProcess& through, const std::string& token, const std::vector<WsClient*>& sockets);
// Whether a message is a probe of join_hub or heard_until_now, or a keep-alive: none is an event of a test.
bool is_probe(const Json& message);
// The next message that is not a probe; nullopt when none comes in `wait`.
std::optional<Json> next_event(WsClient& socket, std::chrono::milliseconds wait = std::chrono::seconds(10));
// What the socket heard, probes aside, until a probe published now through `through`: everything sent to it
// before now, in order, and nothing at all when it was told nothing.
std::vector<Json> heard_until_now(const ServiceProcess& through, const std::string& token, WsClient& socket);

// Puts the service's update rules back as they were when it was made, however the test ends: a suite's
// tests share its service, and a "required" rule left behind rides on every later answer.
class UpdateRulesRestored {
 public:
  explicit UpdateRulesRestored(const ServiceProcess& service);
  ~UpdateRulesRestored();
  UpdateRulesRestored(const UpdateRulesRestored&) = delete;
  UpdateRulesRestored& operator=(const UpdateRulesRestored&) = delete;

 private:
  const ServiceProcess& service_;
  std::string rules_;
};

// A fresh directory of the test's own, removed with everything in it when the test ends.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Each of `writers` threads saves 1, 2, 3, … with `save(writer, n)` (true when acknowledged) until `kill`
// runs, `load_time` after the start; a save whose request fails was never acknowledged and ends its writer.
// Returns, per writer, the last n acknowledged.
std::vector<long> save_until_killed(int writers, const std::function<bool(int writer, long n)>& save,
                                    std::chrono::milliseconds load_time, const std::function<void()>& kill);

// Runs the quillet-service binary with `args`; returns its exit status, standard output and error in `out`.
int run_service(const std::vector<std::string>& args, std::string* out = nullptr, const std::string& stdin_text = {},
                const std::string& scratch_dir = "/tmp");

}  // namespace quillet::test
