#include "metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <stdexcept>
#include <thread>

#include "config.hpp"
#include "connection_limits.hpp"
#include "rate_limit.hpp"

namespace quillet {

namespace {

// Fixed notation, as Prometheus' own clients write bucket bounds ("0.0005", not "5e-04").
void number(std::string& out, double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void number(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

// A label's value, escaped as the format asks.
void label_value(std::string& out, std::string_view v) {
  out += '"';
  for (const char c : v) {
    if (c == '\\' || c == '"')
      (out += '\\') += c;
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  out += '"';
}

void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  ((((out += "# HELP ") += name) += ' ') += help) += '\n';
  ((((out += "# TYPE ") += name) += ' ') += type) += '\n';
}

// `labels` is empty or the inside of the braces: `route="…"`.
template <std::size_t N>
void histogram(std::string& out, std::string_view name, const std::string& labels, const std::array<double, N>& bounds,
               const std::array<std::atomic<std::uint64_t>, N + 1>& buckets, double sum) {
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= N; ++i) {
    cumulative += buckets[i].load(std::memory_order_relaxed);
    ((out += name) += "_bucket{") += labels;
    if (!labels.empty()) out += ',';
    out += "le=\"";
    if (i < N)
      number(out, bounds[i]);
    else
      out += "+Inf";
    out += "\"} ";
    number(out, cumulative);
    out += '\n';
  }
  const std::string braces = labels.empty() ? std::string() : '{' + labels + '}';
  ((out += name) += "_sum") += braces;
  out += ' ';
  number(out, sum);
  ((out += '\n') += name) += "_count";
  (out += braces) += ' ';
  number(out, cumulative);
  out += '\n';
}

void sample(std::string& out, std::string_view name, double value) {
  (out += name) += ' ';
  number(out, value);
  out += '\n';
}

// Descriptors in use: the entries of /proc/self/fd, less the one that reads them.
double open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  double n = 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n - 1;
}

double descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<double>(lim.rlim_cur);
}

}  // namespace

// ---- Recording -------------------------------------------------------------------------------------------

template <std::size_t N>
void Metrics::Histogram<N>::observe(const std::array<double, N>& bounds, double value, std::uint64_t counted) noexcept {
  const std::size_t i =
      static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin());
  buckets[i].fetch_add(1, std::memory_order_relaxed);
  sum.fetch_add(counted, std::memory_order_relaxed);
}

Metrics::Metrics() {
  route("unknown");
  route("web file");
  route("OPTIONS (preflight)");
}

Metrics::RouteId Metrics::route(const std::string& label, bool save) {
  std::lock_guard lock(mutex_);
  const std::size_t n = route_count_.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < n; ++i)
    if (labels_[i] == label) return static_cast<RouteId>(i);
  if (n == kMaxRoutes) return kUnknownRoute;
  labels_[n] = label;
  routes_[n].save = save;
  route_count_.store(n + 1, std::memory_order_release);
  return static_cast<RouteId>(n);
}

void Metrics::request(RouteId route, unsigned status, std::chrono::steady_clock::duration took) noexcept {
  RouteCounts& r = routes_[route < kMaxRoutes ? route : kUnknownRoute];
  add(r.by_status[std::min<unsigned>(status, r.by_status.size() - 1)], 1);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  const std::uint64_t micros = us > 0 ? static_cast<std::uint64_t>(us) : 0;
  r.latency.observe(kLatencyBounds, static_cast<double>(micros) / 1e6, micros);
  if (r.save && status >= 200 && status < 300) add(saves_, 1);
}

void Metrics::transaction(std::size_t jobs, bool committed) noexcept {
  if (committed)
    commit_jobs_.observe(kJobBounds, static_cast<double>(jobs), jobs);
  else
    add(rollbacks_, 1);
}

Metrics::Source::Source(const char* name, const char* help, std::function<double()> read)
    : name_(name), help_(help), read_(std::move(read)) {
  metrics().add_source(this);
}

Metrics::Source::~Source() {
  metrics().remove_source(this);
}

void Metrics::add_source(Source* s) {
  std::lock_guard lock(mutex_);
  sources_.push_back(s);
}

void Metrics::remove_source(Source* s) {
  // Under the lock a scrape reads the sources with: once this returns, no scrape reads this one.
  std::lock_guard lock(mutex_);
  sources_.erase(std::remove(sources_.begin(), sources_.end(), s), sources_.end());
}

