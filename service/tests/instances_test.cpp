// Several service instances on one PostgreSQL store: what one instance does reaches the sockets the
// others hold, and one instance dying loses nothing it acknowledged.
#include <gtest/gtest.h>
#include <postgresql/libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "harness.hpp"

namespace quillet::test {
namespace {

// This suite is registered only with the PostgreSQL cluster named: without it, the environment was lost
// on the way, and every test says so instead of passing having run nothing.
#define REQUIRE_POSTGRESQL() \
  ASSERT_TRUE(on_postgresql()) << "QUILLET_TEST_POSTGRESQL is not set: several instances need the PostgreSQL store"

class Instances : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_POSTGRESQL();
    const std::string store = fresh_postgresql_store();
    for (auto& s : services) s = std::make_unique<ServiceProcess>(std::vector<std::string>{"--database", store});
  }
  ServiceProcess& a() { return *services[0]; }
  ServiceProcess& b() { return *services[1]; }
  ServiceProcess& c() { return *services[2]; }

  std::unique_ptr<ServiceProcess> services[3];
};

TEST_F(Instances, DevicesOnDifferentInstancesHearEachOther) {
  const std::string phone = unique_phone();
  const std::string on_a = a().sign_up(phone), on_b = b().sign_up(phone);
  WsClient ws_a(a().port(), on_a), ws_b(b().port(), on_b), ws_c(c().port(), on_b);
  // Probes through A reach the sockets on B and C, probes through B the one on A: each instance hears the others.
  join_hub(a(), on_a, {&ws_a, &ws_b, &ws_c});
  join_hub(b(), on_b, {&ws_a, &ws_b, &ws_c});

  // Every socket of the account hears each change, the acting session's too, whichever instance holds it and
  // whichever the change went through: on_a's socket on A hears the deletion it made through C.
  const auto everyone_hears = [&](const char* type) {
    std::vector<Json> heard;
    for (WsClient* ws : {&ws_a, &ws_b, &ws_c}) {
      const auto msg = next_event(*ws);
      EXPECT_TRUE(msg) << "waiting for " << type;
      if (!msg) return heard;
      EXPECT_EQ((*msg)["type"], type);
      heard.push_back(*msg);
    }
    return heard;
  };
  const Json doc =
      a().send("POST", "/quillet/api/documents", Json{{"title", "t"}, {"content", ""}, {"type", "text"}}, on_a)
          .json()["document"];
  for (const Json& msg : everyone_hears("document.created")) EXPECT_EQ(msg["document"], doc);

  // Content far beyond a notification's payload limit travels by the store, not the notification.
  const std::string big(100000, 'x');
  const std::string path = "/quillet/api/documents/" + doc["id"].get<std::string>();
  ASSERT_EQ(b().send("PATCH", path, Json{{"title", "t2"}, {"content", big}}, on_b).status, 200u);
  for (const Json& msg : everyone_hears("document.updated")) EXPECT_TRUE(msg["document"]["content"] == big);

  c().request("DELETE", path, {}, {{"Authorization", "Bearer " + on_a}});
  for (const Json& msg : everyone_hears("document.deleted")) EXPECT_EQ(msg["documentId"], doc["id"]);
  c().send("POST", "/quillet/api/clipboard", Json{{"content", "copied"}, {"sourceDeviceId", "d1"}}, on_a);
  for (const Json& msg : everyone_hears("clipboard.updated")) EXPECT_EQ(msg["item"]["content"], "copied");

  const std::string id =
      a().send("POST", "/quillet/api/feedback", Json{{"content", "hi"}}, on_a).json()["feedback"]["id"];
  ASSERT_EQ(c().admin({"feedback", "reply", id, "hello"}), 0);
  for (const Json& msg : everyone_hears("feedback.replied")) EXPECT_EQ(msg["feedback"]["reply"], "hello");

  // Rules set through one instance are in force on all, pushed to the clients they concern.
  ASSERT_EQ(c().admin({"update", "set", "-"}, nullptr, R"([{"versionBelow":"0.2.0","policy":"required"}])"), 0);
  for (WsClient* ws : {&ws_a, &ws_b}) {
    const auto msg = next_event(*ws);
    ASSERT_TRUE(msg);
    EXPECT_EQ((*msg)["type"], "client.update");
    EXPECT_EQ((*msg)["update"]["policy"], "required");
  }
  // B has applied them once its socket was told: its answers carry the record too.
  const Reply answer = b().get("/quillet/api/documents", on_b);
  EXPECT_EQ(answer.json()["update"]["policy"], "required") << answer.body;
}

