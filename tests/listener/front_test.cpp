// The port front end to end: first-byte routing, TLS, the 426 refusal and rebinding.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "capture_log.h"
#include "eventually.h"
#include "listener/placeholder.h"
#include "net_client.h"
#include "tlsmgr/deferred.h"
#include "tlsmgr/server_config.h"
#include "waiting_thread.h"

using namespace orvo;
using namespace orvo::listener;
using namespace orvo::listener::testing;
using namespace std::chrono_literals;

namespace {

TLSConfig ConfigFor(tlsmgr::CertificateSource source) {
  return TLSConfig(*tlsmgr::NewServerContext(std::move(source)));
}

TLSConfig WithCert() {
  auto cert = SelfSigned();
  return ConfigFor([cert](std::string_view) -> base::Result<tlsmgr::CertificatePtr> { return cert; });
}

// Records the transport facts of each request.
struct Seen {
  std::mutex mu;
  bool tls = false, tunnel = false, loopback = false;
  std::string remote;
};

Handler Recording(Seen& seen) {
  auto placeholder = PlaceholderHandler("1.2.3", "abc");
  return [&seen, placeholder](Request& r, ResponseWriter& w) {
    {
      std::lock_guard lock(seen.mu);
      seen.tls = r.tls;
      seen.tunnel = r.tunnel;
      seen.loopback = r.LoopbackPeer();
      seen.remote = r.remoteAddr;
    }
    placeholder(r, w);
  };
}

std::optional<Response> Get(Stream& s, std::string_view path) {
  if (!s.write("GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n\r\n")) return std::nullopt;
  return s.readResponse();
}

}  // namespace

TEST(Front, PlainHealthzAndProblemNotFound) {
  Seen seen;
  Front f(Recording(seen), WithCert());
  f.start();
  SocketStream s(Dial(f.port));
  auto health = Get(s, "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->header("Content-Type"), "application/json");
  EXPECT_EQ(health->body, R"({"status":"ok","service":"orvo-server","version":"1.2.3","commit":"abc"})"
                          "\n");
  EXPECT_FALSE(seen.tls);
  EXPECT_TRUE(seen.loopback);

  auto missing = Get(s, "/nope");  // same connection: keep-alive
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->header("Content-Type"), "application/problem+json");
  EXPECT_EQ(missing->body, R"({"type":"about:blank","title":"Not found","status":404,"code":"not_found"})"
                           "\n");
}

TEST(Front, TLSWithCertificateFromTheSource) {
  Seen seen;
  auto cert = SelfSigned();
  std::string askedFor;
  std::mutex mu;
  Front f(Recording(seen), ConfigFor([&](std::string_view name) -> base::Result<tlsmgr::CertificatePtr> {
            std::lock_guard lock(mu);
            askedFor = name;
            return cert;
          }));
  f.start();
  TLSStreamClient c(Dial(f.port), "direct.example");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c.alpn(), "http/1.1");
  EXPECT_GE(c.version(), TLS1_2_VERSION);
  auto r = Get(c, "/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(seen.tls);
  EXPECT_FALSE(seen.tunnel);
  std::lock_guard lock(mu);
  EXPECT_EQ(askedFor, "direct.example");
}

TEST(Front, TLSBelowVersion12IsRefused) {
  Seen seen;
  Front f(Recording(seen), WithCert());
  f.start();
  TLSStreamClient c(Dial(f.port), "", TLS1_1_VERSION);
  EXPECT_FALSE(c.ok());
}

TEST(Front, TLSRefusedWhileUnclaimedAndTheReasonLogged) {
  auto capture = std::make_shared<orvo::testing::CaptureLog>();
  tlsmgr::Deferred holder;
  ServerOptions opts;
  opts.log = base::Logger(capture);
  Seen seen;
  Front f(Recording(seen), TLSConfig(*holder.TLSConfig()), opts);
  f.start();
  TLSStreamClient c(Dial(f.port), "x.example");
  EXPECT_FALSE(c.ok());
  EXPECT_TRUE(orvo::testing::Eventually([&] {
    return capture->contains("http: TLS handshake error from 127.0.0.1:") &&
           capture->contains(": tlsmgr: server unclaimed — no certificate");
  }));
}

