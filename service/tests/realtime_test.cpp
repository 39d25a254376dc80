// The realtime hub against the real service: who gets which event, and how sockets are refused. And the
// stream its plain sockets write through.
#include <gtest/gtest.h>

#include <boost/beast/websocket.hpp>
#include <memory>
#include <thread>

#include "counted_writes.hpp"
#include "harness.hpp"

namespace quillet::test {
namespace {

class Realtime : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service = new ServiceProcess(); }
  static void TearDownTestSuite() { delete service; }
  static ServiceProcess* service;
};
ServiceProcess* Realtime::service = nullptr;

// Every socket of the account hears its document changes: the other devices' and the acting session's own,
// which a second tab of the same browser holds (a client drops the echo of its own save by its revision).
TEST_F(Realtime, DocumentEventsReachEverySocketOfTheAccountTheActingSessionsToo) {
  const std::string phone = unique_phone();
  const std::string acting = service->sign_up(phone);
  const std::string other_device = service->sign_up(phone);
  const std::string stranger = service->sign_up(unique_phone());
  WsClient own(service->port(), acting), second_tab(service->port(), acting), peer(service->port(), other_device),
      foreign(service->port(), stranger);
  join_hub(*service, acting, {&own, &second_tab, &peer});
  join_hub(*service, stranger, {&foreign});
  const auto everyone_hears = [&](const Json& expected) {
    for (WsClient* ws : {&own, &second_tab, &peer}) {
      auto msg = next_event(*ws);
      ASSERT_TRUE(msg) << "waiting for " << expected.dump();
      msg->erase("position");
      EXPECT_EQ(*msg, expected);
    }
  };

  const Json doc =
      service->send("POST", "/quillet/api/documents", Json{{"title", "t"}, {"content", ""}, {"type", "text"}}, acting)
          .json()["document"];
  everyone_hears(Json{{"type", "document.created"}, {"document", doc}});

  const std::string path = "/quillet/api/documents/" + doc["id"].get<std::string>();
  const Json saved =
      service->send("PATCH", path, Json{{"title", "t2"}, {"content", "body"}}, acting).json()["document"];
  everyone_hears(Json{{"type", "document.updated"}, {"document", saved}});

  service->request("DELETE", path, {}, {{"Authorization", "Bearer " + acting}});
  everyone_hears(Json{{"type", "document.deleted"}, {"documentId", doc["id"]}});

  // Clipboard items too: a client knows its own by the device id it sent.
  service->send("POST", "/quillet/api/clipboard", Json{{"content", "copied"}, {"sourceDeviceId", "d1"}}, acting);
  for (WsClient* c : {&peer, &own, &second_tab}) {
    const auto msg = next_event(*c);
    ASSERT_TRUE(msg);
    EXPECT_EQ((*msg)["type"], "clipboard.updated");
    EXPECT_EQ((*msg)["item"]["content"], "copied");
  }
  for (WsClient* c : {&peer, &own, &second_tab}) EXPECT_EQ(heard_until_now(*service, acting, *c), std::vector<Json>{});
  EXPECT_EQ(heard_until_now(*service, stranger, foreign), std::vector<Json>{});  // another account hears nothing
}

