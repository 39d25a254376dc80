// Slow, greedy and too many clients: each is let go or refused cleanly, and everyone else is still served.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <thread>

#include "harness.hpp"

namespace quillet::test {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

const std::string kHealth = "GET /quillet/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// A plain connection held open by the test.
struct Held {
  // A `receive_buffer` (bytes) stands for a client that reads slowly, or not at all.
  Held(net::io_context& ioc, unsigned short port, int receive_buffer = 0) : socket(ioc) {
    if (receive_buffer > 0) {
      socket.open(tcp::v4());
      socket.set_option(net::socket_base::receive_buffer_size(receive_buffer));
    }
    socket.connect({net::ip::make_address("127.0.0.1"), port});
  }
  void write(const std::string& bytes) { net::write(socket, net::buffer(bytes)); }
  // How many bytes arrived within `wait`, without taking them.
  std::size_t available_within(std::chrono::milliseconds wait) {
    std::this_thread::sleep_for(wait);
    return socket.available();
  }
  // What arrives until it holds `until`, or the service closes the connection.
  std::string read_until(const std::string& until) {
    std::string out;
    char buf[65536];
    boost::system::error_code ec;
    std::size_t from = 0;  // where `until` may begin in what is new
    while (!ec && out.find(until, from) == std::string::npos) {
      from = out.size() >= until.size() ? out.size() - until.size() + 1 : 0;
      out.append(buf, socket.read_some(net::buffer(buf), ec));
    }
    return out;
  }
  // What arrives until the service closes the connection.
  std::string read_all() {
    std::string out;
    char buf[4096];
    boost::system::error_code ec;
    while (!ec) out.append(buf, socket.read_some(net::buffer(buf), ec));
    return out;
  }
  tcp::socket socket;
};

// Polls `ok` for up to three seconds: the service notices a closed connection on its next read.
bool eventually(const std::function<bool()>& ok) {
  for (int i = 0; i < 30; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(Limits, AHalfSentHeadIsDroppedAtItsDeadlineWhileAnIdleConnectionWaits) {
  ServiceProcess service({"--head-timeout", "1"});
  net::io_context ioc;
  Held slow(ioc, service.port()), idle(ioc, service.port());
  slow.write("GET /quillet/hea");
  const auto t0 = SteadyClock::now();
  slow.read_all();  // returns when the service closes
  EXPECT_LT(SteadyClock::now() - t0, std::chrono::seconds(10))
      << "a head begun and never finished must not hold the connection for the whole idle time";

  // Saying nothing at all is keep-alive, not a slow head: past the head deadline it is still served.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  idle.write(kHealth);
  EXPECT_EQ(idle.read_all().substr(0, 12), "HTTP/1.1 200");
}

TEST(Limits, ConnectionsFromOneAddressAreCappedWhenAsked) {
  ServiceProcess service({"--max-connections-per-address", "3"});
  net::io_context ioc;
  std::vector<std::unique_ptr<Held>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<Held>(ioc, service.port()));
  const std::string refused = service.raw(kHealth);
  EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 429") << refused;
  EXPECT_NE(refused.find("\"RATE_LIMITED\""), std::string::npos);

  // The held ones are still served, and a place that is given up is free again.
  held[0]->write(kHealth);
  EXPECT_EQ(held[0]->read_all().substr(0, 12), "HTTP/1.1 200");
  held.erase(held.begin());
  EXPECT_TRUE(eventually([&] { return service.raw(kHealth).substr(0, 12) == "HTTP/1.1 200"; }));
}

TEST(Limits, PastTheDescriptorLimitASocketIsRefusedAndTheOthersGoOn) {
  ServiceProcess service({}, 128);
  const std::string token = service.sign_up(unique_phone());
  std::vector<std::unique_ptr<WsClient>> sockets;
  bool refused = false;
  for (int i = 0; i < 128 && !refused; ++i) {
    auto ws = std::make_unique<WsClient>(service.port(), token);
    refused = !ws->connected();
    if (!refused) sockets.push_back(std::move(ws));
  }
  ASSERT_TRUE(refused) << "128 descriptors cannot hold 128 sockets and the database";
  ASSERT_GT(sockets.size(), 32u);
  const std::string answer = service.raw(kHealth);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 503") << answer;
  EXPECT_NE(answer.find("\"UNAVAILABLE\""), std::string::npos);

  // Two sockets leave; a request fits again, and its event reaches the oldest and the newest socket.
  sockets.resize(sockets.size() - 2);
  ASSERT_TRUE(eventually([&] { return service.raw(kHealth).substr(0, 12) == "HTTP/1.1 200"; }));
  const auto r = service.send("POST", "/quillet/api/clipboard", Json{{"content", "still here"}}, token);
  ASSERT_EQ(r.status, 201) << r.body;
  for (WsClient* ws : {sockets.front().get(), sockets.back().get()}) {
    const auto msg = ws->next();
    ASSERT_TRUE(msg);
    EXPECT_EQ((*msg)["item"]["content"], "still here");
  }
}

// An account whose documents hold `count` texts of `bytes` each.
std::string account_with_documents(const ServiceProcess& service, int count, std::size_t bytes) {
  const std::string token = service.sign_up(unique_phone());
  for (int i = 0; i < count; ++i) {
    const Reply r =
        service.send("POST", "/quillet/api/documents",
                     Json{{"title", std::to_string(i)}, {"content", std::string(bytes, 'a' + i % 26)}}, token);
    EXPECT_EQ(r.status, 201u) << r.body.substr(0, 200);
  }
  return token;
}

std::string list_request(const std::string& token) {
  return "GET /quillet/api/documents HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
}

// The list goes out a few documents at a time, as they are read: however large the account, the service holds
// a few copies of a document's text for it (a few more on PostgreSQL, whose connections keep their buffers), not
// the whole answer (64 MB here, which it held at least twice over before).
TEST(Limits, AListOfLargeDocumentsTakesTheServiceAFewDocumentsMemory) {
  constexpr int kDocuments = 64;
  constexpr std::size_t kBytes = 1024 * 1024;
  ServiceProcess service;
  const std::string token = account_with_documents(service, kDocuments, kBytes);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  service.reset_peak_memory();
  const long before = service.memory_kb();
  const Reply list = service.get("/quillet/api/documents", token);
  const long grew = service.peak_memory_kb() - before;
  ASSERT_EQ(list.status, 200u);
  EXPECT_EQ(list.json()["documents"].size(), static_cast<std::size_t>(kDocuments));
  EXPECT_GT(list.body.size(), kDocuments * kBytes);
  EXPECT_LT(grew, static_cast<long>(kDocuments * kBytes / 1024 / 2))
      << "the list took " << grew << " KB more at its peak, for " << kDocuments * kBytes / 1024 << " KB of text";
}

// Each list holds a piece of its account's texts until its client takes it, so an account's lists run two at a
// time, the next ones wait their turn, and past twenty waiting they are refused; another account is not held up.
TEST(Limits, AnAccountsListsRunTwoAtATimeAndWaitOrAreRefusedBeyond) {
  ServiceProcess service;
  // More than the kernel's buffers of a connection hold, so that a client that does not read stalls its list.
  const std::string token = account_with_documents(service, 4, 2 * 1024 * 1024);
  net::io_context ioc;
  const auto connect = [&](int receive_buffer) {
    auto held = std::make_unique<Held>(ioc, service.port(), receive_buffer);
    held->write(list_request(token));
    return held;
  };
  std::vector<std::unique_ptr<Held>> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(connect(4096));
    char head[12];
    net::read(stalled.back()->socket, net::buffer(head));  // its answer has begun: it holds a turn
    ASSERT_EQ(std::string(head, 12), "HTTP/1.1 200");
  }
  std::vector<std::unique_ptr<Held>> waiting;
  for (int i = 0; i < 20; ++i) waiting.push_back(connect(0));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // for all of them to have come to their turn's wait
  const std::string refused = service.raw(list_request(token), "}");
  EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 429") << refused.substr(0, 300);
  EXPECT_NE(refused.find("\"RATE_LIMITED\""), std::string::npos);
  EXPECT_EQ(service.get("/quillet/api/documents", service.sign_up(unique_phone())).status, 200u);
  for (const auto& w : waiting)
    EXPECT_EQ(w->available_within(std::chrono::milliseconds(50)), 0u)
        << "a third list of the account was answered while two stalled";

  // Turns end with their connections: the waiting ones given up go through theirs at once, in whatever order
  // they came to wait, and the one still there is answered.
  waiting.resize(1);
  stalled.clear();
  const std::string answer = waiting.front()->read_until("\r\n0\r\n\r\n");  // the last chunk
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer.substr(0, 300);
}

}  // namespace
}  // namespace quillet::test
