// Relayed streams bridged into sockets: both directions under flow control, the threads they
// cost, which streams give way when room is wanted, and streams the server side has closed.
#include "tunnel/bridge.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/sockios.h>
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "eventually.h"
#include "net_client.h"
#include "tunnel/mux_core.h"

namespace orvo::tunnel {
namespace {

using namespace std::chrono_literals;
using listener::testing::ReadToEnd;
using listener::testing::SendAll;
using orvo::testing::Eventually;

// The relay's side and ours over one socket pair: the relay opens, we accept and bridge.
struct Relayed {
  explicit Relayed(std::chrono::milliseconds grace = 30s) : bridges(base::DefaultLogger(), grace) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    mux::Config cfg;
    cfg.enableKeepAlive = false;
    relay = std::make_unique<mux::Session>(FdTransport(fds[0], cfg.connectionWriteTimeout), mux::Role::Client, cfg);
    ours = std::make_unique<mux::Session>(FdTransport(fds[1], cfg.connectionWriteTimeout), mux::Role::Server, cfg);
  }
  ~Relayed() {
    relay->Close();
    ours->Close();
  }

  // A stream the relay opens, and the connection the HTTP server would get for it.
  std::pair<mux::StreamPtr, listener::Conn> open() {
    auto r = relay->Open();
    EXPECT_TRUE(r);
    auto s = ours->Accept();
    EXPECT_TRUE(s);
    auto conn = bridges.Add(*s, "127.0.0.1:1");
    EXPECT_TRUE(conn);
    return {*r, std::move(*conn)};
  }

  std::unique_ptr<mux::Session> relay, ours;
  BridgeSet bridges;
};

std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = char(rng());
  return s;
}

