// Soak: one service under steady churn for a long time (30 minutes unless told), loopback only.
// 1,000 sockets of 10 accounts, a tenth of them reconnecting every minute; 100 clients saving 2 KB
// documents once a second each; a clipboard item every few seconds; every minute the sessions of one account
// revoked (its sockets closed, its clients signed in again). Prints the service's resident memory, open
// descriptors and SQLite file and WAL sizes every minute, and passes when the peaks of memory and descriptors
// in the second half stay within 10 % of the first half's, the WAL does not grow in the second half, and
// every acknowledged save is on disk once the service has stopped.
// Usage: service_soak PATH/TO/quillet-service [minutes]
#include <sqlite3.h>

#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "../service/loopback.hpp"

using namespace bench;

namespace {

constexpr int kAccounts = 10, kSockets = 1000, kSavers = 100;
const std::string kPassword = "secret1";

std::string phone_of(int account) { return "1370000" + std::to_string(1000 + account); }

// Each account's current token: replaced after its sessions are revoked.
class Tokens {
 public:
  std::string get(int account) {
    std::lock_guard lock(m_);
    return tokens_[account];
  }
  void set(int account, std::string token) {
    std::lock_guard lock(m_);
    tokens_[account] = std::move(token);
  }

 private:
  std::mutex m_;
  std::map<int, std::string> tokens_;
};

std::string login(unsigned short port, int account) {
  return call(port, http::verb::post, "/quillet/api/auth/login", {{"phone", phone_of(account)}, {"password", kPassword}})
      ["token"];
}

// Saves its own document once a second over a keep-alive connection; remembers the last save acknowledged.
class PacedSaver : public std::enable_shared_from_this<PacedSaver> {
 public:
  PacedSaver(net::io_context& ioc, unsigned short port, Tokens& tokens, int account, std::string id)
      : ioc_(ioc), timer_(ioc), port_(port), tokens_(tokens), account_(account), id_(std::move(id)) {}

  void start() { tick(); }
  void stop() {
    net::post(ioc_, [self = shared_from_this()] {
      self->stopped_ = true;
      self->timer_.cancel();
    });
  }
  const std::string& id() const { return id_; }
  long acked() const { return acked_.load(); }
  long saves() const { return saves_.load(); }

 private:
  void tick() {
    if (stopped_) return;
    timer_.expires_after(std::chrono::seconds(1));
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->save();
    });
  }
  void save() {
    const long n = next_++;
    req_ = save_request(id_, tokens_.get(account_), std::to_string(n) + ":" + std::string(2048, 'x'), "soak");
    auto self = shared_from_this();
    auto send = [self, n] {
      http::async_write(*self->stream_, self->req_, [self, n](beast::error_code ec, std::size_t) {
        if (ec) return self->reconnect();
        self->res_ = {};
        http::async_read(*self->stream_, self->buffer_, self->res_, [self, n](beast::error_code ec, std::size_t) {
          if (ec) return self->reconnect();
          if (self->res_.result_int() == 200) {
            self->acked_ = n;
            ++self->saves_;
          }
          self->tick();
        });
      });
    };
    if (stream_) return send();
    stream_.emplace(ioc_);
    stream_->async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_),
                           [self, send](beast::error_code ec) {
                             if (ec) return self->reconnect();
                             send();
                           });
  }
  void reconnect() {
    stream_.reset();
    buffer_.clear();
    tick();
  }

  net::io_context& ioc_;
  net::steady_timer timer_;
  unsigned short port_;
  Tokens& tokens_;
  int account_;
  std::string id_;
  std::optional<beast::tcp_stream> stream_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
  beast::flat_buffer buffer_;
  long next_ = 1;
  std::atomic<long> acked_{0}, saves_{0};
  bool stopped_ = false;
};

long file_size(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<long>(n);
}

long open_descriptors(int pid) {
  long n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) n += !e.path().empty();
  return n;
}