// Emptying a trash of more documents than one notification can name reaches the sockets on another instance as
// several purges that together name each document once.
TEST_F(Instances, APurgeOfManyDocumentsReachesTheOtherInstancesWhole) {
  const std::string phone = unique_phone();
  const std::string on_a = a().sign_up(phone), on_b = b().sign_up(phone);
  const Headers auth{{"Authorization", "Bearer " + on_a}};
  // A socket that hears the deletes, so the purge's socket joins only once B has relayed all of them: a
  // delete committed on A before that socket joined may otherwise reach B's hub after it.
  WsClient relayed(b().port(), on_b);
  join_hub(a(), on_a, {&relayed});
  std::set<std::string> deleted;
  for (int i = 0; i < 400; ++i) {  // 400 ids of 36 characters: more than 8000 bytes
    const std::string id = a().send("POST", "/quillet/api/documents", Json{{"title", "t"}, {"content", ""}}, on_a)
                               .json()["document"]["id"];
    ASSERT_EQ(a().request("DELETE", "/quillet/api/documents/" + id, {}, auth).status, 200u);
    deleted.insert(id);
  }
  const auto relayed_events = heard_until_now(a(), on_a, relayed);
  EXPECT_EQ(std::count_if(relayed_events.begin(), relayed_events.end(),
                          [](const Json& m) { return m["type"] == "document.deleted"; }),
            400);
  WsClient ws_b(b().port(), on_b);
  join_hub(a(), on_a, {&ws_b});
  const Reply emptied = a().request("DELETE", "/quillet/api/documents/deleted", {}, auth);
  ASSERT_EQ(emptied.status, 200u) << emptied.body;
  EXPECT_EQ(emptied.json()["purged"], 400);
  std::multiset<std::string> heard;
  int messages = 0;
  while (heard.size() < deleted.size()) {
    const auto m = next_event(ws_b);
    ASSERT_TRUE(m) << "heard " << heard.size() << " of " << deleted.size();
    ASSERT_EQ((*m)["type"], "document.purged") << m->dump();
    for (const auto& id : (*m)["documentIds"]) heard.insert(id.get<std::string>());
    ++messages;
  }
  EXPECT_EQ(heard, std::multiset<std::string>(deleted.begin(), deleted.end()));
  EXPECT_GT(messages, 1);
  EXPECT_EQ(heard_until_now(a(), on_a, ws_b), std::vector<Json>{});
}

// A socket's token is checked after its handshake, by the store, and it joins the hub once the check's
// transaction is committed: whatever another instance commits in between is heard here before the socket
// joins. B runs one transaction at a time; it is held at the point where the new socket's token has been
// read but its transaction (shared with a save held behind a row lock) has not committed, while A commits
// something and B is seen to hear it on a socket already joined. Then the lock goes and the socket joins.
class HandshakeWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_POSTGRESQL();
    store = fresh_postgresql_store();
    a = std::make_unique<ServiceProcess>(std::vector<std::string>{"--database", store});
    b = std::make_unique<ServiceProcess>(std::vector<std::string>{"--database", store, "--database-connections", "1"});
    joined = b->sign_up(phone);
    joining = b->sign_up(phone);
    acting = a->sign_up(phone);
    for (auto* id : {&first, &second})
      *id = a->send("POST", "/quillet/api/documents", Json{{"title", "held"}, {"content", ""}}, acting)
                .json()["document"]["id"];
  }

  // A save of `id` through B that waits behind `lock` once B's connection has taken it.
  std::thread held_save(PostgresqlConnection& lock, const std::string& id) {
    lock.exec("BEGIN");
    lock.exec("SELECT 1 FROM documents WHERE id = convert_to('" + id + "', 'UTF8') FOR UPDATE");
    return std::thread([this, id] {
      b->send("PATCH", "/quillet/api/documents/" + id, Json{{"title", "held"}, {"content", "x"}}, joined);
    });
  }

  static void until_a_save_waits() {
    while (postgresql_value("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'") == "0")
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // Runs `meanwhile` after a new socket of B's has had its token read and before it can join; returns it.
  std::unique_ptr<WsClient> while_token_checked(const std::function<void()>& meanwhile) {
    PostgresqlConnection lock1(store), lock2(store);
    std::thread busy = held_save(lock1, first);
    until_a_save_waits();
    auto late = std::make_unique<WsClient>(b->port(), joining);  // its token check queues behind the save
    EXPECT_TRUE(late->connected());
    std::thread after = held_save(lock2, second);  // and this save behind the token check, in one transaction
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // lets the save reach B's queue
    lock1.exec("ROLLBACK");
    busy.join();
    until_a_save_waits();  // the token has been read; the transaction waits for the second save
    meanwhile();
    lock2.exec("ROLLBACK");
    after.join();
    return late;
  }

  const std::string phone = unique_phone();
  std::string store, joined, joining, acting, first, second;
  std::unique_ptr<ServiceProcess> a, b;
};

