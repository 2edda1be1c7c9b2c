/*
 * Checks which peers count as loopback, the connection queue's order, blocking and closing, and
 * the exact bytes of the 426 answer. Queue tests put one end of a socket pair into a ChanListener
 * and keep the other, so that what becomes of a queued connection shows at the kept end. Calls
 * that may block run in a BlockingCall: the test first sees the call wait inside the listener,
 * then makes the Accept or Close that should release it, and then checks that it returned.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "blocking_call.h"
#include "listener/chan_listener.h"
#include "listener/http.h"
#include "listener/sniffer.h"

using namespace orvo::listener;
using orvo::testing::BlockingCall;

namespace {

// A connection whose other end the test keeps.
std::pair<Conn, int> Pair() {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  return {Conn(fds[0], "pair"), fds[1]};
}

// The other end reads end-of-stream once the connection was closed.
bool PeerClosed(int fd) {
  char c;
  // Without a time limit a connection left open would hang the test; with it recv gives -1 after 5
  // s, which counts as not closed.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Only 0 means end-of-stream: a byte received gives 1, an error -1. The descriptor is closed
  // here too, so the caller must not use it again.
  bool closed = ::recv(fd, &c, 1, 0) == 0;
  ::close(fd);
  return closed;
}

}  // namespace

TEST(PeerClassification, LoopbackIsTheWhole127RangeAndV6Loopback) {
  struct Case {
    const char* addr;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:41400", true},
      {"127.255.3.9:1", true},
      {"[::1]:443", true},
      {"[::ffff:127.0.0.2]:80", true},
      {"192.168.1.20:5000", false},
      {"10.0.0.1:80", false},
      {"[::2]:80", false},
      {"[fe80::1%eth0]:80", false},
      {"127.0.0.1", false},
      {"localhost:80", false},
      {"::1:80", false},
      {"127.0.0.1:x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackPeer(c.addr), c.loopback) << c.addr;
}

TEST(PeerClassification, RelayedRequestIsNeverLoopback) {
  struct Req : Request {
    orvo::base::Result<std::size_t> Read(char*, std::size_t) override { return 0; }
    bool ClientGone() const override { return false; }
  } r;
  r.remoteAddr = "127.0.0.1:5000";
  EXPECT_TRUE(r.LoopbackPeer());
  r.tunnel = true;
  EXPECT_FALSE(r.LoopbackPeer());
  EXPECT_TRUE(IsTunnel(r));
}

TEST(ChanListener, QueuesInOrderAndKeepsItsAddress) {
  ChanListener l("0.0.0.0:41400");
  auto [a, aPeer] = Pair();
  auto [b, bPeer] = Pair();
  // The numbers are noted before the connections are moved from, to recognise them when they come
  // out.
  int aFd = a.Fd(), bFd = b.Fd();
  l.Push(std::move(a));
  // Release hands over the bare descriptor, so the relayed connection carries the same number that
  // bFd holds.
  l.Push(TunnelConn(b.Release(), "relay"));
  auto first = l.Accept();
  auto second = l.Accept();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Fd(), aFd);
  EXPECT_FALSE(first->Tunnel());
  EXPECT_EQ(second->Fd(), bFd);
  EXPECT_TRUE(second->Tunnel());
  EXPECT_EQ(l.Addr(), "0.0.0.0:41400");
  ::close(aPeer);
  ::close(bPeer);
}

TEST(ChanListener, PushWaitsForRoomAndCloseReleasesIt) {
  // Shared with the pushes, which a broken listener would leave waiting past the test.
  auto l = std::make_shared<ChanListener>("x");
  std::vector<int> peers;
  for (std::size_t i = 0; i < ChanListener::Capacity; ++i) {
    auto [c, peer] = Pair();
    peers.push_back(peer);
    l->Push(std::move(c));
  }
  auto push = [&l] {
    auto [c, peer] = Pair();
    // The connection is shared with the call because c ends with this lambda, while the push may
    // still be waiting.
    auto conn = std::make_shared<Conn>(std::move(c));
    return std::pair{std::make_unique<BlockingCall>([l, conn] { l->Push(std::move(*conn)); }), peer};
  };

  // A full queue holds the push until an accept makes room.
  auto [first, firstPeer] = push();
  ASSERT_TRUE(first->WaitsInside(*l)) << "the push into a full queue never waited";
  // One accept frees one place and the first push takes it, so the queue is full again for the
  // second.
  ASSERT_TRUE(l->Accept());
  EXPECT_TRUE(first->Returned()) << "the push still waits 20 s after an accept made room";

  // Full again: closing releases the waiting push, which closes its connection.
  auto [second, secondPeer] = push();
  ASSERT_TRUE(second->WaitsInside(*l)) << "the push into a full queue never waited";
  l->Close();
  EXPECT_TRUE(second->Returned()) << "the push still waits 20 s after the listener was closed";
  EXPECT_TRUE(PeerClosed(secondPeer));
  for (int p : peers) ::close(p);
  ::close(firstPeer);
}

TEST(ChanListener, AfterCloseAcceptFailsAndPushClosesTheConnection) {
  ChanListener l("x");
  auto [queued, queuedPeer] = Pair();
  l.Push(std::move(queued));
  l.Close();
  l.Close();  // only the first counts
  auto accepted = l.Accept();
  // One connection was still queued at the close, yet Accept fails rather than hand it out.
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(accepted.error().Is(ErrClosed));

  auto [late, latePeer] = Pair();
  l.Push(std::move(late));
  EXPECT_TRUE(PeerClosed(latePeer));
  ::close(queuedPeer);
}

TEST(ChanListener, CloseWakesAWaitingAccept) {
  auto l = std::make_shared<ChanListener>("x");
  // The optional stays empty until Accept returns, which tells no result yet from a failed one.
  auto accepted = std::make_shared<std::optional<orvo::base::Result<Conn>>>();
  BlockingCall accept([l, accepted] { *accepted = l->Accept(); });
  ASSERT_TRUE(accept.WaitsInside(*l)) << "accept on an empty queue never waited";
  l->Close();
  ASSERT_TRUE(accept.Returned()) << "accept still waits 20 s after the listener was closed";
  ASSERT_TRUE(accepted->has_value());
  ASSERT_FALSE(**accepted);
  EXPECT_TRUE((*accepted)->error().Is(ErrClosed)) << (*accepted)->error().Message();
}

TEST(UpgradeRequired, AnswerIsExactlyAsWritten) {
  const std::string_view body =
      "This server only accepts secure connections (the secureConnections preference is set to required). "
      "Reconnect over HTTPS, or from the server itself via http://127.0.0.1 to change the preference.\n";
  // Ties the text to the Content-Length of 194 below: a change of wording must change both.
  EXPECT_EQ(body.size(), 194u);
  EXPECT_EQ(UpgradeRequiredResponse,
            "HTTP/1.1 426 Upgrade Required\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
            "Content-Length: 194\r\n\r\n" +
                std::string(body));
}
