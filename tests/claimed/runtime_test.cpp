#include "claimed/runtime.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <map>

#include "capture_log.h"
#include "cloud/watch_calls.h"
#include "db/open.h"
#include "eventually.h"
#include "httplog/curl_transport.h"
#include "manual_timer.h"
#include "standin_cloud.h"
#include "store/grants.h"
#include "store/store.h"
#include "temp_dir.h"

namespace orvo::claimed {
namespace {

namespace json = boost::json;
using std::chrono::seconds;
using testing::Eventually;

// Owns everything the runtime is given by reference or captured pointer. The fixture therefore has
// to outlive the runtime, and the runtime is ended in TearDown, not left to member destruction.
class RuntimeTest : public ::testing::Test {
 protected:
  // The order matters: the identity comes first, since its server ID and public key are what the
  // cloud registers, and the registration's answer supplies the hash and zone of the credential
  // that tests pass to Activate.
  void SetUp() override {
    std::filesystem::create_directories(dir_.file("identity"));
    id_ = identity::Load(dir_.file("identity")).value();
    json::object jwk;
    for (const auto& [k, v] : id_.PublicJWK()) jwk[k] = v;
    auto rec = cloud_.registerServer(id_.serverID, jwk, "owner");
    cred_ = {.serverID = id_.serverID,
             .ownerUserID = "owner",
             .serverHash = std::string(rec.at("serverHash").as_string()),
             .directZone = std::string(rec.at("directZone").as_string())};
    cloud_.addGrants(id_.serverID, {testing::StandinCloud::ownerGrant(true)});
    cfg_.dataDir = dir_.path().string();
    cfg_.cloud.apiURL = cloud_.url();
    cfg_.cloud.tokenIssuer = testing::StandinCloud::DefaultIssuer;
    cfg_.server.advertiseAddresses = {"192.168.1.20"};
    auto dbs = db::Open(dir_.file("orvo.db"), dir_.file("stats.db"));
    ASSERT_TRUE(dbs) << dbs.error().Message();
    dbs_ = *dbs;
    st_ = std::make_unique<store::Store>(dbs_.catalogue, dbs_.stats);
  }
  // Ends the runtime while the whole fixture is still alive. Members are destroyed in reverse
  // order, so gone_ and goneRuntime_, declared after runtime_, would otherwise go first while the
  // hook might still use them.
  void TearDown() override { runtime_.reset(); }

  // Builds the runtime but does not activate it. The new object is constructed before the
  // assignment destroys an old one, so a test that wants a second runtime resets runtime_ first to
  // keep the two from overlapping.
  Runtime& runtime(std::function<void()> onGone = {}) {
    runtime_ = std::make_unique<Runtime>(Deps{
        .ctx = base::Context(),
        .log = log_,
        .cfg = cfg_,
        .id = id_,
        .st = *st_,
        .bus = bus_,
        .tls = tls_,
        .http = transport_,
        .callIDs = callIDs_,
        .version = "1.2.3",
        .markCloudOK = [this] { ++cloudOK_; },
        .syncRequests = syncRequests_,
        .watchWake = watchWake_,
        .listenPort = [] { return 41400; },
        .onGone = std::move(onGone),
        .prefs = {.str = [this](std::string_view k, std::string_view def) { return pref(k, std::string(def)); },
                  .boolean = [this](std::string_view k, bool def) { return pref(k, def ? "true" : "false") == "true"; },
                  .integer = [this](std::string_view k,
                                    int64_t def) { return std::stoll(pref(k, std::to_string(def))); }},
        .relay = {.run =
                      [this](const base::Context& ctx, cloud::Client&) {
                        // Stands in for a tunnel: it counts as connected for as long as this call
                        // runs. Switching the relay off has to end the sleep through ctx, or the
                        // count would stay above zero for an hour.
                        ++relays_;
                        ctx.Sleep(std::chrono::hours(1));
                        --relays_;
                      },
                  .connected = [this] { return relays_ > 0; }},
        .timer = &timer_});
    return *runtime_;
  }

