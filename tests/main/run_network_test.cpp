// The network runtime over the run command's real hooks: store preferences, a real sniffer and
// HTTP server on 127.0.0.1, the TLS holder and the direct-zone helpers.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <thread>

#include <boost/json.hpp>

#include "conn_storm.h"
#include "directzone/directzone.h"
#include "events/bus.h"
#include "eventually.h"
#include "listener/front_limits.h"
#include "listener/http_server.h"
#include "listener/placeholder.h"
#include "main/network_runtime.h"
#include "run_data_dir.h"
#include "run_net.h"
#include "temp_dir.h"
#include "test_ca.h"
#include "tlsmgr/manager.h"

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
    ctx.Sleep(std::chrono::hours(24));
    return {};
  }

 private:
  Recorded& r_;
};

bool has(const std::vector<std::string>& txt, const std::string& entry) {
  return std::find(txt.begin(), txt.end(), entry) != txt.end();
}

// What a TLS client saw on one connection.
struct TLSOutcome {
  bool handshake = false;
  std::string alpn;
  std::string response;  // the whole answer to the request sent after the handshake
};

// Connects to 127.0.0.1:port with OpenSSL, sending serverName as SNI and offering "h2" and
// "http/1.1"; the chain must verify against caPEM and match serverName. On success sends a
// GET of path with "Connection: close" and reads the answer.
TLSOutcome tlsGet(int port, const std::string& serverName, const std::string& caPEM, const std::string& path) {
  TLSOutcome out;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  BIO* bio = BIO_new_mem_buf(caPEM.data(), int(caPEM.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!ca) return out;
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), ca);
  X509_free(ca);
  static constexpr unsigned char protos[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx.get(), protos, sizeof protos);

  int fd = dial(port);
  if (fd < 0) return out;
  // A stuck server fails the test instead of hanging it.
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  SSL_set_tlsext_host_name(ssl.get(), serverName.c_str());
  SSL_set1_host(ssl.get(), serverName.c_str());
  out.handshake = SSL_connect(ssl.get()) == 1 && SSL_get_verify_result(ssl.get()) == X509_V_OK;
  if (out.handshake) {
    const unsigned char* selected = nullptr;
    unsigned int selectedLen = 0;
    SSL_get0_alpn_selected(ssl.get(), &selected, &selectedLen);
    out.alpn.assign(reinterpret_cast<const char*>(selected), selectedLen);
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + serverName + "\r\nConnection: close\r\n\r\n";
    if (SSL_write(ssl.get(), req.data(), int(req.size())) == int(req.size())) {
      char buf[4096];
      for (int n; (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0;) out.response.append(buf, std::size_t(n));
    }
  }
  ssl.reset();
  ::close(fd);
  return out;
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

  // Builds the sniffer like the run command, TLS over the holder, with every peer counted as
  // another host, so the TLS requirement applies to this test's loopback connections.
  void serve(bool runRuntime) {
    auto tlsCtx = deferred.TLSConfig();
    ASSERT_TRUE(tlsCtx) << tlsCtx.error().Message();
    sniffer.emplace(std::move(*boundTCP), listener::TLSConfig(tlsCtx->release(), SSL_CTX_free), *chan);
    sniffer->RequireTLS = [this] { return net->RequireTLS(); };
    sniffer->IsLoopback = isLoopback;
    sniffer->MaxHeld = snifferMaxHeld;
    sniffer->Log = log;
    net->ReadTLSRequirement();
    threads.emplace_back([this] { (void)sniffer->Serve(); });
    threads.emplace_back([this] { (void)http->Serve(*chan); });
    if (runRuntime) startRuntime();
  }
  void startRuntime() {
    threads.emplace_back([this] { net->Run(ctx); });
  }

  void TearDown() override {
    ctx.Cancel();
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

  // Which peers count as this host (none unless a test says otherwise), and what the sniffer
  // may hold.
  std::function<bool(std::string_view)> isLoopback = [](std::string_view) { return false; };
  std::size_t snifferMaxHeld = 4096;
  events::Bus bus;
  tlsmgr::Deferred deferred;
  base::Context ctx = base::Context().WithCancel();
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
  EXPECT_TRUE(orvo::testing::Eventually([&] { return request(basePort, "/healthz").starts_with("HTTP/1.1 200"); }));
  setPrefs({{"secureConnections", "required"}});
  EXPECT_TRUE(
      orvo::testing::Eventually([&] { return request(basePort, "/healthz") == listener::UpgradeRequiredResponse; }));
}

// The storm of connections, each reset right after its request, from four addresses that are
// refused plain HTTP, with the front's bounds for an open-file limit of 2048: the server's side
// stays below a quarter of that limit and a loopback client is still answered.
TEST_F(NetworkRuntimeHooks, AConnectionStormOnTheRefusalPathStaysWithinTheFrontsBound) {
  using namespace std::chrono_literals;
  constexpr std::size_t openFileLimit = 2048;
  const listener::FrontLimits limits = listener::FrontLimitsFor(openFileLimit);
  listener::ServerOptions opts;
  opts.maxConnections = limits.served;
  opts.maxConnectionsPerAddress = limits.perAddress;
  opts.loopbackReserve = limits.loopbackReserve;
  opts.log = log;
  http.emplace(listener::PlaceholderHandler("0.1.0", ""), opts);
  snifferMaxHeld = limits.routing;
  isLoopback = [](std::string_view peer) { return listener::PeerHost(peer) == "127.0.0.1"; };
  setPref("secureConnections", "required");
  serve(false);
  ASSERT_TRUE(request(basePort, "/healthz").starts_with("HTTP/1.1 200"));
  ASSERT_EQ(healthzFrom("127.0.0.2", basePort, 30s), listener::UpgradeRequiredResponse);

  StormReport r = storm(basePort, {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 50, 10s, "127.0.0.1",
                        [&] { return socketsOnPort(basePort); });
  ASSERT_GT(r.heads, 1000u) << "the storm did not get going";
  EXPECT_LT(r.mostDescriptors, openFileLimit / 4) << r.heads << " connections";
  EXPECT_GE(r.answered * 10, r.probes * 9) << r.answered << " of " << r.probes << " probes answered within 3 s";
  std::size_t acceptFailed = 0;
  for (const auto& rec : capture->records())
    if (rec.message == "Listener: accept failed — retrying") ++acceptFailed;
  EXPECT_EQ(acceptFailed, 0u) << "the sniffer ran out of descriptors";
  // The storm's addresses are still refused, and only they.
  EXPECT_EQ(healthzFrom("127.0.0.2", basePort, 30s), listener::UpgradeRequiredResponse);
  EXPECT_TRUE(request(basePort, "/healthz").starts_with("HTTP/1.1 200"));
}

TEST_F(NetworkRuntimeHooks, ManualPortMovesTheListenerAndBack) {
  serve(true);
  int manual = freePort();
  setPrefs({{"manualPortMappingMode", "1"}, {"manualPublicPort", std::to_string(manual)}});
  ASSERT_TRUE(orvo::testing::Eventually([&] { return net->Port() == manual; }));
  EXPECT_TRUE(request(manual, "/healthz").starts_with("HTTP/1.1 200"));
  EXPECT_EQ(dial(basePort), -1) << "the old port is closed";
  EXPECT_TRUE(
      logged("Listening on 0.0.0.0:" + std::to_string(manual) + " (was port " + std::to_string(basePort) + ")"));
  // The advertisement follows the port.
  EXPECT_TRUE(orvo::testing::Eventually([&] {
    std::lock_guard lock(recorded.mu);
    return !recorded.services.empty() && recorded.services.back().port == manual;
  }));

  setPrefs({{"manualPortMappingMode", "0"}});
  ASSERT_TRUE(orvo::testing::Eventually([&] { return net->Port() == basePort; }));
  EXPECT_TRUE(request(basePort, "/healthz").starts_with("HTTP/1.1 200"));
}

TEST_F(NetworkRuntimeHooks, TakenPortWarnsAndKeepsServing) {
  auto holder = listener::TCPListener::Listen("0.0.0.0", 0);
  ASSERT_TRUE(holder);
  serve(true);
  setPrefs({{"manualPortMappingMode", "1"}, {"manualPublicPort", std::to_string(holder->Port())}});
  EXPECT_TRUE(
      orvo::testing::Eventually([&] { return logged("listening port change failed — still on the current port"); }));
  EXPECT_EQ(net->Port(), basePort);
  EXPECT_TRUE(request(basePort, "/healthz").starts_with("HTTP/1.1 200"));
}

TEST_F(NetworkRuntimeHooks, AdvertisesTheDirectHostNameOfAClaimedServer) {
  cfg->server.advertiseAddresses = {"203.0.113.9", "192.168.1.20"};
  ASSERT_TRUE(cfg->ApplyClaim("Den", {"sid-1", "owner", "abcdefghijklmnopqrstuvwxyz", "direct.example"}));
  serve(true);
  ASSERT_TRUE(orvo::testing::Eventually([&] {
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

TEST_F(NetworkRuntimeHooks, TLSOffersTheInstalledCertificateOnlyWhileTheHolderHasIt) {
  orvo::testing::TempDir tlsDir;
  tlsmgr::testing::TestCA ca;
  const std::string serverHash = "abcdefghijklmnopqrstuvwxyz";
  const std::string zone = "direct.example";
  auto encoded = directzone::EncodeIP("127.0.0.1");
  ASSERT_TRUE(encoded) << encoded.error().Message();
  const std::string direct = *encoded + "." + serverHash + "." + zone;
  serve(false);

  // Unclaimed: the port takes TLS connections, but no handshake completes.
  EXPECT_FALSE(tlsGet(basePort, direct, ca.CertPEM(), "/healthz").handshake);

  auto mgr = tlsmgr::Manager::New(tlsDir.path() / "tls", serverHash, zone);
  ASSERT_TRUE(mgr) << mgr.error().Message();
  EXPECT_EQ((*mgr)->SAN(), "*." + serverHash + "." + zone);
  auto csr = (*mgr)->CSR();
  ASSERT_TRUE(csr) << csr.error().Message();
  int64_t notAfter = std::time(nullptr) + 86400;
  ASSERT_TRUE((*mgr)->InstallChain(ca.Sign(*csr, notAfter), notAfter * 1000));
  deferred.Set(*mgr);

  auto seen = tlsGet(basePort, direct, ca.CertPEM(), "/healthz");
  ASSERT_TRUE(seen.handshake) << "the chain verifies against the test CA for " << direct;
  EXPECT_EQ(seen.alpn, "http/1.1");
  EXPECT_TRUE(seen.response.starts_with("HTTP/1.1 200")) << seen.response;
  // Host-name checking is really on: the same certificate fails for a name outside its SAN.
  EXPECT_FALSE(tlsGet(basePort, *encoded + ".other." + zone, ca.CertPEM(), "/healthz").handshake);

  ASSERT_TRUE(deferred.Clear());
  EXPECT_FALSE(deferred.HasCert());
  EXPECT_FALSE(tlsGet(basePort, direct, ca.CertPEM(), "/healthz").handshake);
}

}  // namespace
}  // namespace orvo::cmd
