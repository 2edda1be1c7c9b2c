/*
 * Answers multicast DNS for registered services over one IPv4 UDP socket. Add joins the group and
 * queues timed actions; Run sends what is due, then polls the socket and an eventfd until the next
 * action, a packet or a wake. Packets go from receive to handlePacket, which renames a probing
 * service on conflict or replies to a query. Add and UpdateText may come from other threads while
 * Run polls: mu_ guards entries_ and actions_, and wake makes the loop look at them again.
 * Cancellation sends goodbyes for the services already announced.
 */
#include "discovery/mdns_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <stop_token>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "discovery/mdns_records.h"

namespace orvo::discovery {

namespace {

constexpr uint16_t kPort = 5353;
constexpr char kGroup[] = "224.0.0.251";
constexpr auto kProbeGap = std::chrono::milliseconds(250);
constexpr auto kAnnounceGap = std::chrono::seconds(1);

struct Iface {
  std::string name;
  unsigned flags = 0;
  std::vector<IPv4> addrs;
  std::vector<IfaceNet> nets;
};

// The machine's IPv4 interfaces by index.
std::map<int, Iface> Interfaces() {
  // getifaddrs lists one entry per address, so an interface with two IPv4 addresses comes up twice
  // and is merged under its index. On failure the map is empty, which callers treat as no
  // interfaces.
  std::map<int, Iface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
    int index = int(::if_nametoindex(p->ifa_name));
    if (index == 0) continue;
    Iface& i = out[index];
    i.name = p->ifa_name;
    i.flags = p->ifa_flags;
    auto* sin = reinterpret_cast<sockaddr_in*>(p->ifa_addr);
    IPv4 a;
    std::memcpy(a.data(), &sin->sin_addr, 4);
    i.addrs.push_back(a);
    IfaceNet net{a, {}};
    if (p->ifa_netmask && p->ifa_netmask->sa_family == AF_INET)
      std::memcpy(net.mask.data(), &reinterpret_cast<sockaddr_in*>(p->ifa_netmask)->sin_addr, 4);
    i.nets.push_back(net);
  }
  ::freeifaddrs(list);
  return out;
}

base::Error SysError(std::string_view what) {
  int err = errno;
  return base::Error(fmt::format("mdns: {}: {}", what, base::ErrnoText(err)), nullptr, err);
}

}  // namespace

bool OnLink(const std::vector<IfaceNet>& nets, const std::vector<IPv4>& own, IPv4 src) {
  if (std::find(own.begin(), own.end(), src) != own.end()) return true;
  return std::any_of(nets.begin(), nets.end(), [&](const IfaceNet& n) {
    for (std::size_t i = 0; i < src.size(); ++i)
      if ((src[i] & n.mask[i]) != (n.addr[i] & n.mask[i])) return false;
    return true;
  });
}

base::Result<Service> BuildService(const ServiceSpec& spec) {
  Service s{spec, {}};
  s.spec.instance = std::string(base::TruncateUTF8(spec.instance, 63));
  if (s.spec.instance.empty()) return base::Fail("mdns: empty instance name");
  if (spec.port == 0) return base::Fail("mdns: no port");
  if (s.spec.host.empty()) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return base::Fail(SysError("host name"));
    std::string_view h(host);
    // Takes the part before the first dot, so nas.example.org becomes nas; without a dot, find
    // gives npos and the whole name stays.
    s.spec.host = std::string(base::TruncateUTF8(h.substr(0, h.find('.')), 63));
    if (s.spec.host.empty()) return base::Fail("mdns: this machine has no host name");
  }
  for (const auto& name : spec.ifaces) {
    int index = int(::if_nametoindex(name.c_str()));
    if (index == 0) return base::Fail(fmt::format("mdns: no interface {}", base::Quote(name)));
    s.ifindexes.push_back(index);
  }
  return s;
}

base::Result<std::shared_ptr<MulticastResponder>> MulticastResponder::Create() {
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (sock < 0) return base::Fail(SysError("socket"));
  auto fail = [&](std::string_view what) {
    // The error is built before close, which may overwrite errno.
    base::Error e = SysError(what);
    ::close(sock);
    return base::Fail(e);
  };
  int one = 1;
  unsigned char ttl = 255;
  // Port 5353 is often shared with the system's own mDNS daemon; both options must be set before
  // bind to allow that.
  if (::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    return fail("reuse port");
  }
  // IP_PKTINFO makes the kernel report the interface a datagram came in on, which handlePacket
  // needs to pick addresses; loopback lets programs on this machine see the service.
  if (::setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0 ||
      ::setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
      ::setsockopt(sock, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one) != 0) {
    return fail("socket options");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind port 5353");
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) return fail("eventfd");
  return std::shared_ptr<MulticastResponder>(new MulticastResponder(sock, wake));
}

// The eventfd counter stays readable until Run drains it, so a wake that comes before poll is not
// lost. If the write fails because the counter is full, it is readable anyway.
void MulticastResponder::wake() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
}

