// The events WebSocket over the real server on 127.0.0.1, plain and TLS, with stand-in tokens.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/event_filter.h"
#include "api_fixture.h"
#include "base/wake.h"
#include "events/bus.h"
#include "eventually.h"
#include "scanqueue/queue.h"
#include "temp_dir.h"
#include "ws_client.h"

using namespace orvo;
using namespace orvo::api;
using namespace orvo::api::testing;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

class EventsSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    f.withVerifier();
    f.grant("u-owner", "owner");
    f.grant("u-house", "household");
    f.grant("u-other", "household");
  }
  void serve() { f.serve(); }
  std::string owner() { return f.token({.userId = "u-owner", .role = "owner"}); }
  std::string household(const std::string& user = "u-house") { return f.token({.userId = user, .role = "household"}); }
  // A socket that authenticated and read up to "ready".
  std::unique_ptr<WSClient> ready(const std::string& token, const std::string& filters = "", bool tls = false) {
    auto c = std::make_unique<WSClient>(f.port(), tls);
    EXPECT_EQ(c->status(), 101);
    c->auth(token, filters);
    auto frames = c->untilReady();
    EXPECT_FALSE(frames.empty());
    return c;
  }
  void publish(const std::string& type, json::object data = {}) { f.bus().Publish(type, events::MakeData(data)); }

  APIFixture f;
};

TEST_F(EventsSocket, HandshakeRefusals) {
  f.services().eventsTiming.authLimit = 200ms;
  serve();
  struct Case {
    std::string name, headers, key, version;
    int status;
  } cases[] = {
      {"bad version", "", "dGhlIHNhbXBsZSBub25jZQ==", "12", 400},
      {"bad key", "", "c2hvcnQ=", "13", 400},
      {"foreign origin", "Origin: https://evil.example\r\n", "dGhlIHNhbXBsZSBub25jZQ==", "13", 403},
      {"web app origin", "Origin: https://app.orvo.app\r\n", "dGhlIHNhbXBsZSBub25jZQ==", "13", 101},
      {"development origin", "Origin: http://LOCALHOST:5173\r\n", "dGhlIHNhbXBsZSBub25jZQ==", "13", 101},
      {"own host", "Origin: http://127.0.0.1:" + std::to_string(f.port()) + "\r\n", "dGhlIHNhbXBsZSBub25jZQ==", "13",
       101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WSClient ws(f.port(), false, c.headers, c.key, c.version);
    EXPECT_EQ(ws.status(), c.status);
    if (c.status == 101) {
      EXPECT_EQ(ws.response().header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    }
  }
  EXPECT_EQ(f.get("/v1/events").status, 426);
}

TEST_F(EventsSocket, LifeAndCloseCodes) {
  f.services().eventsTiming.authLimit = 1s;
  serve();
  std::string bigMessage = R"({"type":"auth","token":")" + std::string(ws::MaxMessage, 'x') + "\"}";
  // Signed before connecting: signing inside the auth limit fails the case on a loaded machine.
  std::string expired = f.token({.userId = "u-owner", .role = "owner", .ttl = -5});
  std::string valid = owner();
  struct Case {
    std::string name;
    std::function<void(WSClient&)> act;
    uint16_t code;
    std::string reason;
  } cases[] = {
      {"silence", [](WSClient&) {}, 4401, "auth required"},
      {"first message not auth", [](WSClient& c) { c.sendText(R"({"type":"filters","filters":["log"]})"); }, 4401,
       "auth required"},
      {"no type", [](WSClient& c) { c.sendText(R"({"token":"x"})"); }, 4401, "auth required"},
      {"bad token", [](WSClient& c) { c.auth("not-a-token"); }, 4401, "auth failed"},
      {"empty token", [](WSClient& c) { c.auth(""); }, 4401, "auth failed"},
      {"expired token", [&](WSClient& c) { c.auth(expired); }, 4401, "auth failed"},
      {"not JSON", [](WSClient& c) { c.sendText("{nope"); }, 1007, "failed to unmarshal JSON"},
      {"not JSON after auth",
       [&](WSClient& c) {
         c.auth(valid);
         c.untilReady();
         c.sendText("[1,");
       },
       1007, "failed to unmarshal JSON"},
      {"too long", [&](WSClient& c) { c.sendText(bigMessage); }, 1009, "message too big"},
      {"too long in fragments",
       [&](WSClient& c) {
         c.send(ws::Opcode::Text, std::string(20000, ' '), false);
         c.send(ws::Opcode::Continuation, std::string(20000, ' '));
       },
       1009, "message too big"},
      {"unmasked frame", [&](WSClient& c) { c.send(ws::Opcode::Binary, ""); }, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WSClient ws(f.port());
    ASSERT_EQ(ws.status(), 101);
    c.act(ws);
    auto closed = ws.closed();
    ASSERT_TRUE(closed);
    if (c.code == 0) continue;  // only that it closes
    EXPECT_EQ(closed->first, c.code);
    EXPECT_EQ(closed->second, c.reason);
  }
}

TEST_F(EventsSocket, ReadyThenLiveEventsOverTLS) {
  serve();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    auto c = std::make_unique<WSClient>(f.port(), tls);
    ASSERT_EQ(c->status(), 101);
    c->auth(owner());
    auto frames = c->untilReady();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].at("snapshot"), true);
    EXPECT_FALSE(frames[0].contains("data"));
    EXPECT_EQ(frames[0].at("at").as_string().size(), 24u);  // 2026-03-07T09:05:03.042Z
    publish("prefs.changed", {{"keys", json::array{"friendlyName"}}});
    auto ev = c->event();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->at("type"), "prefs.changed");
    EXPECT_FALSE(ev->contains("snapshot"));
    // A second "auth" changes nothing, and the client's own pings are answered.
    c->auth("garbage");
    c->send(ws::Opcode::Ping, "hello");
    std::optional<ws::Message> m;
    while ((m = c->next()) && m->op != ws::Opcode::Pong) {
    }
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, "hello");
    publish("grants.changed");  // the grant still holds
    ev = c->event();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->at("type"), "grants.changed");
  }
}

