// Hostile and broken input: each gets a clear JSON error, nothing is stored wrongly, others are still served.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.hpp"

namespace quillet::test {
namespace {

// One service and one account serve the whole suite, so the tests share what is stored: one of
// them expects an empty document list, and a test that creates a document has to delete it again,
// whatever order they run in.
class BadInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service = new ServiceProcess();
    token = new std::string(service->sign_up(unique_phone()));
  }
  static void TearDownTestSuite() {
    delete token;
    delete service;
  }
  static ServiceProcess* service;
  static std::string* token;
};
ServiceProcess* BadInput::service = nullptr;
std::string* BadInput::token = nullptr;

TEST_F(BadInput, RequestsAreRefusedWithTheirCode) {
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    unsigned status;
    const char* code;
  };
  // Rows run from bodies that are not JSON, not an object, badly typed or encoded, or short of a
  // field (400), through ids and paths that match nothing (404), to a known path with an
  // unsupported method (405) and a WebSocket path asked for without an upgrade (400).
  const Case cases[] = {
      {"POST", "/quillet/api/documents", "{not json", 400, "BAD_REQUEST"},
      {"POST", "/quillet/api/documents", "[1,2]", 400, "BAD_REQUEST"},
      {"POST", "/quillet/api/documents", "\"text\"", 400, "BAD_REQUEST"},
      {"POST", "/quillet/api/documents", "", 400, "BAD_REQUEST"},
      {"POST", "/quillet/api/documents", R"({"title":1,"type":"text"})", 400, "BAD_REQUEST"},
      {"POST", "/quillet/api/documents", "{\"title\":\"\xff\xfe\",\"type\":\"text\"}", 400, "BAD_REQUEST"},
      {"POST", "/quillet/api/clipboard", R"({"sourceDeviceId":"d"})", 400, "BAD_REQUEST"},
      {"POST", "/quillet/api/auth/login", R"({"phone":null,"password":"x"})", 400, "BAD_REQUEST"},
      {"PATCH", "/quillet/api/documents/a%2Fb", R"({"title":"x"})", 404, "NOT_FOUND"},
      {"PATCH", "/quillet/api/documents/..", R"({"title":"x"})", 404, "NOT_FOUND"},
      {"PATCH", "/quillet/api/documents/%27%20OR%201%3D1--", R"({"title":"x"})", 404, "NOT_FOUND"},
      {"DELETE", "/quillet/api/documents/a/b", "", 404, "NOT_FOUND"},
      {"DELETE", "/quillet/api/documents/%zz", "", 404, "NOT_FOUND"},
      {"GET", "/quillet/api/nothing-here", "", 404, "NOT_FOUND"},
      {"PUT", "/quillet/api/documents", "{}", 405, "METHOD_NOT_ALLOWED"},
      {"GET", "/quillet/ws", "", 400, "BAD_REQUEST"},
  };
  for (const auto& c : cases) {
    // The token is valid in each row, so a refusal comes from the input and not from a missing
    // sign-in.
    const auto r = service->request(c.method, c.path, c.body,
                                    {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, c.status) << c.method << ' ' << c.path << ' ' << c.body;
    EXPECT_EQ(r.json()["error"], c.code) << c.path;
    EXPECT_TRUE(r.json()["message"].is_string());
  }
  // The status alone would not show a document stored before the refusal; the list does.
  EXPECT_EQ(service->get("/quillet/api/documents", *token).json()["documents"], Json::array());
}

TEST_F(BadInput, SqlLookingTextIsStoredVerbatim) {
  const std::string text = "'); DROP TABLE documents; -- \" \\ \0 end";
  const std::string title = "Robert'); DELETE FROM accounts;--";
  const Json doc = service->send("POST", "/quillet/api/documents", Json{{"title", title}, {"type", "text"}}, *token)
                       .json()["document"];
  service->send("PATCH", "/quillet/api/documents/" + doc["id"].get<std::string>(),
                Json{{"title", title}, {"content", std::string(text.data(), text.size() + 4)}}, *token);
  // Index 0 is enough only because this document is the account's only one.
  const Json stored = service->get("/quillet/api/documents", *token).json()["documents"][0];
  EXPECT_EQ(stored["title"], title);
  EXPECT_EQ(stored["content"], std::string(text.data(), text.size() + 4));
  // Leaves the list empty again for the refusal test, which would fail if it ran after this one.
  service->request("DELETE", "/quillet/api/documents/" + doc["id"].get<std::string>(), {},
                   {{"Authorization", "Bearer " + *token}});
}