base::Result<int> MulticastResponder::Add(const Service& s) {
  Service svc = s;
  auto ifaces = Interfaces();
  if (svc.ifindexes.empty()) {
    for (const auto& [index, i] : ifaces) {
      if ((i.flags & IFF_UP) && (i.flags & IFF_MULTICAST) && !(i.flags & IFF_LOOPBACK)) svc.ifindexes.push_back(index);
    }
  }
  std::vector<int> joined;
  // One joined interface is enough to succeed; if none joins, the last join error is returned, or
  // this text when there was none to try.
  base::Error last("mdns: no multicast-capable interface");
  for (int index : svc.ifindexes) {
    ip_mreqn req{};
    ::inet_pton(AF_INET, kGroup, &req.imr_multiaddr);
    req.imr_ifindex = index;
    // EADDRINUSE means the socket is already in the group there, as when a second service is
    // added.
    if (::setsockopt(sock_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) == 0 || errno == EADDRINUSE) {
      joined.push_back(index);
    } else {
      last = SysError(fmt::format("join group on interface {}", index));
    }
  }
  if (joined.empty()) return base::Fail(last);
  svc.ifindexes = joined;

  std::lock_guard lock(mu_);
  entries_.push_back(Entry{svc, svc.spec.instance});
  // The handle is the index in entries_, so removing or reordering entries would break handles
  // held by callers and by queued actions.
  int handle = int(entries_.size() - 1);
  // A random start of up to 250 ms keeps hosts that boot together from probing in step.
  scheduleProbes(handle, Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 250)(rng_)));
  wake();
  return handle;
}

base::Result<void> MulticastResponder::UpdateText(int handle, std::vector<std::string> txt) {
  std::lock_guard lock(mu_);
  if (handle < 0 || std::size_t(handle) >= entries_.size()) return base::Fail("mdns: unknown service handle");
  Entry& e = entries_[std::size_t(handle)];
  e.service.spec.txt = std::move(txt);
  if (!e.probing) {  // a service still probing announces its current text anyway
    auto now = Clock::now();
    // The actions carry a handle and no text; runDue builds the record when it sends, so a second
    // update within the second also reaches the repeat queued by the first.
    actions_.push_back({now, Step::AnnounceText, handle});
    actions_.push_back({now + kAnnounceGap, Step::AnnounceText, handle});
  }
  wake();
  return {};
}

// Three probes 250 ms apart, then two announcements one second apart (RFC 6762 8.1, 8.3).
void MulticastResponder::scheduleProbes(int handle, Clock::time_point from) {
  // Dropping the queued steps lets a rename restart the sequence. Counted from the start, probes
  // go out at 0, 250 and 500 ms and announcements at 750 and 1750 ms.
  std::erase_if(actions_, [&](const Action& a) { return a.handle == handle; });
  for (int i = 0; i < 3; ++i) actions_.push_back({from + i * kProbeGap, Step::Probe, handle});
  actions_.push_back({from + 3 * kProbeGap, Step::Announce, handle});
  actions_.push_back({from + 3 * kProbeGap + kAnnounceGap, Step::Announce, handle});
}

std::vector<Record> MulticastResponder::recordsOn(const Entry& e, int ifindex) const {
  std::vector<IPv4> addrs;
  if (e.service.spec.addrs.empty()) {
    // Looked up for each message, so a changed address shows up in the next one. An interface that
    // is gone gives no address records, but the four records before them remain.
    auto ifaces = Interfaces();
    if (auto it = ifaces.find(ifindex); it != ifaces.end()) addrs = it->second.addrs;
  }
  return ServiceRecords(e.service.spec, addrs);
}

