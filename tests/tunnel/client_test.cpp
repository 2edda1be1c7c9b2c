// The tunnel against the stand-in relay: authentication, relayed HTTP over end-to-end TLS,
// renewals, drains, reconnection waits and a closed listener.
#include "tunnel/client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "base/text.h"
#include "capture_log.h"
#include "eventually.h"
#include "listener/placeholder.h"
#include "net_client.h"
#include "standin_cloud.h"
#include "tlsmgr/server_config.h"

namespace orvo::tunnel {
namespace {

using namespace std::chrono_literals;
using orvo::testing::Eventually;
namespace json = boost::json;

constexpr const char* ServerID = "srv-relay-1";

std::string Text(const json::value& v, std::string_view key) { return std::string(v.at(key).as_string()); }

// Assignments straight from the stand-in relay; the first one may be given in advance.
class StandinProvider : public Provider {
 public:
  explicit StandinProvider(orvo::testing::StandinCloud& cloud) : cloud_(cloud) {}

  std::optional<Assignment> Endpoint() override {
    std::lock_guard lock(mu_);
    return cached_;
  }
  base::Result<Assignment> Refresh(const base::Context&) override {
    std::lock_guard lock(mu_);
    ++refreshes;
    if (failNext > 0) {
      --failNext;
      return base::Fail("cloud unreachable");
    }
    auto a = cloud_.call("POST", "/__admin/relay/assign", json::object{{"serverId", ServerID}});
    Assignment got{Text(a, "relayEndpoint"), Text(a, "relayToken"), std::nullopt};
    if (!withoutExpiry) got.expiresAt = SystemTime(std::chrono::nanoseconds(*base::ParseRFC3339(Text(a, "expiresAt"))));
    cached_ = got;
    return got;
  }
  void preset(Assignment a) {
    std::lock_guard lock(mu_);
    cached_ = std::move(a);
  }

  std::atomic<int> refreshes{0};
  std::atomic<int> failNext{0};
  std::atomic<bool> withoutExpiry{false};

 private:
  orvo::testing::StandinCloud& cloud_;
  std::mutex mu_;
  std::optional<Assignment> cached_;
};

// Records every wait at a fixed time: reconnection waits pass at once, renewal waits pass
// when the test allows them (else they last until their context ends).
struct FakeClock {
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<Duration> reconnects, renewals;
  int renewalsToPass = 0;
  const SystemTime now = std::chrono::system_clock::now();

