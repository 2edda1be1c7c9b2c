/*
 * Drives an Advertiser against a fake platform that records added services, text updates and ended
 * runs in a shared World. Update only starts a debounce timer, and the change is applied later on
 * another thread. The tests therefore wait for an effect with WaitFor, or with Settled where they
 * must show that nothing more happened. Log messages are checked as well, because they tell a
 * stop, a failure and a silent withdrawal apart.
 */
#include <gtest/gtest.h>

#include <condition_variable>

#include "capture_log.h"
#include "discovery/advertiser.h"
#include "eventually.h"
#include "fake_platform.h"

namespace orvo::discovery {
namespace {

using namespace std::chrono_literals;
using orvo::testing::CaptureLog;
using testing::FakePlatform;
using testing::World;

constexpr auto kDebounce = 300ms;

// The values are positional and must follow the member order of Config. The server id and the
// direct host name are what an unclaimed server lacks.
Config Claimed(std::string name = "Den") {
  return Config{true, std::move(name), 41400, "srv-1", "10-0-0-5.hash.zone", false, ""};
}

class AdvertiserTest : public ::testing::Test {
 protected:
  // Waits (up to 10 s) until pred holds under the world's lock.
  template <class Pred>
  bool WaitFor(Pred pred) {
    // The predicate runs with world.mu held, so it must read world directly. Calling Added() in it
    // would lock the same mutex twice on one thread.
    std::unique_lock lock(world.mu);
    return world.cv.wait_for(lock, 10s, [&] { return pred(); }) || pred();
  }
  // Waits until no update waits for its debounce timer: the last one was applied or cancelled.
  bool Settled() {
    bool settled = orvo::testing::Eventually([&] { return !adv.ApplyPending(); });
    EXPECT_TRUE(settled) << "an update still waits for its debounce timer after 60 s";
    return settled;
  }
  // This does not take world.mu, so a test may call it while holding that lock.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : cap->records()) out.push_back(r.message);
    return out;
  }
  size_t Added() {
    std::lock_guard lock(world.mu);
    return world.added.size();
  }