TEST(Front, PlainHTTPFromAnotherHostGets426WhileTLSIsRequired) {
  Seen seen;
  Front f(Recording(seen), WithCert());
  std::atomic<bool> required{true};
  std::atomic<bool> remotePeer{true};
  f.sniffer->RequireTLS = [&] { return required.load(); };
  f.sniffer->IsLoopback = [&](std::string_view a) { return !remotePeer && IsLoopbackPeer(a); };
  auto capture = std::make_shared<orvo::testing::CaptureLog>();
  f.sniffer->Log = base::Logger(capture);
  f.start();

  int fd = Dial(f.port);
  ASSERT_TRUE(SendAll(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(ReadToEnd(fd), UpgradeRequiredResponse);  // exactly, then closed
  ::close(fd);
  auto records = capture->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, base::level::Debug);
  EXPECT_EQ(records[0].message.rfind("Listener: refused plain HTTP from 127.0.0.1:", 0), 0u);
  EXPECT_TRUE(records[0].message.ends_with(" — TLS required"));

  {  // TLS from the same peer is served
    TLSStreamClient c(Dial(f.port), "");
    ASSERT_TRUE(c.ok()) << c.error();
    auto r = Get(c, "/healthz");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }

  remotePeer = false;  // a loopback peer is served in plain HTTP
  {
    SocketStream s(Dial(f.port));
    auto r = Get(s, "/healthz");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }

  remotePeer = true;  // the requirement is asked per connection
  required = false;
  {
    SocketStream s(Dial(f.port));
    auto r = Get(s, "/healthz");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST(Front, FullSinkHoldsUpNoOtherConnection) {
  ChanListener chan("127.0.0.1:0");  // nobody accepts from it
  auto tcp = TCPListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(tcp);
  int port = tcp->Port();
  Sniffer sniffer(std::move(*tcp), nullptr, chan);
  std::mutex mu;
  std::string refusedPeer;  // this one peer counts as another host; the rest as this one
  sniffer.RequireTLS = [] { return true; };
  sniffer.IsLoopback = [&](std::string_view peer) {
    std::lock_guard lock(mu);
    return peer != refusedPeer;
  };
  std::thread serve([&] { (void)sniffer.Serve(); });

  // The queue fills, and one more plain connection waits for room in it.
  std::vector<int> waiting;
  for (std::size_t i = 0; i < ChanListener::Capacity + 1; ++i) {
    waiting.push_back(Dial(port));
    ASSERT_TRUE(SendAll(waiting.back(), "G"));
  }
  // Routed first: the last of them waits for room in the sink.
  ASSERT_TRUE(orvo::testing::Eventually([&] { return orvo::testing::SomeThreadWaitsInside(chan); }))
      << "no connection waited for room in the full queue";

  // A refusal still goes out at once.
  int fd = Dial(port);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
  {
    std::lock_guard lock(mu);
    refusedPeer = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  }
  ASSERT_TRUE(SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(ReadToEnd(fd), UpgradeRequiredResponse);
  ::close(fd);

  chan.Close();  // the waiting connection is closed rather than queued
  sniffer.Close();
  serve.join();
  for (int w : waiting) ::close(w);
}

// A client that resets its connection before it is handed over, while the HTTP server's queue is
// full, is closed by the sniffer: the server never meets it.
TEST(Front, AConnectionResetBeforeItsHandOverIsClosedUnrouted) {
  ChanListener chan("127.0.0.1:0");
  auto tcp = TCPListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(tcp);
  int port = tcp->Port();
  Sniffer sniffer(std::move(*tcp), nullptr, chan);
  std::thread serve([&] { (void)sniffer.Serve(); });
  auto localPort = [](int fd) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    return ":" + std::to_string(ntohs(local.sin_port));
  };

  // The queue fills, and one more connection waits for room in it.
  std::vector<int> kept;
  for (std::size_t i = 0; i < ChanListener::Capacity + 1; ++i) {
    kept.push_back(Dial(port));
    ASSERT_TRUE(SendAll(kept.back(), "G"));
  }
  ASSERT_TRUE(orvo::testing::Eventually([&] { return orvo::testing::SomeThreadWaitsInside(chan); }));
  // Sent its first byte and reset: routed behind the waiting one, or not at all.
  int reset = Dial(port);
  ASSERT_TRUE(SendAll(reset, "GET / HTTP/1.1\r\n"));
  linger l{1, 0};
  ::setsockopt(reset, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(reset);
  int after = Dial(port);
  ASSERT_TRUE(SendAll(after, "G"));
  std::string afterPort = localPort(after);

  for (std::size_t i = 0; i < kept.size(); ++i) ASSERT_TRUE(chan.Accept());
  auto next = chan.Accept();
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->RemoteAddr().ends_with(afterPort)) << next->RemoteAddr() << " came before " << afterPort;

  chan.Close();
  sniffer.Close();
  serve.join();
  for (int fd : kept) ::close(fd);
  ::close(after);
}

TEST(Front, WithoutRequirementPlainIsNeverRefused) {
  Seen seen;
  Front f(Recording(seen), WithCert());
  f.sniffer->IsLoopback = [](std::string_view) { return false; };
  f.start();
  SocketStream s(Dial(f.port));
  auto r = Get(s, "/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(Front, SilentClientIsClosedUnanswered) {
  Seen seen;
  Front f(Recording(seen), WithCert());
  f.start();
  int fd = Dial(f.port);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadToEnd(fd), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
  ::close(fd);
}

// A first byte that comes as its limit ends finds the byte's wait and the limit's timer done
// together: whichever the front sees second must leave alone the connection the first one
// handed on or closed. Connections send their requests around a short limit, half of them
// from what counts as another host while TLS is required; each gets its whole answer or is
// closed with nothing, and the server still answers afterwards.
TEST(Front, FirstBytesComingAsTheirLimitEndsLeaveTheServerServing) {
  Seen seen;
  Front f(Recording(seen), WithCert());
  constexpr auto Limit = 20ms;
  f.sniffer->FirstByteLimit = Limit;
  std::atomic<bool> required{true};
  f.sniffer->RequireTLS = [&] { return required.load(); };
  f.sniffer->IsLoopback = [](std::string_view peer) { return peer.back() % 2 == 1; };  // odd client ports
  f.start();

  const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  constexpr int Rounds = 60, PerRound = 40;
  // The sends of a round spread over a few milliseconds around where the limit was last seen to
  // end, which follows the machine's pace: a round wholly dropped moves it earlier, a round wholly
  // served later.
  auto edge = std::chrono::duration_cast<std::chrono::microseconds>(Limit);
  constexpr auto Spread = 4000us;
  for (int round = 0; round < Rounds; ++round) {
    struct Client {
      int fd;
      bool local;
      std::chrono::steady_clock::time_point sendAt;
    };
    std::vector<Client> clients;
    for (int i = 0; i < PerRound; ++i) {
      int fd = Dial(f.port);
      ASSERT_GE(fd, 0);
      auto at = std::chrono::steady_clock::now() + edge - Spread / 2 + Spread * i / PerRound;
      sockaddr_in local{};
      socklen_t len = sizeof local;
      ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
      clients.push_back({fd, ntohs(local.sin_port) % 2 == 1, at});
    }
    std::sort(clients.begin(), clients.end(), [](const Client& a, const Client& b) { return a.sendAt < b.sendAt; });
    for (const Client& c : clients) {
      std::this_thread::sleep_until(c.sendAt);
      (void)SendAll(c.fd, request);  // a connection already closed may refuse it
    }
    int answered = 0;
    for (const Client& c : clients) {
      std::string got = ReadToEnd(c.fd);
      ::close(c.fd);
      if (got.empty()) continue;
      ++answered;
      if (c.local) {
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
      } else {
        EXPECT_EQ(got, UpgradeRequiredResponse);
      }
    }
    if (answered == 0) edge -= Spread / 2;
    if (answered == PerRound) edge += Spread / 2;
  }

  required = false;
  SocketStream s(Dial(f.port));
  auto r = Get(s, "/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(Front, RebindMovesThePortAndServeGoesOn) {
  Seen seen;
  Front f(Recording(seen), WithCert());
  f.start();
  int oldPort = f.port;
  auto next = TCPListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(next);
  int newPort = next->Port();
  int newFd = next->Fd();
  f.sniffer->Rebind(std::move(*next));
  EXPECT_EQ(f.sniffer->Addr(), "127.0.0.1:" + std::to_string(newPort));

  EXPECT_TRUE(orvo::testing::Eventually([&] {
    int fd = Dial(oldPort);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  }));
  {
    SocketStream s(Dial(newPort));
    auto r = Get(s, "/healthz");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(f.chan.Addr(), "127.0.0.1:0");  // the channel keeps the address it was made with

  // A later failure of the new listener ends the loop with its error.
  ::shutdown(newFd, SHUT_RDWR);
  f.sniffThread.join();
  EXPECT_FALSE(f.sniffResult);
}

TEST(Front, RelayedTLSConnectionCarriesTheRelayMark) {
  Seen seen;
  auto tls = WithCert();
  Front f(Recording(seen), tls);
  f.start();
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::thread pusher([&] { f.chan.Push(ServerTLS(TunnelConn(fds[0], "203.0.113.9:443"), tls)); });
  TLSStreamClient c(fds[1], "relay.example");
  pusher.join();
  ASSERT_TRUE(c.ok()) << c.error();
  auto r = Get(c, "/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(seen.tls);
  EXPECT_TRUE(seen.tunnel);
  EXPECT_FALSE(seen.loopback);

  TLSStreamClient direct(Dial(f.port), "");  // the same kind of connection from the port is not marked
  ASSERT_TRUE(direct.ok());
  ASSERT_TRUE(Get(direct, "/healthz"));
  EXPECT_FALSE(seen.tunnel);
}
