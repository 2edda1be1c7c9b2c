// The events socket under load: 200 connected sockets beside a bare epoll fan-out that carries
// the same frames to 200 loopback TCP connections (the goal: at most twice the cost), and the
// frames one socket carries beside a bare write loop over a loopback TCP connection. Both sides of
// a comparison publish in the same batches to readers that do the same work (each reads its
// connection and parses every frame's JSON), so the readers batch alike on both sides; the cost
// compared is the time until every reader had every event and what the whole process spent
// meanwhile. Each comparison runs its two sides in turns, round by round, and reports the median
// and best of the rounds' ratios with the load average.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "api/server.h"
#include "api/ws_codec.h"
#include "auth/verifier.h"
#include "base/text.h"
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

// What one side's round took: the seconds until every reader had every event, and what the whole
// process spent meanwhile (processor seconds, and the times a thread went to sleep waiting, each a
// wake-up later).
struct Round {
  double delivery = 0, cpu = 0, sleeps = 0;
};

std::pair<double, double> processUsage() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return {sec(u.ru_utime) + sec(u.ru_stime), double(u.ru_nvcsw)};
}

events::Data eventData() {
  return events::MakeData(json::object{{"kind", "scan.walk"}, {"libraryId", 1}, {"done", 10}, {"total", 100}});
}

// One side of a comparison: a way to publish an event, n readers that count what they received,
// and the way to end them (one last event after `last` is set).
class Side {
 public:
  using Publish = std::function<void(const events::Data&)>;
  using Receive = std::function<bool(int)>;  // reader i's next event; false at the end

  Side(const char* name, Publish publish, int n, Receive receive)
      : name_(name), publish_(std::move(publish)), seen_(std::size_t(n)) {
    for (int i = 0; i < n; ++i)
      readers_.emplace_back([this, i, receive] {
        while (receive(i) && ++seen_[std::size_t(i)] < last_.load()) {
        }
      });
  }
  ~Side() {
    last_ = published_ + 1;
    publish_(eventData());
    readers_.clear();
  }

  // Publishes count events.
  Round round(int count) {
    auto payload = eventData();
    auto [cpu0, sleeps0] = processUsage();
    auto t0 = std::chrono::steady_clock::now();
    for (int done = 0; done < count; done += Batch) {
      for (int i = 0; i < std::min(Batch, count - done); ++i) publish_(payload);
      published_ += std::min(Batch, count - done);
      // Readers catch up before the next batch, so no socket overflows.
      catchUp(seen_, published_);
    }
    double delivery = secondsSince(t0);
    auto [cpu1, sleeps1] = processUsage();
    return {delivery, cpu1 - cpu0, sleeps1 - sleeps0};
  }
  const char* name() const { return name_; }
  int readers() const { return int(seen_.size()); }

 private:
  const char* name_;
  Publish publish_;
  std::vector<std::atomic<int64_t>> seen_;
  std::atomic<int64_t> last_{std::numeric_limits<int64_t>::max()};
  int64_t published_ = 0;
  std::vector<std::jthread> readers_;
};