// After this the server has handled every frame the client sent before (frames are handled in order).
void sync(WSClient& c) {
  c.send(ws::Opcode::Ping, "sync");
  while (auto m = c.next())
    if (m->op == ws::Opcode::Pong && m->payload == "sync") return;
  ADD_FAILURE() << "no pong";
}

// The event types up to "marker", playback events with their item id.
std::vector<std::string> typesUntilMarker(WSClient& c) {
  std::vector<std::string> types;
  while (auto ev = c.event()) {
    std::string t(ev->at("type").as_string());
    if (t == "timeline.item") t += ":" + std::string(dataOf(*ev).at("itemId").as_string());
    types.push_back(t);
    if (t == "marker") break;
  }
  return types;
}

using Types = std::vector<std::string>;

// The streams a socket asked for, by role, and the user a playback event names.
TEST_F(EventsSocket, VisibilityEndToEnd) {
  serve();
  auto ownerSock = ready(owner());
  auto house = ready(household(), R"(["log","metrics","sessions"])");
  auto burst = [&] {
    publish("log", {{"msg", "x"}});
    publish("metrics.sample", {{"at", 1}});
    publish("session.progress", {{"userId", "u-house"}});
    publish("timeline.item", {{"userId", "u-other"}, {"itemId", "6"}});
    publish("timeline.item", {{"userId", "u-house"}, {"itemId", "7"}});
    publish("timeline.item", {{"itemId", "8"}});
    publish("status", {{"kind", "scan.walk"}});
    publish("item.streams.changed", {{"itemId", 7}});
    publish("marker");
  };
  burst();
  EXPECT_EQ(typesUntilMarker(*ownerSock), (Types{"timeline.item:6", "timeline.item:7", "timeline.item:8", "status",
                                                 "item.streams.changed", "marker"}));
  EXPECT_EQ(typesUntilMarker(*house), (Types{"timeline.item:7", "item.streams.changed", "marker"}));

  ownerSock->sendText(R"({"type":"filters","filters":["metrics","METRICS","log"]})");
  sync(*ownerSock);
  burst();
  EXPECT_EQ(typesUntilMarker(*ownerSock), (Types{"log", "metrics.sample", "timeline.item:6", "timeline.item:7",
                                                 "timeline.item:8", "status", "item.streams.changed", "marker"}));
  ownerSock->sendText(R"({"type":"filters"})");
  sync(*ownerSock);
  burst();
  EXPECT_EQ(typesUntilMarker(*ownerSock), (Types{"timeline.item:6", "timeline.item:7", "timeline.item:8", "status",
                                                 "item.streams.changed", "marker"}));
}

