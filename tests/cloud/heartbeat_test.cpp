#include "cloud/heartbeat.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <thread>

#include "capture_log.h"
#include "cloud/api_error.h"
#include "cloud_fixture.h"
#include "eventually.h"
#include "manual_timer.h"

namespace orvo::cloud {
namespace {

using Duration = base::Timer::Clock::duration;
using std::chrono::duration_cast;

class HeartbeatTest : public CloudTest {
 protected:
  void SetUp() override {
    registerServer();
    client_ = newClient();
  }
  // The loop uses the client, timer and wake object by reference or pointer, and destroying a
  // std::thread that is still joinable ends the process, so the thread is joined here.
  void TearDown() override { stop(); }

  // Starts the loop on its own thread with the test's timer, port and hooks.
  void start(StatusHooks hooks = {}, std::vector<std::string> advertise = {"192.168.1.5"}) {
    // The port is a callback, so the loop sees a later change to port_; the kick and timer are
    // passed as pointers to members that must outlive the loop.
    HeartbeatOptions opts{.port = [this] { return port_.load(); },
                          .advertise = std::move(advertise),
                          .kick = &kick_,
                          .hooks = std::move(hooks),
                          .timer = &timer_};
    thread_ =
        std::thread([this, opts = std::move(opts)]() mutable { RunHeartbeat(ctx_, *client_, log_, std::move(opts)); });
  }
  // Cancelling comes first, or the join would wait on a loop that has no reason to end. The
  // joinable check covers tests that never call start.
  void stop() {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
  }

  std::size_t beats() const { return count(statusPath()); }
  // Moves the timer from deadline to deadline until the n-th heartbeat went out; answers how
  // far time moved.
  Duration untilBeat(std::size_t n) {
    // Waiting until the loop sits on the timer means its previous round is over, so the beat count
    // is settled before it is read. If the n-th beat is already out, the answer is zero.
    Duration moved{};
    EXPECT_TRUE(timer_.awaitWaiters());
    // One beat can take several deadlines, since the loop also wakes to check for network changes.
    // The bound of 100 turns a loop that stopped beating into a failure instead of a hang.
    for (int rounds = 0; beats() < n; ++rounds) {
      if (rounds == 100) {
        ADD_FAILURE() << "heartbeat " << n << " never went out";
        break;
      }
      moved += timer_.advanceToNextDeadline();
      EXPECT_TRUE(timer_.awaitWaiters());
    }
    return moved;
  }
  // Drops the fraction, so 329.9 seconds counts as 329 and still passes a check for less than 330.
  static int64_t secs(Duration d) { return duration_cast<seconds>(d).count(); }

  std::unique_ptr<Client> client_;
  testing::ManualTimer timer_;
  base::Wake kick_;
  std::atomic<int> port_{41400};
  base::Context ctx_ = base::Context().WithCancel();
  std::pair<std::shared_ptr<testing::CaptureLog>, base::Logger> capture_ = testing::CaptureLogger();
  // Initialised from capture_, so it has to stay declared after it.
  base::Logger log_ = capture_.second;
  std::thread thread_;
};

TEST_F(HeartbeatTest, PutStatusSendsTheBodyAndDecodesTheAnswer) {
  cloud_.setServer(id_.serverID, {{"observedPublicAddress", "203.0.113.9"},
                                  {"reachability", {{"directOk", true}, {"checkedAt", "2026-01-02T03:04:05Z"}}},
                                  {"certRenewalDue", true}});
  Extras extras;
  // An empty method is reported as "none" in the body below.
  extras.NATMethod = "";
  auto r = PutStatus(base::Context(), *client_, 32400, {}, true, extras);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ObservedPublicAddress, "203.0.113.9");
  EXPECT_TRUE(r->Reach.Known());
  EXPECT_EQ(r->Reach.DirectOK, true);
  EXPECT_TRUE(r->CertRenewalDue);
  EXPECT_EQ(r->GrantsCursorLatest, "g+0&at=0=");
  EXPECT_EQ(r->WatchStateCursorLatest, "");