void MulticastResponder::sendTo(const Message& m, int ifindex, const sockaddr_in* to) {
  std::string wire = Encode(m);
  sockaddr_in dest{};
  if (to) {
    dest = *to;
  } else {
    ip_mreqn req{};
    // One socket serves all interfaces, so the outgoing one is chosen before each multicast send.
    req.imr_ifindex = ifindex;
    ::setsockopt(sock_, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req);
    dest.sin_family = AF_INET;
    dest.sin_port = htons(kPort);
    ::inet_pton(AF_INET, kGroup, &dest.sin_addr);
  }
  // A send that fails (an interface gone down) is not fatal: the next one may pass.
  ::sendto(sock_, wire.data(), wire.size(), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
}

void MulticastResponder::multicast(const Entry& e, Message (*build)(const std::vector<Record>&)) {
  for (int index : e.service.ifindexes) sendTo(build(recordsOn(e, index)), index, nullptr);
}

void MulticastResponder::runDue(Clock::time_point now) {
  std::vector<Action> due;
  std::erase_if(actions_, [&](const Action& a) {
    if (a.at > now) return false;
    due.push_back(a);
    return true;
  });
  // actions_ is not kept in order; after a late wake a probe and the announcement can be due
  // together, and sorting sends the probe first.
  std::sort(due.begin(), due.end(), [](const Action& a, const Action& b) { return a.at < b.at; });
  for (const Action& a : due) {
    Entry& e = entries_[std::size_t(a.handle)];
    switch (a.step) {
      case Step::Probe: multicast(e, &ProbeMessage); break;
      case Step::Announce:
        // From here on handlePacket answers queries for the service, and Run says goodbye for it.
        e.probing = false;
        multicast(e, &Announcement);
        break;
      case Step::AnnounceText:
        for (int index : e.service.ifindexes) {
          auto records = recordsOn(e, index);
          // Index 3 is the TXT record in the order ServiceRecords builds.
          sendTo(Announcement({records[3]}), index, nullptr);
        }
        break;
    }
  }
}

void MulticastResponder::handlePacket(std::string_view data, int ifindex, const sockaddr_in& from) {
  auto ifaces = Interfaces();
  auto iface = ifaces.find(ifindex);
  IPv4 src;
  std::memcpy(src.data(), &from.sin_addr, 4);
  std::vector<IPv4> own;
  for (const auto& [index, i] : ifaces) own.insert(own.end(), i.addrs.begin(), i.addrs.end());
  if (iface == ifaces.end() || !OnLink(iface->second.nets, own, src)) return;
  auto msg = Decode(data);
  if (!msg || msg->Opcode() != 0) return;
  // A querier sending from another port is a simple resolver awaiting a direct reply, so it gets
  // unicast whatever its questions say.
  bool legacy = ntohs(from.sin_port) != kPort;
  bool unicast = legacy || std::any_of(msg->questions.begin(), msg->questions.end(),
                                       [](const Question& q) { return q.unicastResponse; });
  for (std::size_t h = 0; h < entries_.size(); ++h) {
    Entry& e = entries_[h];
    if (std::find(e.service.ifindexes.begin(), e.service.ifindexes.end(), ifindex) == e.service.ifindexes.end())
      continue;
    auto records = recordsOn(e, ifindex);
    if (e.probing) {
      // Another host holds the name: take the next one, "Name (2)", and probe again.
      if (ConflictsWith(*msg, records)) {
        // Built from baseInstance, so a second conflict gives "Name (3)" and not "Name (2) (3)".
        e.service.spec.instance = fmt::format("{} ({})", e.baseInstance, ++e.renames + 1);
        scheduleProbes(int(h), Clock::now() + std::chrono::seconds(1));
      }
      continue;
    }
    if (auto answer = AnswerQuery(*msg, records, legacy)) sendTo(*answer, ifindex, unicast ? &from : nullptr);
  }
}

void MulticastResponder::receive() {
  char buf[9000];
  char control[CMSG_SPACE(sizeof(in_pktinfo))];
  for (;;) {
    sockaddr_in from{};
    iovec iov{buf, sizeof buf};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(sock_, &mh, 0);
    // The socket does not block, so the loop drains what is queued and ends on the error that
    // reports it empty.
    if (n < 0) return;
    // Without packet info the index stays 0, which Interfaces does not contain, and the packet is
    // dropped.
    int ifindex = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        ifindex = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_ifindex;
      }
    }
    handlePacket(std::string_view(buf, std::size_t(n)), ifindex, from);
  }
}

base::Result<void> MulticastResponder::Run(const base::Context& ctx) {
  // Cancelling wakes the poll through this callback; if the token was already stopped, it runs at
  // once. wake takes no lock, so the canceller does not wait for mu_ here.
  std::stop_callback onStop(ctx.Token(), [this] { wake(); });
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (ctx.Done()) {
        for (const auto& e : entries_) {
          // A service still probing has announced nothing to withdraw.
          if (!e.probing) multicast(e, &Goodbye);
        }
        return {};
      }
      runDue(Clock::now());
    }
    int timeoutMs = 1000;
    {
      std::lock_guard lock(mu_);
      for (const auto& a : actions_) {
        // Rounded up, because 0.4 ms cut to 0 would make poll return at once and spin until the
        // action is due. The running clamp keeps the smallest value: 1000, then 700, then 0 for an
        // overdue action.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(a.at - Clock::now()).count();
        timeoutMs = int(std::clamp<int64_t>(left, 0, timeoutMs));
      }
    }
    if (auto dl = ctx.Deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Clock::now()).count();
      timeoutMs = int(std::clamp<int64_t>(left, 0, timeoutMs));
    }
    pollfd fds[2] = {{sock_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, timeoutMs) < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SysError("poll"));
    }
    if (fds[0].revents & (POLLERR | POLLNVAL)) return base::Fail("mdns: socket failed");
    if (fds[1].revents & POLLIN) {
      uint64_t drained;
      [[maybe_unused]] auto n = ::read(wake_, &drained, sizeof drained);
    }
    if (fds[0].revents & POLLIN) {
      std::lock_guard lock(mu_);
      receive();
    }
  }
}

Platform SystemPlatform() {
  return Platform{
      []() -> base::Result<std::shared_ptr<Responder>> {
        auto r = MulticastResponder::Create();
        if (!r) return std::unexpected(r.error());
        return std::shared_ptr<Responder>(*r);
      },
      &BuildService,
  };
}

}  // namespace orvo::discovery