TEST_F(HandshakeWindow, AnEventCommittedWhileASocketsTokenIsCheckedReachesIt) {
  WsClient early(b->port(), joined);
  heard_until_now(*a, acting, early);  // joined, and B heard A: the documents made first may be replayed to it
  std::string made;
  const auto late = while_token_checked([&] {
    made = a->send("POST", "/quillet/api/documents", Json{{"title", "made"}, {"content", ""}}, acting)
               .json()["document"]["id"];
    auto heard = next_event(early);
    while (heard && (*heard)["type"] == "document.updated") heard = next_event(early);  // past the held save's
    ASSERT_TRUE(heard);
    ASSERT_EQ((*heard)["document"]["id"], made);  // B has heard it, before the late socket could join
  });
  const std::vector<Json> events = heard_until_now(*a, acting, *late);
  const bool told = std::any_of(events.begin(), events.end(), [&](const Json& m) {
    return m["type"] == "document.created" && m["document"]["id"] == made;
  });
  EXPECT_TRUE(told) << Json(events).dump();
}

// A revoke that commits after the token was read, and whose close went out before the socket joined, still
// closes it: the socket checks its token again.
TEST_F(HandshakeWindow, ASessionRevokedWhileItsTokenIsCheckedIsClosed) {
  WsClient early(b->port(), joined);
  heard_until_now(*a, acting, early);  // joined, and B heard A: the documents made first may be replayed to it
  const auto late = while_token_checked([&] {
    ASSERT_EQ(a->admin({"account", "revoke", phone}), 0);
    EXPECT_EQ(early.close_code(), 1008);  // B has heard the revoke
  });
  EXPECT_EQ(late->close_code(), 1008);
}

TEST_F(Instances, AnOperatorOnOneInstanceClosesSocketsOnTheOthers) {
  const std::string phone = unique_phone();
  const std::string t1 = a().sign_up(phone), t2 = b().sign_up(phone);
  {
    WsClient ws_a(a().port(), t1), ws_b(b().port(), t2);
    join_hub(c(), t1, {&ws_a, &ws_b});
    ASSERT_EQ(c().admin({"account", "disable", phone}), 0);
    EXPECT_EQ(ws_a.close_code(), 4003);
    EXPECT_EQ(ws_b.close_code(), 4003);
  }
  ASSERT_EQ(c().admin({"account", "enable", phone}), 0);
  WsClient ws_a(a().port(), t1), ws_b(b().port(), t2);
  join_hub(c(), t1, {&ws_a, &ws_b});
  ASSERT_EQ(c().admin({"account", "revoke", phone}), 0);
  EXPECT_EQ(ws_a.close_code(), 1008);
  EXPECT_EQ(ws_b.close_code(), 1008);
  EXPECT_EQ(b().get("/quillet/api/documents", t1).json()["error"], "SESSION_REVOKED");
}

// PostgreSQL ends every connection of the instances (a restart, a failover, an operator's
// pg_terminate_backend): sockets that may have missed events are closed with 1012 so their clients reload,
// the instances listen again, and the next request is served as if nothing happened.
TEST(Listener, ALostConnectionClosesSocketsWith1012ThenEverythingGoesOn) {
  REQUIRE_POSTGRESQL();
  std::string database;
  const std::string store = fresh_postgresql_database(&database);
  ServiceProcess a({"--database", store}), b({"--database", store});
  const std::string phone = unique_phone();
  const std::string on_a = a.sign_up(phone), on_b = b.sign_up(phone);
  const std::string position = a.get("/quillet/api/documents", on_a).json()["position"];
  {
    WsClient ws(a.port(), on_a);
    join_hub(b, on_b, {&ws});
    postgresql_exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + database + "'");
    EXPECT_EQ(ws.close_code(), 1012);
  }
  // The first request on each dropped connection is served too.
  const auto created = b.send("POST", "/quillet/api/documents", Json{{"title", "before"}, {"content", "x"}}, on_b);
  ASSERT_EQ(created.status, 201u) << created.body;
  EXPECT_EQ(a.get("/quillet/api/documents", on_a).status, 200u);

  // A listens again after a retry; a socket that joined before then is closed with 1012 like the others, so
  // sockets are opened until one hears B's probes. Then events travel again.
  std::unique_ptr<WsClient> ws;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30); !ws;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "A never heard B again";
    ws = std::make_unique<WsClient>(a.port(), on_a);
    try {
      join_hub(b, on_b, {ws.get()});
    } catch (const std::exception&) {
      ws.reset();
    }
  }
  ASSERT_EQ(b.send("POST", "/quillet/api/documents", Json{{"title", "after"}, {"content", "x"}}, on_b).status, 201u);
  const auto msg = next_event(*ws);
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)["type"], "document.created");
  EXPECT_EQ((*msg)["document"]["title"], "after");

  // What A could not hear ("before") is not among what it recorded: a client that comes back with a position
  // from before the gap is told it missed events, and reads its list again.
  WsClient again(a.port(), on_a, "0.1.5", 0, position);
  const auto first = again.next();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["type"], "events.missed");
}