TEST(Visibility, ByTypeRoleFiltersAndUser) {
  auto data = [](const std::string& json) {
    return json.empty() ? nullptr : events::MakeData(boost::json::parse(json));
  };
  struct Case {
    std::string type;
    std::string data;
    bool owner;
    FilterSet filters;
    bool want;
  } cases[] = {
      {"log", "", true, {}, false},
      {"log", "", true, {.log = true}, true},
      {"log", "", false, {.log = true}, false},
      {"metrics.sample", "", true, {.log = true}, false},
      {"metrics.sample", "", true, {.metrics = true}, true},
      {"metrics.sample", "", false, {.metrics = true}, false},
      {"session.progress", "", true, {.sessions = true}, true},
      {"session.progress", R"({"userId":"me"})", false, {.sessions = true}, false},
      {"task", "", true, {}, true},
      {"task", "", false, {}, false},
      {"activity", "", false, {}, false},
      {"prefs.changed", "", false, {}, false},
      {"status", "", true, {}, true},
      {"timeline.item", R"({"userId":"me"})", false, {}, true},
      {"timeline.item", R"({"userId":"you"})", false, {}, false},
      {"timeline.item", R"({"userId":7})", false, {}, false},
      {"timeline.item", R"({"user":"me"})", false, {}, false},
      {"timeline.item", R"(["me"])", false, {}, false},
      {"timeline.item", "", false, {}, false},
      {"timeline.item", "", true, {}, true},
      {"media.stop", R"({"userId":"me"})", false, {}, true},
      {"session.command", R"({"userId":"you"})", false, {}, false},
      {"session.state", R"({"userId":"you"})", true, {}, true},
      {"Timeline.item", R"({"userId":"you"})", false, {}, true},  // types compare exactly: unknown goes to all
      {"grants.changed", "", false, {}, true},
      {"item.analysis.changed", "", false, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.data + (c.owner ? " owner" : " other"));
    Visibility v(c.owner, "me");
    v.SetFilters(c.filters);
    EXPECT_EQ(v(events::Event{c.type, "", false, data(c.data)}), c.want);
  }
  auto parsed = boost::json::parse(R"(["sessions","log","log","bogus",3])");
  auto f = FilterSet::From(&parsed);
  EXPECT_TRUE(f.log && f.sessions && !f.metrics);
}

}  // namespace

namespace {

TEST_F(EventsSocket, SlowClientOverflowsOnlyItsOwnSocket) {
  // The slow socket's frames wait until the test reads it at the end; a slow machine needs longer
  // than the usual write limit for the 20,000 events before that.
  f.services().eventsTiming.writeLimit = 120s;
  serve();
  auto slow = ready(owner());
  auto quick = ready(owner());
  // Far more than the buffer and the socket buffers can hold while the slow client reads nothing.
  json::object big{{"kind", std::string(2000, 'x')}};
  std::atomic<int> seen{0};
  std::thread reader([&] {
    while (auto ev = quick->event())
      if (ev->at("type") == "status" && ++seen == 20000) break;
  });
  // In batches that the quick client keeps up with, so only the slow one falls behind.
  for (int batch = 0; batch < 40; ++batch) {
    for (int i = 0; i < 500; ++i) publish("status", big);
    ASSERT_TRUE(orvo::testing::Eventually([&] { return seen >= (batch + 1) * 500; }));
  }
  reader.join();
  auto closed = slow->closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->first, 4409);
  EXPECT_EQ(closed->second, "event overflow");
}