// Rounds of `a` and `b` in turns (which goes first alternates too), so both see the same load of
// a shared machine: the median and the best of the rounds' ratios a/b, of the time until every
// reader had every event and of the processor time the process spent, with the load average; and
// per event what each side cost the process (processor microseconds, sleeps per reader).
void alternate(benchmark::State& state, Side& a, Side& b, int perRound) {
  std::vector<double> deliveryRatios, cpuRatios;
  Round sumA, sumB;
  auto add = [](Round& sum, const Round& r) { sum.cpu += r.cpu, sum.sleeps += r.sleeps; };
  double loadSum = 0;
  for (auto _ : state) {
    Round ta, tb;
    if (deliveryRatios.size() % 2 == 0) {
      ta = a.round(perRound), tb = b.round(perRound);
    } else {
      tb = b.round(perRound), ta = a.round(perRound);
    }
    add(sumA, ta), add(sumB, tb);
    deliveryRatios.push_back(ta.delivery / tb.delivery);
    cpuRatios.push_back(ta.cpu / tb.cpu);
    double load = loadAverage();
    loadSum += load;
    // Progress on standard error: a run on a loaded machine takes minutes.
    std::fprintf(stderr, "round %zu of %lld: %s/%s delivery %.2fx, cpu %.2fx, load %.1f\n", deliveryRatios.size(),
                 static_cast<long long>(state.max_iterations), a.name(), b.name(), deliveryRatios.back(),
                 cpuRatios.back(), load);
  }
  std::sort(deliveryRatios.begin(), deliveryRatios.end());
  std::sort(cpuRatios.begin(), cpuRatios.end());
  state.counters["delivery_ratio_median"] = deliveryRatios[deliveryRatios.size() / 2];
  state.counters["delivery_ratio_best"] = deliveryRatios.front();
  state.counters["cpu_ratio_median"] = cpuRatios[cpuRatios.size() / 2];
  state.counters["cpu_ratio_best"] = cpuRatios.front();
  state.counters["load_1m"] = loadSum / double(deliveryRatios.size());
  const double events = double(perRound) * double(deliveryRatios.size());
  state.counters["a_cpu_us_per_event"] = sumA.cpu * 1e6 / events;
  state.counters["b_cpu_us_per_event"] = sumB.cpu * 1e6 / events;
  state.counters["a_sleeps_per_reader_event"] = sumA.sleeps / events / a.readers();
  state.counters["b_sleeps_per_reader_event"] = sumB.sleeps / events / b.readers();
}

// A loopback TCP connection: the end that writes and the end that reads.
std::pair<int, int> loopbackPair() {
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
  ::close(listener);
  return {server, client};
}

// The least a server can do to carry each event to many connections: the frame is encoded once
// and appended to every connection's pending bytes, and as many writer threads as the HTTP server
// has I/O threads each write their connections' pending bytes from an epoll loop, as much as
// each socket takes, waiting for room where it takes no more.
class BareFanOut {
 public:
  explicit BareFanOut(int connections, int threads = 2) : conns_(std::size_t(connections)) {
    writers_.resize(std::size_t(threads));
    for (auto& w : writers_) {
      w.epoll = ::epoll_create1(EPOLL_CLOEXEC);
      w.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      epoll_event ev{.events = EPOLLIN, .data = {.u64 = WakeTag}};
      ::epoll_ctl(w.epoll, EPOLL_CTL_ADD, w.wake, &ev);
    }
    for (std::size_t i = 0; i < conns_.size(); ++i) {
      auto [server, client] = loopbackPair();
      ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);
      conns_[i].fd = server;
      conns_[i].client = client;
      conns_[i].writer = &writers_[i % writers_.size()];
      conns_[i].writer->conns.push_back(&conns_[i]);
      epoll_event ev{.events = 0, .data = {.u64 = i}};
      ::epoll_ctl(conns_[i].writer->epoll, EPOLL_CTL_ADD, server, &ev);
    }
    for (auto& w : writers_) w.thread = std::jthread([this, &w](std::stop_token st) { run(w, st); });
  }
  ~BareFanOut() {
    for (auto& w : writers_) {
      w.thread.request_stop();
      wake(w);
      w.thread.join();
      ::close(w.epoll);
      ::close(w.wake);
    }
    for (auto& c : conns_) ::close(c.fd);
  }

  // The end reader i reads (closed by the destructor's close of the other end's socket).
  int client(int i) const { return conns_[std::size_t(i)].client; }

  void Publish(const events::Data& data) {
    events::Event ev{.type = "status", .at = base::FormatRFC3339Millis(base::NowMs()), .data = data};
    std::string frame = api::ws::EncodeFrame(api::ws::Opcode::Text, events::EventJSON(ev));
    for (auto& c : conns_) {
      bool wasEmpty;
      {
        std::lock_guard lock(c.mu);
        wasEmpty = c.pending.empty();
        c.pending += frame;
      }
      if (wasEmpty) wake(*c.writer);
    }
  }

 private:
  static constexpr uint64_t WakeTag = ~uint64_t(0);
  struct Writer;
  struct Conn {
    int fd = -1, client = -1;
    Writer* writer = nullptr;
    std::mutex mu;
    std::string pending;  // under mu
    std::string writing;  // the writer thread's own
    bool waitingForRoom = false;
  };
  struct Writer {
    int epoll = -1, wake = -1;
    std::vector<Conn*> conns;
    std::jthread thread;
  };

  static void wake(Writer& w) {
    uint64_t one = 1;
    (void)!::write(w.wake, &one, sizeof one);
  }

  // Writes what c holds; false when the socket takes no more for now.
  static bool flush(Conn& c) {
    for (;;) {
      if (c.writing.empty()) {
        std::lock_guard lock(c.mu);
        c.writing.swap(c.pending);
      }
      if (c.writing.empty()) return true;
      long n = ::write(c.fd, c.writing.data(), c.writing.size());
      if (n < 0) return false;
      c.writing.erase(0, std::size_t(n));
    }
  }

  void run(Writer& w, std::stop_token st) {
    epoll_event evs[64];
    while (!st.stop_requested()) {
      int n = ::epoll_wait(w.epoll, evs, 64, -1);
      for (int i = 0; i < n; ++i)
        if (evs[i].data.u64 == WakeTag) {
          uint64_t count;
          (void)!::read(w.wake, &count, sizeof count);
        }
      for (Conn* c : w.conns) {
        bool room = flush(*c);
        if (room == !c->waitingForRoom) continue;
        c->waitingForRoom = !room;
        epoll_event ev{.events = room ? 0u : uint32_t(EPOLLOUT), .data = {.u64 = std::size_t(c - conns_.data())}};
        ::epoll_ctl(w.epoll, EPOLL_CTL_MOD, c->fd, &ev);
      }
    }
  }

  std::vector<Conn> conns_;
  std::vector<Writer> writers_;
};

