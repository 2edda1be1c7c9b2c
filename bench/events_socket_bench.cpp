// The events socket under load: publishing with 200 connected sockets beside the bus with 200
// subscribers that only drain (the goal: at most twice the cost per publish), and the frames a
// second one socket carries beside a bare write loop over a loopback TCP connection.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/object.hpp>
#include <cstdio>
#include <limits>
#include <thread>
#include <vector>

#include "api/server.h"
#include "api/ws_codec.h"
#include "auth/verifier.h"
#include "config/config.h"
#include "db/open.h"
#include "events/bus.h"
#include "identity/identity.h"
#include "net_client.h"
#include "orvoauth/cache.h"
#include "standin_cloud.h"
#include "store/grants.h"
#include "store/store.h"
#include "temp_dir.h"
#include "tlsmgr/server_config.h"
#include "ws_client.h"

namespace {

using namespace orvo;
namespace json = boost::json;

constexpr int Sockets = 200;
// Publishing pauses after each batch until every reader has caught up, so no socket overflows.
constexpr int Batch = 512;

// The API server with its events socket on 127.0.0.1, owners' tokens from the stand-in cloud.
struct World {
  World() {
    auto loaded = config::Load(tmp.file("data"));
    cfg = std::move(*loaded);
    id = *identity::Load(cfg->IdentityDir());
    dbs = *db::Open(cfg->DBPath(), cfg->StatsDBPath());
    st.emplace(dbs.catalogue, dbs.stats);
    std::string cache = cfg->CacheDir() + "/jwks.json";
    (void)orvoauth::Cache(cloud.url() + "/v1/keys/jwks.json", cache, std::chrono::hours(24)).Refresh(base::Context());
    verifier.emplace(
        id, *st, cloud.url(), cache, base::DefaultLogger(), [] {}, testing::StandinCloud::DefaultIssuer);
    verifier->SetClaimedFn([] { return true; });
    store::SyncedGrant g;
    g.GrantID = "g";
    g.PrincipalID = "owner";
    g.UserType = "owner";
    g.LibraryIDs = "*";
    g.Version = 1;
    (void)st->UpsertGrants(base::Context(), {g});
    api::Services svc;
    svc.cfg = cfg.get();
    svc.id = &id;
    svc.store = &*st;
    svc.verifier = &*verifier;
    svc.events = &bus;
    server = std::make_unique<api::Server>(svc);
    auto cert = listener::testing::SelfSigned();
    listener::TLSConfig tls(
        *tlsmgr::NewServerContext([cert](std::string_view) -> base::Result<tlsmgr::CertificatePtr> { return cert; }));
    front = std::make_unique<listener::testing::Front>(server->Handler(), std::move(tls));
    front->start();
    token = cloud.mint({.serverId = id.serverID, .userId = "owner", .role = "owner"}).token;
  }