Metrics& metrics() {
  static Metrics m;
  return m;
}

// ---- Exposition ------------------------------------------------------------------------------------------

std::string Metrics::exposition() const {
  std::string out;
  out.reserve(64 * 1024);
  const auto counter = [&](std::string_view name, std::string_view help, const std::atomic<std::uint64_t>& v) {
    header(out, name, "counter", help);
    sample(out, name, static_cast<double>(v.load(std::memory_order_relaxed)));
  };

  header(out, "quillet_build_info", "gauge", "The running service's version; always 1.");
  out += "quillet_build_info{version=";
  label_value(out, kServiceVersion);
  out += "} 1\n";

  std::lock_guard lock(mutex_);
  const std::size_t routes = route_count_.load(std::memory_order_acquire);
  header(out, "quillet_http_requests_total", "counter",
         "HTTP requests answered, by route (its pattern; \"unknown\" for paths and methods no route takes) and "
         "status.");
  for (std::size_t i = 0; i < routes; ++i)
    for (std::size_t status = 0; status < routes_[i].by_status.size(); ++status)
      if (const std::uint64_t n = routes_[i].by_status[status].load(std::memory_order_relaxed)) {
        out += "quillet_http_requests_total{route=";
        label_value(out, labels_[i]);
        out += ",status=\"";
        number(out, static_cast<std::uint64_t>(status));
        out += "\"} ";
        number(out, n);
        out += '\n';
      }
  header(out, "quillet_http_request_duration_seconds", "histogram",
         "Time from a request's last byte read to its answer handed to the socket, by route.");
  for (std::size_t i = 0; i < routes; ++i) {
    const auto& h = routes_[i].latency;
    // Only routes that have answered: some thirty routes of seventeen lines each would mostly say nothing.
    if (std::none_of(h.buckets.begin(), h.buckets.end(),
                     [](const auto& b) { return b.load(std::memory_order_relaxed); }))
      continue;
    std::string labels = "route=";
    label_value(labels, labels_[i]);
    histogram(out, "quillet_http_request_duration_seconds", labels, kLatencyBounds, h.buckets,
              static_cast<double>(h.sum.load(std::memory_order_relaxed)) / 1e6);
  }
  counter("quillet_document_saves_total",
          "Saves that replaced a document's title and content (edits and version restores), committed.", saves_);

  counter("quillet_realtime_events_sent_total",
          "Realtime messages (events, replays, keep-alives) written whole to a socket. Each message handed to a "
          "socket counts once, here or as dropped.",
          events_sent_);
  counter("quillet_realtime_events_dropped_total",
          "Realtime messages never written whole: let go with a socket that fell too far behind (a slow consumer) "
          "or whose connection ended, or given to one already closing.",
          events_dropped_);

  header(out, "quillet_database_transactions_total", "counter",
         "Store transactions by result: committed, or rolled back whole (every request in it failed with it).");
  std::uint64_t commits = 0;
  for (const auto& b : commit_jobs_.buckets) commits += b.load(std::memory_order_relaxed);
  out += "quillet_database_transactions_total{result=\"commit\"} ";
  number(out, commits);
  out += "\nquillet_database_transactions_total{result=\"rollback\"} ";
  number(out, rollbacks_.load(std::memory_order_relaxed));
  out += '\n';
  header(out, "quillet_database_commit_requests", "histogram",
         "Requests that shared one committed transaction (group commit).");
  histogram(out, "quillet_database_commit_requests", "", kJobBounds, commit_jobs_.buckets,
            static_cast<double>(commit_jobs_.sum.load(std::memory_order_relaxed)));
  counter("quillet_database_errors_total",
          "Store failures: transactions that failed whole (a statement outside a request's own error, the "
          "commit, a lost connection) and lost realtime listening connections.",
          database_errors_);
  counter("quillet_database_reconnects_total",
          "Connections to the database made again after one was lost (PostgreSQL).", database_reconnects_);

  // Sources of one name add up: each owner (a server, a hub) reports its own share.
  std::vector<const Source*> sorted(sources_.begin(), sources_.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Source* a, const Source* b) { return std::string_view(a->name_) < b->name_; });
  for (std::size_t i = 0; i < sorted.size();) {
    double total = 0;
    std::size_t j = i;
    for (; j < sorted.size() && std::string_view(sorted[j]->name_) == sorted[i]->name_; ++j)
      total += sorted[j]->read_();
    header(out, sorted[i]->name_, "gauge", sorted[i]->help_);
    sample(out, sorted[i]->name_, total);
    i = j;
  }

  header(out, "process_open_fds", "gauge", "Open file descriptors (connections, database files, sockets).");
  sample(out, "process_open_fds", open_descriptors());
  header(out, "process_max_fds", "gauge", "The limit on open file descriptors (soft).");
  sample(out, "process_max_fds", descriptor_limit());
  return out;
}

