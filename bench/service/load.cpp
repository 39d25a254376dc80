// Load generator for quillet-service on loopback. Starts the service on a fresh database and prints:
//  1. acknowledged saves per second of 2 KB documents from 100 concurrent clients;
//  2. fan-out latency from a PATCH on one session to the event on another, with 1,000 open sockets;
//  3. resident memory per idle socket with 10,000 sockets open.
// Usage: service_load PATH/TO/quillet-service [seconds-of-save-load [saves|fanout|idle]]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct Service {
  int pid = -1;
  unsigned short port = 0;
  std::string dir;

  explicit Service(const std::string& binary) {
    char tmpl[] = "/tmp/quillet-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid = fork();
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      execl(binary.c_str(), binary.c_str(), "serve", "--port", "0", "--data-dir", dir.c_str(), "--rate-limit-auth",
            "1000000", nullptr);
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    port = static_cast<unsigned short>(std::stoi(line.substr(line.rfind(':') + 1)));
  }
  ~Service() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
  }
  // CPU seconds the service has used so far, user and system.
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    double utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {
      if (i == 14) utime = std::stod(f);
      if (i == 15) {
        stime = std::stod(f);
        break;
      }
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  long rss_kb() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value;
    while (in >> key) {
      if (key == "VmRSS:") return in >> value, value;
      in.ignore(1 << 20, '\n');
    }
    return -1;
  }
};

Json call(unsigned short port, http::verb method, const std::string& path, const Json& body,
          const std::string& token = {}) {
  net::io_context ioc;
  beast::tcp_stream s(ioc);
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req(method, path, 11);
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  req.body() = body.dump();
  req.prepare_payload();
  http::write(s, req);
  beast::flat_buffer b;
  http::response<http::string_body> res;
  http::read(s, b, res);
  return Json::parse(res.body());
}

std::string sign_up(unsigned short port, const std::string& phone) {
  return call(port, http::verb::post, "/quillet/api/auth/register",
              {{"phone", phone}, {"password", "secret1"}})["token"];
}

std::string new_document(unsigned short port, const std::string& token) {
  return call(port, http::verb::post, "/quillet/api/documents", {{"title", "bench"}, {"type", "text"}},
              token)["document"]["id"];
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size())))];
}

// One keep-alive connection that saves its own document in a loop.
class Saver : public std::enable_shared_from_this<Saver> {
 public:
  Saver(net::io_context& ioc, unsigned short port, const std::string& token, const std::string& id,
        const std::string& content, std::atomic<long>& acked, std::atomic<bool>& stop)
      : stream_(ioc), port_(port), acked_(acked), stop_(stop) {
    req_ = {http::verb::patch, "/quillet/api/documents/" + id, 11};
    req_.set(http::field::host, "127.0.0.1");
    req_.set(http::field::content_type, "application/json");
    req_.set(http::field::authorization, "Bearer " + token);
    req_.body() = Json{{"title", "bench"}, {"content", content}}.dump();
    req_.prepare_payload();
  }
  void start() {
    stream_.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_),
                          [self = shared_from_this()](beast::error_code ec) {
                            if (!ec) self->write();
                          });
  }

 private:
  void write() {
    if (stop_) return;
    http::async_write(stream_, req_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec) self->read();
    });
  }
  void read() {
    res_ = {};
    http::async_read(stream_, buffer_, res_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (self->res_.result_int() == 200) ++self->acked_;
      self->write();
    });
  }
  beast::tcp_stream stream_;
  unsigned short port_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
  beast::flat_buffer buffer_;
  std::atomic<long>& acked_;
  std::atomic<bool>& stop_;
};

void bench_saves(const std::string& binary, int seconds) {
  constexpr int kClients = 100;
  Service service(binary);
  std::vector<std::pair<std::string, std::string>> clients;  // token, document
  for (int i = 0; i < 10; ++i) {
    const std::string token = sign_up(service.port, "1360000" + std::to_string(1000 + i));
    for (int d = 0; d < kClients / 10; ++d) clients.emplace_back(token, new_document(service.port, token));
  }
  const std::string content(2048, 'x');
  std::atomic<long> acked{0};
  std::atomic<bool> stop{false};
  net::io_context ioc;
  for (const auto& [token, id] : clients)
    std::make_shared<Saver>(ioc, service.port, token, id, content, acked, stop)->start();
  std::thread runner([&] { ioc.run(); });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up
  const long before = acked;
  const double cpu_before = service.cpu_seconds();
  const auto t0 = SteadyClock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long after = acked;
  const double cpu = service.cpu_seconds() - cpu_before;
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  stop = true;
  runner.join();
  std::printf(
      "saves: %d clients, 2 KB documents, durable (WAL, full sync): %.0f acknowledged saves/s over %.1f s, "
      "service CPU %.1f us per save\n",
      kClients, static_cast<double>(after - before) / elapsed, elapsed,
      cpu * 1e6 / static_cast<double>(after - before));
}

