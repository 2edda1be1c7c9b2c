// The network runtime over the run command's real hooks: store preferences, a real sniffer and
// HTTP server on 127.0.0.1, the TLS holder and the direct-zone helpers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include <boost/json.hpp>

#include "events/bus.h"
#include "listener/http_server.h"
#include "listener/placeholder.h"
#include "main/network_runtime.h"
#include "run_data_dir.h"
#include "run_net.h"

namespace orvo::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

// Records the services the advertiser registers, without any network.
struct Recorded {
  std::mutex mu;
  std::vector<discovery::ServiceSpec> services;
  std::vector<std::vector<std::string>> texts;
};

class RecordingResponder : public discovery::Responder {
 public:
  explicit RecordingResponder(Recorded& r) : r_(r) {}
  base::Result<int> Add(const discovery::Service& s) override {
    std::lock_guard lock(r_.mu);
    r_.services.push_back(s.spec);
    return int(r_.services.size());
  }
  base::Result<void> UpdateText(int, std::vector<std::string> txt) override {
    std::lock_guard lock(r_.mu);
    r_.texts.push_back(std::move(txt));
    return {};
  }
  base::Result<void> Run(const base::Context& ctx) override {
    ctx.sleep(std::chrono::hours(24));
    return {};
  }

 private:
  Recorded& r_;
};

template <class Pred>
bool eventually(Pred pred) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

bool has(const std::vector<std::string>& txt, const std::string& entry) {
  return std::find(txt.begin(), txt.end(), entry) != txt.end();
}

class NetworkRuntimeHooks : public testing::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    auto tcp = listener::TCPListener::Listen("0.0.0.0", 0);
    ASSERT_TRUE(tcp);
    basePort = tcp->Port();
    cfg->server.port = basePort;
    chan.emplace(tcp->Addr());
    boundTCP.emplace(std::move(*tcp));
    discovery::Platform platform;
    platform.newResponder = [this]() -> base::Result<std::shared_ptr<discovery::Responder>> {
      return std::make_shared<RecordingResponder>(recorded);
    };
    platform.newService = [](const discovery::ServiceSpec& spec) -> base::Result<discovery::Service> {
      return discovery::Service{spec, {}};
    };
    adv.emplace(log, platform, 10ms);
    net.emplace(log, *cfg, bus, *adv, networkHooks(ctx, *cfg, *st, sniffer, deferred), basePort);
    http.emplace(listener::PlaceholderHandler("0.1.0", ""));
  }

  // Builds the sniffer like the run command, with every peer counted as another host, so the
  // TLS requirement applies to this test's loopback connections.
  void serve(bool runRuntime) {
    sniffer.emplace(std::move(*boundTCP), nullptr, *chan);
    sniffer->RequireTLS = [this] { return net->RequireTLS(); };
    sniffer->IsLoopback = [](std::string_view) { return false; };
    net->ReadTLSRequirement();
    threads.emplace_back([this] { (void)sniffer->Serve(); });
    threads.emplace_back([this] { (void)http->Serve(*chan); });
    if (runRuntime) startRuntime();
  }
  void startRuntime() {
    threads.emplace_back([this] { net->Run(ctx); });
  }

  void TearDown() override {
    ctx.cancel();
    if (sniffer) sniffer->Close();
    if (http) http->Close();
    for (auto& t : threads) t.join();
    sniffer.reset();
    http.reset();
    net.reset();
    adv.reset();
    DataDirTest::TearDown();
  }

  void setPrefs(const std::map<std::string, std::string>& prefs) {
    boost::json::array keys;
    for (const auto& [k, v] : prefs) {
      setPref(k, v);
      keys.emplace_back(k);
    }
    bus.Publish("prefs.changed", events::MakeData(boost::json::object{{"keys", keys}}));
  }

  events::Bus bus;
  tlsmgr::Deferred deferred;
  base::Context ctx = base::Context().withCancel();
  int basePort = 0;
  std::optional<listener::TCPListener> boundTCP;
  std::optional<listener::ChanListener> chan;
  Recorded recorded;
  std::optional<discovery::Advertiser> adv;
  std::optional<discovery::NetworkRuntime> net;
  std::optional<listener::HTTPServer> http;
  std::optional<listener::Sniffer> sniffer;
  std::vector<std::thread> threads;
};