// Each event is written once and shared by every socket of the account: each gets every one whole and in
// order. Small events (written straight to an idle socket, with a 7-bit or a 16-bit length) come between
// ones far larger than a socket's buffers (written by the WebSocket stream), also to a socket that does not
// read for a while (its small events must queue behind the large ones), and beside one that closes halfway.
TEST_F(Realtime, EventsLargeAndSmallReachEverySocketWholeAndInOrderBesideAStalledAndAClosingOne) {
  const std::string phone = unique_phone();
  const std::string acting = service->sign_up(phone);
  const std::string devices = service->sign_up(phone);
  std::vector<std::unique_ptr<WsClient>> readers;
  for (int i = 0; i < 6; ++i) readers.push_back(std::make_unique<WsClient>(service->port(), devices));
  WsClient stalled(service->port(), devices);
  auto leaving = std::make_unique<WsClient>(service->port(), devices);
  std::vector<WsClient*> all{&stalled, leaving.get()};
  for (const auto& r : readers) all.push_back(r.get());
  join_hub(*service, devices, all);

  struct Expected {
    std::string type, content;  // the document's or the clipboard item's content
  };
  std::vector<Expected> expected{{"document.created", ""}};
  const std::string id =
      service->send("POST", "/quillet/api/documents", Json{{"title", "big"}, {"type", "text"}}, acting)
          .json()["document"]["id"];
  for (int n = 0; n < 4; ++n) {
    const std::string content = std::string(400 * 1024 + n, static_cast<char>('a' + n)) + "end" + std::to_string(n);
    ASSERT_EQ(
        service->send("PATCH", "/quillet/api/documents/" + id, Json{{"title", "big"}, {"content", content}}, acting)
            .status,
        200u);
    expected.push_back({"document.updated", content});
    // 3,000 bytes still go straight to an idle socket; 20,000 do not.
    const std::string clip = std::string(n == 1 ? 3000 : n == 2 ? 20000 : 1, 'c') + std::to_string(n);
    ASSERT_EQ(service->send("POST", "/quillet/api/clipboard", Json{{"content", clip}}, acting).status, 201u);
    expected.push_back({"clipboard.updated", clip});
    if (n == 1) leaving.reset();
  }
  ASSERT_EQ(service->send("DELETE", "/quillet/api/documents/" + id, Json{}, acting).status, 200u);
  expected.push_back({"document.deleted", ""});

  auto expect_all = [&](WsClient& c) {
    for (const auto& e : expected) {
      const auto msg = next_event(c);
      ASSERT_TRUE(msg) << "waiting for " << e.type;
      ASSERT_EQ((*msg)["type"], e.type);
      if (e.type == "document.deleted") {
        EXPECT_EQ((*msg)["documentId"], id);
      } else {
        const Json& content = e.type == "clipboard.updated" ? (*msg)["item"]["content"] : (*msg)["document"]["content"];
        EXPECT_TRUE(content == e.content) << e.type;  // not EXPECT_EQ: a failure would print 400 KB
      }
    }
  };
  for (auto& r : readers) expect_all(*r);
  expect_all(stalled);
}

TEST_F(Realtime, OperatorRepliesArePushed) {
  const std::string token = service->sign_up(unique_phone());
  WsClient ws(service->port(), token);
  join_hub(*service, token, {&ws});
  const std::string id =
      service->send("POST", "/quillet/api/feedback", Json{{"content", "hi"}}, token).json()["feedback"]["id"];
  ASSERT_EQ(service->admin({"feedback", "reply", id, "hello"}), 0);
  const auto msg = next_event(ws);
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)["type"], "feedback.replied");
  EXPECT_EQ((*msg)["feedback"]["id"], id);
  EXPECT_EQ((*msg)["feedback"]["reply"], "hello");
}