// One device keeps saving the text the document already has (under new titles) through one instance while
// another replaces the text through a second: every text the second saved must stay, current or a version.
TEST(Versions, SavesOfOneDocumentOnTwoInstancesKeepEveryReplacedText) {
  REQUIRE_POSTGRESQL();
  const std::string store = fresh_postgresql_store();
  ServiceProcess a({"--database", store, "--versions-keep", "10000"}),
      b({"--database", store, "--versions-keep", "10000"});
  const std::string phone = unique_phone();
  const std::string on_a = a.sign_up(phone), on_b = b.sign_up(phone);
  const std::string id = a.send("POST", "/quillet/api/documents", Json{{"title", "a"}, {"content", "same"}}, on_a)
                             .json()["document"]["id"];
  const std::string path = "/quillet/api/documents/" + id;
  std::atomic<bool> stop{false};
  std::thread same([&] {
    for (int n = 0; !stop; ++n)
      a.send("PATCH", path, Json{{"title", "a" + std::to_string(n)}, {"content", "same"}}, on_a);
  });
  std::vector<std::string> saved;
  for (int n = 0; n < 300; ++n) {
    const std::string title = "b" + std::to_string(n);
    if (b.send("PATCH", path, Json{{"title", title}, {"content", "text of " + title}}, on_b).status == 200)
      saved.push_back(title);
  }
  stop = true;
  same.join();
  // The last of B's texts is kept once this replaces it.
  ASSERT_EQ(a.send("PATCH", path, Json{{"title", "last"}, {"content", "last"}}, on_a).status, 200u);

  std::string listed;
  ASSERT_EQ(a.admin({"document", "versions", id}, &listed), 0) << listed;
  ASSERT_EQ(saved.size(), 300u);
  for (const auto& title : saved)
    EXPECT_NE(listed.find("\t" + title + "\n"), std::string::npos) << "the text saved as " << title << " is gone";
}

TEST_F(Instances, KillingOneUnderSaveLoadLosesNoAcknowledgedSave) {
  const std::string phone = unique_phone();
  const std::string token = a().sign_up(phone), watcher = b().sign_up(phone);
  constexpr int kWriters = 6;
  std::vector<std::string> ids;
  for (int i = 0; i < kWriters; ++i)
    ids.push_back(a().send("POST", "/quillet/api/documents", Json{{"title", "d"}, {"type", "text"}}, token)
                      .json()["document"]["id"]);
  WsClient on_a(a().port(), watcher);
  join_hub(a(), watcher, {&on_a});

  // Each writer saves through instance A until it dies, then goes on through B, as a client behind a load
  // balancer would.
  std::vector<std::atomic<long>> acked(kWriters);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  // However the test ends, the writers stop first.
  struct StopWriters {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~StopWriters() {
      stop = true;
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } stop_writers{stop, writers};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      ServiceProcess* target = &a();
      for (long n = 1; !stop;) {
        try {
          const auto r =
              target->send("PATCH", "/quillet/api/documents/" + ids[w],
                           Json{{"title", "d"}, {"content", std::to_string(n) + std::string(2000, '.')}}, token);
          if (r.status != 200) return;
          acked[w] = n++;
        } catch (const std::exception&) {
          target = &b();  // the save in flight was never acknowledged; the next one goes elsewhere
        }
      }
    });
  }
  // The load runs on A until every writer has had a few saves acknowledged there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::any_of(acked.begin(), acked.end(), [](const std::atomic<long>& n) { return n < 3; })) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writers were not served by A";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polls the writers' count
  }
  const long before = [&] {
    long sum = 0;
    for (auto& n : acked) sum += n;
    return sum;
  }();
  a().kill_hard();
  while (on_a.next()) {
  }  // its client sees the drop and reconnects elsewhere
  // The load goes on through B: once the socket that moved has joined, the next save reaches it.
  WsClient on_b(b().port(), watcher);
  const auto msg = next_event(on_b);
  stop = true;
  for (auto& t : writers) t.join();
  ASSERT_TRUE(msg) << "no save reached the socket that moved to B";
  EXPECT_EQ((*msg)["type"], "document.updated");

  const Json docs = c().get("/quillet/api/documents", token).json()["documents"];
  ASSERT_EQ(docs.size(), static_cast<std::size_t>(kWriters));
  long after = 0;
  for (const auto& d : docs) {
    const int w = static_cast<int>(std::find(ids.begin(), ids.end(), d["id"].get<std::string>()) - ids.begin());
    ASSERT_LT(w, kWriters);
    // The stored save is the last acknowledged one: every writer ends on an acknowledged save through B.
    EXPECT_EQ(std::stol(d["content"].get<std::string>()), acked[w].load()) << "document " << w;
    after += acked[w];
  }
  EXPECT_GT(before, kWriters);  // the load really ran on A before the kill
  EXPECT_GT(after, before);     // and went on through B after it
}

}  // namespace
}  // namespace quillet::test

