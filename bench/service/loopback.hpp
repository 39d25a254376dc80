#pragma once
// What the load generators share: the service started on a fresh data directory, one-shot HTTP calls,
// a WebSocket that counts what it receives, and a fan-out's reader and arrival times. Loopback only.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// In a child after fork: becomes the program args[0] with `args`, or ends with 127.
[[noreturn]] inline void exec_or_exit(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

struct Service {
  int pid = -1;
  unsigned short port = 0, admin_port = 0;
  std::string dir;

  // `keep_log`: the service's log goes to a file in its data directory, for `log()`, instead of stderr.
  // `extra`: more flags for `serve`.
  explicit Service(const std::string& binary, bool keep_log = false, std::vector<std::string> extra = {}) {
    char tmpl[] = "/tmp/quillet-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid = fork();
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      if (keep_log) freopen((dir + "/service.log").c_str(), "w", stderr);
      // Keep-alives would count as events where a reader counts frames; what is measured is the events.
      std::vector<std::string> args = {binary, "serve", "--port", "0", "--data-dir", dir, "--rate-limit-auth",
                                       "1000000", "--keepalive-interval", "3600",
                                       // every client of the benchmark is on loopback
                                       "--max-connections-per-address", "0"};
      args.insert(args.end(), extra.begin(), extra.end());
      exec_or_exit(args);
    }
    close(out[1]);
    // "listening on …", the metrics listener's line with --metrics-listen, then "admin on …".
    const auto port_of_next_line = [&] {
      std::string line;
      char c;
      while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
      if (line.rfind(':') == std::string::npos) throw std::runtime_error("service did not start: " + line);
      return std::make_pair(line, static_cast<unsigned short>(std::stoi(line.substr(line.rfind(':') + 1))));
    };
    port = port_of_next_line().second;
    while (admin_port == 0)
      if (const auto [line, at] = port_of_next_line(); line.rfind("admin on ", 0) == 0) admin_port = at;
    close(out[0]);
  }
  ~Service() {
    stop();
    std::filesystem::remove_all(dir);
  }
  // Ends the service as an operator would (SIGTERM); its data stays until this object goes.
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  std::string log() const {
    std::ifstream in(dir + "/service.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // CPU seconds the service has used so far, user and system; with `thread`, only its threads of that name
  // (0 when it names none so).
  double cpu_seconds(const std::string& thread = {}) const {
    const std::string proc = "/proc/" + std::to_string(pid);
    if (thread.empty()) return stat_cpu_seconds(proc + "/stat");
    double sum = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      if (std::getline(comm, name) && name == thread) sum += stat_cpu_seconds(task.path() / "stat");
    }
    return sum;
  }
  static double stat_cpu_seconds(const std::filesystem::path& stat) {
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.empty()) return 0;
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

// A request with a JSON body, as the clients send it (with a token when given).
inline http::request<http::string_body> json_request(http::verb method, const std::string& path, const Json& body,
                                                     const std::string& token = {}) {
  http::request<http::string_body> req(method, path, 11);
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  req.body() = body.dump();
  req.prepare_payload();
  return req;
}

// Sends `req` on `s` and returns the answer's body.
inline std::string round_trip(beast::tcp_stream& s, const http::request<http::string_body>& req) {
  http::write(s, req);
  beast::flat_buffer b;
  http::response<http::string_body> res;
  http::read(s, b, res);
  return res.body();
}

inline Json call(unsigned short port, http::verb method, const std::string& path, const Json& body,
                 const std::string& token = {}) {
  net::io_context ioc;
  beast::tcp_stream s(ioc);
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  return Json::parse(round_trip(s, json_request(method, path, body, token)));
}

// A save of document `id` with `content`, as a client sends it on a kept-alive connection.
inline http::request<http::string_body> save_request(const std::string& id, const std::string& token,
                                                     const std::string& content, const std::string& title = "t") {
  return json_request(http::verb::patch, "/quillet/api/documents/" + id, {{"title", title}, {"content", content}},
                      token);
}

inline std::string sign_up(unsigned short port, const std::string& phone) {
  return call(port, http::verb::post, "/quillet/api/auth/register",
              {{"phone", phone}, {"password", "secret1"}})["token"];
}

inline std::string new_document(unsigned short port, const std::string& token) {
  return call(port, http::verb::post, "/quillet/api/documents", {{"title", "bench"}, {"type", "text"}},
              token)["document"]["id"];
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size())))];
}