std::string ReadAll(mux::Stream& s) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = s.ReadSome(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

std::size_t Threads() {
  std::size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (auto* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// Whether the peer ends the stream with a reset (not a close), reading what comes meanwhile.
bool WasReset(mux::Stream& s) {
  char buf[4096];
  return Eventually([&] {
    auto n = s.TryRead(buf);
    return !n && n.error().Is(mux::ErrStreamReset);
  });
}

TEST(Bridge, CarriesMoreThanTheWindowBothWaysAndHalfCloses) {
  Relayed r;
  auto [stream, conn] = r.open();
  // Four windows each way, neither side reading until it has written all: the bridge holds back
  // by flow control and socket buffers, and everything arrives in order.
  const std::string up = Pattern(4 << 20, 1), down = Pattern(4 << 20, 2);
  std::string gotByServer, gotByRelay;
  std::jthread server([&, fd = conn.Fd()] {
    std::jthread writer([&] {
      SendAll(fd, down);
      ::shutdown(fd, SHUT_WR);
    });
    gotByServer = ReadToEnd(fd);
  });
  std::jthread relayReader([&, s = stream] { gotByRelay = ReadAll(*s); });
  ASSERT_TRUE(stream->WriteAll(up));
  stream->CloseWrite();
  server.join();
  relayReader.join();
  EXPECT_TRUE(gotByServer == up) << gotByServer.size();
  EXPECT_TRUE(gotByRelay == down) << gotByRelay.size();
  // Closed on both sides: the bridge and the stream are gone.
  EXPECT_TRUE(Eventually([&] { return r.bridges.Live() == 0 && r.ours->NumStreams() == 0; }));
}

TEST(Bridge, StreamsCostNoThreadOfTheirOwn) {
  Relayed r;
  constexpr std::size_t N = 64;
  std::size_t before = Threads();
  std::vector<std::pair<mux::StreamPtr, listener::Conn>> held;
  for (std::size_t i = 0; i < N; ++i) held.push_back(r.open());
  // Every stream carries a request and its answer, and stays open.
  for (std::size_t i = 0; i < N; ++i) ASSERT_TRUE(held[i].first->WriteAll("ping " + std::to_string(i)));
  for (std::size_t i = 0; i < N; ++i) {
    char buf[64];
    pollfd p{held[i].second.Fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60'000), 1);
    ssize_t n = ::recv(held[i].second.Fd(), buf, sizeof buf, 0);
    ASSERT_EQ(std::string(buf, std::size_t(std::max<ssize_t>(n, 0))), "ping " + std::to_string(i));
    ASSERT_TRUE(SendAll(held[i].second.Fd(), "pong"));
    char answer[4];
    ASSERT_TRUE(held[i].first->ReadSome(answer));
  }
  EXPECT_EQ(r.bridges.Live(), N);
  EXPECT_LT(Threads(), before + N / 8) << "threads before: " << before;
}

TEST(Bridge, MakingRoomTakesClosedServerSidesFirstThenThoseWaitingOnTheirClientsInTheFrontsOrder) {
  Relayed r;
  auto [active, activeConn] = r.open();
  auto [idleOld, idleOldConn] = r.open();
  auto [behind, behindConn] = r.open();
  auto [idleNew, idleNewConn] = r.open();
  auto [closed, closedConn] = r.open();
  auto [answered, answeredConn] = r.open();
  auto [ahead, aheadConn] = r.open();
  auto [head, headConn] = r.open();
  // As the HTTP server marks them: two idle since different times; one whose client has sent
  // nothing of its request for long; one whose head has come a byte at a time for long, the last
  // just now; one whose client took nothing lately but is well ahead of the floor rate; one
  // serving a request.
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  idleOldConn.Wait()->IdleSince(1000);
  behindConn.Wait()->RequestBegun(1500);
  idleNewConn.Wait()->IdleSince(2000);
  aheadConn.Wait()->AwaitAnswer(1, (now + std::chrono::hours(1)).count());
  headConn.Wait()->RequestBegun((now - 2 * listener::GiveWayAfter).count());
  headConn.Wait()->RequestMoved(now.count());
  activeConn.Wait()->AtWork();
  // An idle connection with a request on its way to the server is not idle any more; one behind
  // on its request stays behind while the bytes that came trickle towards the server.
  answeredConn.Wait()->IdleSince(500);
  ASSERT_TRUE(answered->WriteAll("GET / HTTP/1.1\r\n"));
  ASSERT_TRUE(behind->WriteAll("x"));
  // The server closed this one while the relay keeps its side open.
  closedConn.Close();
  char buf[16];
  ASSERT_EQ(closed->ReadSome(buf).value_or(99), 0u);
  ASSERT_TRUE(Eventually([&] {
    int queued = 0;
    return ::ioctl(answeredConn.Fd(), FIONREAD, &queued) == 0 && queued > 0;
  }));

  // The closed one, then the one whose client takes nothing, then the long head, ahead of the
  // idle ones.
  r.bridges.MakeRoom(3);
  EXPECT_TRUE(WasReset(*closed));
  EXPECT_TRUE(WasReset(*behind));
  EXPECT_TRUE(WasReset(*head));
  EXPECT_TRUE(Eventually([&] { return r.bridges.Live() == 5; }));
  // The others go on carrying bytes.
  for (auto* s : {&active, &idleOld, &idleNew, &answered}) ASSERT_TRUE((*s)->WriteAll("x"));
  for (int fd : {activeConn.Fd(), idleOldConn.Fd(), idleNewConn.Fd()}) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 60'000), 1);
    EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 1);
  }

  // Asked for more than wait on their clients: only the idle ones go, the longest idle first.
  r.bridges.MakeRoom(1);
  EXPECT_TRUE(WasReset(*idleOld));
  EXPECT_TRUE(Eventually([&] { return r.bridges.Live() == 4; }));
  r.bridges.MakeRoom(10);
  EXPECT_TRUE(WasReset(*idleNew));
  EXPECT_TRUE(Eventually([&] { return r.bridges.Live() == 3; }));
}

// The relay's end of its connection, reading only what the test allows: a relay that falls
// behind, then takes a measured amount.
class GatedTransport final : public Transport {
 public:
  explicit GatedTransport(int fd) : inner_(FdTransport(fd, std::chrono::seconds(15))) {}

  void Allow(std::size_t bytes) {
    std::lock_guard lock(mu_);
    allowed_ += bytes;
    cv_.notify_all();
  }

  base::Result<std::size_t> ReadSome(std::span<char> into) override { return ReadParts(into, {}); }
  base::Result<std::size_t> ReadParts(std::span<char> into, std::span<char> ahead) override {
    std::size_t allowed = waitAllowed(std::nullopt);
    if (allowed == 0) return base::Fail("gate closed");
    auto n = inner_->ReadParts(into.first(std::min(into.size(), allowed)), {});
    if (n) take(*n);
    (void)ahead;
    return n;
  }
  base::Result<std::optional<std::size_t>> ReadAvailable(std::span<char> into, std::span<char>) override {
    std::size_t allowed = waitAllowed(Duration::zero());
    if (allowed == 0) return std::optional<std::size_t>();
    auto n = inner_->ReadAvailable(into.first(std::min(into.size(), allowed)), {});
    if (n && *n) take(**n);
    return n;
  }
  base::Result<bool> WaitReadable(Duration limit) override {
    if (waitAllowed(limit) == 0) return false;
    return inner_->WaitReadable(limit);
  }
  base::Result<void> WriteAll(std::string_view bytes) override { return inner_->WriteAll(bytes); }
  base::Result<void> WriteParts(std::string_view head, std::string_view body) override {
    return inner_->WriteParts(head, body);
  }
  void SetReadTimeout(std::optional<Duration> limit) override { inner_->SetReadTimeout(limit); }
  void Shutdown() override {
    {
      std::lock_guard lock(mu_);
      down_ = true;
      cv_.notify_all();
    }
    inner_->Shutdown();
  }
  std::string PeerAddr() const override { return inner_->PeerAddr(); }

 private:
  // What may be read now, waiting up to limit (none: until allowed or shut down) for some.
  std::size_t waitAllowed(std::optional<Duration> limit) {
    std::unique_lock lock(mu_);
    auto some = [&] { return allowed_ > 0 || down_; };
    if (limit) {
      cv_.wait_for(lock, *limit, some);
    } else {
      cv_.wait(lock, some);
    }
    return down_ ? 0 : allowed_;
  }
  void take(std::size_t n) {
    std::lock_guard lock(mu_);
    allowed_ -= std::min(allowed_, n);
  }

  std::unique_ptr<Transport> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t allowed_ = 0;
  bool down_ = false;
};

// A TCP connection over loopback with small buffers, as (listening side, dialling side).
std::pair<int, int> SmallBufferedLoopback() {
  int lsn = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(lsn, reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(::listen(lsn, 1), 0);
  EXPECT_EQ(::getsockname(lsn, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int dialled = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 64 * 1024;
  for (int opt : {SO_SNDBUF, SO_RCVBUF}) ::setsockopt(dialled, SOL_SOCKET, opt, &small, sizeof small);
  EXPECT_EQ(::connect(dialled, reinterpret_cast<sockaddr*>(&addr), len), 0);
  int accepted = ::accept4(lsn, nullptr, nullptr, SOCK_CLOEXEC);
  for (int opt : {SO_SNDBUF, SO_RCVBUF}) ::setsockopt(accepted, SOL_SOCKET, opt, &small, sizeof small);
  ::close(lsn);
  return {accepted, dialled};
}

// A relay that reads only what the test allows, over a loopback connection with small buffers,
// opening streams that we accept and bridge.
struct GatedRelay {
  GatedRelay() {
    auto [relayEnd, ourEnd] = SmallBufferedLoopback();
    relayFd = relayEnd;
    ourFd = ourEnd;
    cfg.enableKeepAlive = false;
    auto gateOwned = std::make_unique<GatedTransport>(relayFd);
    gate = gateOwned.get();
    relay = std::make_unique<mux::Session>(std::move(gateOwned), mux::Role::Client, cfg);
    ours = std::make_unique<mux::Session>(FdTransport(ourFd, cfg.connectionWriteTimeout), mux::Role::Server, cfg);
  }
  ~GatedRelay() {
    relay->Close();
    ours->Close();
  }

  std::optional<std::pair<mux::StreamPtr, listener::Conn>> open() {
    auto r = relay->Open();
    auto s = r ? ours->Accept() : base::Result<mux::StreamPtr>(base::Fail(r.error()));
    auto conn = s ? bridges.Add(*s, "127.0.0.1:1") : base::Result<listener::Conn>(base::Fail(s.error()));
    if (!conn) return std::nullopt;
    return std::pair(*r, std::move(*conn));
  }

  // n streams on each of which the server sends each bytes of its own pattern.
  void download(std::size_t n, std::size_t each) {
    for (std::size_t i = 0; i < n; ++i) {
      auto opened = open();
      ASSERT_TRUE(opened);
      downloads.push_back(std::move(*opened));
      senders.emplace_back([this, fd = downloads.back().second.Fd(), i, each] {
        if (SendAll(fd, Pattern(each, unsigned(i)))) ++sent;
      });
    }
  }

  // The connection has backed up: both sockets hold bytes, ours some it cannot send yet.
  bool backedUp() const {
    int unsent = 0, queued = 0, unread = 0;
    return ::ioctl(ourFd, SIOCOUTQNSD, &unsent) == 0 && unsent > 0 && ::ioctl(ourFd, SIOCOUTQ, &queued) == 0 &&
           queued >= 32 * 1024 && ::ioctl(relayFd, FIONREAD, &unread) == 0 && unread >= 32 * 1024;
  }

  int relayFd = -1, ourFd = -1;
  mux::Config cfg;
  GatedTransport* gate = nullptr;
  std::unique_ptr<mux::Session> relay, ours;
  BridgeSet bridges;
  std::vector<std::pair<mux::StreamPtr, listener::Conn>> downloads;
  std::atomic<std::size_t> sent{0};  // downloads the server has sent whole
  std::vector<std::jthread> senders;
};

// Reads n bytes of the stream; what came before it failed or ended.
std::string ReadExactly(mux::Stream& s, std::size_t n) {
  std::string got;
  while (got.size() < n) {
    char chunk[65536];
    auto r = s.ReadSome(chunk);
    if (!r || *r == 0) break;
    got.append(chunk, *r);
  }
  return got;
}

TEST(Bridge, ASmallAnswerGoesAheadOfBulkWhileTheRelayFallsBehind) {
  GatedRelay g;
  // Eight downloads, each a window's worth, while the relay reads nothing: the connection backs
  // up (both sockets hold bytes, the server's some it cannot send yet).
  constexpr std::size_t Downloads = 8, Each = 1 << 20;
  ASSERT_NO_FATAL_FAILURE(g.download(Downloads, Each));
  ASSERT_TRUE(Eventually([&] { return g.backedUp(); }));

  // A new client's small answer is taken from its socket while the downloads wait...
  auto opened = g.open();
  ASSERT_TRUE(opened) << "the small stream was not accepted";
  auto& [small, smallConn] = *opened;
  ASSERT_TRUE(SendAll(smallConn.Fd(), "pong"));
  EXPECT_TRUE(Eventually([&, fd = smallConn.Fd()] {
    int unread = 0;
    return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
  }));
  // ...and reaches the relay within its next megabyte, ahead of the downloads' 8 MiB.
  g.gate->Allow(1 << 20);
  char buf[16];
  std::optional<std::size_t> got;
  EXPECT_TRUE(Eventually([&] {
    auto n = small->TryRead(buf);
    if (n && *n) got = **n;
    return got.has_value();
  }));
  EXPECT_EQ(std::string(buf, got.value_or(0)), "pong");

  // Then everything flows, byte for byte.
  g.gate->Allow(SIZE_MAX / 2);
  for (std::size_t i = 0; i < Downloads; ++i)
    EXPECT_TRUE(ReadExactly(*g.downloads[i].first, Each) == Pattern(Each, unsigned(i))) << i;
}

// Many downloads while the relay falls behind: the session keeps no more than its budget and a
// share for each stream, the rest waits in the sockets; once the relay reads again, every stream
// held back goes on, byte for byte.
TEST(Bridge, DownloadsWaitInTheirSocketsWhileTheRelayFallsBehind) {
  GatedRelay g;
  constexpr std::size_t Downloads = 32, Each = 1 << 20;
  ASSERT_NO_FATAL_FAILURE(g.download(Downloads, Each));
  ASSERT_TRUE(Eventually([&] { return g.backedUp(); }));
  EXPECT_LE(g.ours->HeldForWriter(), mux::SessionQueuedData + Downloads * mux::StreamShare);

  // Each download fits its window: the server sends it whole once the relay reads again.
  g.gate->Allow(SIZE_MAX / 2);
  ASSERT_TRUE(Eventually([&] { return g.sent == Downloads; })) << g.sent << " of " << Downloads << " sent";
  for (std::size_t i = 0; i < Downloads; ++i)
    EXPECT_TRUE(ReadExactly(*g.downloads[i].first, Each) == Pattern(Each, unsigned(i))) << i;
}

TEST(Bridge, AStreamWhoseServerSideClosedIsResetAfterTheGrace) {
  Relayed r(300ms);
  auto [stream, conn] = r.open();
  ASSERT_TRUE(SendAll(conn.Fd(), "last answer"));
  conn.Close();
  // The relay reads the whole answer and the close, and never closes its own side.
  char buf[64];
  auto n = stream->ReadSome(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "last answer");
  EXPECT_EQ(stream->ReadSome(buf).value_or(99), 0u);
  EXPECT_TRUE(WasReset(*stream));
  EXPECT_TRUE(Eventually([&] { return r.bridges.Live() == 0 && r.ours->NumStreams() == 0; }));
}

TEST(Bridge, ARelayResetClosesTheServersSocket) {
  Relayed r;
  auto [stream, conn] = r.open();
  stream->Reset();
  EXPECT_EQ(ReadToEnd(conn.Fd()), "");
  EXPECT_TRUE(Eventually([&] { return r.bridges.Live() == 0; }));
}

}  // namespace
}  // namespace orvo::tunnel