  Timing timing() {
    return Timing{.now = [this] { return now; },
                  .sleep =
                      [this](const base::Context& ctx, Duration d, WaitKind kind) {
                        std::unique_lock lock(mu);
                        if (kind == WaitKind::Reconnect) {
                          reconnects.push_back(d);
                          return !ctx.Done();
                        }
                        renewals.push_back(d);
                        if (!ctx.Wait(lock, cv, [&] { return renewalsToPass > 0; })) return false;
                        --renewalsToPass;
                        return true;
                      }};
  }
  void allowRenewals(int n) {
    std::lock_guard lock(mu);
    renewalsToPass += n;
    cv.notify_all();
  }
  std::vector<Duration> renewalWaits() {
    std::lock_guard lock(mu);
    return renewals;
  }
  std::vector<Duration> reconnectWaits() {
    std::lock_guard lock(mu);
    return reconnects;
  }
};

listener::TLSConfig RelayedTLS() {
  auto cert = listener::testing::SelfSigned();
  return listener::TLSConfig(
      *tlsmgr::NewServerContext([cert](std::string_view) -> base::Result<tlsmgr::CertificatePtr> { return cert; }));
}

class Tunnel : public ::testing::Test {
 protected:
  explicit Tunnel(std::vector<std::string> args = {"--relay-token-ttl", "7200"}, listener::ServerOptions opts = {})
      : cloud_(withRelay(args)), frontOpts_(std::move(opts)) {
    setenv("SSL_CERT_FILE", cloud_.caFile().c_str(), 1);
    auto reg = cloud_.registerServer(
        ServerID,
        json::object{{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"}},
        "owner-1");
    hash_ = Text(reg, "serverHash");
    auto relay = cloud_.call("GET", "/__admin/relay");
    relayPort_ = int(relay.at("relayPort").as_int64());
    publicPort_ = int(relay.at("publicPort").as_int64());
    front_.start();
  }
  ~Tunnel() override {
    ctx_.Cancel();
    runner_ = {};
    unsetenv("SSL_CERT_FILE");
  }

  static std::vector<std::string> withRelay(std::vector<std::string> args) {
    args.insert(args.end(), {"--relay-port", "0", "--relay-public-port", "0"});
    return args;
  }

  void start() {
    client_ = std::make_unique<Client>(ClientOptions{.provider = provider_,
                                                     .tlsConfig = RelayedTLS(),
                                                     .sink = front_.chan,
                                                     .ctlName = "",
                                                     .log = log_.second,
                                                     .mux = mux_,
                                                     .timing = clock_.timing()});
    runner_ = std::jthread([this] { client_->Run(ctx_); });
  }
  bool connected() {
    return Eventually([&] { return client_->Connected(); });
  }
  // Asks the relay to drain the session once its control stream is open.
  void drain(std::string reason, int grace) {
    ASSERT_TRUE(Eventually([&] {
      auto sessions = cloud_.call("GET", "/__admin/relay").at("sessions").as_array();
      return sessions.size() == 1 && sessions[0].at("control").as_bool();
    }));
    cloud_.call("POST", "/__admin/relay/drain",
                json::object{{"serverId", ServerID}, {"reasonCode", reason}, {"graceS", grace}});
  }
  // The Reauth frames the relay has read, once there are n of them.
  json::array reauths(std::size_t n) {
    json::array got;
    Eventually([&] {
      got = cloud_.call("GET", "/__admin/relay").at("reauths").as_array();
      return got.size() >= n;
    });
    return got;
  }
  json::array auths() { return cloud_.call("GET", "/__admin/relay").at("auths").as_array(); }
  bool logged(std::string_view text) {
    return Eventually([&] { return log_.first->contains(text); });
  }
  // TLS over fd (a connection to the relay's public port), for the server's direct host name.
  std::unique_ptr<listener::testing::TLSStreamClient> throughRelay(int fd) {
    return std::make_unique<listener::testing::TLSStreamClient>(fd, "192-168-1-20." + hash_ + ".standin.test");
  }
  // GET path over TLS through the relay's public port.
  std::optional<listener::testing::Response> getThroughRelay(std::string_view path) {
    auto tls = throughRelay(listener::testing::Dial(publicPort_));
    if (!tls->ok()) return std::nullopt;
    if (!tls->write("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
      return std::nullopt;
    return tls->readResponse();
  }

  orvo::testing::StandinCloud cloud_;
  std::string hash_;
  int relayPort_ = 0, publicPort_ = 0;
  std::pair<std::shared_ptr<orvo::testing::CaptureLog>, base::Logger> log_ = orvo::testing::CaptureLogger();
  struct Seen {
    std::mutex mu;
    bool tunnel = false, loopback = true, tls = false;
    std::string remote;
  } seen_;
  listener::ServerOptions frontOpts_;
  mux::Config mux_ = RelayMuxConfig();
  listener::testing::Front front_{[this](listener::Request& r, listener::ResponseWriter& w) {
                                    {
                                      std::lock_guard lock(seen_.mu);
                                      seen_.tunnel = r.tunnel;
                                      seen_.loopback = r.LoopbackPeer();
                                      seen_.tls = r.tls;
                                      seen_.remote = r.remoteAddr;
                                    }
                                    placeholder_(r, w);
                                  },
                                  RelayedTLS(), frontOpts_};
  listener::Handler placeholder_ = listener::PlaceholderHandler("1.2.3", "abc");
  StandinProvider provider_{cloud_};
  FakeClock clock_;
  base::Context ctx_ = base::Context().WithCancel();
  std::unique_ptr<Client> client_;
  std::jthread runner_;
};

TEST_F(Tunnel, RelayedHTTPOverEndToEndTLSIsNeverLocal) {
  start();
  ASSERT_TRUE(connected());
  EXPECT_TRUE(logged("Relay tunnel up at localhost:" + std::to_string(relayPort_) + " (token expires 20"));
  auto r = getThroughRelay("/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  std::lock_guard lock(seen_.mu);
  EXPECT_TRUE(seen_.tunnel);
  EXPECT_TRUE(seen_.tls);
  // The stream reports the relay's loopback address; the relay mark wins.
  EXPECT_EQ(seen_.remote, "127.0.0.1:" + std::to_string(relayPort_));
  EXPECT_FALSE(seen_.loopback);
}

TEST_F(Tunnel, RevokedTokenIsRefusedAndANewAssignmentFollows) {
  start();
  ASSERT_TRUE(connected());
  EXPECT_EQ(provider_.refreshes, 1);
  cloud_.call("POST", "/__admin/relay/revoke", json::object{{"serverId", ServerID}});
  ASSERT_TRUE(
      logged("Relay tunnel disconnected \xE2\x80\x94 reconnecting: relay auth failed: relay token is unknown, "
             "expired or revoked (unauthorized)"));
  ASSERT_TRUE(Eventually([&] { return auths().size() == 3 && client_->Connected(); }));
  auto a = auths();
  EXPECT_TRUE(a[0].at("accepted").as_bool());
  EXPECT_FALSE(a[1].at("accepted").as_bool());
  EXPECT_EQ(a[1].at("token"), a[0].at("token"));  // the cached token, tried once more
  EXPECT_TRUE(a[2].at("accepted").as_bool());
  EXPECT_EQ(provider_.refreshes, 2);
}

TEST_F(Tunnel, AnswersOtherThanAuthOKAreRefusals) {
  struct Case {
    int type;
    std::string payload, text;
  };
  const Case cases[] = {
      {3, R"({"title":"forbidden","detail":"server is banned"})", "relay auth failed: server is banned (forbidden)"},
      {3, R"(["not", "an object"])", "relay auth failed: unexpected frame"},
      {4, R"({"relayToken":"x"})", "relay auth failed: unexpected frame"},
  };
  for (const auto& c : cases)
    cloud_.call("POST", "/__admin/relay/auth-answer", json::object{{"type", c.type}, {"payload", c.payload}});
  start();
  ASSERT_TRUE(connected());
  for (const auto& c : cases) EXPECT_TRUE(log_.first->contains("reconnecting: " + c.text)) << c.text;
  EXPECT_EQ(auths().size(), 4u);
  EXPECT_EQ(provider_.refreshes, 4);  // every refusal asks for a new assignment
}

TEST_F(Tunnel, WaitsGrowToAMinuteAndASessionDoesNotResetThem) {
  provider_.failNext = 8;
  start();
  ASSERT_TRUE(connected());
  drain("maintenance", 30);
  EXPECT_TRUE(logged("Relay asked us to drain (maintenance, 30s grace) \xE2\x80\x94 reconnecting"));
  ASSERT_TRUE(Eventually([&] { return auths().size() == 2 && client_->Connected(); }));
  std::vector<Duration> want{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  EXPECT_EQ(clock_.reconnectWaits(), want);
  EXPECT_FALSE(log_.first->contains(
      "Relay tunnel disconnected \xE2\x80\x94 reconnecting: cloud"));  // failed assignments are quiet
}

TEST_F(Tunnel, RenewalFollowsTheAssignedExpiryElseAnHour) {
  start();
  ASSERT_TRUE(connected());
  auto waitsReach = [&](std::size_t n) { return Eventually([&] { return clock_.renewalWaits().size() >= n; }); };
  ASSERT_TRUE(waitsReach(1));
  clock_.allowRenewals(1);
  ASSERT_TRUE(waitsReach(2));
  // The next session renews with an assignment that carries no expiry.
  provider_.withoutExpiry = true;
  drain("r", 0);
  ASSERT_TRUE(waitsReach(3));
  clock_.allowRenewals(1);
  ASSERT_TRUE(waitsReach(4));
  auto waits = clock_.renewalWaits();
  auto seconds = [](Duration d) { return std::chrono::duration<double>(d).count(); };
  // The AuthOK expiry is 2 h ahead: the first renewal comes 1 h 50 min later.
  EXPECT_NEAR(seconds(waits[0]), 6600, 60);  // the fixed clock lags the relay by the set-up time
  // After a renewal the assignment's own expiry counts: 2 h ahead again.
  EXPECT_NEAR(seconds(waits[1]), 6600, 60);  // the fixed clock lags the relay by the set-up time
  EXPECT_NEAR(seconds(waits[2]), 6600, 60);  // the fixed clock lags the relay by the set-up time
  // Without one, the token is taken to last an hour: renewed 50 min later.
  EXPECT_EQ(waits[3], Duration(3000s));
  auto renewed = reauths(2);
  ASSERT_EQ(renewed.size(), 2u);
  for (auto& r : renewed) EXPECT_TRUE(r.at("valid").as_bool());
}

class ShortTokens : public Tunnel {
 protected:
  ShortTokens() : Tunnel({"--relay-token-ttl", "300"}) {}
};

TEST_F(ShortTokens, FiveMinutesLeftRenewAfterAMinuteAndFailuresRetryAfterAnother) {
  start();
  ASSERT_TRUE(connected());
  auto waitsReach = [&](std::size_t n) { return Eventually([&] { return clock_.renewalWaits().size() >= n; }); };
  ASSERT_TRUE(waitsReach(1));
  provider_.failNext = 1;
  clock_.allowRenewals(1);
  ASSERT_TRUE(waitsReach(2));
  EXPECT_TRUE(logged("Relay token refresh failed: cloud unreachable"));
  clock_.allowRenewals(1);
  ASSERT_TRUE(waitsReach(3));
  EXPECT_EQ(clock_.renewalWaits(), (std::vector<Duration>{60s, 60s, 60s}));
  EXPECT_EQ(reauths(1).size(), 1u);
}

TEST_F(Tunnel, StreamsToAClosedListenerAreClosedAtOnce) {
  start();
  ASSERT_TRUE(connected());
  front_.chan.Close();
  int fd = listener::testing::Dial(publicPort_);
  ASSERT_TRUE(listener::testing::SendAll(fd, "GET /healthz HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(listener::testing::ReadToEnd(fd), "");
  close(fd);
  EXPECT_TRUE(client_->Connected());
}

constexpr std::string_view KeepAliveHealthz = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";

class CrowdedTunnel : public Tunnel {
 protected:
  explicit CrowdedTunnel(listener::ServerOptions opts = {}) : Tunnel({"--relay-token-ttl", "7200"}, std::move(opts)) {
    mux_.maxStreams = 16;
  }

  // A relayed connection for every stream beside the control stream, each after sending request
  // (and reading its answer, when answered).
  std::vector<std::unique_ptr<listener::testing::TLSStreamClient>> fillStreams(std::string_view request,
                                                                               bool answered) {
    std::vector<std::unique_ptr<listener::testing::TLSStreamClient>> all;
    for (std::size_t i = 0; i + 1 < mux_.maxStreams; ++i) {
      auto c = throughRelay(listener::testing::Dial(publicPort_));
      EXPECT_TRUE(c->ok()) << i << ": " << c->error();
      EXPECT_TRUE(c->write(request));
      if (answered) {
        auto r = c->readResponse();
        EXPECT_TRUE(r && r->status == 200) << i;
      }
      all.push_back(std::move(c));
    }
    return all;
  }
};

TEST_F(CrowdedTunnel, IdleRelayedConnectionsGiveWayOldestFirst) {
  start();
  ASSERT_TRUE(connected());
  // Keep-alive connections for every stream beside the control stream, each idle after a request.
  auto idle = fillStreams(KeepAliveHealthz, true);
  ASSERT_FALSE(HasFailure());
  // A newcomer is served: the oldest idle connections made room, the newest still serve.
  auto r = getThroughRelay("/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(idle.back()->write(KeepAliveHealthz));
  r = idle.back()->readResponse();
  EXPECT_TRUE(r && r->status == 200);
  std::signal(SIGPIPE, SIG_IGN);  // the write may meet the closed connection
  idle.front()->write(KeepAliveHealthz);
  EXPECT_FALSE(idle.front()->readResponse()) << "the oldest idle connection still serves";
  // Only as many gave way as newcomers needed.
  std::size_t gone = 0;
  for (auto& c : idle) gone += !c->write(KeepAliveHealthz) || !c->readResponse();
  EXPECT_LT(gone, idle.size() / 2);
  EXPECT_TRUE(client_->Connected());
}

TEST_F(CrowdedTunnel, RelayedConnectionsSendingTheirRequestsSlowlyGiveWayOldestFirst) {
  start();
  ASSERT_TRUE(connected());
  // Every stream beside the control stream carries a request whose body has barely begun, and
  // then stops coming.
  auto slow = fillStreams("POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nab", false);
  ASSERT_FALSE(HasFailure());
  // A newcomer is served once they have sent nothing for a while: the connections furthest
  // behind on their requests made room.
  std::optional<listener::testing::Response> r;
  ASSERT_TRUE(Eventually([&] { return (r = getThroughRelay("/healthz")).has_value(); }));
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(slow.front()->readResponse()) << "the oldest slow request still holds its stream";
  EXPECT_TRUE(client_->Connected());
}

class CrowdedTunnelOfLongHeads : public CrowdedTunnel {
 protected:
  CrowdedTunnelOfLongHeads() : CrowdedTunnel(options()) {}
  static listener::ServerOptions options() {
    listener::ServerOptions o;
    o.readHeaderTimeout = 600s;  // only giving way can end a head within the test
    return o;
  }
};

TEST_F(CrowdedTunnelOfLongHeads, RelayedHeadsArrivingLongerThanThePatienceGiveWay) {
  start();
  ASSERT_TRUE(connected());
  // Every stream beside the control stream carries a head that goes on coming a byte at a time.
  auto heads = fillStreams("GET /healthz HTTP/1.1\r\nHost: x\r\nX-Pad: ", false);
  ASSERT_FALSE(HasFailure());
  std::signal(SIGPIPE, SIG_IGN);  // a write may meet a connection that gave way
  std::jthread trickle([&](std::stop_token stop) {
    std::vector<bool> gone(heads.size());
    while (!stop.stop_requested()) {
      for (std::size_t i = 0; i < heads.size(); ++i)
        if (!gone[i]) gone[i] = !heads[i]->write("x");
      std::this_thread::sleep_for(200ms);  // the pace of the heads, not a wait
    }
  });
  // A newcomer is served once they have been arriving for longer than the patience.
  std::optional<listener::testing::Response> r;
  ASSERT_TRUE(Eventually([&] { return (r = getThroughRelay("/healthz")).has_value(); }));
  EXPECT_EQ(r->status, 200);
  trickle = std::jthread();
  EXPECT_TRUE(client_->Connected());
}

class RelayedHeadsAtTheirCap : public Tunnel {
 protected:
  RelayedHeadsAtTheirCap() : Tunnel({"--relay-token-ttl", "7200"}, options()) {}
  static constexpr std::size_t Cap = 4;
  static listener::ServerOptions options() {
    listener::ServerOptions o;
    o.maxRelayedHeads = Cap;
    o.giveWayAfter = 1s;
    o.readHeaderTimeout = 600s;  // only giving way can end a head within the test
    return o;
  }
};

// One relayed client keeps as many heads trickling as the relayed heads may be, opening another
// whenever one ends, while the tunnel has streams free: other relayed clients whose heads come in
// three writes are answered, each in the place of a head that has been arriving longer.
TEST_F(RelayedHeadsAtTheirCap, OneClientTricklingHeadsLocksNoOtherRelayedClientOut) {
  start();
  ASSERT_TRUE(connected());
  std::signal(SIGPIPE, SIG_IGN);  // a write may meet a connection that gave way
  std::atomic<bool> holding{false};
  std::jthread holder([&](std::stop_token stop) {
    std::vector<std::unique_ptr<listener::testing::TLSStreamClient>> heads;
    while (!stop.stop_requested()) {
      std::erase_if(heads, [](auto& h) { return !h->write("x"); });
      while (heads.size() < Cap && !stop.stop_requested()) {
        auto c = throughRelay(listener::testing::Dial(publicPort_));
        if (!c->ok() || !c->write("GET /healthz HTTP/1.1\r\nHost: x\r\nX-Pad: ")) break;
        heads.push_back(std::move(c));
      }
      holding = holding || heads.size() == Cap;
      std::this_thread::sleep_for(200ms);  // the pace of the heads, not a wait
    }
  });
  ASSERT_TRUE(Eventually([&] { return holding.load(); }));
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("newcomer " + std::to_string(i));
    // One newcomer left out is the fault: the next would only wait out the same limit.
    ASSERT_TRUE(Eventually([&] {
      auto c = throughRelay(listener::testing::Dial(publicPort_));
      if (!c->ok()) return false;
      for (std::string_view piece : {"GET /healthz HTTP/1.1\r\n", "Host: x\r\n", "Connection: close\r\n\r\n"}) {
        if (!c->write(piece)) return false;
        std::this_thread::sleep_for(20ms);  // the client's pace between its writes, not a wait
      }
      auto r = c->readResponse();
      return r && r->status == 200;
    }));
  }
  holder = std::jthread();
  EXPECT_TRUE(client_->Connected());
}

class QuickRelayedIdle : public Tunnel {
 protected:
  QuickRelayedIdle() : Tunnel({"--relay-token-ttl", "7200"}, options()) {}
  static listener::ServerOptions options() {
    listener::ServerOptions o;
    o.tunnelIdleTimeout = 300ms;
    return o;
  }
};

TEST_F(QuickRelayedIdle, RelayedConnectionsIdleForAShorterTimeThanDirectOnes) {
  start();
  ASSERT_TRUE(connected());
  int relayedFd = listener::testing::Dial(publicPort_);
  auto relayed = throughRelay(relayedFd);
  listener::testing::TLSStreamClient direct(listener::testing::Dial(front_.port), "localhost");
  ASSERT_TRUE(relayed->ok()) << relayed->error();
  ASSERT_TRUE(direct.ok()) << direct.error();
  for (listener::testing::Stream* c :
       {static_cast<listener::testing::Stream*>(relayed.get()), static_cast<listener::testing::Stream*>(&direct)}) {
    ASSERT_TRUE(c->write(KeepAliveHealthz));
    auto r = c->readResponse();
    ASSERT_TRUE(r && r->status == 200);
  }
  // The server ends the idle relayed connection, and the relay passes the end on.
  pollfd p{relayedFd, POLLIN | POLLRDHUP, 0};
  ASSERT_EQ(poll(&p, 1, 60'000), 1);
  char b;
  EXPECT_EQ(recv(relayedFd, &b, 1, MSG_PEEK | MSG_DONTWAIT), 0);
  // The direct connection, idle as long, still serves.
  ASSERT_TRUE(direct.write(KeepAliveHealthz));
  auto r = direct.readResponse();
  EXPECT_TRUE(r && r->status == 200);
}

}  // namespace
}  // namespace orvo::tunnel