// One keep-alive connection that saves its own document in a loop. Each save changes the text, as every
// save a client sends does, so the service keeps the replaced text as a version each time.
class Saver : public std::enable_shared_from_this<Saver> {
 public:
  Saver(net::io_context& ioc, unsigned short port, const std::string& token, const std::string& id,
        const std::string& content, std::atomic<long>& acked, std::atomic<bool>& stop)
      : stream_(ioc),
        port_(port),
        req_(save_request(id, token, content, "bench")),
        counter_at_(req_.body().find("\"content\":\"") + 11),
        acked_(acked),
        stop_(stop) {}
  void start() {
    stream_.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_),
                          [self = shared_from_this()](beast::error_code ec) {
                            if (!ec) self->write();
                          });
  }

 private:
  void write() {
    if (stop_) return;
    // The text's first 8 characters count the saves: the text changes and keeps its length.
    char counter[16];
    std::snprintf(counter, sizeof counter, "%08ld", ++saves_ % 100000000);
    req_.body().replace(counter_at_, 8, counter, 8);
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
  std::size_t counter_at_;
  long saves_ = 0;
  http::response<http::string_body> res_;
  beast::flat_buffer buffer_;
  std::atomic<long>& acked_;
  std::atomic<bool>& stop_;
};

// One saving client: its token, its document and the port of the instance it talks to.
struct SaveClient {
  std::string token, document;
  unsigned short port;
};

struct SaveRun {
  long saves;                // acknowledged during the measured time
  double seconds;            // the measured time
  double cpu_seconds;        // what `cpu_seconds` reported for that time
  double store_cpu_seconds;  // and `store_cpu_seconds` (0 without it)
};

// Every client saves a 2 KB text in a loop; after a second's warm-up, counts the acknowledged saves for
// `seconds` and the CPU `cpu_seconds` (and `store_cpu_seconds`, when given) report meanwhile.
inline SaveRun run_saves(const std::vector<SaveClient>& clients, int seconds,
                         const std::function<double()>& cpu_seconds,
                         const std::function<double()>& store_cpu_seconds = {}) {
  const auto store_cpu = [&] { return store_cpu_seconds ? store_cpu_seconds() : 0.0; };
  const std::string content(2048, 'x');
  std::atomic<long> acked{0};
  std::atomic<bool> stop{false};
  net::io_context ioc;
  for (const auto& client : clients)
    std::make_shared<Saver>(ioc, client.port, client.token, client.document, content, acked, stop)->start();
  std::thread runner([&] { ioc.run(); });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up
  const long before = acked;
  const double cpu_before = cpu_seconds(), store_before = store_cpu();
  const auto t0 = SteadyClock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long after = acked;
  const double cpu = cpu_seconds() - cpu_before, store = store_cpu() - store_before;
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  stop = true;
  runner.join();
  return {after - before, elapsed, cpu, store};
}

// A WebSocket that counts or times the messages it receives.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  using OnMessage = std::function<void()>;
  Listener(net::io_context& ioc, unsigned short port, std::string token, OnMessage on_message)
      : ws_(ioc), port_(port), token_(std::move(token)), on_message_(std::move(on_message)) {}
  // `source`: the loopback address to connect from, so that more sockets fit than one address has ports.
  void start(std::function<void()> on_open, const net::ip::address& source = {}) {
    on_open_ = std::move(on_open);
    if (!source.is_unspecified()) {
      beast::error_code ec;
      auto& socket = beast::get_lowest_layer(ws_).socket();
      socket.open(tcp::v4(), ec);
      socket.bind({source, 0}, ec);
    }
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
  // Gives up the open socket's descriptor (its pending read ends), for a reader of its own; -1 if not open.
  // On the socket's own thread.
  int release() {
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    return socket.is_open() ? socket.release(ec) : -1;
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

// Opens `n` sockets of `token` on `ioc` (run by the caller's thread), a bounded number at a time so the
// listen queue does not overflow, and waits until each is open or failed. Where more than 20,000 are asked,
// or whenever `first_source` is given, each 20,000 come from the next loopback address (127.0.0.2 or
// `first_source` on), so that one address's ephemeral ports do not run out.
inline std::vector<std::shared_ptr<Listener>> open_listeners(net::io_context& ioc, unsigned short port,
                                                             const std::string& token, int n,
                                                             const std::function<void(int)>& on_message,
                                                             std::uint32_t first_source = 0) {
  static constexpr int kInFlight = 256, kPerSource = 20000;
  std::vector<std::shared_ptr<Listener>> out;
  for (int i = 0; i < n; ++i)
    out.push_back(std::make_shared<Listener>(
        ioc, port, token, on_message ? std::function<void()>([on_message, i] { on_message(i); }) : nullptr));
  // Runs on the client's thread; it copies what it needs, as the last calls may outlive this frame.
  std::atomic<int> opened{0};
  auto next = std::make_shared<std::function<void(int)>>();
  if (first_source == 0 && n > kPerSource) first_source = 0x7f000002u;
  *next = [&opened, list = out.data(), n, next, first_source](int i) {
    if (i >= n) return;
    const auto source = first_source ? net::ip::make_address_v4(first_source + static_cast<unsigned>(i / kPerSource))
                                     : net::ip::address_v4();
    list[i]->start(
        [&opened, next] {
          const int done = ++opened;
          (*next)(done + kInFlight - 1);
        },
        source);
  };
  net::post(ioc, [n, next] {
    for (int i = 0; i < std::min(n, kInFlight); ++i) (*next)(i);
  });
  while (opened < n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  net::post(ioc, [next] { *next = nullptr; });  // breaks the cycle of the starter holding itself
  return out;
}

// When the first and the last of `expected` messages arrived since `reset`; fed from the reading thread.
struct Arrivals {
  std::mutex m;
  std::condition_variable cv;
  int expected = 0, received = 0;
  SteadyClock::time_point first_at{}, last_at{};
  std::vector<double> first, last;  // ms from each sample's start

  void reset() {
    std::lock_guard lock(m);
    received = 0;
  }
  void arrived() {
    std::lock_guard lock(m);
    if (++received == 1) first_at = SteadyClock::now();
    if (received == expected) {
      last_at = SteadyClock::now();
      cv.notify_all();
    }
  }
  void record(const char* what, int sample, SteadyClock::time_point t0) {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return received == expected; })) {
      std::printf("%s: sample %d incomplete (%d of %d)\n", what, sample, received, expected);
      return;
    }
    first.push_back(std::chrono::duration<double, std::milli>(first_at - t0).count());
    last.push_back(std::chrono::duration<double, std::milli>(last_at - t0).count());
  }
};

