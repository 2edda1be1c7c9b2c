// The responder on the real mDNS port, confined to the loopback interface.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "discovery/mdns_records.h"
#include "discovery/mdns_responder.h"

namespace orvo::discovery {
namespace {

using namespace std::chrono_literals;

int LoopbackIndex() { return int(::if_nametoindex("lo")); }

// A UDP socket whose multicast goes out on, and is received from, the loopback only.
class Socket {
 public:
  explicit Socket(uint16_t port, bool join) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ip_mreqn out{};
    out.imr_ifindex = LoopbackIndex();
    ok_ = ok_ && ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) == 0;
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one);
    if (join) {
      ip_mreqn req{};
      ::inet_pton(AF_INET, "224.0.0.251", &req.imr_multiaddr);
      req.imr_ifindex = LoopbackIndex();
      ok_ = ok_ && ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) == 0;
    }
  }
  ~Socket() { ::close(fd_); }
  bool ok() const { return ok_; }
  uint16_t port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  void sendGroup(const std::string& data, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The next datagram within wait; from, when given, tells where it came from.
  std::optional<std::string> receive(std::chrono::milliseconds wait, sockaddr_in* from = nullptr) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(wait.count())) <= 0) return std::nullopt;
    char buf[9000];
    sockaddr_in sender{};
    socklen_t len = sizeof sender;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sender), &len);
    if (n < 0) return std::nullopt;
    if (from) *from = sender;
    return std::string(buf, std::size_t(n));
  }
  // Receives until a decoded message satisfies want, within limit.
  std::optional<Message> await(std::function<bool(const Message&)> want, std::chrono::milliseconds limit,
                               std::function<void()> resend = {}) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (resend) resend();
      auto until = std::chrono::steady_clock::now() + 300ms;
      while (std::chrono::steady_clock::now() < until) {
        auto data = receive(100ms);
        if (!data) continue;
        auto m = Decode(*data);
        if (m && want(*m)) return *m;
      }
    }
    return std::nullopt;
  }

 private:
  int fd_;
  bool ok_ = false;
};

// Why the loopback cannot carry this test here, or nothing when it can: multicast on it must
// arrive, and from an address of this host, since the responder answers only queriers on the
// link. Where no interface has an address the kernel may send from (a network namespace whose
// loopback holds only 127.0.0.1, of host scope), the query leaves from 0.0.0.0 and is rightly
// not answered.
std::optional<std::string> LoopbackUnfit() {
  if (LoopbackIndex() == 0) return "this host has no loopback interface";
  Socket receiver(0, true);
  Socket sender(0, false);
  if (!receiver.ok() || !sender.ok()) return "multicast on the loopback interface is unavailable here";
  sender.sendGroup("ping", receiver.port());
  sockaddr_in from{};
  auto got = receiver.receive(1000ms, &from);
  if (!got || *got != "ping") return "multicast on the loopback interface is unavailable here";
  if (from.sin_addr.s_addr == htonl(INADDR_ANY))
    return "multicast on the loopback leaves from 0.0.0.0 here (no interface has an address of link or wider "
           "scope), which the responder rightly does not answer";
  return std::nullopt;
}

const Record* Find(const std::vector<Record>& rs, uint16_t type) {
  for (const auto& r : rs) {
    if (r.type == type) return &r;
  }
  return nullptr;
}

TEST(MdnsResponderTest, OnlyQueriersOnTheLocalLinkAreAnswered) {
  // A packet that came in on the LAN interface, and this host's own addresses.
  const std::vector<IfaceNet> lan{{{192, 168, 1, 20}, {255, 255, 255, 0}}};
  const std::vector<IPv4> own{{192, 168, 1, 20}, {127, 0, 0, 1}, {10, 8, 0, 5}};
  struct Case {
    IPv4 src;
    bool onLink;
  };
  for (const Case& c : {Case{{192, 168, 1, 99}, true}, Case{{192, 168, 1, 20}, true}, Case{{10, 8, 0, 5}, true},
                        Case{{192, 168, 2, 1}, false}, Case{{8, 8, 8, 8}, false}, Case{{10, 8, 0, 6}, false}})
    EXPECT_EQ(OnLink(lan, own, c.src), c.onLink)
        << int(c.src[0]) << "." << int(c.src[1]) << "." << int(c.src[2]) << "." << int(c.src[3]);
  EXPECT_FALSE(OnLink({}, {}, {192, 168, 1, 99})) << "an interface without IPv4 networks has no on-link peers";
}

