// The sniffer's held connections: past the limit the host holding the most gives way, its
// connection held longest; a queued one closes at once, a routed one is shut down for its router.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "blocking_call.h"
#include "listener/front_limits.h"
#include "listener/held_conns.h"

using namespace orvo::listener;
using orvo::testing::BlockingCall;

namespace {

// One end of a socket pair for the sniffer's side; the test keeps the other.
struct Client {
  int ours = -1, theirs = -1;
  Client() {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    ours = fds[0];
    theirs = fds[1];
  }
  // The sniffer's side was shut down or closed: the client reads end-of-stream at once.
  bool Ended() const {
    pollfd p{theirs, POLLIN, 0};
    char c;
    return ::poll(&p, 1, 0) == 1 && ::recv(theirs, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
  }
};

}  // namespace

TEST(HeldConns, PastTheLimitTheHostHoldingTheMostGivesWayItsLongestHeldFirst) {
  HeldConns held(4);
  std::vector<Client> a(3), b(1);
  std::vector<HeldConns::PlaceRef> places;
  places.push_back(held.Take(a[0].ours, "10.0.0.1"));
  places.push_back(held.Take(b[0].ours, "10.0.0.2"));
  places.push_back(held.Take(a[1].ours, "10.0.0.1"));
  for (const auto* c : {&a[0], &a[1], &b[0]}) EXPECT_FALSE(c->Ended());
  // The last place: 10.0.0.1 holds the most, and its first connection goes.
  places.push_back(held.Take(a[2].ours, "10.0.0.1"));
  EXPECT_TRUE(a[0].Ended());
  for (const auto* c : {&a[1], &a[2], &b[0]}) EXPECT_FALSE(c->Ended());
  // Its place stays taken until its router lets go of it: accepting waits meanwhile.
  EXPECT_EQ(held.Held(), 4u);
  BlockingCall wait([&] { EXPECT_TRUE(held.WaitForRoom()); });
  ASSERT_TRUE(wait.WaitsInside(held));
  places.front().reset();
  ASSERT_TRUE(wait.Returned());
  EXPECT_EQ(held.Held(), 3u);
  places.clear();
  for (auto& c : a) ::close(c.ours), ::close(c.theirs);
  for (auto& c : b) ::close(c.ours), ::close(c.theirs);
}

TEST(HeldConns, AQueuedConnectionGivingWayIsClosedAtOnceAndTheRestAreHandedOverInOrder) {
  HeldConns held(3);
  Client first, second, third;
  {
    auto p = held.Take(first.ours, "10.0.0.1");
    held.Queue(p, Conn(first.ours, "10.0.0.1:1"));
  }
  {
    auto p = held.Take(second.ours, "10.0.0.1");
    held.Queue(p, Conn(second.ours, "10.0.0.1:2"));
  }
  EXPECT_EQ(held.Held(), 2u);
  // The third takes the last place: the first, queued longest, is closed and its place freed.
  auto p = held.Take(third.ours, "10.0.0.1");
  EXPECT_TRUE(first.Ended());
  EXPECT_EQ(held.Held(), 2u);
  held.Queue(p, Conn(third.ours, "10.0.0.1:3"));
  p.reset();
  auto next = held.Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->RemoteAddr(), "10.0.0.1:2");
  EXPECT_EQ(held.Held(), 1u) << "a connection handed over holds no place";
  EXPECT_FALSE(second.Ended());
  // Stopping closes what is still queued and wakes the hand-over.
  held.Stop();
  EXPECT_TRUE(third.Ended());
  EXPECT_FALSE(held.Next());
  EXPECT_FALSE(held.WaitForRoom());
  EXPECT_EQ(held.Held(), 0u);
  for (const auto* c : {&first, &second, &third}) ::close(c->theirs);
}

TEST(FrontLimits, AQuarterOfTheOpenFileLimitLess128HalfOfItServed) {
  struct Case {
    std::size_t files, held, served, routing, perAddress, loopbackReserve;
  };
  for (const Case& c :
       {Case{1024, 128, 64, 47, 4, 4}, Case{2048, 384, 192, 175, 12, 4}, Case{20000, 4872, 2436, 2419, 152, 38},
        Case{1 << 20, 8192, 4096, 4079, 256, 64}, Case{256, 64, 32, 15, 2, 4}}) {
    FrontLimits l = FrontLimitsFor(c.files);
    EXPECT_EQ(l.held, c.held) << c.files;
    EXPECT_EQ(l.served, c.served) << c.files;
    EXPECT_EQ(l.routing, c.routing) << c.files;
    EXPECT_EQ(l.perAddress, c.perAddress) << c.files;
    EXPECT_EQ(l.loopbackReserve, c.loopbackReserve) << c.files;
  }
}
