// The events socket under load: publishing with 200 connected sockets beside the bus with 200
// subscribers that only drain (the goal: at most twice the cost per publish), and the frames one
// socket carries beside a bare write loop over a loopback TCP connection. Each comparison runs
// its two sides in turns, round by round, and reports the median and best of the rounds' ratios
// with the load average.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <thread>
#include <utility>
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

double loadAverage() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : 0;
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// What one side's round took: the publisher's seconds, the seconds until every reader had every
// event, and what the whole process spent meanwhile (processor seconds, and the times a thread
// went to sleep waiting, each a wake-up later).
struct Round {
  double publishing = 0, delivery = 0, cpu = 0, sleeps = 0;
};

std::pair<double, double> processUsage() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return {sec(u.ru_utime) + sec(u.ru_stime), double(u.ru_nvcsw)};
}

// One side of a comparison: a bus, n readers that count what they received, and the way to end
// them (one last event after `last` is set).
class Side {
 public:
  using Receive = std::function<bool(int)>;  // reader i's next event; false at the end

  Side(const char* name, events::Bus& bus, int n, Receive receive) : name_(name), bus_(bus), seen_(std::size_t(n)) {
    for (int i = 0; i < n; ++i)
      readers_.emplace_back([this, i, receive] {
        while (receive(i) && ++seen_[std::size_t(i)] < last_.load()) {
        }
      });
  }
  ~Side() {
    last_ = published_ + 1;
    bus_.Publish("status", data());
    readers_.clear();
  }

  // Publishes count events.
  Round round(int count) {
    auto payload = data();
    double publishing = 0;
    auto [cpu0, sleeps0] = processUsage();
    auto t0 = std::chrono::steady_clock::now();
    for (int done = 0; done < count; done += Batch) {
      auto b0 = std::chrono::steady_clock::now();
      for (int i = 0; i < std::min(Batch, count - done); ++i) bus_.Publish("status", payload);
      publishing += secondsSince(b0);
      published_ += std::min(Batch, count - done);
      // Readers catch up before the next batch, so no socket overflows; the wait is not
      // publishing time.
      catchUp(seen_, published_);
    }
    double delivery = secondsSince(t0);
    auto [cpu1, sleeps1] = processUsage();
    return {publishing, delivery, cpu1 - cpu0, sleeps1 - sleeps0};
  }
  const char* name() const { return name_; }
  int readers() const { return int(seen_.size()); }

 private:
  static events::Data data() {
    return events::MakeData(json::object{{"kind", "scan.walk"}, {"libraryId", 1}, {"done", 10}, {"total", 100}});
  }

  const char* name_;
  events::Bus& bus_;
  std::vector<std::atomic<int64_t>> seen_;
  std::atomic<int64_t> last_{std::numeric_limits<int64_t>::max()};
  int64_t published_ = 0;
  std::vector<std::jthread> readers_;
};

// Rounds of `a` and `b` in turns (which goes first alternates too), so both see the same load of
// a shared machine: the median and the best of the rounds' cost ratios a/b, of the publisher's
// time and of the time until every reader had every event, with the load average; and per event
// what each side cost the process (processor microseconds, sleeps per reader).
void alternate(benchmark::State& state, Side& a, Side& b, int perRound) {
  std::vector<double> publishRatios, deliveryRatios;
  Round sumA, sumB;
  auto add = [](Round& sum, const Round& r) { sum.cpu += r.cpu, sum.sleeps += r.sleeps; };
  double loadSum = 0;
  for (auto _ : state) {
    Round ta, tb;
    if (publishRatios.size() % 2 == 0) {
      ta = a.round(perRound), tb = b.round(perRound);
    } else {
      tb = b.round(perRound), ta = a.round(perRound);
    }
    add(sumA, ta), add(sumB, tb);
    publishRatios.push_back(ta.publishing / tb.publishing);
    deliveryRatios.push_back(ta.delivery / tb.delivery);
    double load = loadAverage();
    loadSum += load;
    // Progress on standard error: a run on a loaded machine takes minutes.
    std::fprintf(stderr, "round %zu of %lld: %s/%s publish %.2fx, delivery %.2fx, load %.1f\n", publishRatios.size(),
                 static_cast<long long>(state.max_iterations), a.name(), b.name(), publishRatios.back(),
                 deliveryRatios.back(), load);
  }
  std::sort(publishRatios.begin(), publishRatios.end());
  std::sort(deliveryRatios.begin(), deliveryRatios.end());
  state.counters["publish_ratio_median"] = publishRatios[publishRatios.size() / 2];
  state.counters["publish_ratio_best"] = publishRatios.front();
  state.counters["delivery_ratio_median"] = deliveryRatios[deliveryRatios.size() / 2];
  state.counters["delivery_ratio_best"] = deliveryRatios.front();
  state.counters["load_1m"] = loadSum / double(publishRatios.size());
  const double events = double(perRound) * double(publishRatios.size());
  state.counters["a_cpu_us_per_event"] = sumA.cpu * 1e6 / events;
  state.counters["b_cpu_us_per_event"] = sumB.cpu * 1e6 / events;
  state.counters["a_sleeps_per_reader_event"] = sumA.sleeps / events / a.readers();
  state.counters["b_sleeps_per_reader_event"] = sumB.sleeps / events / b.readers();
}

