// What one client can hold of the HTTP server: the deadline of a request body, the places of a
// client address and those kept for loopback, the places that clients waited on give up to new
// ones (unfinished heads among them) and the unfinished heads an address may have, answers to
// clients that never read them, and a body that ends before its last chunk.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "eventually.h"
#include "listener/content.h"
#include "listener/placeholder.h"
#include "listener/text_body.h"
#include "net_client.h"
#include "temp_dir.h"
#include "tlsmgr/server_config.h"

using namespace orvo;
using namespace orvo::listener;
using namespace orvo::listener::testing;
using namespace std::chrono_literals;

namespace {

// A handler held until released.
struct Hold {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool released = false;

  void enter() {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  }
  // Whether n handlers have entered within a generous limit.
  [[nodiscard]] bool waitEntered(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return entered >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

// Releases the held handlers when it goes out of scope.
struct ReleaseAtEnd {
  Hold& hold;
  ~ReleaseAtEnd() { hold.release(); }
};

// writeFailed, when given, is raised when a write of /big fails; fills counts the handlers that
// began an answer of /fill; /hold waits for hold's release.
Handler LimitsHandler(std::atomic<bool>* writeFailed = nullptr, std::atomic<int>* fills = nullptr,
                      Hold* hold = nullptr) {
  auto placeholder = PlaceholderHandler("dev", "");
  return [=](Request& r, ResponseWriter& w) {
    if (r.path == "/hold" && hold) {
      hold->enter();
      (void)w.Write("held");
    } else if (r.path == "/echo") {
      EchoBody(r, w);
    } else if (r.path == "/fill") {  // a larger answer than a client that never reads takes in
      if (fills) ++*fills;
      (void)w.Write(std::string(96 * 1024, 'f'));
    } else if (r.path == "/big") {  // a long body written in pieces, then its last bytes
      for (int i = 0; i < 48; ++i)
        if (!w.Write(std::string(64 * 1024, char('a' + i % 26)))) {
          if (writeFailed) *writeFailed = true;
          return;
        }
      (void)w.Write("end");
    } else {
      placeholder(r, w);
    }
  };
}

// Sends piece every period until the server ends the connection (true) or bound passes (false).
// What the server sends meanwhile ("100 Continue") is read away.
bool ClosedWhileTrickling(int fd, std::string_view piece, std::chrono::milliseconds period,
                          std::chrono::seconds bound) {
  for (auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;) {
    if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) return true;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, int(period.count())) <= 0) continue;
    char buf[512];
    if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return true;
  }
  return false;
}

// The whole answer on fd once the server has ended the connection.
bool IsBusyRefusal(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n") &&
         answer.find("\r\nRetry-After: 1\r\n") != std::string::npos;
}

// The first of fds to which the server has sent something, once one has; -1 when none has
// within a generous limit.
int AnsweredFirst(const std::vector<int>& fds) {
  int first = -1;
  orvo::testing::Eventually([&] {
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) first = fd;
    }
    return first >= 0;
  });
  return first;
}

// Whether the server has ended the connection of fd, without reading what it sent: a client that
// reads would be seen to take its answer.
bool HungUp(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Whether the server has ended the connection of fd (what it sent before is read away).
bool Ended(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

}  // namespace

TEST(HTTPServerLimits, ABodyMustArriveWithinItsTotalDeadline) {
  ServerOptions opts;
  opts.readBodyTimeout = 1s;
  opts.floorRate = 4000;
  Front f(LimitsHandler(), nullptr, opts);
  f.start();
  // Each byte or chunk comes well within any per-read timeout, never fast enough for the whole;
  // the size a body announces earns it no time.
  struct Case {
    std::string name, head, piece;
  } trickles[] = {
      {"declared length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", "x"},
      {"a large declared length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n", "x"},
      {"chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\nx\r\n"},
      {"silence after 100 Continue",
       "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n", ""},
  };
  for (const auto& c : trickles) {
    SCOPED_TRACE(c.name);
    int fd = Dial(f.port);
    ASSERT_TRUE(SendAll(fd, c.head));
    EXPECT_TRUE(ClosedWhileTrickling(fd, c.piece, 50ms, 30s));
    ::close(fd);
  }

  // A large body at a pace above the floor rate gets the time its size asks for.
  SocketStream slow(Dial(f.port));
  std::string body(20000, 'b');
  ASSERT_TRUE(slow.write("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 20000\r\n\r\n"));
  for (std::size_t at = 0; at < body.size(); at += 2000) {
    ASSERT_TRUE(slow.write(std::string_view(body).substr(at, 2000)));
    std::this_thread::sleep_for(50ms);
  }
  auto r = slow.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, body);
}