// Reads the WebSocket messages of open sockets straight from their descriptors, on one thread of its own
// with epoll: where many sockets of one client receive the same event, Beast's composed reads (about 12 us
// a message here) would make the reading client, not the sender, set when the last one arrives.
// `on_message(i)` for each whole data message on the i-th socket; ping and other control frames are skipped.
class FrameReader {
 public:
  FrameReader(net::io_context& ioc, const std::vector<std::shared_ptr<Listener>>& listeners,
              std::function<void(int)> on_message)
      : on_message_(std::move(on_message)), epoll_(epoll_create1(EPOLL_CLOEXEC)), wake_(eventfd(0, EFD_CLOEXEC)) {
    std::promise<void> released;
    net::post(ioc, [&] {
      for (auto& l : listeners) fds_.push_back(l->release());
      released.set_value();
    });
    released.get_future().wait();
    pending_.resize(fds_.size());
    add(wake_, -1);
    for (std::size_t i = 0; i < fds_.size(); ++i)
      if (fds_[i] >= 0) add(fds_[i], static_cast<int>(i));
    thread_ = std::thread([this] { run(); });
  }
  ~FrameReader() {
    const std::uint64_t one = 1;
    if (write(wake_, &one, sizeof one) != sizeof one) std::abort();
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
    ::close(wake_);
    ::close(epoll_);
  }

 private:
  void add(int fd, int index) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = static_cast<std::uint64_t>(static_cast<std::int64_t>(index));
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
  }
  void run() {
    std::vector<epoll_event> events(256);
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      for (int k = 0; k < n; ++k) {
        const auto index = static_cast<std::int64_t>(events[k].data.u64);
        if (index < 0) return;
        const int fd = fds_[index];
        const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
          if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
          epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
          continue;
        }
        std::string& pending = pending_[index];
        pending.append(buffer.data(), static_cast<std::size_t>(got));
        take_frames(pending, static_cast<int>(index));
      }
    }
  }
  // Counts and drops the whole frames at the front of `pending`, leaving a partial one.
  void take_frames(std::string& pending, int index) {
    std::size_t at = 0;
    for (;;) {
      const auto* p = reinterpret_cast<const unsigned char*>(pending.data()) + at;
      const std::size_t left = pending.size() - at;
      if (left < 2) break;
      std::size_t head = 2, length = p[1] & 0x7f;
      const std::size_t length_bytes = length == 126 ? 2 : length == 127 ? 8 : 0;
      head += length_bytes + ((p[1] & 0x80) ? 4 : 0);
      if (left < head) break;
      if (length_bytes) {
        length = 0;
        for (std::size_t i = 0; i < length_bytes; ++i) length = (length << 8) | p[2 + i];
      }
      if (left - head < length) break;
      const bool final_data = (p[0] & 0x80) && (p[0] & 0x0f) < 8;
      if (final_data) on_message_(index);
      at += head + length;
    }
    pending.erase(0, at);
  }

  std::function<void(int)> on_message_;
  int epoll_, wake_;
  std::vector<int> fds_;
  std::vector<std::string> pending_;
  std::thread thread_;
};

inline void raise_descriptor_limit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace bench
