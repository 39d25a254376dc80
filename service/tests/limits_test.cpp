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
  Held(net::io_context& ioc, unsigned short port) : socket(ioc) {
    socket.connect({net::ip::make_address("127.0.0.1"), port});
  }
  void write(const std::string& bytes) { net::write(socket, net::buffer(bytes)); }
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

}  // namespace
}  // namespace quillet::test