TEST(HTTPServerLimits, PlacesPerAddressAndTheLoopbackReserve) {
  ServerOptions opts;
  opts.maxConnections = 7;
  opts.loopbackReserve = 2;
  opts.maxConnectionsPerAddress = 2;
  Hold hold;
  Front f(LimitsHandler(nullptr, nullptr, &hold), nullptr, opts);
  f.start();
  ReleaseAtEnd release{hold};  // before the server waits for its handlers
  // In order: each holds its place with a request its handler is at work on (so none gives way),
  // or is refused at once.
  struct Case {
    std::string name, remote;
    bool relayed, served;
  } cases[] = {
      {"first of an address", "198.51.100.1:1001", false, true},
      {"second of the address", "198.51.100.1:1002", false, true},
      {"past the address's places", "198.51.100.1:1003", false, false},
      {"relayed, whatever its address", "198.51.100.1:1004", true, true},
      {"another address", "198.51.100.2:1001", false, true},
      {"loopback", "127.0.0.1:1001", false, true},
      {"only the loopback reserve left", "198.51.100.3:1001", false, false},
      {"relayed, the reserve is not for it", "198.51.100.4:1001", true, false},
      {"a loopback peer takes a reserved place", "127.0.0.1:1002", false, true},
  };
  std::vector<int> fds;
  int held = 0;
  for (const auto& c : cases) {
    fds.push_back(PushFrom(f.chan, c.remote, c.relayed));
    ASSERT_GE(fds.back(), 0);
    // A refused one may be answered and closed before this goes.
    ASSERT_TRUE(SendAll(fds.back(), "GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n") || !c.served);
    if (c.served) {
      ASSERT_TRUE(hold.waitEntered(++held)) << "not served: " << c.name;
    }
  }
  // Through the port, a third loopback connection past the places of an address: the last one.
  SocketStream local(Dial(f.port));
  ASSERT_TRUE(local.write("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto got = local.readResponse();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);

  hold.release();
  for (std::size_t i = 0; i < fds.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::string answer = ReadToEnd(fds[i]);
    if (cases[i].served) EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    else EXPECT_TRUE(IsBusyRefusal(answer)) << answer;
    ::close(fds[i]);
  }
}

// Through the port from real loopback addresses: each but the machine's own (which carries its
// local clients) is a client address of its own, with its own places.
TEST(HTTPServerLimits, LoopbackAddressesBesideTheMachinesOwnHoldPlacesOfTheirOwn) {
  ServerOptions opts;
  opts.maxConnectionsPerAddress = 2;
  opts.readHeaderTimeout = 600s;
  opts.giveWayAfter = 600s;
  Front f(LimitsHandler(), nullptr, opts);
  f.start();
  auto startHead = [&](const char* source) {
    int fd = DialFrom(source, f.port);
    EXPECT_GE(fd, 0) << source;
    EXPECT_TRUE(SendAll(fd, "GET /healthz HTTP/1.1\r\n"));
    return fd;
  };
  // Three from 127.0.0.2: one of them, whichever the server took last, is refused at once (the
  // heads under way never wait long enough on their clients to give way).
  std::vector<int> second = {startHead("127.0.0.2"), startHead("127.0.0.2"), startHead("127.0.0.2")};
  int refused = AnsweredFirst(second);
  ASSERT_GE(refused, 0);
  EXPECT_TRUE(IsBusyRefusal(ReadToEnd(refused)));
  // Three from the machine's own address and one from 127.0.0.3 are all served, and so are the
  // two of 127.0.0.2 that got in.
  std::vector<int> served = {startHead("127.0.0.1"), startHead("127.0.0.1"), startHead("127.0.0.1"),
                             startHead("127.0.0.3")};
  for (int fd : second)
    if (fd != refused) served.push_back(fd);
  for (int fd : served) {
    ASSERT_TRUE(SendAll(fd, "Host: x\r\nConnection: close\r\n\r\n"));
    std::string answer = ReadToEnd(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  }
  for (int fd : second) ::close(fd);
  for (int fd : served)
    if (std::find(second.begin(), second.end(), fd) == second.end()) ::close(fd);
}

// Sends request bodies at a steady pace on a thread of its own until it ends: each connection its
// bytes a second, paced on average, so that a sender held up by a busy machine catches up.
class BodyPacer {
 public:
  void add(int fd, int bytesPerSecond) { paced_.push_back({fd, bytesPerSecond, 0}); }
  // Before the connections' descriptors close.
  void stop() { thread_ = std::jthread(); }
  void start() {
    thread_ = std::jthread([this](std::stop_token stop) {
      const auto began = std::chrono::steady_clock::now();
      while (!stop.stop_requested()) {
        auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        for (auto& p : paced_) {
          auto due = int64_t(elapsed * p.rate) + 1;
          if (due > p.sent && SendAll(p.fd, std::string(std::size_t(due - p.sent), 'b'))) p.sent = due;
        }
        std::this_thread::sleep_for(50ms);  // the pace's grain, not a wait on the server
      }
    });
  }

 private:
  struct Paced {
    int fd, rate;
    int64_t sent;
  };
  std::vector<Paced> paced_;
  std::jthread thread_;
};

// A connection's rank now; none while it keeps its place.
std::optional<GiveWayRank> RankOf(const WaitMark& mark, std::chrono::milliseconds patience) {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return mark->Rank(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), patience);
}

// The tier of a connection's rank now; none while it keeps its place.
std::optional<GiveWayRank::Tier> TierOf(const WaitMark& mark, std::chrono::milliseconds patience) {
  auto rank = RankOf(mark, patience);
  return rank ? std::optional(rank->tier) : std::nullopt;
}

// When every place is taken, connections that wait on their clients give way to new ones in
// tiers: an answer its client takes nothing of, a body that trickles far slower than the floor
// rate, a keep-alive connection idling between requests, then a body just behind it. Requests
// whose handlers are at work keep their places; with only such requests left, a new client is
// refused with 503.
TEST(HTTPServerLimits, WhenThePlacesRunShortThoseWaitingOnTheirClientsGiveWayInTiers) {
  ServerOptions opts;
  opts.maxConnections = 4;
  opts.loopbackReserve = 0;
  opts.giveWayAfter = 2s;
  opts.floorRate = 1000;
  // Far past the test's own waits, so that only giving way can end a connection in time.
  opts.readHeaderTimeout = 600s;
  opts.readBodyTimeout = 600s;
  opts.writeTimeout = 600s;
  Hold hold;
  Front f(LimitsHandler(nullptr, nullptr, &hold), nullptr, opts);
  f.start();
  ReleaseAtEnd release{hold};  // before the server waits for its handlers
  // Relayed, so that the server's wait marks can be read.
  std::vector<WaitMark> marks;
  auto marked = [&](std::string_view request, int sendBuffer = 0) {
    marks.push_back(std::make_shared<ClientWait>());
    int fd = PushFrom(f.chan, "198.51.100.1:1000", true, sendBuffer, marks.back());
    EXPECT_TRUE(SendAll(fd, request));
    return fd;
  };
  const std::string body = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n";
  int unread = marked("GET /big HTTP/1.1\r\nHost: x\r\n\r\n", SmallSendBuffer);
  int trickling = marked(body);
  SocketStream idle(marked("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = idle.readResponse();
  ASSERT_TRUE(answer);
  int lagging = marked(body);
  BodyPacer pacer;
  pacer.add(trickling, 20);  // far behind the floor rate, its bytes still coming
  pacer.add(lagging, 900);   // behind by a tenth: by the patience only after 20 s
  pacer.start();
  const GiveWayRank::Tier tiers[] = {GiveWayRank::TakesNothing, GiveWayRank::BehindFloor, GiveWayRank::Idle,
                                     GiveWayRank::BodyLagging};
  ASSERT_TRUE(orvo::testing::Eventually([&] {
    for (std::size_t i = 0; i < marks.size(); ++i)
      if (TierOf(marks[i], opts.giveWayAfter) != tiers[i]) return false;
    return true;
  })) << "the connections never stood in the four tiers at once";

  // Each newcomer's request is held at work, in a place one waiting connection gave up for it.
  const int waiting[] = {unread, trickling, idle.fd(), lagging};
  std::vector<int> held;
  for (std::size_t i = 0; i < std::size(waiting); ++i) {
    SCOPED_TRACE("newcomer " + std::to_string(i));
    held.push_back(PushFrom(f.chan, "203.0.113." + std::to_string(i) + ":1000"));
    ASSERT_TRUE(SendAll(held.back(), "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(hold.waitEntered(int(i) + 1));
    EXPECT_TRUE(orvo::testing::Eventually([&] { return HungUp(waiting[i]); }));
    for (std::size_t later = i + 1; later < std::size(waiting); ++later) EXPECT_FALSE(HungUp(waiting[later])) << later;
  }
  pacer.stop();

  // Held requests in every place: nothing gives way, and the next client is refused.
  int late = PushFrom(f.chan, "198.51.100.3:1000");
  (void)SendAll(late, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");  // the answer may come first
  EXPECT_TRUE(IsBusyRefusal(ReadToEnd(late)));
  hold.release();
  for (int fd : held) {
    SocketStream s(fd);
    auto r = s.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "held");
  }
  for (int fd : {unread, trickling, lagging, late}) ::close(fd);
}

// Request heads whose bytes keep coming, a byte at a time, hold no place once they have been
// arriving for longer than the patience: a newcomer is served in the place of the oldest.
TEST(HTTPServerLimits, HeadsArrivingLongerThanThePatienceGiveWayToANewcomer) {
  ServerOptions opts;
  opts.maxConnections = 3;
  opts.loopbackReserve = 0;
  opts.giveWayAfter = 1s;
  opts.readHeaderTimeout = 600s;  // only giving way can end a head within the test
  Front f(LimitsHandler(), nullptr, opts);
  f.start();
  std::vector<WaitMark> marks;
  std::vector<int> heads;
  for (int i = 0; i < 3; ++i) {
    marks.push_back(std::make_shared<ClientWait>());
    heads.push_back(PushFrom(f.chan, "198.51.100.1:" + std::to_string(1000 + i), true, 0, marks.back()));
    ASSERT_TRUE(SendAll(heads.back(), "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Pad: "));
    // In turn, so that their ages differ.
    ASSERT_TRUE(orvo::testing::Eventually([&] { return TierOf(marks.back(), 1s).has_value(); }));
  }
  BodyPacer pacer;  // a byte of each head's last field at a time
  for (int fd : heads) pacer.add(fd, 20);
  pacer.start();
  ASSERT_TRUE(orvo::testing::Eventually([&] {
    return std::all_of(marks.begin(), marks.end(), [](auto& m) { return TierOf(m, 1s) == GiveWayRank::BehindFloor; });
  }));

  SocketStream newcomer(PushFrom(f.chan, "203.0.113.1:1000"));
  ASSERT_TRUE(newcomer.write("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = newcomer.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(orvo::testing::Eventually([&] { return HungUp(heads[0]); }));
  EXPECT_FALSE(HungUp(heads[2]));
  pacer.stop();
  for (int fd : heads) ::close(fd);
}

// One address's unfinished heads stop at their cap, well below its places, and so do relayed
// connections' together while none of theirs has been arriving longer than the patience: the
// head past it is refused; heads that come whole, others' heads and the next head once one of
// its own is done are served.
TEST(HTTPServerLimits, AnAddresssOrTheRelaysUnfinishedHeadsStopAtTheirCap) {
  ServerOptions opts;
  opts.maxHeadsPerAddress = 2;
  opts.maxRelayedHeads = 2;
  opts.readHeaderTimeout = 600s;  // only the cap can end a head within the test
  opts.giveWayAfter = 600s;       // no relayed head outlives the patience within the test
  Front f(LimitsHandler(), nullptr, opts);
  f.start();
  const std::string start = "GET /healthz HTTP/1.1\r\nHost: x\r\n", end = "Connection: close\r\n\r\n";
  for (bool relayed : {false, true}) {
    SCOPED_TRACE(relayed ? "relayed" : "one address");
    int port = 1000;
    auto unfinished = [&](const std::string& host, bool throughRelay) {
      int fd = PushFrom(f.chan, host + ":" + std::to_string(port++), throughRelay);
      EXPECT_TRUE(SendAll(fd, start));
      return fd;
    };
    // Three: one of them, whichever the server read last, is refused at once.
    std::vector<int> own;
    for (int i = 0; i < 3; ++i) own.push_back(unfinished("198.51.100.1", relayed));
    int refused = AnsweredFirst(own);
    ASSERT_GE(refused, 0);
    EXPECT_TRUE(IsBusyRefusal(ReadToEnd(refused)));
    // A head that comes whole, and another address's unfinished one, are served meanwhile.
    SocketStream whole(PushFrom(f.chan, "198.51.100.1:2000", relayed));
    ASSERT_TRUE(whole.write(start + end));
    auto r = whole.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    std::vector<int> served = {unfinished("198.51.100.2", false)};
    for (int fd : own)
      if (fd != refused) served.push_back(fd);
    // Their heads done, others may wait again.
    served.push_back(-1);
    for (int& fd : served) {
      if (fd < 0) fd = unfinished("198.51.100.1", relayed);
      ASSERT_TRUE(SendAll(fd, end));
      std::string answer = ReadToEnd(fd);
      EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    }
    for (int fd : own) ::close(fd);
    for (int fd : {served.front(), served.back()}) ::close(fd);
  }
}

// The relay names no client, so that one client could hold every relayed head place: past the
// cap, the relayed head arriving longest, beyond the patience, gives way to a newcomer's head,
// which is served though it comes in pieces.
TEST(HTTPServerLimits, RelayedHeadsPastTheirCapHaveTheOneArrivingLongestGiveWay) {
  ServerOptions opts;
  opts.maxRelayedHeads = 2;
  opts.giveWayAfter = 1s;
  opts.readHeaderTimeout = 600s;  // only giving way can end a head within the test
  Front f(LimitsHandler(), nullptr, opts);
  f.start();
  std::vector<WaitMark> marks;
  std::vector<int> heads;
  for (int i = 0; i < 2; ++i) {
    marks.push_back(std::make_shared<ClientWait>());
    heads.push_back(PushFrom(f.chan, "198.51.100.1:" + std::to_string(1000 + i), true, 0, marks.back()));
    ASSERT_TRUE(SendAll(heads.back(), "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Pad: "));
    // In turn, so that their ages differ.
    ASSERT_TRUE(orvo::testing::Eventually([&] { return TierOf(marks.back(), opts.giveWayAfter).has_value(); }));
  }
  // The newcomer's head in three pieces: the first, past the cap, has the oldest give way.
  int newcomer = PushFrom(f.chan, "203.0.113.1:1000", true);
  ASSERT_TRUE(SendAll(newcomer, "GET /healthz HTTP/1.1\r\n"));
  EXPECT_TRUE(orvo::testing::Eventually([&] { return HungUp(heads[0]); }));
  EXPECT_FALSE(HungUp(heads[1]));
  ASSERT_TRUE(SendAll(newcomer, "Host: x\r\n"));
  ASSERT_TRUE(SendAll(newcomer, "Connection: close\r\n\r\n"));
  std::string answer = ReadToEnd(newcomer);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  for (int fd : heads) ::close(fd);
  ::close(newcomer);
}

// A TLS hello counts among its address's unfinished heads only until its handshake is done:
// connections a browser opens ahead of its requests, more of them than the cap, leave the
// address's next request served.
TEST(HTTPServerLimits, TLSConnectionsOpenedAheadOfTheirRequestsHoldNoHeadPlaces) {
  ServerOptions opts;
  opts.maxHeadsPerAddress = 3;
  opts.ioThreads = 1;             // each handshake is done before the next hello is read
  opts.readHeaderTimeout = 600s;  // only the cap could end a connection within the test
  Front f(LimitsHandler(), nullptr, opts);
  f.start();
  const TLSConfig tls = WithSelfSignedCert();
  auto handshaken = [&](int port) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    f.chan.Push(ServerTLS(Conn(fds[0], "198.51.100.1:" + std::to_string(port)), tls));
    return std::make_unique<TLSStreamClient>(fds[1], "localhost");
  };
  std::vector<std::unique_ptr<TLSStreamClient>> ahead;
  for (int i = 0; i < 5; ++i) {
    ahead.push_back(handshaken(1000 + i));
    ASSERT_TRUE(ahead.back()->ok()) << "connection " << i << ": " << ahead.back()->error();
  }
  auto next = handshaken(2000);
  ASSERT_TRUE(next->ok()) << next->error();
  ASSERT_TRUE(next->write("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = next->readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Newcomers from addresses of their own, one every 50 ms until done() holds (or a generous limit
// passed), each answered; the ones served stay, idle between requests, so that the places stay
// short. How many were served and how many refused.
struct Newcomers {
  int served = 0, refused = 0;
  std::vector<std::unique_ptr<SocketStream>> kept;

  void comeUntil(ChanListener& chan, const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + 60s;
    for (int i = 0; !done() && std::chrono::steady_clock::now() < until; ++i) {
      auto n = std::make_unique<SocketStream>(PushFrom(chan, "203.0.113." + std::to_string(1 + i % 200) + ":1000"));
      (void)n->write("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");  // a refusal may come first
      auto r = n->readResponse();
      ASSERT_TRUE(r);
      ++(r->status == 200 ? served : refused);
      if (r->status == 200) kept.push_back(std::move(n));
      std::this_thread::sleep_for(50ms);  // the pace of the newcomers, not a wait
    }
  }
};

// Reads the answer on fd at rate bytes a second on a thread of its own, paced on average (a
// reader held up by a busy machine catches up), until the server ends the connection.
class PacedReader {
 public:
  PacedReader(int fd, int64_t rate)
      : thread_([this, fd, rate] {
          auto start = std::chrono::steady_clock::now();
          char buf[16 * 1024];
          for (;;) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(got_.size()) * 1'000'000 / rate));
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got_.append(buf, std::size_t(n));
          }
          done_ = true;
        }) {}
  bool done() const { return done_; }
  // Once done: the body that came after the head.
  std::string body() const {
    auto at = got_.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : got_.substr(at + 4);
  }

 private:
  std::string got_;
  std::atomic<bool> done_{false};
  std::jthread thread_;
};

// Answers bytes, also stored in the file film, written three ways: /film sends the file, /text
// hands the text over, any other path writes it in 64 KiB pieces.
Handler LongAnswerHandler(const std::string& film, const std::string& bytes) {
  return [&film, &bytes](Request& r, ResponseWriter& w) {
    if (r.path == "/film") {
      ServedFile file(film);
      ASSERT_FALSE(file.Stat());  // no errno
      return ServeContent(r, w, file.Content());
    }
    w.Header().Set("Content-Length", std::to_string(bytes.size()));
    if (r.path == "/text") return (void)SendText(w, bytes);
    for (std::size_t at = 0; at < bytes.size(); at += 64 * 1024)
      if (!w.Write(std::string_view(bytes).substr(at, 64 * 1024))) return;
  };
}

// Long answers read steadily at one and a half times the floor rate while newcomers keep the
// places short, each batch the server writes or each slice of the file it sends taking its reader
// longer than the patience: whatever writes the answer (the file sent from the page cache, the
// handler's own writes, a text handed over), its reader keeps its place to the last byte, while
// one that takes nothing of its answer gives way instead.
TEST(HTTPServerLimits, ReadersAboveTheFloorRateKeepTheirPlacesWhateverWritesTheirAnswers) {
  orvo::testing::TempDir tmp;
  const std::string film = tmp.file("film.bin");
  const std::string bytes = Pattern(0, 512 * 1024);
  std::ofstream(film, std::ios::binary) << bytes;
  ServerOptions opts;
  opts.maxConnections = 4;
  opts.loopbackReserve = 0;
  opts.giveWayAfter = 1s;
  opts.floorRate = 64 * 1024;
  opts.writeTimeout = 600s;  // only giving way can end an answer within the test
  Front f(LongAnswerHandler(film, bytes), nullptr, opts);
  f.start();
  int stalled = PushFrom(f.chan, "198.51.100.1:1000", false, SmallSendBuffer);
  ASSERT_TRUE(SendAll(stalled, "GET /film HTTP/1.1\r\nHost: x\r\n\r\n"));
  const char* paths[] = {"/film", "/written", "/text"};
  std::vector<std::unique_ptr<PacedReader>> readers;
  for (const char* path : paths) {
    int fd = PushFrom(f.chan, "198.51.100.2:" + std::to_string(1000 + readers.size()), false, SmallSendBuffer);
    ASSERT_TRUE(SendAll(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    readers.push_back(std::make_unique<PacedReader>(fd, 96 * 1024));
  }
  Newcomers newcomers;
  newcomers.comeUntil(f.chan,
                      [&] { return std::all_of(readers.begin(), readers.end(), [](auto& r) { return r->done(); }); });
  for (std::size_t i = 0; i < readers.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    std::string body = readers[i]->body();
    EXPECT_EQ(body.size(), bytes.size()) << "the reader was cut off";
    EXPECT_TRUE(body == bytes);
  }
  EXPECT_TRUE(HungUp(stalled));
  EXPECT_GT(newcomers.served, 0);
  EXPECT_GT(newcomers.refused, 0);  // before the stalled one took nothing for long enough
  ::close(stalled);
}

// Long answers read at twice the floor rate, 16 KiB at a time, over TCP on loopback, while
// newcomers keep the places short: the server's count of unsent bytes tells what the client's
// kernel acknowledged, which runs ahead of what the client read by as much as its receive buffer
// holds, and which comes in steps as the window opens again. Whatever writes the answer and
// whatever the client's receive buffer, the reader keeps its place to the last byte.
TEST(HTTPServerLimits, ReadersAtTwiceTheFloorOverTCPKeepTheirPlacesWhateverTheirReceiveBuffers) {
  orvo::testing::TempDir tmp;
  const std::string film = tmp.file("film.bin");
  const std::string bytes = Pattern(0, 384 * 1024);
  std::ofstream(film, std::ios::binary) << bytes;
  constexpr int64_t Floor = 16 * 1024;
  struct Case {
    const char* path;
    int receiveBuffer;  // 0: the kernel's own
  };
  const Case cases[] = {{"/text", 0}, {"/text", 128 * 1024}, {"/written", 0}, {"/written", 128 * 1024},
                        {"/film", 0}, {"/film", 128 * 1024}};
  ServerOptions opts;
  opts.maxConnections = std::size(cases) + 1;
  opts.loopbackReserve = 0;
  // The server's own patience and floor: the steps in which the client is seen to take its
  // answer come at the pace of its reads, not of the server's settings.
  opts.floorRate = Floor;
  opts.writeTimeout = 600s;  // only giving way can end an answer within the test
  Front f(LongAnswerHandler(film, bytes), nullptr, opts);
  f.start();
  int stalled = PushTCPFrom(f.chan, "198.51.100.1:1000", SmallSendBuffer, 0);
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(SendAll(stalled, "GET /film HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::vector<std::unique_ptr<PacedReader>> readers;
  for (const auto& c : cases) {
    int fd =
        PushTCPFrom(f.chan, "198.51.100.2:" + std::to_string(1000 + readers.size()), SmallSendBuffer, c.receiveBuffer);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    readers.push_back(std::make_unique<PacedReader>(fd, 2 * Floor));
  }
  Newcomers newcomers;
  newcomers.comeUntil(f.chan,
                      [&] { return std::all_of(readers.begin(), readers.end(), [](auto& r) { return r->done(); }); });
  for (std::size_t i = 0; i < readers.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].path) + " receive buffer " + std::to_string(cases[i].receiveBuffer));
    std::string body = readers[i]->body();
    EXPECT_EQ(body.size(), bytes.size()) << "the reader was cut off";
    EXPECT_TRUE(body == bytes);
  }
  // The one that took nothing gave way: its answer ends short (over TCP its end only comes after
  // what the server had queued for it).
  EXPECT_LT(ReadToEnd(stalled).size(), bytes.size());
  EXPECT_GT(newcomers.served, 0);
  ::close(stalled);
}

// A client that read one long answer fast and then stalls on the next gives way as a client that
// stalls on its first does: what it took of one answer pays for nothing of the next. It stalls
// half the patience before a fresh one, so it must rank for giving way first (a credit carried
// over would hold it a patience longer), and the newcomers take its place first, then the other's.
TEST(HTTPServerLimits, AClientStallingAfterAFastAnswerGivesWayAsAFreshStalledOneDoes) {
  orvo::testing::TempDir tmp;
  const std::string film = tmp.file("film.bin");
  constexpr std::size_t FilmBytes = 1 << 20;
  std::ofstream(film, std::ios::binary) << Pattern(0, FilmBytes);
  ServerOptions opts;
  opts.maxConnections = 2;
  opts.loopbackReserve = 0;
  opts.giveWayAfter = 2s;
  opts.floorRate = 4096;
  opts.writeTimeout = 600s;  // only giving way can end an answer within the test
  Front f(
      [&film](Request& r, ResponseWriter& w) {
        if (r.path != "/film") return (void)w.Write("ok");
        ServedFile file(film);
        ASSERT_FALSE(file.Stat());  // no errno
        ServeContent(r, w, file.Content());
      },
      nullptr, opts);
  f.start();
  const std::string get = "GET /film HTTP/1.1\r\nHost: x\r\n\r\n";
  // Relayed, so that the server's wait marks can be read.
  auto fastMark = std::make_shared<ClientWait>(), freshMark = std::make_shared<ClientWait>();
  int fast = PushFrom(f.chan, "198.51.100.1:1000", true, SmallSendBuffer, fastMark);
  ASSERT_TRUE(SendAll(fast, get));
  // Over several of the server's looks at what it took: four minutes' worth at the floor rate.
  std::string first;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t at; (at = first.find("\r\n\r\n")) == std::string::npos || first.size() < at + 4 + FilmBytes;) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(first.size()) * 1'000'000 / (512 * 1024)));
    char buf[16 * 1024];
    ssize_t n = ::recv(fast, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "the first answer was cut after " << first.size() << " bytes";
    first.append(buf, std::size_t(n));
  }
  ASSERT_TRUE(SendAll(fast, get));
  pollfd second{fast, POLLIN, 0};
  ASSERT_EQ(::poll(&second, 1, 60'000), 1);            // its second answer has begun to wait on it
  std::this_thread::sleep_for(opts.giveWayAfter / 2);  // the stagger, not a wait on the server
  int fresh = PushFrom(f.chan, "198.51.100.2:1000", true, SmallSendBuffer, freshMark);
  ASSERT_TRUE(SendAll(fresh, get));

  // The fresh one's rank read before the fast one's: once it ranks, the fast one must already.
  bool freshRankedAlone = false;
  std::optional<GiveWayRank> fastRank, freshRank;
  ASSERT_TRUE(orvo::testing::Eventually([&] {
    freshRank = RankOf(freshMark, opts.giveWayAfter);
    fastRank = RankOf(fastMark, opts.giveWayAfter);
    freshRankedAlone = freshRankedAlone || (freshRank && !fastRank);
    return freshRank && fastRank;
  }));
  EXPECT_FALSE(freshRankedAlone) << "the stalled answer after a fast one kept its place longer than a fresh one";
  EXPECT_TRUE(*fastRank < *freshRank);

  // Each newcomer is served in the place of the one furthest behind, and stays.
  std::vector<std::unique_ptr<SocketStream>> newcomers;
  const int stalled[] = {fast, fresh};
  for (std::size_t i = 0; i < std::size(stalled); ++i) {
    SCOPED_TRACE("newcomer " + std::to_string(i));
    newcomers.push_back(
        std::make_unique<SocketStream>(PushFrom(f.chan, "203.0.113." + std::to_string(i + 1) + ":1000")));
    ASSERT_TRUE(newcomers.back()->write("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = newcomers.back()->readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(orvo::testing::Eventually([&] { return HungUp(stalled[i]); }));
    for (std::size_t later = i + 1; later < std::size(stalled); ++later) EXPECT_FALSE(HungUp(stalled[later]));
  }
  ::close(fast);
  ::close(fresh);
}

// One address at its places with keep-alive connections idling between requests (browsers behind
// one home router): its new connection is served, its own longest idle one giving way; only when
// none of its own can is it refused, while other addresses are still served.
TEST(HTTPServerLimits, AnAddressPastItsPlacesHasItsOwnIdleConnectionsGiveWayFirst) {
  ServerOptions opts;
  opts.maxConnectionsPerAddress = 3;
  Hold hold;
  Front f(LimitsHandler(nullptr, nullptr, &hold), nullptr, opts);
  f.start();
  ReleaseAtEnd release{hold};  // before the server waits for its handlers
  std::vector<std::unique_ptr<SocketStream>> own;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    own.push_back(std::make_unique<SocketStream>(PushFrom(f.chan, "198.51.100.7:" + std::to_string(1000 + i))));
    (void)own.back()->write("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");  // a refusal may come first
    auto r = own.back()->readResponse();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
  }
  EXPECT_TRUE(orvo::testing::Eventually([&] { return Ended(own[0]->fd()); }));
  for (int i : {1, 2, 3}) EXPECT_FALSE(Ended(own[std::size_t(i)]->fd())) << i;

  for (int i : {1, 2, 3}) {
    ASSERT_TRUE(own[std::size_t(i)]->write("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(hold.waitEntered(i));
  }
  int late = PushFrom(f.chan, "198.51.100.7:2000");
  (void)SendAll(late, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");  // the answer may come first
  EXPECT_TRUE(IsBusyRefusal(ReadToEnd(late)));
  ::close(late);
  SocketStream other(PushFrom(f.chan, "198.51.100.8:1000"));
  ASSERT_TRUE(other.write("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = other.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Clients that send requests and never read the answers: the answers wait on the connection,
// not on a handler thread, so the only two threads stay free for everyone else.
TEST(HTTPServerLimits, ClientsThatNeverReadHoldNoHandlerThread) {
  ServerOptions opts;
  opts.maxHandlers = 2;
  opts.writeTimeout = 120s;  // the answers stay stuck for the whole test
  std::atomic<int> fills{0};
  Front f(LimitsHandler(nullptr, &fills), nullptr, opts);
  f.start();
  std::vector<int> stuck;
  for (int i = 0; i < 4; ++i) {
    stuck.push_back(PushFrom(f.chan, "198.51.100.9:" + std::to_string(1000 + i), false, SmallSendBuffer));
    ASSERT_GE(stuck.back(), 0);
    ASSERT_TRUE(SendAll(stuck.back(), "GET /fill HTTP/1.1\r\nHost: x\r\n\r\nGET /fill HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // Both threads have taken an answer that cannot go out whole.
  ASSERT_TRUE(orvo::testing::Eventually([&] { return fills.load() >= 2; }));
  SocketStream other(Dial(f.port));
  ASSERT_TRUE(other.write("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = other.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  for (int fd : stuck) ::close(fd);
}

// Probes that the server answers on its I/O thread, pipelined by a client that reads none of the
// answers: what the socket does not take waits on the connection, so the only I/O thread goes
// on serving others; once the client reads, it gets every answer, in order.
TEST(HTTPServerLimits, QuickAnswersToAClientThatNeverReadsHoldNoIOThread) {
  ServerOptions opts;
  opts.ioThreads = 1;
  opts.writeTimeout = 120s;  // the answers stay stuck until the client reads
  opts.answersAtOnce = [](std::string_view, std::string_view target) { return target.starts_with("/healthz"); };
  // Each probe's answer names the probe.
  Front f(
      [rest = LimitsHandler()](Request& r, ResponseWriter& w) {
        if (r.path != "/healthz") return rest(r, w);
        w.Header().Set("X-Pad", std::string(100, 'p'));
        (void)w.Write(r.query);
      },
      nullptr, opts);
  f.start();
  int stalled = PushFrom(f.chan, "198.51.100.9:1000", false, SmallSendBuffer);
  ASSERT_GE(stalled, 0);
  // Some 600 KiB of answers, far more than the two ends' buffers hold.
  constexpr int Probes = 3000;
  std::string probes;
  for (int i = 0; i < Probes; ++i) probes += "GET /healthz?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(SendAll(stalled, probes));
  auto unread = [&] {
    int n = 0;
    return ::ioctl(stalled, FIONREAD, &n) == 0 ? n : -1;
  };
  // Answers have come and stopped coming: the server holds the rest.
  int seen = -1;
  ASSERT_TRUE(orvo::testing::Eventually([&] {
    int now = unread();
    return now > 0 && std::exchange(seen, now) == now;
  }));

  SocketStream other(Dial(f.port));
  for (const char* target : {"/healthz", "/echo"}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(other.write(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = other.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_LT(unread(), Probes * 100);

  SocketStream client(stalled);
  for (int i = 0; i < Probes; ++i) {
    auto r = client.readResponse();
    ASSERT_TRUE(r) << "answer " << i;
    ASSERT_EQ(r->status, 200) << "answer " << i;
    ASSERT_EQ(r->body, "n=" + std::to_string(i));
  }
}

// The answer a client does not take within the write deadline is given up, and the connection
// with it; a client that reads gets every byte of a long answer, plain or over TLS.
TEST(HTTPServerLimits, AnswersGoOutWholeOrAreGivenUpAtTheWriteDeadline) {
  ServerOptions opts;
  opts.writeTimeout = 500ms;
  std::atomic<bool> gaveUp{false};
  Front plain(LimitsHandler(&gaveUp), nullptr, opts);
  plain.start();
  int stalled = PushFrom(plain.chan, "198.51.100.9:1000", false, SmallSendBuffer);
  ASSERT_TRUE(SendAll(stalled, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Nothing is read, so the server sees no progress and gives the answer up; what it had sent
  // before, and then the end, is all the client gets.
  ASSERT_TRUE(orvo::testing::Eventually([&] { return gaveUp.load(); }));
  std::string partial = ReadToEnd(stalled);
  EXPECT_LT(partial.size(), 48u * 64 * 1024);
  ::close(stalled);

  auto cert = SelfSigned();
  Front tls(LimitsHandler(), TLSConfig(*tlsmgr::NewServerContext(
                                 [cert](std::string_view) -> base::Result<tlsmgr::CertificatePtr> { return cert; })));
  tls.start();
  std::string expected;
  for (int i = 0; i < 48; ++i) expected += std::string(64 * 1024, char('a' + i % 26));
  expected += "end";
  SocketStream plainClient(Dial(plain.port));
  TLSStreamClient tlsClient(Dial(tls.port), "localhost");
  ASSERT_TRUE(tlsClient.ok()) << tlsClient.error();
  for (Stream* client : {static_cast<Stream*>(&plainClient), static_cast<Stream*>(&tlsClient)}) {
    ASSERT_TRUE(client->write("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = client->readResponse();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->body == expected) << r->body.size() << " bytes";
  }
}

// A chunked body that stops before the end of its last chunk, then a half-close: the
// connection ends without an answer and the server goes on serving.
TEST(HTTPServerLimits, ChunkedBodyEndingEarlyEndsTheConnection) {
  ServerOptions opts;
  opts.maxBodyBytes = 4;
  Front f(LimitsHandler(), nullptr, opts);
  f.start();
  struct Case {
    std::string name, request, answer;
  } cases[] = {
      {"read ahead", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", ""},
      {"read away after the answer",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nabcdefgh\r\n0\r\n", "HTTP/1.1 413 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Dial(f.port);
    ASSERT_TRUE(SendAll(fd, c.request));
    ::shutdown(fd, SHUT_WR);
    std::string answer = ReadToEnd(fd);
    EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer);
    ::close(fd);
    SocketStream after(Dial(f.port));
    ASSERT_TRUE(after.write("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = after.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}
