// The multicast DNS responder on UDP port 5353: probes each added service's name, announces
// it, answers PTR, SRV, TXT and A queries on its interfaces, and says goodbye when it ends.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include <netinet/in.h>

#include "base/fd.h"
#include "discovery/dns_message.h"
#include "discovery/platform.h"

namespace orvo::discovery {

// Checks a spec and completes it: host label from this machine's name when empty, interface
// names resolved to indexes, instance name cut to one DNS label.
base::Result<Service> BuildService(const ServiceSpec& spec);

// One IPv4 network of an interface: an address of it and its mask.
struct IfaceNet {
  IPv4 addr{};
  IPv4 mask{};
};

// Whether a packet from src that arrived on an interface with the networks nets comes from the
// local link: src lies in one of them, or is one of this host's own addresses (own; what this
// host sends on the loopback carries those). Packets from elsewhere are ignored (RFC 6762,
// section 11), so a spoofed query from afar cannot make the responder send to a third host.
bool OnLink(const std::vector<IfaceNet>& nets, const std::vector<IPv4>& own, IPv4 src);

class MulticastResponder : public Responder {
 public:
  // Opens the socket (port 5353, shared with other responders on the machine).
  static base::Result<std::shared_ptr<MulticastResponder>> Create();

  base::Result<int> Add(const Service& s) override;
  base::Result<void> UpdateText(int handle, std::vector<std::string> txt) override;
  base::Result<void> Run(const base::Context& ctx) override;

 private:
  using Clock = std::chrono::steady_clock;
  enum class Step { Probe, Announce, AnnounceText };
  struct Action {
    Clock::time_point at;
    Step step;
    int handle;
  };
  struct Entry {
    Service service;
    std::string baseInstance;
    int renames = 0;
    bool probing = true;
  };

  MulticastResponder(int sock, int wake) : sock_(sock), wake_(wake) {}
  void wake();
  void scheduleProbes(int handle, Clock::time_point from);
  void runDue(Clock::time_point now);
  void receive();
  void handlePacket(std::string_view data, int ifindex, const sockaddr_in& from);
  // Sends a message built per interface from that interface's records, by multicast.
  void multicast(const Entry& e, Message (*build)(const std::vector<Record>&));
  void sendTo(const Message& m, int ifindex, const sockaddr_in* to);
  std::vector<Record> recordsOn(const Entry& e, int ifindex) const;

  base::Fd sock_;
  base::Fd wake_;
  std::mutex mu_;  // guards entries_ and actions_
  std::vector<Entry> entries_;
  std::vector<Action> actions_;
  std::minstd_rand rng_{std::random_device{}()};  // probe start jitter
};

}  // namespace orvo::discovery