TEST_F(Realtime, RefusedTokensAreAcceptedThenClosedWithTheirCode) {
  // The handshake names the service, not the library it is built on nor its version.
  const std::string upgrade = service->raw(
      "GET /quillet/ws?token=unknown HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      "\r\n\r\n");
  EXPECT_EQ(upgrade.substr(9, 3), "101") << upgrade;
  EXPECT_NE(upgrade.find("Server: quillet-service\r\n"), std::string::npos) << upgrade;
  EXPECT_EQ(upgrade.find("Beast"), std::string::npos) << upgrade;
  EXPECT_EQ(WsClient(service->port(), "unknown-token").close_code(), 1008);
  EXPECT_EQ(WsClient(service->port(), "").close_code(), 1008);

  const std::string phone = unique_phone();
  const std::string token = service->sign_up(phone);
  {
    WsClient open(service->port(), token);
    join_hub(*service, token, {&open});
    ASSERT_EQ(service->admin({"account", "disable", phone}), 0);
    EXPECT_EQ(open.close_code(), 4003);
  }
  EXPECT_EQ(WsClient(service->port(), token).close_code(), 4003);
  ASSERT_EQ(service->admin({"account", "enable", phone}), 0);
  {
    WsClient open(service->port(), token);
    join_hub(*service, token, {&open});
    ASSERT_EQ(service->admin({"account", "revoke", phone}), 0);
    EXPECT_EQ(open.close_code(), 1008);
  }
  EXPECT_EQ(WsClient(service->port(), token).close_code(), 1008);
}

// A browser sends the page's origin with every upgrade: only the pages that CORS lets read the API, and the
// service's own, may open a socket. A program that is not a browser sends none and is upgraded as before.
TEST(RealtimeOrigin, AnUpgradeFromAPageIsTakenOnlyFromTheOriginsCorsAllows) {
  ServiceProcess service({"--cors-origin", "https://app.example"});
  const std::string own = "127.0.0.1:" + std::to_string(service.port());
  const std::pair<std::string, const char*> cases[] = {
      {"", "101"},
      {"Origin: quillet://localhost\r\n", "101"},
      {"Origin: https://app.example\r\n", "101"},
      {"Origin: http://" + own + "\r\n", "101"},
      {"Origin: https://evil.example\r\n", "403"},
      {"Origin: https://app.example.evil.example\r\n", "403"},
      {"Origin: null\r\n", "403"},
      {"Origin: http://127.0.0.2:" + std::to_string(service.port()) + "\r\n", "403"},
  };
  for (const auto& [origin, status] : cases) {
    SCOPED_TRACE(origin);
    const std::string answer =
        service.raw("GET /quillet/ws?token=t HTTP/1.1\r\nHost: " + own + "\r\n" + origin +
                        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n",
                    "\r\n\r\n");
    EXPECT_EQ(answer.substr(9, 3), status) << answer;
    if (std::string_view(status) == "403") {
      EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
      EXPECT_EQ(answer.find("Access-Control-Allow-Origin"), std::string::npos) << answer;
    }
  }
}

TEST_F(Realtime, PolicyChangesArePushedToTheClientsTheyConcern) {
  const UpdateRulesRestored restored(*service);
  const std::string token = service->sign_up(unique_phone());
  WsClient old_client(service->port(), token, "0.1.5"), new_client(service->port(), token, "0.3.0");
  join_hub(*service, token, {&old_client, &new_client});
  const std::string rules = R"([{"versionBelow":"0.2.0","policy":"required","latestVersion":"0.2.0"}])";
  ASSERT_EQ(service->admin({"update", "set", "-"}, nullptr, rules), 0);
  auto msg = next_event(old_client);
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)["type"], "client.update");
  EXPECT_EQ((*msg)["update"]["policy"], "required");

  ASSERT_EQ(service->admin({"update", "set", "-"}, nullptr, rules), 0);  // unchanged for everyone: nothing sent
  ASSERT_EQ(service->admin({"update", "set", "-"}, nullptr, "[]"), 0);
  msg = next_event(old_client);
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)["update"]["policy"], "none");
  EXPECT_EQ(heard_until_now(*service, token, new_client), std::vector<Json>{});
}