TEST_F(EventsSocket, MissedPongClosesWith1011) {
  f.services().eventsTiming.pingInterval = 100ms;
  f.services().eventsTiming.pongLimit = 200ms;
  serve();
  auto c = ready(owner());
  c->answerPings = false;
  auto closed = c->closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->first, 1011);
  EXPECT_EQ(closed->second, "closed");
}

TEST_F(EventsSocket, TokenExpiringWhileConnectedIsCheckedAtEachPing) {
  f.services().eventsTiming.pingInterval = 100ms;
  serve();
  auto c = ready(f.token({.userId = "u-owner", .role = "owner", .ttl = 2}));
  // Pings are answered, so only the expiry can end it.
  auto closed = c->closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->first, 4401);
  EXPECT_EQ(closed->second, "auth failed");
}

TEST_F(EventsSocket, RevokedGrantClosesOnGrantsChanged) {
  serve();
  auto c = ready(household());
  f.grant("u-house", "household", true);
  publish("grants.changed");
  auto ev = c->event();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at("type"), "grants.changed");
  auto closed = c->closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->first, 4401);
  EXPECT_EQ(closed->second, "auth failed");
}

// A scan engine whose scans wait until the test lets them end.
class HeldEngine : public scanqueue::Engine {
 public:
  scanner::ScanOutcome Scan(const base::Context& ctx, const store::Library&, std::string_view) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_ || ctx.Done(); });
    return {};
  }
  base::Result<bool> RefreshItem(const base::Context&, const store::Library&, int64_t) override { return false; }
  base::Result<bool> CancelItemRefresh(const base::Context&, const store::Library&, int64_t,
                                       std::string_view) override {
    return false;
  }
  int64_t ReportRefreshBacklog(const base::Context&, int64_t) override { return 0; }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST_F(EventsSocket, SnapshotWhileAScanRunsThenEventsPublishedDuringIt) {
  orvo::testing::TempDir tmp;
  int64_t a = f.library(tmp.file("a")), b = f.library(tmp.file("b")), c = f.library(tmp.file("c"));
  HeldEngine engine;
  scanqueue::Queue queue({.Store = &f.st(),
                          .Engine = &engine,
                          .Bus = nullptr,
                          .Log = base::Logger(std::make_shared<orvo::testing::CaptureLog>()),
                          .AssetsDir = tmp.file("assets"),
                          .CacheDir = tmp.file("cache")});
  base::Context ctx = base::Context().WithCancel();
  std::thread worker([&] { queue.Run(ctx); });
  queue.Enqueue(a, "", "manual");
  ASSERT_TRUE(orvo::testing::Eventually([&] { return queue.State().Running.has_value(); }));
  queue.NoteProgress(a, {.Stage = "walk", .Done = 3, .Total = 9, .Item = ""});
  queue.Enqueue(b, "", "created");
  queue.Enqueue(c, "", "manual");

  f.services().scanQueue = &queue;
  // The analysis progress is read while the snapshot is written: what it publishes must follow "ready".
  f.services().analysisProgress = [&] {
    publish("activity", {{"kind", "published.meanwhile"}});
    return json::object{{"kind", "analysis.progress"}, {"done", 1}};
  };
  serve();

  auto kinds = [](const std::vector<json::object>& frames) {
    std::vector<std::string> out;
    for (const auto& fr : frames) {
      auto d = dataOf(fr);
      std::string k =
          d.contains("kind") ? std::string(d.at("kind").as_string()) : std::string(fr.at("type").as_string());
      if (d.contains("position")) k += "@" + std::to_string(d.at("position").as_int64());
      out.push_back(k);
    }
    return out;
  };
  WSClient ownerSock(f.port());
  ownerSock.auth(owner());
  auto frames = ownerSock.untilReady();
  EXPECT_EQ(kinds(frames),
            (Types{"scan.started", "scan.walk", "scan.queued@0", "scan.queued@1", "analysis.progress", "ready"}));
  for (const auto& fr : frames) EXPECT_EQ(fr.at("snapshot"), true);
  EXPECT_EQ(dataOf(frames[1]).at("done").as_int64(), 3);
  EXPECT_FALSE(dataOf(frames[1]).contains("item"));
  EXPECT_EQ(dataOf(frames[0]).at("reason"), "manual");
  auto after = ownerSock.event();
  ASSERT_TRUE(after);
  EXPECT_EQ(dataOf(*after).at("kind"), "published.meanwhile");
  EXPECT_FALSE(after->contains("snapshot"));

  WSClient house(f.port());
  house.auth(household());
  EXPECT_EQ(kinds(house.untilReady()), (Types{"ready"}));

  engine.release();
  ctx.Cancel();
  worker.join();
}