// A WebSocket that counts or times the messages it receives.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  using OnMessage = std::function<void()>;
  Listener(net::io_context& ioc, unsigned short port, std::string token, OnMessage on_message)
      : ws_(ioc), port_(port), token_(std::move(token)), on_message_(std::move(on_message)) {}
  void start(std::function<void()> on_open) {
    on_open_ = std::move(on_open);
    beast::get_lowest_layer(ws_).async_connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), [self = shared_from_this()](beast::error_code ec) {
          if (ec) return self->on_open_();
          self->ws_.async_handshake(
              "127.0.0.1",
              "/quillet/ws?token=" + self->token_ + "&product=quillet&platform=windows&version=0.1.5&build=106",
              [self](beast::error_code ec) {
                self->on_open_();
                if (!ec) self->read();
              });
        });
  }
  void close() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->buffer_.clear();
      if (self->on_message_) self->on_message_();
      self->read();
    });
  }
  websocket::stream<beast::tcp_stream> ws_;
  unsigned short port_;
  std::string token_;
  OnMessage on_message_;
  std::function<void()> on_open_;
  beast::flat_buffer buffer_;
};

void raise_descriptor_limit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

// Opens `n` sockets of `token` on `ioc` (run by the caller's thread) and waits until all are open.
std::vector<std::shared_ptr<Listener>> open_listeners(net::io_context& ioc, unsigned short port,
                                                      const std::string& token, int n,
                                                      const std::function<void(int)>& on_message) {
  std::vector<std::shared_ptr<Listener>> out;
  std::atomic<int> opened{0};
  for (int i = 0; i < n; ++i) {
    auto l = std::make_shared<Listener>(
        ioc, port, token, on_message ? std::function<void()>([on_message, i] { on_message(i); }) : nullptr);
    net::post(ioc, [l, &opened] { l->start([&opened] { ++opened; }); });
    out.push_back(l);
  }
  while (opened < n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return out;
}

// `listening` of the 1,000 sockets belong to the saving account's other session; the rest to another account.
void bench_fanout(const std::string& binary, int listening) {
  constexpr int kSockets = 1000, kSamples = 500;
  Service service(binary);
  const std::string phone = "13700000001";
  const std::string actor = sign_up(service.port, phone);
  const std::string listener = call(service.port, http::verb::post, "/quillet/api/auth/login",
                                    {{"phone", phone}, {"password", "secret1"}})["token"];
  const std::string id = new_document(service.port, actor);

  std::mutex m;
  std::condition_variable cv;
  int received = 0;
  SteadyClock::time_point first_at{}, last_at{};
  net::io_context ioc;
  auto guard = net::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  auto listeners =
      open_listeners(ioc, service.port, sign_up(service.port, "13700000002"), kSockets - listening, nullptr);
  auto more = open_listeners(ioc, service.port, listener, listening, [&](int) {
    std::lock_guard lock(m);
    if (++received == 1) first_at = SteadyClock::now();
    if (received == listening) {
      last_at = SteadyClock::now();
      cv.notify_all();
    }
  });
  listeners.insert(listeners.end(), more.begin(), more.end());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // sockets join after their token check

  net::io_context client_ioc;
  beast::tcp_stream s(client_ioc);
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), service.port));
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
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return received == listening; })) {
      std::printf("fan-out: sample %d incomplete (%d of %d)\n", i, received, listening);
      continue;
    }
    first.push_back(std::chrono::duration<double, std::milli>(first_at - t0).count());
    last.push_back(std::chrono::duration<double, std::milli>(last_at - t0).count());
  }
  for (auto& l : listeners) net::post(ioc, [l] { l->close(); });
  guard.reset();
  ioc.stop();
  runner.join();
  std::printf(
      "fan-out: PATCH to event, %d open sockets of which %d receive it, %zu samples: first p50 %.2f ms p99 %.2f ms; "
      "last p50 %.2f ms p99 %.2f ms\n",
      kSockets, listening, first.size(), percentile(first, 50), percentile(first, 99), percentile(last, 50),
      percentile(last, 99));
}

void bench_idle(const std::string& binary) {
  constexpr int kSockets = 10000;
  Service service(binary);
  const std::string token = sign_up(service.port, "13500000001");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long before = service.rss_kb();
  net::io_context ioc;
  auto guard = net::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  auto listeners = open_listeners(ioc, service.port, token, kSockets, nullptr);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long after = service.rss_kb();
  for (auto& l : listeners) net::post(ioc, [l] { l->close(); });
  guard.reset();
  ioc.stop();
  runner.join();
  std::printf("idle sockets: %d open, service RSS %ld KB -> %ld KB: %.1f KB per socket\n", kSockets, before, after,
              static_cast<double>(after - before) / kSockets);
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
    bench_fanout(argv[1], 1);
    bench_fanout(argv[1], 1000);
  }
  if (only.empty() || only == "idle") bench_idle(argv[1]);
}
