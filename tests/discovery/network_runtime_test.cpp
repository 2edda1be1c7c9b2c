/*
 * Runs the network runtime on its own thread against fake surroundings and checks that preference
 * changes reach the TLS requirement, the listening port and the advertised service. A test sets up
 * state, starts the runtime, then changes a preference, which is stored and published on the bus.
 * Effects show up later on the runtime's thread, so tests poll for them in the log, in the
 * recorded platform calls or on the runtime itself. Preferences and recorded calls are shared
 * between threads and read under their locks.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "capture_log.h"
#include "config/config.h"
#include "discovery/network_runtime.h"
#include "eventually.h"
#include "fake_platform.h"
#include "temp_dir.h"

namespace orvo::discovery {
namespace {

using namespace std::chrono_literals;
using orvo::testing::CaptureLog;
using orvo::testing::Eventually;
using testing::FakePlatform;
using testing::World;

class NetworkRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = config::Load(dir);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    cfg = std::move(*loaded);
  }
  // Run watches ctx and not the thread's stop token, so the cancel must come first; assigning an
  // empty jthread then joins the old one, which would otherwise wait forever. A test that has
  // already done both can go through this again without effect.
  void TearDown() override {
    ctx.Cancel();
    runner = {};
  }

  // Separate from SetUp so that a test can set readHook or the server name before the runtime's
  // thread exists.
  void Start() {
    NetworkHooks hooks;
    hooks.prefStr = [this](std::string_view key, std::string_view def) {
      std::string value;
      {
        // The value is copied in a scope of its own so that the lock is free when readHook runs:
        // the hook may call SetPref, which takes mu again and would deadlock. The caller still
        // gets the value from before the hook.
        std::lock_guard lock(mu);
        auto it = prefs.find(std::string(key));
        value = it == prefs.end() ? std::string(def) : it->second;
      }
      if (readHook) readHook(key);
      return value;
    };
    hooks.prefBool = [this](std::string_view key, bool def) {
      std::lock_guard lock(mu);
      auto it = prefs.find(std::string(key));
      return it == prefs.end() ? def : it->second == "true";
    };
    hooks.wantedPort = [this] {
      std::lock_guard lock(mu);
      // The default equals the bound port passed to the constructor below, so without the
      // preference there is nothing to rebind.
      return prefs.contains("manualPublicPort") ? std::stoi(prefs["manualPublicPort"]) : 41400;
    };
    hooks.rebind = [this](int port) -> base::Result<void> {
      std::lock_guard lock(mu);
      rebinds.push_back(port);
      if (port == takenPort) return base::Fail("bind: address already in use");
      return {};
    };
    hooks.httpsReady = [this] { return httpsReady.load(); };
    hooks.localAddresses = [](const std::vector<std::string>&, const std::string&) {
      return std::vector<std::string>{"not-an-ip", "192.168.1.20", "10.0.0.9"};
    };
    hooks.encodeIP = [](const std::string& ip) -> base::Result<std::string> {
      if (ip.find('.') == std::string::npos) return base::Fail("directzone: address not encodable");
      std::string label = ip;
      std::replace(label.begin(), label.end(), '.', '-');
      return label;
    };
    rt = std::make_unique<NetworkRuntime>(base::Logger(cap), *cfg, bus, adv, hooks, 41400, 300ms);
    runner = std::jthread([this] { rt->Run(ctx); });
  }
  void SetPref(const std::string& key, const std::string& value) {
    {
      // The value is stored before the event goes out. The other way round, a pass woken by the
      // event could still read the old value, with no later event to correct it.
      std::lock_guard lock(mu);
      prefs[key] = value;
    }
    bus.Publish("prefs.changed");
  }
  // True once the advertiser has added a service (read under the platform's lock, as it writes).
  bool Advertised() {
    std::lock_guard lock(world.mu);
    return !world.added.empty();
  }
  // The text now on the air: the latest in-place update, or the text the service was added with if
  // there was none. Updates are not cleared when a service is added again, so after a rename the
  // test looks at added directly.
  std::vector<std::string> LastText() {
    std::lock_guard lock(world.mu);
    if (!world.textUpdates.empty()) return world.textUpdates.back();
    return world.added.empty() ? std::vector<std::string>{} : world.added.back().spec.txt;
  }
  bool HasLine(const std::string& msg) {
    for (const auto& r : cap->records()) {
      if (r.message == msg) return true;
    }
    return false;
  }

  orvo::testing::TempDir tmp;
  std::string dir = tmp.path().native();
  std::unique_ptr<config::Config> cfg;
  events::Bus bus;
  World world;
  std::shared_ptr<CaptureLog> cap = std::make_shared<CaptureLog>();
  Advertiser adv{base::Logger(cap), FakePlatform(world), 100ms};
  // Guards prefs, rebinds and takenPort, which the hooks use on the runtime's thread. httpsReady
  // is atomic instead, and readHook is set before that thread starts.
  std::mutex mu;
  std::map<std::string, std::string> prefs;
  std::vector<int> rebinds;
  int takenPort = -1;
  std::atomic<bool> httpsReady{false};
  std::function<void(std::string_view key)> readHook;  // called after each text preference read
  base::Context ctx = base::Context().WithCancel();
  std::unique_ptr<NetworkRuntime> rt;
  // Declared last, so it is destroyed and joined before the members its thread uses.
  std::jthread runner;
};

TEST_F(NetworkRuntimeTest, TLSRequirementFollowsThePreference) {
  Start();
  EXPECT_TRUE(Eventually([&] { return Advertised(); }));
  EXPECT_FALSE(rt->RequireTLS());
  SetPref("secureConnections", "required");
  EXPECT_TRUE(Eventually([&] { return rt->RequireTLS(); }));
  SetPref("secureConnections", "whatever");
  EXPECT_TRUE(Eventually([&] { return !rt->RequireTLS(); }));
}

TEST_F(NetworkRuntimeTest, ChangeDuringTheFirstPassIsNotLost) {
  // The preference changes right after the first pass read it, before anything else happened.
  auto first = std::make_shared<std::atomic<bool>>(true);
  // Only the first read makes the change; otherwise each pass would publish an event that calls
  // for another pass. The first pass goes on with the old value, so the requirement can only turn
  // on if the event published meanwhile leads to a second look.
  readHook = [this, first](std::string_view key) {
    if (key == "secureConnections" && first->exchange(false)) SetPref("secureConnections", "required");
  };
  Start();
  EXPECT_TRUE(Eventually([&] { return rt->RequireTLS(); }));
}

TEST_F(NetworkRuntimeTest, PortMovesAndAFailedBindKeepsTheCurrentOne) {
  Start();
  EXPECT_TRUE(Eventually([&] { return Advertised(); }));
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(rebinds.empty());  // the wanted port is the bound one
    takenPort = 50001;
  }
  SetPref("manualPublicPort", "50000");
  ASSERT_TRUE(Eventually([&] { return rt->Port() == 50000; }));
  // The port is in use before its line is logged.
  EXPECT_TRUE(Eventually([&] { return HasLine("Listening on 0.0.0.0:50000 (was port 41400)"); }));

  SetPref("manualPublicPort", "50001");
  ASSERT_TRUE(Eventually([&] { return HasLine("listening port change failed — still on the current port"); }));
  EXPECT_EQ(rt->Port(), 50000);
  for (const auto& r : cap->records()) {
    // The warning carries the wanted port, the port still in use and the bind error, in that
    // order.
    if (r.level != base::level::Warn) continue;
    ASSERT_EQ(r.attrs.size(), 3u);
    EXPECT_EQ(r.attrs[0].key, "want");
    EXPECT_EQ(r.attrs[0].value.Text(), "50001");
    EXPECT_EQ(r.attrs[1].value.Text(), "50000");
    EXPECT_EQ(r.attrs[2].value.Text(), "bind: address already in use");
  }
  // Discovery follows the port in use.
  EXPECT_TRUE(Eventually([&] {
    auto t = LastText();
    return std::find(t.begin(), t.end(), "port=50000") != t.end();
  }));
}

TEST_F(NetworkRuntimeTest, DiscoveryShowsClaimDirectHostnameAndHTTPSReadiness) {
  ASSERT_TRUE(cfg->SetServerName("Den"));
  Start();
  ASSERT_TRUE(Eventually([&] { return Advertised(); }));
  EXPECT_EQ(LastText(), (std::vector<std::string>{"httpsReady=0", "name=Den", "port=41400", "serverId="}));

  ASSERT_TRUE(cfg->ApplyClaim("", config::Credential{"srv-9", "owner-1", "hash26", "zone.example"}));
  // Setting this publishes nothing on the bus.
  httpsReady = true;
  // Picked up by the periodic discovery pass, in place.
  ASSERT_TRUE(Eventually([&] { return LastText().size() == 5; }));
  EXPECT_EQ(LastText(), (std::vector<std::string>{"directHostname=192-168-1-20.hash26.zone.example", "httpsReady=1",
                                                  "name=Den", "port=41400", "serverId=srv-9"}));
  {
    std::lock_guard lock(world.mu);
    // Still one Add: the new text went out through UpdateText, without withdrawing the service.
    EXPECT_EQ(world.added.size(), 1u);
  }

  // The friendly-name preference renames the advertisement; turning discovery off withdraws it.
  SetPref("friendlyName", "Attic");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(world.mu);
    // The instance name is part of the record names, so a rename takes a second Add. The
    // preference wins over the server name Den from the configuration.
    return world.added.size() == 2 && world.added[1].spec.instance == "Attic";
  }));
  SetPref("localDiscoveryEnabled", "false");
  ASSERT_TRUE(Eventually([&] { return HasLine("mdns advertising stopped"); }));
}

TEST_F(NetworkRuntimeTest, EndingWithdrawsTheAdvertisement) {
  Start();
  ASSERT_TRUE(Eventually([&] { return adv.Running(); }));
  ctx.Cancel();
  runner = {};
  // Checked without polling: the join above means Run has returned, and the advertisement must be
  // withdrawn by then.
  EXPECT_FALSE(adv.Running());
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(world.mu);
    return world.runsEnded == 1;
  }));
}

}  // namespace
}  // namespace orvo::discovery