// A device that read its list and opens its socket later names the list's position, and hears every change
// made in between, as the records are now, in order, its own session's too (another tab of it may have made
// them); a socket that reconnects from the last position it heard hears nothing twice.
TEST_F(Realtime, ASocketFromAPositionHearsWhatChangedSinceInOrderAndNothingTwice) {
  const std::string phone = unique_phone();
  const std::string acting = service->sign_up(phone), device = service->sign_up(phone);
  const auto create = [&](const std::string& token, const std::string& title) {
    return service->send("POST", "/quillet/api/documents", Json{{"title", title}, {"content", ""}}, token)
        .json()["document"]["id"]
        .get<std::string>();
  };
  const std::string kept = create(acting, "kept"), gone = create(acting, "gone");
  const Reply list = service->get("/quillet/api/documents", device);
  ASSERT_EQ(list.status, 200u);
  const std::string position = list.json()["position"].get<std::string>();

  const std::string made = create(acting, "made");
  service->send("PATCH", "/quillet/api/documents/" + made, Json{{"title", "made"}, {"content", "1"}}, acting);
  service->send("PATCH", "/quillet/api/documents/" + kept, Json{{"title", "kept"}, {"content", "a"}}, acting);
  service->send("PATCH", "/quillet/api/documents/" + kept, Json{{"title", "kept"}, {"content", "ab"}}, acting);
  // The device's own save, which stands for the earlier ones of that document.
  service->send("PATCH", "/quillet/api/documents/" + kept, Json{{"title", "kept"}, {"content", "abc"}}, device);
  service->request("DELETE", "/quillet/api/documents/" + gone, {}, {{"Authorization", "Bearer " + acting}});
  service->send("POST", "/quillet/api/clipboard", Json{{"content", "copied"}}, acting);

  WsClient ws(service->port(), device, "0.1.5", 0, position);
  std::vector<std::string> seen;
  std::string last;
  for (int i = 0; i < 4; ++i) {
    const auto m = next_event(ws);
    ASSERT_TRUE(m) << "heard only " << i;
    const std::string type = (*m)["type"];
    seen.push_back(type + " " +
                   (type == "document.deleted"    ? (*m)["documentId"].get<std::string>()
                    : type == "clipboard.updated" ? (*m)["item"]["content"].get<std::string>()
                                                  : (*m)["document"]["title"].get<std::string>() + "=" +
                                                        (*m)["document"]["content"].get<std::string>()));
    ASSERT_TRUE(m->contains("position")) << m->dump();
    last = (*m)["position"];
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"document.created made=1", "document.updated kept=abc",
                                            "document.deleted " + gone, "clipboard.updated copied"}));
  EXPECT_EQ(heard_until_now(*service, acting, ws), std::vector<Json>{});

  // Reconnected from the last position it heard: nothing again (but the probes since), then what follows live.
  WsClient again(service->port(), device, "0.1.5", 0, last);
  service->send("PATCH", "/quillet/api/documents/" + made, Json{{"title", "made"}, {"content", "2"}}, acting);
  const auto live = next_event(again);
  ASSERT_TRUE(live);
  EXPECT_EQ((*live)["document"]["content"], "2");
  EXPECT_EQ(heard_until_now(*service, acting, again), std::vector<Json>{});
}

// A position the service cannot replay from (not its own, not given out yet, or older than what it keeps)
// is answered "events.missed" first, so the client reads the list again; the socket then hears as usual.
TEST_F(Realtime, APositionThatCannotBeReplayedIsToldSoFirst) {
  const std::string phone = unique_phone();
  const std::string acting = service->sign_up(phone), device = service->sign_up(phone);
  const std::string position = service->get("/quillet/api/documents", device).json()["position"];
  const std::string tag = position.substr(0, position.rfind('.'));
  for (int i = 0; i < 70; ++i)  // more than an account's record keeps
    service->send("POST", "/quillet/api/documents", Json{{"title", std::to_string(i)}, {"content", ""}}, acting);
  for (const std::string& since :
       {position, std::string("garbage"), std::string("other.1"), tag + ".99999999999", tag + ".-1"}) {
    SCOPED_TRACE(since);
    WsClient ws(service->port(), device, "0.1.5", 0, since);
    const auto first = ws.next();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["type"], "events.missed");
    service->send("POST", "/quillet/api/clipboard", Json{{"content", "after " + since}}, acting);
    std::optional<Json> m;
    do m = next_event(ws);  // past the replay of what is still kept
    while (m && (*m)["type"] == "document.created");
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["item"]["content"], "after " + since);
  }
}