  auto body = json::parse(cloud_.requests(statusPath()).back().body).as_object();
  // The whole object is compared, so an extra key would fail too: an unset name and public port
  // are left out, not sent as empty values.
  EXPECT_EQ(body, (json::object{{"version", "1.2.3"},
                                {"port", 32400},
                                {"localAddresses", json::array{}},
                                {"natMethod", "none"},
                                {"httpsReady", true},
                                {"capabilities", json::array{"directplay"}},
                                {"httpsRequired", false},
                                {"relayEnabled", true},
                                {"customConnections", json::array{}}}));

  extras = {.Name = "Den",
            .Interface = "eth9",
            .HTTPSRequired = true,
            .RelayEnabled = false,
            .CustomConnections = {"https://a.example"},
            .PublicPort = 443,
            .NATMethod = "manual"};
  ASSERT_TRUE(PutStatus(base::Context(), *client_, 32400, {"10.0.0.2"}, false, extras));
  body = json::parse(cloud_.requests(statusPath()).back().body).as_object();
  EXPECT_EQ(body.at("name"), "Den");
  EXPECT_EQ(body.at("publicPort"), 443);
  EXPECT_EQ(body.at("natMethod"), "manual");
  EXPECT_EQ(body.at("localAddresses"), json::array{"10.0.0.2"});
  // The interface was set to "eth9" above but is not part of what the cloud is told.
  EXPECT_FALSE(body.contains("interface"));
}

TEST_F(HeartbeatTest, ReachabilityRoundTripsAndKnowsWhenItIsKnown) {
  Reachability r{.DirectOK = false, .CheckedAt = "t", .Error = "", .ProbedURI = "https://x"};
  // Equality holds although the empty error is left out of the JSON, so a missing error must read
  // back as an empty one.
  EXPECT_EQ(Reachability::FromJSON(r.ToJSON()).value(), r);
  EXPECT_FALSE(r.ToJSON().as_object().contains("error"));
  // A DirectOK of false is still an answer. What makes the state unknown is a missing DirectOK or
  // an empty check time, as the next steps show.
  EXPECT_TRUE(r.Known());
  r.DirectOK.reset();
  EXPECT_FALSE(r.Known());
  r.DirectOK = true;
  r.CheckedAt.clear();
  EXPECT_FALSE(r.Known());
}

TEST_F(HeartbeatTest, BeatsEveryFiveMinutesWithJitterAndAtOnceOnKicksAndChanges) {
  std::atomic<int> results{0};
  start({.HTTPSReady = [] { return true; },
         .GetExtras = {},
         .OnResult = [&](const StatusResult&) { ++results; },
         .OnGone = {}});
  // The first beat goes out as soon as the loop starts, before the timer moves.
  EXPECT_EQ(untilBeat(1), Duration::zero());
  for (std::size_t n = 2; n <= 4; ++n) {
    // The interval is 300 seconds plus a jitter below 30.
    int64_t gap = secs(untilBeat(n));
    EXPECT_GE(gap, 300);
    EXPECT_LT(gap, 330);
  }
  // The count is settled here, because untilBeat returns once the loop is waiting again and the
  // hook for beat 4 has run.
  EXPECT_EQ(results.load(), 4);
  EXPECT_EQ(json::parse(cloud_.requests(statusPath()).back().body).at("localAddresses"), json::array{"192.168.1.5"});

  // A kick beats without time moving.
  kick_.Notify();
  // The kick wakes the loop on its real thread and no timer step marks its end, so the test polls
  // for the fifth beat.
  EXPECT_TRUE(testing::Eventually([&] { return beats() == 5; }));
  EXPECT_TRUE(capture_.first->contains("Heartbeat kicked"));

  // A new port is noticed at the next minute's check.
  port_ = 41500;
  EXPECT_LE(secs(untilBeat(6)), 60);
  EXPECT_EQ(json::parse(cloud_.requests(statusPath()).back().body).at("port"), 41500);
  EXPECT_TRUE(capture_.first->contains("Network change detected — heartbeating"));
}

TEST_F(HeartbeatTest, FailuresBackOffAndRecover) {
  // With no times given, the fault stays until clearFaults.
  cloud_.fault({.path = statusPath(), .status = 503});
  start();
  untilBeat(1);
  // The wait doubles from 75 to 600 seconds and is then held at 900, where doubling would give
  // 1200. Each step has up to 30 seconds of jitter on top.
  const int64_t steps[] = {75, 150, 300, 600, 900, 900};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    // With i at 0 this waits for beat 2, the gap after one failure. The last round, i at 5, ends
    // with beat 7, so seven beats have failed when the loop is done.
    int64_t gap = secs(untilBeat(i + 2));
    EXPECT_GE(gap, steps[i]) << "after " << i + 1 << " failures";
    EXPECT_LT(gap, steps[i] + 30) << "after " << i + 1 << " failures";
  }
  EXPECT_EQ(capture_.first->starting("Heartbeat failed (7 in a row)").size(), 1u);