TEST_F(NetworkRuntimeHooks, RequiredTLSHoldsFromTheFirstConnectionAndFollowsEvents) {
  setPref("secureConnections", "required");
  // The runtime's task is not even running: the requirement was read before serving.
  serve(false);
  EXPECT_EQ(request(basePort, "/healthz"), listener::UpgradeRequiredResponse);

  startRuntime();
  setPrefs({{"secureConnections", "preferred"}});
  EXPECT_TRUE(eventually([&] { return request(basePort, "/healthz").starts_with("HTTP/1.1 200"); }));
  setPrefs({{"secureConnections", "required"}});
  EXPECT_TRUE(eventually([&] { return request(basePort, "/healthz") == listener::UpgradeRequiredResponse; }));
}

TEST_F(NetworkRuntimeHooks, ManualPortMovesTheListenerAndBack) {
  serve(true);
  int manual = freePort();
  setPrefs({{"manualPortMappingMode", "1"}, {"manualPublicPort", std::to_string(manual)}});
  ASSERT_TRUE(eventually([&] { return net->Port() == manual; }));
  EXPECT_TRUE(request(manual, "/healthz").starts_with("HTTP/1.1 200"));
  EXPECT_EQ(dial(basePort), -1) << "the old port is closed";
  EXPECT_TRUE(logged("Listening on 0.0.0.0:" + std::to_string(manual) + " (was port " + std::to_string(basePort) + ")"));
  // The advertisement follows the port.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(recorded.mu);
    return !recorded.services.empty() && recorded.services.back().port == manual;
  }));

  setPrefs({{"manualPortMappingMode", "0"}});
  ASSERT_TRUE(eventually([&] { return net->Port() == basePort; }));
  EXPECT_TRUE(request(basePort, "/healthz").starts_with("HTTP/1.1 200"));
}

TEST_F(NetworkRuntimeHooks, TakenPortWarnsAndKeepsServing) {
  auto holder = listener::TCPListener::Listen("0.0.0.0", 0);
  ASSERT_TRUE(holder);
  serve(true);
  setPrefs({{"manualPortMappingMode", "1"}, {"manualPublicPort", std::to_string(holder->Port())}});
  EXPECT_TRUE(eventually([&] { return logged("listening port change failed — still on the current port"); }));
  EXPECT_EQ(net->Port(), basePort);
  EXPECT_TRUE(request(basePort, "/healthz").starts_with("HTTP/1.1 200"));
}

TEST_F(NetworkRuntimeHooks, AdvertisesTheDirectHostNameOfAClaimedServer) {
  cfg->server.advertiseAddresses = {"203.0.113.9", "192.168.1.20"};
  ASSERT_TRUE(cfg->ApplyClaim("Den", {"sid-1", "owner", "abcdefghijklmnopqrstuvwxyz", "direct.example"}));
  serve(true);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(recorded.mu);
    return !recorded.services.empty();
  }));
  std::lock_guard lock(recorded.mu);
  const auto& txt = recorded.services.back().txt;
  EXPECT_TRUE(has(txt, "serverId=sid-1"));
  EXPECT_TRUE(has(txt, "directHostname=192-168-1-20.abcdefghijklmnopqrstuvwxyz.direct.example"));
  EXPECT_TRUE(has(txt, "httpsReady=0"));
  EXPECT_TRUE(has(txt, "port=" + std::to_string(basePort)));
  EXPECT_EQ(recorded.services.back().instance, "Den");
}

}  // namespace
}  // namespace orvo::cmd