  // Called from the runtime's threads as well as the test's, hence the lock. It returns a copy, so
  // the result stays valid after a later setPref.
  std::string pref(std::string_view key, std::string def) {
    std::lock_guard lock(prefsMu_);
    auto it = prefs_.find(std::string(key));
    return it == prefs_.end() ? def : it->second;
  }
  // Stores the value before announcing it, so a subscriber that reads the preference on the event
  // sees the new one. The lock is released before Publish because a subscriber may call pref,
  // which takes the same non-recursive mutex.
  void setPref(const std::string& key, const std::string& value) {
    {
      std::lock_guard lock(prefsMu_);
      prefs_[key] = value;
    }
    bus_.Publish("prefs.changed", events::MakeData(json::object{{"keys", json::array{json::string(key)}}}));
  }
  std::size_t count(const std::string& path) const { return cloud_.requests(path).size(); }
  std::string path(const std::string& tail) const { return "/v1/servers/" + id_.serverID + tail; }
  std::size_t beats() const { return count(path("/status")); }
  // Needs at least one recorded heartbeat, as back() on an empty list is undefined; callers wait
  // on beats() first.
  json::object lastBeat() const { return json::parse(cloud_.requests(path("/status")).back().body).as_object(); }
  std::string state(std::string_view key) { return st_->CloudState(base::Context(), key).value(); }
  bool logged(const std::string& text) const { return capture_.first->contains(text); }
  // Moves time on in steps until pred holds: the loops compute their deadlines on their own
  // threads, so one step of a fixed size could come before a deadline exists.
  template <class Pred>
  bool advanceUntil(Pred pred) {
    // Checks pred before each step, so time does not move at all once the condition holds. The
    // steps add up, so this suits waits where an overshoot of up to 30 s does no harm.
    return Eventually([&] {
      if (pred()) return true;
      timer_.advance(seconds(30));
      return false;
    });
  }