struct Sample {
  long rss_kb, fds, db, wal;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH/TO/quillet-service [minutes]\n", argv[0]);
    return 2;
  }
  const int minutes = argc > 2 ? std::max(2, std::atoi(argv[2])) : 30;
  raise_descriptor_limit();
  Service service(argv[1]);
  const std::string admin_key = [&] {
    std::ifstream in(service.dir + "/admin.key");
    std::string k;
    in >> k;
    return k;
  }();
  Tokens tokens;
  for (int a = 0; a < kAccounts; ++a) {
    sign_up(service.port, phone_of(a));
    tokens.set(a, login(service.port, a));
  }
  net::io_context ioc;  // before what uses it, so that it goes last
  std::vector<std::shared_ptr<PacedSaver>> savers;
  auto guard = net::make_work_guard(ioc);
  for (int i = 0; i < kSavers; ++i)
    savers.push_back(std::make_shared<PacedSaver>(ioc, service.port, tokens, i % kAccounts,
                                                  new_document(service.port, tokens.get(i % kAccounts))));
  std::thread runner([&] { ioc.run(); });
  for (auto& s : savers) net::post(ioc, [s] { s->start(); });

  // The sockets, touched only on the client's thread; socket i belongs to account i % kAccounts.
  std::vector<std::shared_ptr<Listener>> sockets(kSockets);
  std::atomic<long> events{0};
  auto open_socket = [&](int i) {
    sockets[i] = std::make_shared<Listener>(ioc, service.port, tokens.get(i % kAccounts), [&events] { ++events; });
    sockets[i]->start([] {});
  };
  auto reopen = [&](const std::vector<int>& which) {
    std::promise<void> done;
    net::post(ioc, [&] {
      for (int i : which) {
        if (sockets[i]) sockets[i]->close();
        open_socket(i);
      }
      done.set_value();
    });
    done.get_future().wait();
  };
  std::vector<int> all(kSockets);
  for (int i = 0; i < kSockets; ++i) all[i] = i;
  reopen(all);

  std::mt19937 random(7);
  std::vector<Sample> samples;
  std::printf("soak: %d minutes, %d sockets of %d accounts, %d saving clients\n", minutes, kSockets, kAccounts,
              kSavers);
  std::printf("minute  rss KB  descriptors  db KB  wal KB  saves  events\n");
  const auto t0 = SteadyClock::now();
  for (int minute = 1; minute <= minutes; ++minute) {
    // A clipboard item every 5 s from a changing account, then the minute's churn.
    for (int tick = 0; tick < 12; ++tick) {
      const int a = static_cast<int>(random() % kAccounts);
      call(service.port, http::verb::post, "/quillet/api/clipboard",
           {{"content", "clip " + std::to_string(minute) + "." + std::to_string(tick)}, {"sourceDeviceId", "soak"}},
           tokens.get(a));
      std::this_thread::sleep_until(t0 + std::chrono::seconds(60 * (minute - 1) + 5 * (tick + 1)));
    }
    std::vector<int> churn;
    for (int k = 0; k < kSockets / 10; ++k) churn.push_back(static_cast<int>(random() % kSockets));
    // One account's sessions are revoked: its clients sign in again and its sockets come back with the new token.
    const int revoked = minute % kAccounts;
    call(service.admin_port, http::verb::post, "/quillet/admin/accounts/revoke", {{"phone", phone_of(revoked)}},
         admin_key);
    tokens.set(revoked, login(service.port, revoked));
    for (int i = revoked; i < kSockets; i += kAccounts) churn.push_back(i);
    reopen(churn);

    long saves = 0;
    for (const auto& s : savers) saves += s->saves();
    const Sample sample{service.rss_kb(), open_descriptors(service.pid), file_size(service.dir + "/quillet.db") / 1024,
                        file_size(service.dir + "/quillet.db-wal") / 1024};
    samples.push_back(sample);
    std::printf("%6d  %6ld  %11ld  %5ld  %6ld  %5ld  %6ld\n", minute, sample.rss_kb, sample.fds, sample.db, sample.wal,
                saves, events.load());
    std::fflush(stdout);
  }

  // The client winds down by running out of work: savers stop after their request in flight, sockets close,
  // and no handler is left for the event loop's destructor.
  for (auto& s : savers) s->stop();
  net::post(ioc, [&] {
    for (auto& s : sockets) s->close();
  });
  guard.reset();
  runner.join();
  service.stop();

  // Every acknowledged save is on disk: the stored counter is at least the last one acknowledged.
  sqlite3* db = nullptr;
  sqlite3_open_v2((service.dir + "/quillet.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* read = nullptr;
  // A document's current text is the one its row names.
  if (sqlite3_prepare_v2(db,
                         "SELECT t.content FROM documents d JOIN document_texts t "
                         "ON t.document_id = d.id AND t.slot = d.slot WHERE d.id = ?",
                         -1, &read, nullptr) != SQLITE_OK) {
    std::printf("soak: cannot read the store: %s\nsoak: FAIL\n", sqlite3_errmsg(db));
    return 1;
  }
  int lost = 0;
  for (const auto& s : savers) {
    sqlite3_bind_text(read, 1, s->id().c_str(), -1, SQLITE_TRANSIENT);
    const long stored =
        sqlite3_step(read) == SQLITE_ROW ? std::atol(reinterpret_cast<const char*>(sqlite3_column_text(read, 0))) : -1;
    sqlite3_reset(read);
    if (stored < s->acked()) ++lost;
  }
  sqlite3_finalize(read);
  sqlite3_close(db);

  // Flat: the peak of the second half of the minutes (minute 1, the warm-up, in the first) within 10 % of
  // the first half's. A leak raises the peaks; a sample taken amid a minute's reconnects only dips.
  auto peaks = [&samples](long Sample::*field) {
    std::pair<long, long> out{0, 0};
    for (std::size_t i = 0; i < samples.size(); ++i) {
      long& peak = i < samples.size() / 2 ? out.first : out.second;
      peak = std::max(peak, samples[i].*field);
    }
    return out;
  };
  const auto rss = peaks(&Sample::rss_kb), fds = peaks(&Sample::fds), wal = peaks(&Sample::wal);
  auto flat = [](std::pair<long, long> p) { return p.second <= p.first + p.first / 10; };
  const bool rss_ok = flat(rss), fds_ok = flat(fds);
  const bool wal_ok = wal.second <= wal.first + wal.first / 10 + 64;
  std::printf(
      "memory %s (peaks %ld then %ld KB), descriptors %s (peaks %ld then %ld), WAL %s (largest %ld KB "
      "then %ld KB), acknowledged saves lost: %d of %d documents\n",
      rss_ok ? "flat" : "NOT flat", rss.first, rss.second, fds_ok ? "flat" : "NOT flat", fds.first, fds.second,
      wal_ok ? "bounded" : "GROWING", wal.first, wal.second, lost, kSavers);
  const bool pass = rss_ok && fds_ok && wal_ok && lost == 0;
  std::printf("soak: %s\n", pass ? "PASS" : "FAIL");
  return pass ? 0 : 1;
}