TEST_F(BadInput, BrokenHttpGetsAnErrorAndTheServiceGoesOn) {
  const std::pair<std::string, const char*> cases[] = {
      {"NONSENSE\r\n\r\n", "400"},
      {"GET /quillet/health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", "431"},
      {"GET /quillet/health HTTP/1.1\r\nHost: x\r\n" +
           [] {  // short lines: the limit is on the whole head
             std::string lines;
             for (int i = 0; i < 20000; ++i) lines += "X-a: b\r\n";
             return lines;
           }() +
           "\r\n",
       "431"},
      {"POST /quillet/api/documents HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n", "413"},
      {"POST /quillet/api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\n", "400"},
      // Bodies refused from their head, before a byte of them is read: only a signed-in user's document is large.
      {"POST /quillet/api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 16000000\r\n\r\n", "413"},
      {"POST /quillet/api/feedback HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n", "413"},
      {"PATCH /quillet/api/documents/x HTTP/1.1\r\nHost: x\r\nContent-Length: 15000000\r\n\r\n", "401"},
      {"PATCH /quillet/api/documents/x HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer nope\r\n"
       "Content-Length: 15000000\r\n\r\n",
       "401"},
      {"POST /quillet/api/documents HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer nope\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       "401"},
      // A body whose end no final chunked coding marks.
      {"POST /quillet/api/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n{}", "400"},
      {"POST /quillet/api/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", "400"},
  };
  for (const auto& [bytes, status] : cases) {
    const std::string answer = service->raw(bytes);
    EXPECT_EQ(answer.substr(9, 3), status) << answer.substr(0, 200);
    EXPECT_NE(answer.find("\"error\""), std::string::npos);
    // Nothing after a refused head can be read as the next request: the connection ends.
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer.substr(0, 200);
  }
  EXPECT_EQ(service->get("/quillet/health").status, 200);
}

TEST_F(BadInput, ASocketThatSendsOrNeverReadsDoesNotHoldUpOthers) {
  const std::string phone = unique_phone();
  // An account of its own keeps this load out of the shared one.
  const std::string token = service->sign_up(phone);

  // A client that talks: what it sends is ignored, and a message over the limit closes its socket as too big
  // (1009), or drops it when the rest of that message, unread, is still on its way as the close goes out.
  WsClient chatty(service->port(), token);
  ASSERT_TRUE(chatty.connected());
  chatty.say(R"({"type":"document.updated","document":{"id":"x"}})");
  chatty.say(std::string(100000, 'x'));
  const int closed = chatty.close_code();
  EXPECT_TRUE(closed == 1009 || closed == WsClient::kDropped) << "closed with " << closed;
  // A client that never reads once it has joined: its socket fills up, and the service lets it go.
  WsClient stuck(service->port(), token, "0.1.5", 4096);
  WsClient healthy(service->port(), token);
  join_hub(*service, token, {&stuck, &healthy});

  // 1500 items of 32,000 characters are 48 MB for a socket with a 4096-byte receive buffer, far
  // more than it can hold unread.
  const std::string big(32000, 'x');
  for (int i = 0; i < 1500; ++i) {
    const auto r =
        service->send("POST", "/quillet/api/clipboard", Json{{"content", big}, {"sourceDeviceId", "d"}}, token);
    ASSERT_EQ(r.status, 201);
    // Reading one event per post keeps this socket drained, and shows that delivery goes on while
    // the other one is stuck.
    const auto msg = next_event(healthy);
    ASSERT_TRUE(msg) << "message " << i;
    ASSERT_EQ((*msg)["type"], "clipboard.updated");
  }
  EXPECT_EQ(service->get("/quillet/health").status, 200);
  EXPECT_TRUE(stuck.ended_within(std::chrono::seconds(10))) << "the socket that never reads is still held";
}

// A socket far behind holds a bounded amount of memory: past --socket-queue-bytes what waits for it is let go
// and it is closed with 1013 (a client that reads it late sees the code), or let go when it never reads;
// meanwhile the account's other socket hears every event.
TEST(SocketMemory, ASocketFarBehindIsClosedAndWhatWaitedForItLetGo) {
  ServiceProcess service({"--socket-queue-bytes", "2000000"});
  const std::string phone = unique_phone();
  const std::string saving = service.sign_up(phone), reading = service.sign_up(phone);
  const std::string path = "/quillet/api/documents/" +
                           service.send("POST", "/quillet/api/documents", Json{{"title", "t"}, {"content", ""}}, saving)
                               .json()["document"]["id"]
                               .get<std::string>();
  WsClient healthy(service.port(), reading);
  int n = 0;
  const auto save = [&](std::size_t size) {
    const std::string content = std::to_string(++n) + std::string(size, 'x');
    ASSERT_EQ(service.send("PATCH", path, Json{{"title", "t"}, {"content", content}}, saving).status, 200u);
    const auto m = next_event(healthy);
    ASSERT_TRUE(m);
    ASSERT_EQ((*m)["document"]["content"], content) << "save " << n;
  };

  WsClient late(service.port(), reading, "0.1.5", 4096);  // reads only once the saves are over
  join_hub(service, saving, {&late, &healthy});
  for (int i = 0; i < 12; ++i) save(400000);
  EXPECT_EQ(late.close_code(), 1013);

  WsClient stuck(service.port(), reading, "0.1.5", 4096);  // never reads
  join_hub(service, saving, {&stuck, &healthy});
  const long before = service.memory_kb();
  for (int i = 0; i < 150; ++i) save(1000000);
  const long grown = service.memory_kb() - before;
  EXPECT_LT(grown, 64 * 1024) << "150 events of 1 MB for a socket that never reads grew the service by " << grown
                              << " KB";
  EXPECT_TRUE(stuck.ended_within(std::chrono::seconds(10))) << "the socket that never reads is still held";
}

// Thirty clients each announce a body of 15 MB and send its start, to a route without a token and to a document
// write with a token that is not one: each is refused from its head, and none of the 450 MB is set aside.
TEST(BodyMemory, LargeBodiesOfStrangersAreRefusedFromTheirHeadAndHoldNoMemory) {
  ServiceProcess service;
  const long before = service.memory_kb();
  boost::asio::io_context ioc;
  std::vector<boost::asio::ip::tcp::socket> clients;
  const std::string start = "[1," + std::string(60000, '1');
  for (int i = 0; i < 30; ++i) {
    const std::string head =
        i % 2 ? "POST /quillet/api/auth/login HTTP/1.1\r\nHost: x\r\n"
              : "POST /quillet/api/documents HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer nobody\r\n";
    clients.emplace_back(ioc).connect({boost::asio::ip::make_address("127.0.0.1"), service.port()});
    boost::system::error_code ec;  // the service may close before the start has all gone out
    boost::asio::write(clients.back(), boost::asio::buffer(head + "Content-Length: 15000000\r\n\r\n" + start), ec);
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    // A service that waited for the rest of the body would answer nothing: the read gives up instead.
    const timeval wait{2, 0};
    ::setsockopt(clients[i].native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string answer;
    char buffer[64];
    for (ssize_t n; answer.size() < 12 && (n = ::recv(clients[i].native_handle(), buffer, sizeof buffer, 0)) > 0;)
      answer.append(buffer, static_cast<std::size_t>(n));
    answer.resize(12);
    EXPECT_EQ(answer.substr(9, 3), i % 2 ? "413" : "401") << i;
  }
  const long grown = service.memory_kb() - before;  // every head read, every connection still open here
  EXPECT_LT(grown, 32 * 1024) << "30 bodies of 15 MB announced grew the service by " << grown << " KB";
}

// A signed-in writer's body may be 16 MB: members the route does not take are checked and dropped, never built,
// so a large one costs no more than the body itself (built, an array of 7 million numbers took over 300 MB).
TEST(BodyMemory, MembersARouteDoesNotTakeAreNotBuilt) {
  ServiceProcess service;
  const std::string token = service.sign_up(unique_phone());
  std::string body = R"({"title":"t","content":"kept","junk":[)";
  for (int i = 0; i < 7'000'000; ++i) body += "0,";
  body += "0]}";
  service.reset_peak_memory();  // signing up hashed a password in memory of its own
  const long before = service.memory_kb();
  const Reply r = service.request("POST", "/quillet/api/documents", body,
                                  {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
  ASSERT_EQ(r.status, 201u) << r.body.substr(0, 200);
  EXPECT_EQ(r.json()["document"]["content"], "kept");
  const long grown = service.peak_memory_kb() - before;
  EXPECT_LT(grown, 64 * 1024) << "a body of " << body.size() / 1024 << " KB grew the service by " << grown << " KB";
}

// Bodies in flight across connections have a budget: a body that would pass it is refused (503) from its head,
// and one within it is read as usual.
TEST(BodyBudget, ABodyPastTheBudgetIsRefusedFromItsHead) {
  ServiceProcess service({"--body-budget", "1000000"});
  const std::string token = service.sign_up(unique_phone());
  const std::string head = "POST /quillet/api/documents HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                           "\r\nContent-Type: application/json\r\nContent-Length: ";
  const std::string refused = service.raw(head + "2000000\r\n\r\n");
  EXPECT_EQ(refused.substr(9, 3), "503") << refused.substr(0, 200);
  const std::string body = Json{{"title", "t"}, {"content", std::string(600000, 'x')}}.dump();
  const std::string taken = service.raw(head + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_EQ(taken.substr(9, 3), "201") << taken.substr(0, 200);
}

// The access log shows a path's stray bytes and reordering marks as the admin output does, so a request cannot
// forge or reverse a line of it, and each request is one whole line however many threads answer at once.
TEST(AccessLog, LinesAreEscapedAndWholeUnderConcurrency) {
  ServiceProcess service({"--access-log", "--threads", "4"});
  const std::string hostile = service.raw(
      "GET /quillet/a\xe2\x80\xae\xff\xc2\x85"
      "b HTTP/1.1\r\nHost: x\r\n\r\n",
      "\r\n\r\n");
  EXPECT_EQ(hostile.substr(9, 3), "404") << hostile.substr(0, 200);

  constexpr int kThreads = 8, kEach = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        service.get("/quillet/nothing/" + std::to_string(t) + "/" + std::string(200, 'p'));
    });
  for (auto& thread : threads) thread.join();

  std::istringstream log(service.log());
  const std::regex whole(R"(GET /quillet/nothing/\d/p{200} 404 \d+us)");
  int lines = 0;
  bool escaped = false;
  for (std::string line; std::getline(log, line);) {
    lines += std::regex_match(line, whole);
    escaped = escaped || line.rfind(R"(GET /quillet/a\u{202e}\xff\u{85}b 404 )", 0) == 0;
    EXPECT_EQ(line.find("\xe2\x80\xae"), std::string::npos);
  }
  EXPECT_TRUE(escaped) << service.log().substr(0, 2000);
  EXPECT_EQ(lines, kThreads * kEach);
}

// A connection from another address than the test's own (any of 127/8 is this machine), its head sent.
boost::asio::ip::tcp::socket connect_from(boost::asio::io_context& ioc, const ServiceProcess& service, const char* from,
                                          const std::string& head) {
  boost::asio::ip::tcp::socket s(ioc);
  s.open(boost::asio::ip::tcp::v4());
  s.bind({boost::asio::ip::make_address(from), 0});
  s.connect({boost::asio::ip::make_address("127.0.0.1"), service.port()});
  boost::asio::write(s, boost::asio::buffer(head));
  return s;
}

// The status the service answers within `wait`, or "" when it answers nothing.
std::string status_within(boost::asio::ip::tcp::socket& s, std::chrono::seconds wait) {
  const timeval tv{static_cast<time_t>(wait.count()), 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  char buffer[64];
  for (ssize_t n; answer.size() < 12 && (n = ::recv(s.native_handle(), buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  return answer.size() < 12 ? "" : answer.substr(9, 3);
}

// One account's stalled saves, and one stranger's stalled sign-ins, hold the budget only up to their shares
// (before, sixteen saves of 16 MB took all of it for a minute), and everyone else's small bodies are still read.
TEST(BodyBudget, StalledBodiesOfOneAccountOrAddressLeaveEveryoneElseServed) {
  ServiceProcess service;  // the defaults: a budget of 256 MB, 32 MB a holder
  const std::string greedy = service.sign_up(unique_phone());
  boost::asio::io_context ioc;
  std::vector<boost::asio::ip::tcp::socket> held;
  // Sixteen saves of 16 MB announced from two addresses, and 200 sign-ins of 256 KB from a third; nothing sent
  // after their heads.
  for (int i = 0; i < 16; ++i)
    held.push_back(connect_from(ioc, service, i % 2 ? "127.0.0.2" : "127.0.0.3",
                                "POST /quillet/api/documents HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + greedy +
                                    "\r\nContent-Length: 16000000\r\n\r\n"));
  for (int i = 0; i < 200; ++i)
    held.push_back(connect_from(ioc, service, "127.0.0.4",
                                "POST /quillet/api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\n"));
  // The account holds two saves and the address 128 sign-ins; the others are refused from their heads.
  constexpr int kRefused = 14 + 72;
  std::vector<std::string> answers(held.size());
  int refused = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       refused < kRefused && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    refused = 0;
    for (std::size_t i = 0; i < held.size(); ++i) {
      char buffer[64];
      const ssize_t n = ::recv(held[i].native_handle(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) answers[i].append(buffer, static_cast<std::size_t>(n));
      if (answers[i].rfind("HTTP/1.1 429", 0) == 0) ++refused;
    }
  }
  EXPECT_EQ(refused, kRefused);

  // Everyone else: a save, a sign-in and a registration, each body sent apart from its head.
  const std::string phone = unique_phone();
  const std::string token = service.sign_up(phone);
  const std::pair<std::string, std::string> requests[] = {
      {"POST /quillet/api/documents HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token,
       R"({"title":"t","content":"small"})"},
      {"POST /quillet/api/auth/login HTTP/1.1\r\nHost: x", Json{{"phone", phone}, {"password", "secret1"}}.dump()},
      {"POST /quillet/api/auth/register HTTP/1.1\r\nHost: x",
       Json{{"phone", unique_phone()}, {"password", "secret1"}}.dump()},
  };
  for (const auto& [head, body] : requests) {
    SCOPED_TRACE(head);
    auto s =
        connect_from(ioc, service, "127.0.0.1",
                     head + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    boost::asio::write(s, boost::asio::buffer(body));
    const std::string status = status_within(s, std::chrono::seconds(10));
    EXPECT_TRUE(status == "200" || status == "201") << status;
  }
}

// A body that comes slower than the minimum rate is cut off (408), and its share is free again at once; one
// sent in parts with pauses, keeping the rate, is read.
TEST(BodyBudget, ABodySlowerThanTheMinimumRateIsCutOffAndItsShareGivenBack) {
  ServiceProcess service({"--head-timeout", "2", "--body-min-rate", "1000", "--body-share", "300000"});
  const std::string phone = unique_phone();
  service.sign_up(phone);
  // A sign-in of 200,000 bytes, padded with a member the route does not take.
  std::string login = Json{{"phone", phone}, {"password", "secret1"}, {"pad", ""}}.dump();
  login.insert(login.size() - 2, std::string(200000 - login.size(), 'x'));
  const std::string head = "POST /quillet/api/auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(login.size()) + "\r\n\r\n";
  boost::asio::io_context ioc;
  // Two such bodies from one address: whichever comes second is refused, as the share is the other's.
  std::vector<boost::asio::ip::tcp::socket> two;
  for (int i = 0; i < 2; ++i) two.push_back(connect_from(ioc, service, "127.0.0.2", head + login.substr(0, 100)));
  std::string refused;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       refused.size() < 12 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char buffer[64];
    const ssize_t n = ::recv(two[0].native_handle(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) refused.append(buffer, static_cast<std::size_t>(n));
    if (refused.empty()) std::swap(two[0], two[1]);
  }
  ASSERT_EQ(refused.substr(0, 12), "HTTP/1.1 429") << refused;
  auto& slow = two[1];

  // Ten bytes every 200 ms, 50 a second: cut off once the head's two seconds (and a tenth) have passed.
  std::atomic<bool> answered{false};
  std::thread trickle([&] {
    boost::system::error_code ec;
    for (std::size_t at = 100; !answered && !ec && at < 2000; at += 10) {
      boost::asio::write(slow, boost::asio::buffer(login.substr(at, 10)), ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  EXPECT_EQ(status_within(slow, std::chrono::seconds(10)), "408");
  answered = true;
  trickle.join();

  auto whole = connect_from(ioc, service, "127.0.0.2", head + login);
  EXPECT_EQ(status_within(whole, std::chrono::seconds(10)), "200");
  auto paced = connect_from(ioc, service, "127.0.0.3", head);
  for (std::size_t at = 0; at < login.size(); at += 50000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    boost::asio::write(paced, boost::asio::buffer(login.substr(at, 50000)));
  }
  EXPECT_EQ(status_within(paced, std::chrono::seconds(10)), "200");
}

}  // namespace
}  // namespace quillet::test