namespace quillet::test {
namespace {

// A connection of the test's own to a store: to hold a row lock while the service waits for it, to make
// PostgreSQL refuse what it is sent.
class Sql {
 public:
  explicit Sql(const std::string& url) : c_(PQconnectdb(url.c_str())) {
    if (PQstatus(c_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c_));
  }
  ~Sql() { PQfinish(c_); }
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;
  // The first value of the first row, as text; empty when there is no row.
  std::string value(const std::string& sql) {
    PGresult* r = PQexec(c_, sql.c_str());
    const auto status = PQresultStatus(r);
    const std::string v = status == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) throw std::runtime_error(PQerrorMessage(c_));
    return v;
  }

 private:
  PGconn* c_;
};

TEST(MigrateStore, CopiesASqliteStoreIntoPostgresqlWithEverythingInPlace) {
  REQUIRE_POSTGRESQL();
  char dir[] = "/tmp/quillet-migrate-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string sqlite = std::string(dir) + "/old.db";
  const std::string phone = unique_phone(), other = unique_phone();
  std::string kept, revoked, doc_id, deleted_id, feedback_id;
  Json docs, trash;
  {
    ServiceProcess old({"--database", sqlite});
    kept = old.sign_up(phone);
    revoked = old.sign_up(other);
    const std::string text = std::string("nul \0 inside, 中文", 20);
    doc_id = old.send("POST", "/quillet/api/documents", Json{{"title", "a"}, {"content", text}, {"type", "md"}}, kept)
                 .json()["document"]["id"];
    old.send("POST", "/quillet/api/documents", Json{{"title", "b"}, {"content", "x"}}, kept);
    // Versions: the replaced text of a kept document, and the last text of a deleted one.
    ASSERT_EQ(
        old.send("PATCH", "/quillet/api/documents/" + doc_id, Json{{"title", "a"}, {"content", "second"}}, kept).status,
        200u);
    deleted_id = old.send("POST", "/quillet/api/documents", Json{{"title", "d"}, {"content", "deleted"}}, kept)
                     .json()["document"]["id"];
    ASSERT_EQ(
        old.request("DELETE", "/quillet/api/documents/" + deleted_id, {}, {{"Authorization", "Bearer " + kept}}).status,
        200u);
    old.send("POST", "/quillet/api/clipboard", Json{{"content", "clip"}, {"sourceDeviceId", "d"}}, kept);
    feedback_id = old.send("POST", "/quillet/api/feedback", Json{{"content", "hi"}}, kept).json()["feedback"]["id"];
    ASSERT_EQ(old.admin({"feedback", "reply", feedback_id, "hello"}), 0);
    ASSERT_EQ(old.admin({"account", "revoke", other}), 0);
    docs = old.get("/quillet/api/documents", kept).json()["documents"];
    trash = old.get("/quillet/api/documents/deleted", kept).json();
  }
  const std::string target = fresh_postgresql_store();
  std::string out;
  ASSERT_EQ(run_service({"admin", "migrate-store", "--from", "sqlite:" + sqlite, "--to", target}, &out), 0) << out;
  EXPECT_NE(out.find("documents: 2 copied, 2 in the target"), std::string::npos) << out;
  EXPECT_NE(out.find("sessions: 2 copied, 2 in the target"), std::string::npos) << out;
  EXPECT_NE(out.find("document_versions: 2 copied, 2 in the target"), std::string::npos) << out;
  // A second copy into the now full store is refused, and changes nothing.
  EXPECT_EQ(run_service({"admin", "migrate-store", "--from", "sqlite:" + sqlite, "--to", target}, &out), 1);
  EXPECT_NE(out.find("not empty"), std::string::npos) << out;
  EXPECT_EQ(run_service({"admin", "migrate-store", "--from", "sqlite:" + std::string(dir) + "/none.db", "--to",
                         fresh_postgresql_store()},
                        &out),
            1);
  // A copy PostgreSQL refuses part-way leaves nothing behind.
  const std::string refusing = fresh_postgresql_store();
  { ServiceProcess schema({"--database", refusing}); }
  Sql sql(refusing);
  sql.value(
      "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.title = convert_to('b', 'UTF8') "
      "THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$; "
      "CREATE TRIGGER refuse BEFORE INSERT ON documents FOR EACH ROW EXECUTE FUNCTION refuse()");
  EXPECT_EQ(run_service({"admin", "migrate-store", "--from", "sqlite:" + sqlite, "--to", refusing}, &out), 1);
  EXPECT_EQ(sql.value("SELECT (SELECT count(*) FROM accounts) + (SELECT count(*) FROM sessions) + (SELECT count(*) "
                      "FROM documents) + (SELECT count(*) FROM document_versions) + (SELECT count(*) FROM clipboard) "
                      "+ (SELECT count(*) FROM feedback)"),
            "0")
      << out;

  ServiceProcess moved({"--database", target});
  EXPECT_EQ(moved.get("/quillet/api/documents", kept).json()["documents"], docs);  // same order, same bytes
  EXPECT_EQ(moved.get("/quillet/api/documents", revoked).json()["error"], "SESSION_REVOKED");
  EXPECT_EQ(moved.get("/quillet/api/clipboard", kept).json()["item"]["content"], "clip");
  const Json feedback = moved.get("/quillet/api/feedback", kept).json()["feedback"];
  ASSERT_EQ(feedback.size(), 1u);
  EXPECT_EQ(feedback[0]["reply"], "hello");
  EXPECT_EQ(moved.get("/quillet/api/feedback/unread-count", kept).json()["count"], 1);
  EXPECT_EQ(moved.send("POST", "/quillet/api/auth/login", Json{{"phone", phone}, {"password", "secret1"}}).status,
            200u);
  // The versions came along, and the next one numbers on from them.
  ASSERT_EQ(moved.admin({"document", "versions", deleted_id}, &out), 0) << out;
  EXPECT_NE(out.find("current\tdeleted"), std::string::npos) << out;
  EXPECT_NE(out.find("7 chars\td"), std::string::npos) << out;
  EXPECT_EQ(moved.get("/quillet/api/documents/deleted", kept).json(), trash);
  ASSERT_EQ(
      moved.send("PATCH", "/quillet/api/documents/" + doc_id, Json{{"title", "a"}, {"content", "third"}}, kept).status,
      200u);
  ASSERT_EQ(moved.admin({"document", "versions", doc_id}, &out), 0) << out;
  EXPECT_NE(out.find("\n2\t"), std::string::npos) << out;
  EXPECT_NE(out.find("6 chars\ta"), std::string::npos) << out;  // "second": the document's size came along
  EXPECT_NE(out.find("\n1\t"), std::string::npos) << out;

  // And back into SQLite, which keeps texts in its own layout: the same documents, the same versions.
  const std::string back_path = std::string(dir) + "/back.db";
  ASSERT_EQ(run_service({"admin", "migrate-store", "--from", target, "--to", "sqlite:" + back_path}, &out), 0) << out;
  EXPECT_NE(out.find("document_versions: 3 copied, 3 in the target"), std::string::npos) << out;
  ServiceProcess back({"--database", back_path});
  EXPECT_EQ(back.get("/quillet/api/documents", kept).json()["documents"],
            moved.get("/quillet/api/documents", kept).json()["documents"]);
  for (const std::string& id : {doc_id, deleted_id}) {
    std::string there, here;
    ASSERT_EQ(moved.admin({"document", "versions", id}, &there), 0) << there;
    ASSERT_EQ(back.admin({"document", "versions", id}, &here), 0) << here;
    EXPECT_EQ(here, there);
  }
  // The deleted document too, with the revision it had, and comes back above it.
  EXPECT_EQ(back.get("/quillet/api/documents/deleted", kept).json(), trash);
  const Reply restored =
      back.send("POST", "/quillet/api/documents/deleted/" + deleted_id + "/restore", Json::object(), kept);
  ASSERT_EQ(restored.status, 201u) << restored.body;
  EXPECT_EQ(restored.json()["document"]["revision"], 2);
  EXPECT_EQ(restored.json()["document"]["content"], "deleted");
  ASSERT_EQ(
      back.send("PATCH", "/quillet/api/documents/" + doc_id, Json{{"title", "a"}, {"content", "fourth"}}, kept).status,
      200u);
  ASSERT_EQ(back.admin({"document", "versions", doc_id}, &out), 0) << out;
  EXPECT_NE(out.find("\n3\t"), std::string::npos) << out;
  std::filesystem::remove_all(dir);
}

// Requests that arrive while the service's one connection waits (for a lock the test holds) are committed
// together, their tokens read in one query and their statements sent ahead of their answers: each still
// answers as it would alone, a failing one undoes only itself, and what the others saved is kept. They are
// sent in order (100 ms apart), in batches each holding one thing that makes the jobs after it run again: a
// request that fails after its statements ran, a statement PostgreSQL refuses, one that loses a race twice and
// runs again, and a request of several round trips (a restore) before a save of the same document. Each save
// sees what came before it, as if run alone. A save refused for its base revision is an answer, not a failure:
// it writes nothing and the batch is not run again for it.
TEST(Batch, RequestsCommittedTogetherAnswerAsEachWouldAlone) {
  REQUIRE_POSTGRESQL();
  const std::string store = fresh_postgresql_store();
  ServiceProcess s({"--database", store, "--database-connections", "1"});
  const std::string revoked = unique_phone(), disabled = unique_phone();
  const std::string token = s.sign_up(unique_phone()), other = s.sign_up(unique_phone());
  const std::string revoked_token = s.sign_up(revoked), disabled_token = s.sign_up(disabled);
  ASSERT_EQ(s.admin({"account", "revoke", revoked}), 0);
  ASSERT_EQ(s.admin({"account", "disable", disabled}), 0);
  const auto create = [&](const std::string& t) {
    return s.send("POST", "/quillet/api/documents", Json{{"title", "t"}, {"content", "v0"}}, t)
        .json()["document"]["id"]
        .get<std::string>();
  };
  const std::string held = create(token), mine = create(token), theirs = create(other);
  const std::string restored = create(token), after = create(token), refused = create(token), raced = create(token);
  const std::string counted = create(token), based = create(token);
  const auto save = [&](const std::string& id, const std::string& t, const std::string& content = "v1") {
    return s.send("PATCH", "/quillet/api/documents/" + id, Json{{"title", "t"}, {"content", content}}, t);
  };
  ASSERT_EQ(save(restored, token, "r1").status, 200u);  // its version 1 is "v0"
  ASSERT_EQ(save(based, token, "b0").status, 200u);     // revision 2
  const auto based_on = [&](long long revision, const std::string& content) {
    Json body{{"title", "t"}, {"baseRevision", revision}};
    if (!content.empty()) body["content"] = content;
    return s.send("PATCH", "/quillet/api/documents/" + based, body, token);
  };

  struct Case {
    const char* what;
    std::function<Reply()> send;
    unsigned status;
    const char* error;
  };
  Sql lock(store), watch(store);
  // PostgreSQL refuses one text outright, and another twice as a lost race; it counts the runs of a third, in a
  // sequence, which no rollback takes back.
  lock.value(
      "CREATE SEQUENCE races; CREATE SEQUENCE runs; CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ "
      "BEGIN IF NEW.content = convert_to('boom', 'UTF8') THEN RAISE EXCEPTION 'refused'; END IF; "
      "IF NEW.content = convert_to('counted', 'UTF8') THEN PERFORM nextval('runs'); END IF; "
      "IF NEW.content = convert_to('race', 'UTF8') AND nextval('races') <= 2 THEN "
      "RAISE EXCEPTION 'lost' USING ERRCODE = 'serialization_failure'; END IF; RETURN NEW; END $$; "
      "CREATE TRIGGER refuse BEFORE UPDATE ON documents FOR EACH ROW EXECUTE FUNCTION refuse()");
  // Sends the cases while a save of the held document waits for its lock, then lets it go.
  const auto in_one_batch = [&](const std::vector<Case>& cases) {
    lock.value("BEGIN");
    lock.value("SELECT 1 FROM documents WHERE id = convert_to('" + held + "', 'UTF8') FOR UPDATE");
    std::thread first([&] { EXPECT_EQ(save(held, token).status, 200u); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool waiting = false;
    while (!(waiting = watch.value("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query "
                                   "LIKE 'SELECT 1 FROM documents%FOR UPDATE'") != "0") &&
           std::chrono::steady_clock::now() < deadline) {
    }
    if (!waiting) {
      lock.value("COMMIT");
      first.join();
      FAIL() << "the service never waited for the held document";
    }
    std::vector<Reply> replies(cases.size());
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      senders.emplace_back([&, i] { replies[i] = cases[i].send(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // queued in this order
    }
    // The first save still waits: everything sent meanwhile queues behind it.
    EXPECT_NE(watch.value("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"), "0");
    lock.value("COMMIT");
    first.join();
    for (auto& t : senders) t.join();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(replies[i].status, cases[i].status) << cases[i].what << ": " << replies[i].body;
      if (cases[i].error) EXPECT_EQ(replies[i].json()["error"], cases[i].error) << cases[i].what;
    }
  };
  in_one_batch({
      {"a save", [&] { return save(mine, token); }, 200, nullptr},
      {"a save of no such document", [&] { return save("no-such-document", token); }, 404, "NOT_FOUND"},
      {"a save after a failed one", [&] { return save(after, token); }, 200, nullptr},
      {"the same token again", [&] { return s.get("/quillet/api/documents", token); }, 200, nullptr},
      {"another account's document", [&] { return save(theirs, token); }, 404, "NOT_FOUND"},
      {"another account's save", [&] { return save(theirs, other); }, 200, nullptr},
      {"an unknown token", [&] { return s.get("/quillet/api/documents", "not-a-token"); }, 401, "UNAUTHORIZED"},
      {"a revoked session", [&] { return s.get("/quillet/api/documents", revoked_token); }, 401, "SESSION_REVOKED"},
      {"a disabled account", [&] { return s.get("/quillet/api/documents", disabled_token); }, 403, "ACCOUNT_DISABLED"},
  });
  in_one_batch({
      {"a save PostgreSQL refuses", [&] { return save(refused, token, "boom"); }, 500, "INTERNAL"},
      {"a save after it", [&] { return save(mine, token, "v2"); }, 200, nullptr},
  });
  in_one_batch({
      {"a save that loses a race twice, run again", [&] { return save(raced, token, "race"); }, 200, nullptr},
      {"a save after it", [&] { return save(after, token, "v2"); }, 200, nullptr},
  });
  in_one_batch({
      {"a restore, in three round trips",
       [&] {
         return s.send("POST", "/quillet/api/documents/" + restored + "/versions/1/restore", Json::object(), token);
       },
       200, nullptr},
      {"a save of the document restored", [&] { return save(restored, token, "r2"); }, 200, nullptr},
  });
  in_one_batch({
      {"a save that runs once", [&] { return save(counted, token, "counted"); }, 200, nullptr},
      {"a save on a revision replaced", [&] { return based_on(1, "stale"); }, 409, "REVISION_CONFLICT"},
      {"a save on the current revision", [&] { return based_on(2, "b1"); }, 200, nullptr},
      {"a save on the revision it replaced", [&] { return based_on(2, "b2"); }, 409, "REVISION_CONFLICT"},
      {"a rename on it", [&] { return based_on(2, ""); }, 409, "REVISION_CONFLICT"},
  });
  EXPECT_EQ(lock.value("SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM runs"), "1")
      << "the batch ran again for a refused save";

  struct Saved {
    std::string token, id, content;
    int revision;
  };
  for (const auto& [t, id, content, revision] : {Saved{token, held, "v1", 6},
                                                 {token, mine, "v2", 3},
                                                 {other, theirs, "v1", 2},
                                                 {token, after, "v2", 3},
                                                 {token, restored, "r2", 4},
                                                 {token, refused, "v0", 1},
                                                 {token, raced, "race", 2},
                                                 {token, counted, "counted", 2},
                                                 {token, based, "b1", 3}}) {
    const Json docs = s.get("/quillet/api/documents", t).json()["documents"];
    const auto doc = std::find_if(docs.begin(), docs.end(), [&](const Json& d) { return d["id"] == id; });
    ASSERT_NE(doc, docs.end());
    EXPECT_EQ((*doc)["content"], content) << id;
    EXPECT_EQ((*doc)["revision"], revision) << id;
  }
  // Each replaced text kept once, in the order the requests came.
  const Json versions = s.get("/quillet/api/documents/" + restored + "/versions", token).json()["versions"];
  std::vector<std::string> texts;
  for (const auto& v : versions)
    texts.push_back(
        s.get("/quillet/api/documents/" + restored + "/versions/" + std::to_string(v["number"].get<int>()), token)
            .json()["version"]["content"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"v0", "r1", "v0"}));
  EXPECT_EQ(s.get("/quillet/api/documents/" + based + "/versions", token).json()["versions"].size(), 2u);
}

// One account's feedback posted at once through three instances: each entry counts against the others, so the
// unanswered cap holds exactly, however the posts meet in the store.
TEST(FeedbackAcrossInstances, EntriesPostedAtOnceNeverPassTheCap) {
  REQUIRE_POSTGRESQL();
  const std::string store = fresh_postgresql_store();
  std::vector<std::unique_ptr<ServiceProcess>> services;
  for (int i = 0; i < 3; ++i)
    services.push_back(std::make_unique<ServiceProcess>(
        std::vector<std::string>{"--database", store, "--feedback-per-hour", "1000", "--feedback-unanswered", "3"}));
  for (int account = 0; account < 8; ++account) {
    const std::string token = services[0]->sign_up(unique_phone());
    std::atomic<int> taken{0};
    std::vector<std::thread> posts;
    for (int i = 0; i < 24; ++i)
      posts.emplace_back([&, i] {
        const Reply r = services[i % 3]->send("POST", "/quillet/api/feedback", Json{{"content", "hi"}}, token);
        if (r.status == 201) ++taken;
      });
    for (auto& t : posts) t.join();
    EXPECT_EQ(taken.load(), 3) << "account " << account;
  }
}

}  // namespace
}  // namespace quillet::test