// Publishing to 200 connected sockets (a) beside 200 bus subscribers that only drain (b); the
// goal: the sockets cost at most twice as much per publish.
void BM_SocketsVersusSubscribers(benchmark::State& state) {
  auto& w = world();
  std::vector<std::unique_ptr<api::testing::WSClient>> clients;
  std::fprintf(stderr, "connecting %d sockets\n", Sockets);
  for (int i = 0; i < Sockets; ++i) {
    clients.push_back(std::make_unique<api::testing::WSClient>(w.front->port));
    clients.back()->auth(w.token);
    clients.back()->untilReady();
  }
  events::Bus bus;
  base::Context ctx = base::Context().WithCancel();
  std::vector<events::Subscription> subs;
  for (int i = 0; i < Sockets; ++i) subs.push_back(bus.SubscribeFuncOverflow(2048, {}));
  {
    Side sockets("200 sockets", w.bus, Sockets, [&](int i) { return clients[std::size_t(i)]->event().has_value(); });
    Side subscribers("200 subscribers", bus, Sockets,
                     [&](int i) { return subs[std::size_t(i)].Queue().Pop(ctx) != nullptr; });
    alternate(state, sockets, subscribers, Batch * 4);
  }
  ctx.Cancel();
}
BENCHMARK(BM_SocketsVersusSubscribers)->UseRealTime()->Iterations(15);

// The frames of one socket, from publish to the client's reader, beside the same frames written
// by a bare loop to a loopback TCP connection and read whole.
class BareWriteLoop {
 public:
  BareWriteLoop() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    client_ = listener::testing::Dial(ntohs(a.sin_port));
    server_ = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    reader_ = std::jthread([this] {
      std::vector<char> buf(1 << 16);
      for (long n; (n = ::read(client_, buf.data(), buf.size())) > 0;) got_ += n;
    });
  }
  ~BareWriteLoop() {
    ::close(server_);
    reader_.join();
    ::close(client_);
  }
  // Writes count frames and waits until the reader has them: the seconds it took.
  double round(int count) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      for (std::size_t off = 0; off < frame_.size();) {
        long n = ::write(server_, frame_.data() + off, frame_.size() - off);
        if (n <= 0) return 0;
        off += std::size_t(n);
      }
    }
    sent_ += int64_t(frame_.size()) * count;
    while (got_.load() < sent_) std::this_thread::yield();
    return secondsSince(t0);
  }

 private:
  const std::string frame_ = api::ws::EncodeFrame(
      api::ws::Opcode::Text,
      R"({"type":"status","at":"2026-03-07T09:05:03.042Z","data":{"done":10,"kind":"scan.walk","libraryId":1,"total":100}})");
  int client_ = -1, server_ = -1;
  int64_t sent_ = 0;
  std::atomic<int64_t> got_{0};
  std::jthread reader_;
};

void BM_OneSocketVersusBareLoop(benchmark::State& state) {
  auto& w = world();
  api::testing::WSClient client(w.front->port);
  client.auth(w.token);
  client.untilReady();
  Side socket("one socket", w.bus, 1, [&](int) { return client.event().has_value(); });
  BareWriteLoop bare;
  std::vector<double> ratios;
  double loadSum = 0;
  constexpr int PerRound = 20000;
  for (auto _ : state) {
    double ts = 0, tb = 0;
    if (ratios.size() % 2 == 0) {
      ts = socket.round(PerRound).delivery, tb = bare.round(PerRound);
    } else {
      tb = bare.round(PerRound), ts = socket.round(PerRound).delivery;
    }
    ratios.push_back(ts / tb);
    double load = loadAverage();
    loadSum += load;
    std::fprintf(stderr, "round %zu of %lld: one socket/bare loop %.2fx, load %.1f\n", ratios.size(),
                 static_cast<long long>(state.max_iterations), ratios.back(), load);
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["time_ratio_median"] = ratios[ratios.size() / 2];
  state.counters["time_ratio_best"] = ratios.front();
  state.counters["load_1m"] = loadSum / double(ratios.size());
}
BENCHMARK(BM_OneSocketVersusBareLoop)->UseRealTime()->Iterations(9);

}  // namespace