TEST(MdnsLiveTest, QueriesOnLoopbackFindTheService) {
  if (auto why = LoopbackUnfit()) GTEST_SKIP() << *why;
  auto responder = MulticastResponder::Create();
  if (!responder) GTEST_SKIP() << "mDNS port unavailable: " << responder.error().Message();
  // Named per process, so two runs at once on one machine do not contest the name.
  const std::string instance = "Orvo Live Test " + std::to_string(::getpid());
  ServiceSpec spec{instance,
                   "_orvo-server._tcp",
                   "local",
                   "orvo-live-host",
                   {"httpsReady=0", "name=" + instance, "port=41400", "serverId="},
                   {},
                   41400,
                   {"lo"}};
  auto service = BuildService(spec);
  ASSERT_TRUE(service) << service.error().Message();
  auto handle = (*responder)->Add(*service);
  ASSERT_TRUE(handle) << handle.error().Message();

  Socket listener(5353, true);  // sees what the responder multicasts
  ASSERT_TRUE(listener.ok());
  base::Context ctx = base::Context().WithCancel();
  std::jthread run([&] { EXPECT_TRUE((*responder)->Run(ctx)); });
  // A failed assertion below must end the responder too, or joining it would hang the test.
  struct CancelOnExit {
    base::Context ctx;
    ~CancelOnExit() { ctx.Cancel(); }
  } cancelOnExit{ctx};

  // A legacy querier (not port 5353) gets a unicast reply with its id and short TTLs.
  Socket querier(0, false);
  Message q;
  q.id = 0x4242;
  q.questions.push_back({Name{"_orvo-server", "_tcp", "local"}, rrtype::PTR, kClassIN, false});
  std::string query = Encode(q);
  // Another run's responder answers the same query: only this run's answer counts.
  const std::string target = instance + "._orvo-server._tcp.local";
  auto reply = querier.await(
      [&](const Message& m) {
        return m.IsResponse() && m.id == 0x4242 &&
               std::ranges::any_of(m.answers, [&](const Record& r) { return NameText(r.target) == target; });
      },
      5000ms, [&] { querier.sendGroup(query, 5353); });
  ASSERT_TRUE(reply) << "no answer to a PTR query";
  ASSERT_EQ(reply->answers.size(), 1u);
  EXPECT_EQ(NameText(reply->answers[0].target), target);
  const Record* srv = Find(reply->additionals, rrtype::SRV);
  ASSERT_TRUE(srv);
  EXPECT_EQ(srv->srv.port, 41400);
  EXPECT_EQ(NameText(srv->srv.target), "orvo-live-host.local");
  EXPECT_LE(srv->ttl, kLegacyTTL);
  const Record* a = Find(reply->additionals, rrtype::A);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->a, (IPv4{127, 0, 0, 1}));
  ASSERT_TRUE(Find(reply->additionals, rrtype::TXT));

  // A text change is announced by multicast.
  ASSERT_TRUE((*responder)->UpdateText(*handle, {"httpsReady=1", "name=" + instance, "port=41400", "serverId=s"}));
  auto announced = listener.await(
      [&](const Message& m) {
        const Record* t = m.IsResponse() ? Find(m.answers, rrtype::TXT) : nullptr;
        return t && t->ttl > 0 && t->txt.size() > 1 && t->txt[0] == "httpsReady=1" && t->txt[1] == "name=" + instance;
      },
      5000ms);
  EXPECT_TRUE(announced) << "no announcement of the new text record";

  // Withdrawing says goodbye: the records with TTL 0.
  ctx.Cancel();
  auto bye = listener.await(
      [&](const Message& m) {
        return m.IsResponse() && std::ranges::any_of(m.answers, [&](const Record& r) {
                 return r.type == rrtype::PTR && r.ttl == 0 && NameText(r.target) == target;
               });
      },
      5000ms);
  EXPECT_TRUE(bye) << "no goodbye";
}

}  // namespace
}  // namespace orvo::discovery
