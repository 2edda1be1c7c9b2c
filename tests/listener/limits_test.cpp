// What one client can hold of the HTTP server: the deadline of a request body, the places of a
// client address and those kept for loopback, answers to clients that never read them, and a
// body that ends before its last chunk.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "eventually.h"
#include "listener/placeholder.h"
#include "net_client.h"
#include "tlsmgr/server_config.h"

using namespace orvo;
using namespace orvo::listener;
using namespace orvo::listener::testing;
using namespace std::chrono_literals;

namespace {

// writeFailed, when given, is raised when a write of /big fails; fills counts the handlers that
// began an answer of /fill.
Handler LimitsHandler(std::atomic<bool>* writeFailed = nullptr, std::atomic<int>* fills = nullptr) {
  auto placeholder = PlaceholderHandler("dev", "");
  return [=](Request& r, ResponseWriter& w) {
    if (r.path == "/echo") {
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

}  // namespace

TEST(HTTPServerLimits, ABodyMustArriveWithinItsTotalDeadline) {
  ServerOptions opts;
  opts.readBodyTimeout = 1s;
  opts.bodyFloorRate = 4000;
  Front f(LimitsHandler(), nullptr, opts);
  f.start();
  // Each byte or chunk comes well within any per-read timeout, never fast enough for the whole.
  struct Case {
    std::string name, head, piece;
  } trickles[] = {
      {"declared length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", "x"},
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
  opts.readHeaderTimeout = 60s;  // the unfinished heads below hold their places
  Front f(LimitsHandler(), nullptr, opts);
  f.start();
  // In order: each holds its place with an unfinished head, or is closed at once.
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
  for (const auto& c : cases) {
    fds.push_back(PushFrom(f.chan, c.remote, c.relayed));
    ASSERT_GE(fds.back(), 0);
    // Sent at once, so that each is taken or refused before the next one is pushed.
    ASSERT_TRUE(SendAll(fds.back(), "GET /healthz HTTP/1.1\r\n"));
  }
  // Through the port, a third loopback connection past the places of an address: the last one.
  SocketStream local(Dial(f.port));
  ASSERT_TRUE(local.write("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto got = local.readResponse();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);

  for (std::size_t i = 0; i < fds.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    SendAll(fds[i], "Host: x\r\nConnection: close\r\n\r\n");
    std::string answer = ReadToEnd(fds[i]);
    if (cases[i].served) EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    else EXPECT_EQ(answer, "");
    ::close(fds[i]);
  }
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