  testing::TempDir tmp;
  testing::StandinCloud cloud;
  std::unique_ptr<config::Config> cfg;
  identity::Identity id;
  db::Databases dbs;
  std::optional<store::Store> st;
  events::Bus bus;
  std::optional<auth::Verifier> verifier;
  std::unique_ptr<api::Server> server;
  std::unique_ptr<listener::testing::Front> front;
  std::string token;
};

World& world() {
  static World w;
  return w;
}

// Waits until every counter has reached want.
void catchUp(const std::vector<std::atomic<int64_t>>& seen, int64_t want) {
  for (const auto& n : seen)
    while (n.load() < want) std::this_thread::yield();
}

// What the readers share: their counts, and the count at which they stop.
struct Counts {
  explicit Counts(int n) : seen(static_cast<std::size_t>(n)) {}
  std::vector<std::atomic<int64_t>> seen;
  std::atomic<int64_t> last{std::numeric_limits<int64_t>::max()};
  // Counts one event of reader i; false once the reader has all.
  bool add(int i) { return ++seen[std::size_t(i)] < last.load(); }
};

// Runs the publish loop against n readers that count what they received.
template <class Start>
void publishLoop(benchmark::State& state, const char* what, events::Bus& bus, int n, Start start) {
  Counts counts(n);
  auto& seen = counts.seen;
  auto readers = start(counts);
  auto data = events::MakeData(json::object{{"kind", "scan.walk"}, {"libraryId", 1}, {"done", 10}, {"total", 100}});
  int64_t published = 0;
  for (auto _ : state) {
    bus.Publish("status", data);
    if (++published % Batch == 0) {
      state.PauseTiming();
      catchUp(seen, published);
      // Progress on standard error: a run on a loaded machine takes minutes.
      if (published % (Batch * 8) == 0)
        std::fprintf(stderr, "%s: %lld of %lld events delivered to %d readers\n", what,
                     static_cast<long long>(published), static_cast<long long>(state.max_iterations), n);
      state.ResumeTiming();
    }
  }
  counts.last = published + 1;
  bus.Publish("status", data);  // the last one, after which the readers end
  catchUp(seen, published + 1);
  state.SetItemsProcessed(state.iterations());
}

void BM_Publish200Sockets(benchmark::State& state) {
  auto& w = world();
  std::vector<std::unique_ptr<api::testing::WSClient>> clients;
  std::fprintf(stderr, "200 sockets: connecting %d sockets\n", Sockets);
  for (int i = 0; i < Sockets; ++i) {
    clients.push_back(std::make_unique<api::testing::WSClient>(w.front->port));
    clients.back()->auth(w.token);
    clients.back()->untilReady();
  }
  publishLoop(state, "200 sockets", w.bus, Sockets, [&](Counts& counts) {
    std::vector<std::jthread> readers;
    for (int i = 0; i < Sockets; ++i)
      readers.emplace_back([&, i] {
        while (clients[std::size_t(i)]->event() && counts.add(i)) {
        }
      });
    return readers;
  });
}
BENCHMARK(BM_Publish200Sockets)->UseRealTime()->Iterations(20480);

void BM_Publish200Subscribers(benchmark::State& state) {
  events::Bus bus;
  base::Context ctx = base::Context().withCancel();
  std::vector<events::Subscription> subs;
  for (int i = 0; i < Sockets; ++i) subs.push_back(bus.SubscribeFuncOverflow(2048, {}));
  publishLoop(state, "200 subscribers", bus, Sockets, [&](Counts& counts) {
    std::vector<std::jthread> readers;
    for (int i = 0; i < Sockets; ++i)
      readers.emplace_back([&, i] {
        while (subs[std::size_t(i)].queue().pop(ctx) && counts.add(i)) {
        }
      });
    return readers;
  });
  ctx.cancel();
}
BENCHMARK(BM_Publish200Subscribers)->UseRealTime()->Iterations(20480);

// Frames a second through one socket, from publish to the client's reader.
void BM_FramesToOneSocket(benchmark::State& state) {
  auto& w = world();
  api::testing::WSClient client(w.front->port);
  client.auth(w.token);
  client.untilReady();
  publishLoop(state, "one socket", w.bus, 1, [&](Counts& counts) {
    return std::jthread([&] {
      while (client.event() && counts.add(0)) {
      }
    });
  });
}
BENCHMARK(BM_FramesToOneSocket)->UseRealTime()->Iterations(200000);

// The same frames written by a bare loop to a loopback TCP connection and read whole.
void BM_BareWriteLoop(benchmark::State& state) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  int client = listener::testing::Dial(ntohs(a.sin_port));
  int server = ::accept(listener, nullptr, nullptr);
  std::string frame = api::ws::EncodeFrame(
      api::ws::Opcode::Text,
      R"({"type":"status","at":"2026-03-07T09:05:03.042Z","data":{"done":10,"kind":"scan.walk","libraryId":1,"total":100}})");
  std::atomic<int64_t> want{0};
  std::jthread reader([&] {
    std::vector<char> buf(1 << 16);
    int64_t got = 0;
    for (long n; (n = ::read(client, buf.data(), buf.size())) > 0;) got += n;
  });
  for (auto _ : state) {
    for (std::size_t off = 0; off < frame.size();) {
      long n = ::write(server, frame.data() + off, frame.size() - off);
      if (n <= 0) break;
      off += std::size_t(n);
    }
    ++want;
  }
  ::close(server);
  reader.join();
  ::close(client);
  ::close(listener);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareWriteLoop)->UseRealTime()->Iterations(200000);

}  // namespace