// Events and pings go out while the client changes its filters; ThreadSanitizer watches.
TEST_F(EventsSocket, EventsAndPingsWhileFiltersChange) {
  f.services().eventsTiming.pingInterval = 5ms;
  serve();
  auto c = ready(owner());
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    for (int i = 0; i < 2000 && !stop; ++i) {
      publish(i % 2 ? "metrics.sample" : "status", {{"i", i}});
      if (i % 100 == 0) std::this_thread::yield();
    }
    publish("marker");
  });
  for (int i = 0; i < 200; ++i)
    c->sendText(i % 2 ? R"({"type":"filters","filters":["metrics"]})" : R"({"type":"filters"})");
  int events = 0;
  while (auto ev = c->event()) {
    ++events;
    if (ev->at("type") == "marker") break;
  }
  stop = true;
  publisher.join();
  EXPECT_GE(events, 1000);
}

}  // namespace

namespace {

TEST_F(EventsSocket, PeerCloseFramesAnsweredByTheRules) {
  serve();
  auto code = [](uint16_t c, std::string_view reason = "") {
    return std::string{char(c >> 8), char(c & 0xFF)} + std::string(reason);
  };
  struct Case {
    std::string name, payload;
    uint16_t want;
  } cases[] = {
      {"no payload", "", 1000},
      {"valid code echoed", code(4000, "bye"), 4000},
      {"library code echoed", code(3001), 3001},
      {"no status on the wire", code(1005), 1002},
      {"abnormal on the wire", code(1006), 1002},
      {"TLS failure on the wire", code(1015), 1002},
      {"zero", code(0), 1002},
      {"past the range", code(5000), 1002},
      {"one byte", std::string(1, 'x'), 1002},
      {"reason not UTF-8", code(1000, "\xff"), 1007},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WSClient ws(f.port());
    ASSERT_EQ(ws.status(), 101);
    ws.send(ws::Opcode::Close, c.payload);
    auto closed = ws.closed();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->first, c.want);
  }
}

// A client that pings without reading what comes back: its answers stop at the write budget and
// the socket closes with 1008, whether or not it authenticated.
TEST_F(EventsSocket, PingFloodClosesAtTheWriteBudget) {
  f.services().eventsTiming.authLimit = 120s;
  // The frame in flight waits for the client to read, however long a loaded machine takes to
  // send the flood; only the budget may end the socket.
  f.services().eventsTiming.writeLimit = 300s;
  serve();
  for (bool authed : {false, true}) {
    SCOPED_TRACE(authed ? "authenticated" : "waiting for auth");
    auto c = authed ? ready(owner()) : std::make_unique<WSClient>(f.port());
    ASSERT_EQ(c->status(), 101);
    // Far more answers than the socket buffers and the budget hold together.
    constexpr int Pings = 200000;
    std::string payload(120, 'p');
    // On a slow machine the server may write its close frame, wait out its grace and end the
    // socket before the flood is all sent: the close frame is then already here to read.
    for (int i = 0; i < Pings && c->send(ws::Opcode::Ping, payload); ++i) {
    }
    int pongs = 0;
    std::optional<ws::Message> m;
    while ((m = c->next()) && m->op != ws::Opcode::Close)
      if (m->op == ws::Opcode::Pong) ++pongs;
    ASSERT_TRUE(m) << "the connection ended without a close frame after " << pongs << " pongs";
    EXPECT_EQ(ws::ParseClose(m->payload).first, uint16_t(1008));
    EXPECT_LT(pongs, Pings);
  }
}