// ---- The listener ----------------------------------------------------------------------------------------

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Scrapers are one or two Prometheus servers, each asking once at a time: more at once from one address (an
// IPv6 host by its /64, as on the users' listener), or more than these in all, is someone else, and is closed.
constexpr std::size_t kMaxScrapes = 32;
constexpr unsigned kScrapesPerAddress = 4;
// A scraper sends its request as soon as it is connected: one whose head has not come this soon is let go, so
// that connections that say nothing cannot keep a scrape's place for long.
constexpr auto kScrapeHeadTimeout = std::chrono::seconds(2);
constexpr auto kScrapeWriteTimeout = std::chrono::seconds(10);  // for the answer to be taken
constexpr std::uint32_t kMaxRequestHead = 8 * 1024;             // a scraper's request is a line and a few headers

class Scrape : public std::enable_shared_from_this<Scrape> {
 public:
  Scrape(tcp::socket socket, ConnectionLimits::Slot slot) : stream_(std::move(socket)), slot_(std::move(slot)) {}

  void start() {
    parser_.header_limit(kMaxRequestHead);
    parser_.body_limit(0);
    stream_.expires_after(kScrapeHeadTimeout);
    http::async_read(stream_, buffer_, parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec) self->answer();
    });
  }

 private:
  void answer() {
    const auto& req = parser_.get();
    const std::string_view target = req.target();
    const std::string_view path = target.substr(0, target.find('?'));
    reply_.version(req.version());
    reply_.keep_alive(false);
    if (path != "/metrics") {
      reply_.result(http::status::not_found);
      reply_.set(http::field::content_type, "text/plain; charset=utf-8");
      reply_.body() = "此地址只提供 /metrics\n";
    } else if (req.method() != http::verb::get && req.method() != http::verb::head) {
      reply_.result(http::status::method_not_allowed);
      reply_.set(http::field::allow, "GET, HEAD");
    } else {
      reply_.result(http::status::ok);
      reply_.set(http::field::content_type, Metrics::kContentType);
      reply_.set(http::field::cache_control, "no-store");
      if (req.method() == http::verb::get) reply_.body() = metrics().exposition();
    }
    reply_.set(http::field::server, "quillet-service");
    reply_.prepare_payload();
    stream_.expires_after(kScrapeWriteTimeout);
    http::async_write(stream_, reply_, [self = shared_from_this()](beast::error_code, std::size_t) {
      beast::error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    });
  }

  beast::tcp_stream stream_;
  ConnectionLimits::Slot slot_;
  beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> parser_;
  http::response<http::string_body> reply_;
};

}  // namespace

struct MetricsListener::Impl {
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  ConnectionLimits limits{kMaxScrapes, kScrapesPerAddress, "metrics connections"};
  std::thread thread;

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted) return;
      if (!ec) {
        const auto peer = socket.remote_endpoint(ec);
        auto slot = limits.admit(address_key(ec ? std::string() : peer.address().to_string()));
        if (slot.refusal() == ConnectionLimits::Refusal::None)
          std::make_shared<Scrape>(std::move(socket), std::move(slot))->start();
        else
          socket.close(ec);
      }
      accept();
    });
  }
};

MetricsListener::MetricsListener(const ListenAddress& address) : impl_(std::make_unique<Impl>()) {
  const tcp::endpoint endpoint(net::ip::make_address(address.host), address.port);
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol());
  acceptor.set_option(net::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

MetricsListener::~MetricsListener() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

unsigned short MetricsListener::port() const {
  return impl_->acceptor.local_endpoint().port();
}

}  // namespace quillet