  testing::TempDir dir_;
  testing::StandinCloud cloud_;
  identity::Identity id_;
  config::Credential cred_;
  config::Config cfg_;
  db::Databases dbs_;
  std::unique_ptr<store::Store> st_;
  events::Bus bus_;
  tlsmgr::Deferred tls_;
  httplog::CurlTransport transport_;
  httplog::CallIDs callIDs_;
  base::Wake syncRequests_, watchWake_;
  testing::ManualTimer timer_;
  std::mutex prefsMu_;
  std::map<std::string, std::string> prefs_;
  // Atomic because the runtime's threads change these while the test reads them.
  std::atomic<int> cloudOK_{0}, relays_{0};
  std::pair<std::shared_ptr<testing::CaptureLog>, base::Logger> capture_ = testing::CaptureLogger();
  // Copied from capture_, which must stay declared above it to be initialised first.
  base::Logger log_ = capture_.second;
  std::unique_ptr<Runtime> runtime_;
  std::atomic<int> gone_{0};
  Runtime* goneRuntime_ = nullptr;
};

TEST_F(RuntimeTest, ActivationRunsEveryLoopOnceAndDeactivationStopsThem) {
  cloud_.addWatchState(id_.serverID, {json::object{{"userId", "owner"},
                                                   {"guid", "orvo://movie/tmdb-1"},
                                                   {"watched", true},
                                                   {"stateAt", "2026-01-01T00:00:00Z"},
                                                   {"viewCount", 1}}});
  Runtime& rt = runtime();
  ASSERT_TRUE(rt.Activate(cred_));
  // Activating again with the same credential succeeds without starting anything, as the single
  // log line below shows.
  ASSERT_TRUE(rt.Activate(cred_));
  EXPECT_EQ(capture_.first->starting("Claimed runtime activating (zone standin.test)").size(), 1u);

  // The certificate comes at once and wakes the heartbeat, which then reports HTTPS ready.
  ASSERT_TRUE(Eventually([&] { return tls_.HasCert(); }));
  // At least two beats: the one sent on activation may leave before the certificate is installed,
  // and the certificate then triggers another.
  ASSERT_TRUE(Eventually([&] { return beats() >= 2 && lastBeat().at("httpsReady") == true; }));
  EXPECT_EQ(count(path("/certificate")), 1u);
  EXPECT_EQ(lastBeat().at("localAddresses"), json::array{"192.168.1.20"});
  EXPECT_GE(cloudOK_.load(), 1);
  // Grants mirrored, the heartbeat's watch-state cursor pulled.
  ASSERT_TRUE(Eventually([&] { return state(cloud::WatchStateCursorKey) == "1"; }));
  auto grant = st_->GrantForPrincipal(base::Context(), "owner").value();
  ASSERT_TRUE(grant);
  EXPECT_FALSE(grant->Revoked);
  // The cursor holds +, & and = on purpose, so that the query check further down proves it is
  // escaped when sent back.
  EXPECT_EQ(state("grants_cursor"), "g+1&at=1=");

  rt.Deactivate();
  rt.Deactivate();
  EXPECT_EQ(capture_.first->starting("Claimed runtime deactivated").size(), 1u);
  // Deactivating keeps the grant's row but marks it revoked. The watch-state cursor is emptied,
  // whereas the grants cursor stays, as the next activation shows.
  EXPECT_TRUE(st_->GrantForPrincipal(base::Context(), "owner").value()->Revoked);
  EXPECT_EQ(state(cloud::WatchStateCursorKey), "");
  EXPECT_TRUE(tls_.HasCert());  // the holder keeps the last manager

  // A new activation: a new client (a new token exchange), the pull from "0" again, and the
  // grants from the cursor left in place.
  std::size_t exchanges = count("/v1/auth/server-token");
  cloud_.clearRequests();
  ASSERT_TRUE(rt.Activate(cred_));
  EXPECT_EQ(capture_.first->starting("Claimed runtime activating").size(), 2u);
  ASSERT_TRUE(Eventually([&] { return state(cloud::WatchStateCursorKey) == "1"; }));
  // With no stored cursor the pull starts from 0, unlike the grants, which continue from theirs.
  EXPECT_EQ(cloud_.requests(path("/watch-state")).front().query, "cursor=0&limit=200");
  ASSERT_TRUE(Eventually([&] { return count(path("/grants")) >= 1; }));
  EXPECT_EQ(cloud_.requests(path("/grants")).front().query, "cursor=g%2B1%26at%3D1%3D");
  EXPECT_GE(count("/v1/auth/server-token"), 1u);
  EXPECT_GE(exchanges, 1u);
  EXPECT_EQ(count(path("/certificate")), 0u);  // the certificate on disk is used
}

TEST_F(RuntimeTest, AServerWithoutCertificateAsksEveryMinute) {
  // Two refusals are queued, so the third request is the first to get a certificate.
  cloud_.fault({.path = path("/certificate"), .status = 503, .times = 2});
  ASSERT_TRUE(runtime().Activate(cred_));
  for (std::size_t asked = 1; asked <= 2; ++asked) {
    // Waits for an exact count: a loop that asked more than once per minute would run past it and
    // the wait would fail.
    ASSERT_TRUE(Eventually([&] { return count(path("/certificate")) == asked; }));
    ASSERT_TRUE(Eventually([&] { return logged("Certificate request failed — will retry: cloud 503"); }));
    timer_.advance(seconds(60));
  }
  ASSERT_TRUE(Eventually([&] { return tls_.HasCert(); }));
  EXPECT_EQ(count(path("/certificate")), 3u);
  EXPECT_TRUE(Eventually([&] { return logged("Certificate installed — expires "); }));
}

// A cloud that keeps answering that a renewal is due gets one certificate per ten minutes: each
// new certificate's heartbeat would otherwise ask for the next one at once.
TEST_F(RuntimeTest, ACloudThatKeepsAskingForRenewalGetsOneCertificatePerTenMinutes) {
  const std::string deferred = "Certificate renewal due — next request in 10m0s";
  // Set before activation, so the first heartbeat's answer already says a renewal is due.
  cloud_.setServer(id_.serverID, {{"certRenewalDue", true}});
  ASSERT_TRUE(runtime().Activate(cred_));
  ASSERT_TRUE(Eventually([&] { return logged(deferred); }));
  // The first beat and the certificate's own request run side by side: either beat may be the
  // one whose answer defers the renewal, so wait for both before counting certificates.
  ASSERT_TRUE(Eventually([&] { return beats() >= 2; })) << "the first and the one the certificate kicked";
  EXPECT_EQ(count(path("/certificate")), 1u);

  timer_.advance(std::chrono::minutes(10));
  // The ten minutes let one renewal through; the cloud still reports it due, so the next request
  // is deferred again with the same text.
  ASSERT_TRUE(Eventually([&] { return capture_.first->starting(deferred).size() == 2; }));
  EXPECT_EQ(count(path("/certificate")), 2u);
  EXPECT_EQ(capture_.first->starting("Certificate installed — expires ").size(), 2u);
}

// A failing renewal is tried again on its own, after 75 s, 150 s, 300 s ..., as the heartbeat is.
TEST_F(RuntimeTest, AFailingRenewalBacksOffLikeTheHeartbeat) {
  ASSERT_TRUE(runtime().Activate(cred_));
  ASSERT_TRUE(Eventually([&] { return tls_.HasCert() && beats() >= 2; }));
  // Installed after the first certificate has arrived, so the three refusals all fall on renewals.
  cloud_.fault({.path = path("/certificate"), .status = 503, .times = 3});
  cloud_.setServer(id_.serverID, {{"certRenewalDue", true}});
  // Past the gap after the first certificate; the next heartbeat says a renewal is due.
  timer_.advance(std::chrono::minutes(10));
  // The first certificate is request 1. The refusals are requests 2, 3 and 4, and the advance
  // after the last wait brings request 5, which succeeds.
  std::size_t asked = 1;
  // Each wait doubles the one before: 75 s, 150 s, 300 s. The texts differ, so a line from an
  // earlier round cannot satisfy the check for a later one.
  for (std::string wait : {"1m15s", "2m30s", "5m0s"}) {
    ASSERT_TRUE(Eventually([&] { return logged("Certificate renewal due — next request in " + wait); })) << wait;
    EXPECT_EQ(count(path("/certificate")), ++asked) << "one request per failure, none at once";
    // Steps of 30 s overshoot a 75 s wait by 15 s, which is harmless here because the next wait
    // starts with the next failure.
    ASSERT_TRUE(advanceUntil([&] { return count(path("/certificate")) > asked; })) << wait;
  }
  ASSERT_TRUE(Eventually([&] { return capture_.first->starting("Certificate installed — expires ").size() == 2; }));
  EXPECT_EQ(capture_.first->starting("Certificate request failed — will retry: cloud 503").size(), 3u);
}

TEST_F(RuntimeTest, PreferencesSwitchTheRelayAndKickTheHeartbeat) {
  // Written directly, without the lock or an event, because no runtime exists yet that could read
  // it.
  prefs_["relayEnabled"] = "false";
  Runtime& rt = runtime();
  ASSERT_TRUE(rt.Activate(cred_));
  ASSERT_TRUE(Eventually([&] { return tls_.HasCert() && beats() >= 2; }));
  EXPECT_FALSE(rt.RelayConnected());
  EXPECT_EQ(lastBeat().at("relayEnabled"), false);

  // The timer stands still from here on, so each further heartbeat must come from a changed
  // preference, and exactly one is expected per change.
  std::size_t before = beats();
  setPref("relayEnabled", "true");
  ASSERT_TRUE(Eventually([&] { return rt.RelayConnected(); }));
  EXPECT_TRUE(Eventually([&] { return logged("Relay tunnel enabled"); }));
  ASSERT_TRUE(Eventually([&] { return beats() == before + 1; }));
  EXPECT_EQ(lastBeat().at("relayEnabled"), true);

  setPref("customConnections", "https://a.example, https://a.example,https://b.example");
  ASSERT_TRUE(Eventually([&] { return beats() == before + 2; }));
  // The list is split at commas, trimmed of spaces and freed of repeats: three entries go in, two
  // come out in their first order.
  EXPECT_EQ(lastBeat().at("customConnections"), (json::array{"https://a.example", "https://b.example"}));

  rt.Deactivate();
  EXPECT_TRUE(logged("Relay tunnel disabled"));
  // The tunnel function ends on its own thread, so its counter may drop a moment later.
  ASSERT_TRUE(Eventually([&] { return !rt.RelayConnected(); }));
}

TEST_F(RuntimeTest, TheCloudsViewIsKeptStoredOnceAndRestored) {
  json::object verdict{{"directOk", true}, {"checkedAt", "2026-01-01T00:00:00Z"}, {"probedUri", "https://x:1"}};
  cloud_.setServer(id_.serverID, {{"observedPublicAddress", "203.0.113.7"}, {"reachability", verdict}});
  Runtime& rt = runtime();
  ASSERT_TRUE(rt.Activate(cred_));
  ASSERT_TRUE(Eventually([&] { return beats() >= 2 && rt.Reachability(); }));
  EXPECT_EQ(rt.ObservedPublicIP(), "203.0.113.7");
  EXPECT_EQ(state("net:observedPublicAddress"), "203.0.113.7");
  EXPECT_EQ(json::parse(state("net:reachability")), verdict);
  ASSERT_TRUE(Eventually([&] { return logged("Broker reachability verdict: direct true (probed https://x:1)"); }));

  // A verdict that does not change is neither stored nor logged again; a new one is.
  ASSERT_TRUE(st_->SetCloudState(base::Context(), "net:reachability", "marker"));
  ASSERT_TRUE(advanceUntil([&] { return beats() >= 3; }));
  EXPECT_EQ(state("net:reachability"), "marker");
  verdict["directOk"] = false;
  verdict["error"] = "timeout";
  cloud_.setServer(id_.serverID, {{"reachability", verdict}});
  // Reachability can be empty, so it is tested before it is dereferenced. Waiting on the verdict
  // itself, not on a beat count, makes sure the answer has been processed.
  ASSERT_TRUE(advanceUntil([&] { return rt.Reachability() && rt.Reachability()->DirectOK == false; }));
  EXPECT_TRUE(
      Eventually([&] { return logged("Broker reachability verdict: direct false (probed https://x:1) — timeout"); }));
  EXPECT_EQ(capture_.first->starting("Broker reachability verdict: direct true").size(), 1u);

  // A fresh runtime shows the stored view before any heartbeat answer.
  runtime_.reset();
  // With heartbeats refused, the view checked below can come from the store alone.
  cloud_.fault({.path = path("/status"), .status = 503});
  Runtime& again = runtime();
  ASSERT_TRUE(again.Activate(cred_));
  EXPECT_EQ(again.ObservedPublicIP(), "203.0.113.7");
  ASSERT_TRUE(again.Reachability());
  EXPECT_EQ(again.Reachability()->Error, "timeout");
}

TEST_F(RuntimeTest, TheGoneHookMayDeactivateFromTheHeartbeat) {
  // The hook reaches only what outlives the test's body: the second activation's heartbeat may
  // hear "gone" again while the fixture tears the runtime down (runtime_ is empty by then).
  Runtime& rt = runtime([this] {
    ++gone_;
    goneRuntime_->Deactivate();
  });
  // Has to be set before Activate, since the hook dereferences it from another thread.
  goneRuntime_ = &rt;
  ASSERT_TRUE(rt.Activate(cred_));
  ASSERT_TRUE(Eventually([&] { return beats() >= 1; }));
  cloud_.setServer(id_.serverID, {{"forget", true}});
  ASSERT_TRUE(advanceUntil([&] { return gone_.load() >= 1; }));
  // The hook raises gone_ before it calls Deactivate, so the counter alone does not show that the
  // runtime has stopped. A Deactivate that waited for the heartbeat calling it would hang, and
  // this line would not appear.
  ASSERT_TRUE(Eventually([&] { return logged("Claimed runtime deactivated"); }));
  ASSERT_TRUE(rt.Activate(cred_));  // a later claim starts afresh
}

}  // namespace
}  // namespace orvo::claimed