  // world and cap must stay declared before adv. Its initializer uses both, and since members are
  // destroyed in reverse order, adv goes first while they still exist.
  World world;
  std::shared_ptr<CaptureLog> cap = std::make_shared<CaptureLog>();
  Advertiser adv{base::Logger(cap), FakePlatform(world), kDebounce};
};

TEST_F(AdvertiserTest, BurstOfUpdatesRegistersOnceWithTheLast) {
  adv.Update(Claimed("One"));
  adv.Update(Claimed("Two"));
  // The clock is read before the last Update, so the measured time includes the whole debounce and
  // cannot come out short through a delay in between.
  auto last = std::chrono::steady_clock::now();
  adv.Update(Claimed("Three"));
  EXPECT_FALSE(adv.Running());
  ASSERT_TRUE(WaitFor([&] { return world.added.size() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - last, kDebounce);
  ASSERT_TRUE(Settled());
  ASSERT_EQ(Added(), 1u);
  const ServiceSpec& s = world.added[0].spec;
  EXPECT_EQ(s.instance, "Three");
  EXPECT_EQ(s.type, "_orvo-server._tcp");
  EXPECT_EQ(s.domain, "local");
  EXPECT_EQ(s.port, 41400);
  EXPECT_TRUE(s.host.empty());
  EXPECT_TRUE(s.addrs.empty());
  // The entries are ordered by key, and the test that picks out httpsReady by its index relies on
  // that.
  EXPECT_EQ(s.txt, (std::vector<std::string>{"directHostname=10-0-0-5.hash.zone", "httpsReady=0", "name=Three",
                                             "port=41400", "serverId=srv-1"}));
  EXPECT_TRUE(adv.Running());
  EXPECT_EQ(Messages(), std::vector<std::string>{"mdns advertising"});
}

TEST_F(AdvertiserTest, TextChangesAreAppliedInPlace) {
  Config c = Claimed();
  c.Iface = "eth1";
  adv.Update(c);
  ASSERT_TRUE(WaitFor([&] { return world.added.size() == 1; }));
  EXPECT_EQ(world.added[0].spec.ifaces, std::vector<std::string>{"eth1"});
  c.HTTPSReady = true;
  adv.Update(c);
  ASSERT_TRUE(WaitFor([&] { return world.textUpdates.size() == 1; }));
  // Index 1 is httpsReady, as directHostname sorts before it.
  EXPECT_EQ(world.textUpdates[0][1], "httpsReady=1");
  adv.Update(c);  // nothing changed: nothing sent
  ASSERT_TRUE(Settled());
  std::lock_guard lock(world.mu);
  EXPECT_EQ(world.added.size(), 1u);
  EXPECT_EQ(world.textUpdates.size(), 1u);
  // One responder served both the registration and the text change, and the change wrote no log
  // line.
  EXPECT_EQ(world.responders, 1);
  EXPECT_EQ(Messages().size(), 1u);
}

TEST_F(AdvertiserTest, IdentityChangesRegisterAnewAndDisablingStops) {
  adv.Update(Claimed("Den"));
  ASSERT_TRUE(WaitFor([&] { return world.added.size() == 1; }));
  adv.Update(Claimed("Attic"));
  // A new instance name cannot be changed in place: the old run ends and a second service is
  // added.
  ASSERT_TRUE(WaitFor([&] { return world.added.size() == 2 && world.runsEnded == 1; }));
  EXPECT_EQ(world.added[1].spec.instance, "Attic");

  Config off = Claimed("Attic");
  off.Enabled = false;
  adv.Update(off);
  ASSERT_TRUE(WaitFor([&] { return world.runsEnded == 2; }));
  adv.Update(off);
  ASSERT_TRUE(Settled());
  EXPECT_FALSE(adv.Running());
  // The rename logs a second start but no stop. Only disabling logs the stop, and disabling again
  // adds nothing.
  EXPECT_EQ(Messages(), (std::vector<std::string>{"mdns advertising", "mdns advertising", "mdns advertising stopped"}));
}

TEST_F(AdvertiserTest, UnavailableMulticastWarnsOnceUntilItWorks) {
  world.failCreate = true;
  adv.Update(Claimed());
  ASSERT_TRUE(Settled());
  // Repeating the configuration tries again after a failure, but the warning is not repeated.
  adv.Update(Claimed());
  ASSERT_TRUE(Settled());
  auto msgs = Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], "mdns responder unavailable — local discovery off until the network allows multicast");
  EXPECT_EQ(cap->records()[0].level, base::level::Warn);
  EXPECT_FALSE(adv.Running());

  {
    std::lock_guard lock(world.mu);
    world.failCreate = false;
  }
  adv.Update(Claimed());  // same configuration: tried again
  ASSERT_TRUE(WaitFor([&] { return world.added.size() == 1; }));
  // The service is added before its log line is written: wait for the line too.
  ASSERT_TRUE(orvo::testing::Eventually([&] { return Messages().size() >= 2; }));
  EXPECT_EQ(Messages().back(), "mdns advertising");

  // The warning is armed again after a success.
  {
    std::lock_guard lock(world.mu);
    world.failCreate = true;
  }
  // The new name forces a fresh registration, which is what can fail here. A mere text change
  // would be applied to the existing service.
  adv.Update(Claimed("Other"));
  ASSERT_TRUE(orvo::testing::Eventually([&] { return Messages().size() >= 3; }));
  ASSERT_EQ(Messages().size(), 3u);
  EXPECT_TRUE(Messages()[2].starts_with("mdns responder unavailable"));
}

TEST_F(AdvertiserTest, UnclaimedServerHasEmptyIdAndNoDirectHostname) {
  adv.Update(Config{true, "Den", 41400, "", "", false, ""});
  ASSERT_TRUE(WaitFor([&] { return world.added.size() == 1; }));
  // serverId stays in the record with an empty value, while directHostname is left out altogether.
  EXPECT_EQ(world.added[0].spec.txt, (std::vector<std::string>{"httpsReady=0", "name=Den", "port=41400", "serverId="}));
}

TEST_F(AdvertiserTest, StopBeforeTheTimerCancelsTheApply) {
  adv.Update(Claimed());
  adv.Stop();
  // Waiting matters here: counting right after Stop would find no service even if the timer were
  // still going to fire.
  ASSERT_TRUE(Settled());
  EXPECT_EQ(Added(), 0u);
  EXPECT_TRUE(Messages().empty());
}

TEST_F(AdvertiserTest, StopWithdrawsSilently) {
  adv.Update(Claimed());
  ASSERT_TRUE(WaitFor([&] { return world.added.size() == 1; }));
  adv.Stop();
  ASSERT_TRUE(WaitFor([&] { return world.runsEnded == 1; }));
  EXPECT_FALSE(adv.Running());
  // The one message is that of the start. Unlike disabling through Update, Stop logs nothing.
  EXPECT_EQ(Messages().size(), 1u);
}

TEST_F(AdvertiserTest, ResponderThatDiesIsReported) {
  // The registration itself succeeds and the run then ends with an error, so the start message
  // comes before the exit message.
  world.failRun = true;
  adv.Update(Claimed());
  ASSERT_TRUE(WaitFor([&] { return world.runsEnded == 1; }));
  // The task logs after Run returns; give it a moment.
  ASSERT_TRUE(orvo::testing::Eventually([&] { return Messages().size() >= 2; }));
  EXPECT_FALSE(adv.Running());
  ASSERT_EQ(Messages().size(), 2u);
  EXPECT_EQ(Messages()[1], "mdns responder exited");

  // Still registered: a text change only replaces the text record.
  {
    std::lock_guard lock(world.mu);
    world.failRun = false;
  }
  Config c = Claimed();
  c.HTTPSReady = true;
  adv.Update(c);
  ASSERT_TRUE(WaitFor([&] { return world.textUpdates.size() == 1; }));
  // The count is still 1, so the change did not register the service a second time.
  EXPECT_EQ(Added(), 1u);
}

}  // namespace
}  // namespace orvo::discovery