  cloud_.clearFaults();
  // Beat 8 is the first to succeed and logs the recovery; beat 9 follows it, so the next gap
  // measured is an ordinary one.
  untilBeat(9);
  EXPECT_TRUE(capture_.first->contains("Heartbeat recovered after 7 failures"));
  int64_t gap = secs(untilBeat(10));
  EXPECT_GE(gap, 300);
}

TEST_F(HeartbeatTest, AGoneAnswerCallsTheGoneHookWithoutCountingAFailure) {
  std::atomic<int> gone{0};
  start({.HTTPSReady = {}, .GetExtras = {}, .OnResult = {}, .OnGone = [&] { ++gone; }});
  untilBeat(1);
  cloud_.setServer(id_.serverID, {{"forget", true}});
  untilBeat(2);
  EXPECT_EQ(gone.load(), 1);
  EXPECT_TRUE(capture_.first->contains("Heartbeat: the broker no longer knows this server"));
  // Still the ordinary interval: the gone answer is no failure.
  EXPECT_GE(secs(untilBeat(3)), 300);
  // The hook runs for every gone answer, not just the first, and the loop keeps beating.
  EXPECT_EQ(gone.load(), 2);
  EXPECT_FALSE(capture_.first->contains("Heartbeat failed"));
}

TEST_F(HeartbeatTest, WithoutAGoneHookAGoneAnswerIsAFailure) {
  start();
  untilBeat(1);
  cloud_.setServer(id_.serverID, {{"forget", true}});
  untilBeat(2);
  // One failure gives the first back-off step, 75 seconds plus jitter, where the ordinary interval
  // would be at least 300.
  int64_t gap = secs(untilBeat(3));
  EXPECT_GE(gap, 75);
  EXPECT_LT(gap, 105);
  EXPECT_TRUE(capture_.first->contains("Heartbeat failed (1 in a row): cloud"));
}

// Status and code have to match as a pair: "not_found" counts with 404 but not with 401. An error
// that carries no API answer, such as a refused connection, never means the server is gone.
TEST(GoneRule, NotFoundAndUnregisteredOnly) {
  auto gone = [](int status, std::string code) {
    return IsServerGone(ToError(APIError{.Status = status, .Code = std::move(code), .Title = "", .Detail = ""}));
  };
  EXPECT_TRUE(gone(404, "not_found"));
  EXPECT_TRUE(gone(401, "server_not_registered"));
  EXPECT_FALSE(gone(404, "unknown"));
  EXPECT_FALSE(gone(401, "not_found"));
  EXPECT_FALSE(IsServerGone(base::Error("connection refused")));
}

}  // namespace
}  // namespace orvo::cloud