// A replay reads every text it sends at once, and the socket would hold them all: past its queue's bytes (the
// first message always goes, however large) the socket is told "events.missed" instead, and the client reads
// its list, which goes out a document at a time.
TEST(RealtimeReplay, PastTheSocketsQueueBytesIsToldEventsMissedInstead) {
  ServiceProcess service({"--socket-queue-bytes", "200000"});
  const std::string phone = unique_phone();
  const std::string acting = service.sign_up(phone), device = service.sign_up(phone);
  struct Case {
    const char* what;
    std::vector<std::size_t> saves;  // the size of each document saved since the position
    std::vector<std::string> heard;
  };
  const Case cases[] = {
      {"under the bytes", {90000, 90000}, {"document.updated", "document.updated"}},
      {"one document past them alone", {300000}, {"document.updated"}},
      {"past them", {90000, 90000, 90000}, {"events.missed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < c.saves.size(); ++i)
      ids.push_back(service.send("POST", "/quillet/api/documents", Json{{"title", "t"}, {"content", ""}}, acting)
                        .json()["document"]["id"]);
    const std::string position = service.get("/quillet/api/documents", device).json()["position"];
    for (std::size_t i = 0; i < ids.size(); ++i)
      ASSERT_EQ(service
                    .send("PATCH", "/quillet/api/documents/" + ids[i],
                          Json{{"title", "t"}, {"content", std::string(c.saves[i], 'x')}}, acting)
                    .status,
                200u);
    WsClient ws(service.port(), device, "0.1.5", 0, position);
    std::vector<std::string> heard;
    for (std::size_t i = 0; i < c.heard.size(); ++i)
      if (const auto m = next_event(ws)) heard.push_back((*m)["type"]);
    EXPECT_EQ(heard, c.heard);
    EXPECT_EQ(heard_until_now(service, acting, ws), std::vector<Json>{});
  }
}

// An account's positions count its own events only: another account's saves (and, on PostgreSQL, those of
// other stores heard through the shared database) leave them where they were.
TEST_F(Realtime, PositionsCountTheAccountsOwnEventsOnly) {
  const std::string mine = service->sign_up(unique_phone()), theirs = service->sign_up(unique_phone());
  const auto position = [&] {
    return service->get("/quillet/api/documents", mine).json()["position"].get<std::string>();
  };
  const std::string before = position();
  for (int i = 0; i < 3; ++i)
    service->send("POST", "/quillet/api/documents", Json{{"title", "theirs"}, {"content", ""}}, theirs);
  EXPECT_EQ(position(), before);
  service->send("POST", "/quillet/api/documents", Json{{"title", "mine"}, {"content", ""}}, mine);
  const std::string tag = before.substr(0, before.rfind('.'));
  EXPECT_EQ(position(), tag + "." + std::to_string(std::stoll(before.substr(tag.size() + 1)) + 1));
}

// Frames go straight to a socket only while its stream has no write under way, so the stream must count
// every write the WebSocket layer makes, its own (a ping) as well as a message's, until each completes,
// however long the peer takes to read; and closing through it must still close the socket.
// A socket with nothing else to hear gets a keep-alive at least once an interval, so a client can tell a
// silent service from a dead connection; one busy with events is not sent them meanwhile. Waits are for what
// is heard, with bounds far beyond the interval, and the busy socket is sent an event 50 ms after each save's
// answer, far within the second of silence a keep-alive needs, so a slow machine does not make one due.
TEST(RealtimeKeepAlive, AnIdleSocketHearsOneEveryIntervalABusyOneDoesNot) {
  using namespace std::chrono_literals;
  ServiceProcess service({"--keepalive-interval", "1"});
  const std::string phone = unique_phone();
  const std::string acting = service.sign_up(phone);
  const std::string devices = service.sign_up(phone);
  WsClient idle(service.port(), devices);
  ASSERT_TRUE(idle.connected());
  for (int i = 0; i < 2; ++i) {
    const auto msg = idle.next(10s);
    ASSERT_TRUE(msg) << "no keep-alive on an idle socket";
    EXPECT_EQ(*msg, (Json{{"type", "keepalive"}, {"interval", 1}}));
  }

  // Saves one after another for three intervals keep the socket busy: it hears only their events.
  const Json doc =
      service.send("POST", "/quillet/api/documents", Json{{"title", "t"}, {"content", ""}, {"type", "text"}}, acting)
          .json()["document"];
  const std::string path = "/quillet/api/documents/" + doc["id"].get<std::string>();
  int saves = 0;
  for (const auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until; ++saves) {
    service.send("PATCH", path, Json{{"title", "t"}, {"content", std::to_string(saves)}}, acting);
    std::this_thread::sleep_for(50ms);
  }
  // Read up to a marker sent last, whatever the time it takes to arrive.
  service.send("POST", "/quillet/api/clipboard", Json{{"content", "end of the saves"}}, acting);
  int events = 0, keep_alives = 0;
  for (;;) {
    const auto msg = idle.next(10s);
    ASSERT_TRUE(msg) << "the marker never came";
    if ((*msg)["type"] == "clipboard.updated") break;
    if ((*msg)["type"] == "keepalive") {
      ++keep_alives;
      continue;
    }
    EXPECT_EQ((*msg)["type"], events == 0 ? "document.created" : "document.updated");
    ++events;
  }
  EXPECT_EQ(events, saves + 1);
  EXPECT_LE(keep_alives, 1);  // the one that may have been on its way before the first save
}

TEST(CountedWrites, CountEveryWriteOfTheWebSocketLayerUntilItCompletes) {
  namespace net = boost::asio;
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  net::io_context ioc;
  net::ip::tcp::acceptor acceptor(ioc, {net::ip::make_address("127.0.0.1"), 0});
  websocket::stream<beast::tcp_stream> peer(ioc);
  peer.next_layer().connect(acceptor.local_endpoint());
  websocket::stream<CountedWrites<beast::tcp_stream>> ws(beast::tcp_stream(acceptor.accept()));
  auto run_until = [&](const bool& done) {
    ioc.restart();
    while (!done && ioc.run_one_for(std::chrono::seconds(5)) > 0) {
    }
    ASSERT_TRUE(done);
  };
  bool accepted = false, shaken = false;
  ws.async_accept([&](beast::error_code ec) { accepted = !ec; });
  peer.async_handshake("127.0.0.1", "/", [&](beast::error_code ec) { shaken = !ec; });
  run_until(accepted);
  run_until(shaken);
  EXPECT_FALSE(ws.next_layer().writing());

  bool pinged = false;
  ws.async_ping({}, [&](beast::error_code ec) { pinged = !ec; });
  EXPECT_TRUE(ws.next_layer().writing());
  run_until(pinged);
  EXPECT_FALSE(ws.next_layer().writing());

  // Far more than the kernel's buffers hold: the write stays under way while the peer does not read.
  const std::string big(16 << 20, 'x');
  bool written = false;
  ws.async_write(net::buffer(big), [&](beast::error_code ec, std::size_t) { written = !ec; });
  ioc.restart();
  ioc.poll();
  EXPECT_FALSE(written);
  EXPECT_TRUE(ws.next_layer().writing());
  beast::flat_buffer in;
  bool read = false;
  peer.async_read(in, [&](beast::error_code ec, std::size_t) { read = !ec; });
  run_until(written);
  run_until(read);
  EXPECT_EQ(in.size(), big.size());
  EXPECT_FALSE(ws.next_layer().writing());

  bool closed = false, peer_saw_close = false;
  ws.async_close(websocket::close_code::normal, [&](beast::error_code ec) { closed = !ec; });
  peer.async_read(in, [&](beast::error_code ec, std::size_t) { peer_saw_close = ec == websocket::error::closed; });
  run_until(closed);
  run_until(peer_saw_close);
  EXPECT_FALSE(ws.next_layer().next_layer().socket().is_open());
}

}  // namespace
}  // namespace quillet::test