// What a reader of a bare connection does with what arrives: the frames decoded and each text
// message's JSON parsed, as the socket client does.
class BareReader {
 public:
  explicit BareReader(int fd) : fd_(fd) {}
  bool event() {
    while (at_ >= ready_.size()) {
      ready_.clear();
      at_ = 0;
      char buf[16384];
      long n = ::read(fd_, buf, sizeof buf);
      if (n <= 0 || !reader_.Feed(std::string_view(buf, std::size_t(n)), ready_)) return false;
    }
    return json::parse(ready_[at_++].payload).is_object();
  }

 private:
  int fd_;
  api::ws::Reader reader_{false};
  std::vector<api::ws::Message> ready_;
  std::size_t at_ = 0;
};

// 200 connected sockets (a) beside the bare fan-out to 200 connections (b); the goal: the sockets
// cost at most twice as much.
void BM_SocketsVersusBareFanOut(benchmark::State& state) {
  auto& w = world();
  std::vector<std::unique_ptr<api::testing::WSClient>> clients;
  std::fprintf(stderr, "connecting %d sockets\n", Sockets);
  for (int i = 0; i < Sockets; ++i) {
    clients.push_back(std::make_unique<api::testing::WSClient>(w.front->port));
    clients.back()->auth(w.token);
    clients.back()->untilReady();
  }
  BareFanOut fanOut(Sockets);
  std::vector<BareReader> bareReaders;
  bareReaders.reserve(Sockets);
  for (int i = 0; i < Sockets; ++i) bareReaders.emplace_back(fanOut.client(i));
  {
    Side sockets(
        "200 sockets", [&](const events::Data& d) { w.bus.Publish("status", d); }, Sockets,
        [&](int i) { return clients[std::size_t(i)]->event().has_value(); });
    Side bare(
        "bare fan-out", [&](const events::Data& d) { fanOut.Publish(d); }, Sockets,
        [&](int i) { return bareReaders[std::size_t(i)].event(); });
    alternate(state, sockets, bare, Batch * 4);
  }
}
BENCHMARK(BM_SocketsVersusBareFanOut)->UseRealTime()->Iterations(15);

// The frames of one socket, from publish to the client's reader, beside the same frames written
// by a bare loop to a loopback TCP connection and read whole.
class BareWriteLoop {
 public:
  BareWriteLoop() {
    std::tie(server_, client_) = loopbackPair();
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
  Side socket(
      "one socket", [&](const events::Data& d) { w.bus.Publish("status", d); }, 1,
      [&](int) { return client.event().has_value(); });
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