// Open sockets, authenticated or not, hold no handler thread: with two handler threads, twenty
// sockets stay open while plain requests are answered and events flow.
TEST_F(EventsSocket, SocketsHoldNoHandlerThread) {
  f.services().eventsTiming.authLimit = 120s;
  Server srv(f.services());
  listener::ServerOptions opts;
  opts.maxHandlers = 2;
  listener::testing::Front front(srv.Handler(), nullptr, opts);
  front.start();
  std::vector<std::unique_ptr<WSClient>> waiting, live;
  for (int i = 0; i < 10; ++i) {
    waiting.push_back(std::make_unique<WSClient>(front.port));
    ASSERT_EQ(waiting.back()->status(), 101);
    live.push_back(std::make_unique<WSClient>(front.port));
    ASSERT_EQ(live.back()->status(), 101);
    live.back()->auth(owner());
    ASSERT_FALSE(live.back()->untilReady().empty());
  }
  listener::testing::SocketStream s(listener::testing::Dial(front.port));
  ASSERT_TRUE(s.write("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto health = s.readResponse();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  publish("status", {{"kind", "after"}});
  for (auto& c : live) {
    auto ev = c->event();
    ASSERT_TRUE(ev);
    EXPECT_EQ(dataOf(*ev).at("kind"), "after");
  }
}

TEST_F(EventsSocket, UnauthenticatedSocketsPerAddressAreCapped) {
  f.services().eventsTiming.authLimit = 120s;
  serve();
  std::vector<std::unique_ptr<WSClient>> waiting;
  for (int i = 0; i < 256; ++i) {
    waiting.push_back(std::make_unique<WSClient>(f.port()));
    ASSERT_EQ(waiting.back()->status(), 101) << i;
  }
  WSClient refused(f.port());
  EXPECT_EQ(refused.status(), 429);
  EXPECT_EQ(refused.response().header("Retry-After"), "5");
  // One that authenticates gives its place back.
  waiting.front()->auth(owner());
  ASSERT_FALSE(waiting.front()->untilReady().empty());
  WSClient admitted(f.port());
  EXPECT_EQ(admitted.status(), 101);
}

// A frame write that the client does not take within the write limit ends the socket although
// the client stays connected: its access-log line comes once a write has waited that long.
TEST_F(EventsSocket, AWriteStuckPastTheLimitEndsTheSocket) {
  f.services().eventsTiming.writeLimit = 300ms;
  f.services().eventsTiming.pingInterval = 300s;  // an unanswered ping would end the socket too
  serve();
  auto ended = [&] {
    for (auto& r : f.logs().starting("Completed: "))
      if (r.message.find("GET /v1/events") != std::string::npos) return true;
    return false;
  };
  auto stuck = ready(owner());
  // Far more than the socket buffers hold while the client reads nothing, in frames small enough
  // that those waiting behind the stuck write stay within the write budget (whose close would end
  // the socket too) and few enough that the subscription does not overflow.
  json::object big{{"kind", std::string(15000, 'x')}};
  for (int i = 0; i < 1500 && !ended(); ++i) publish("status", big);
  EXPECT_TRUE(orvo::testing::Eventually(ended, 30s)) << "the socket is still open";
}

// The access-log line of a socket is written when the socket ends, naming its user.
TEST_F(EventsSocket, AccessLogLineAtTheSocketsEnd) {
  serve();
  auto completed = [&] {
    std::vector<base::LogRecord> out;
    for (auto& r : f.logs().starting("Completed: "))
      if (r.message.find("GET /v1/events") != std::string::npos) out.push_back(r);
    return out;
  };
  {
    auto c = ready(owner());
    publish("marker");
    ASSERT_TRUE(c->event());
    EXPECT_TRUE(completed().empty());
  }
  ASSERT_TRUE(orvo::testing::Eventually([&] { return completed().size() == 1; }));
  auto line = completed().front();
  EXPECT_NE(line.message.find(" 101 GET /v1/events "), std::string::npos) << line.message;
  EXPECT_NE(line.message.find("(connection closed)"), std::string::npos) << line.message;
  bool named = false;
  for (const auto& a : line.attrs)
    if (a.key == "user") named = true;
  EXPECT_TRUE(named);
}

}  // namespace
