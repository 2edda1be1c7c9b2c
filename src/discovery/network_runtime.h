// The network runtime: applies the port, TLS-requirement and discovery preferences while the
// server runs, at start, after each "prefs.changed" event and (discovery alone) every minute.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "discovery/advertiser.h"
#include "events/bus.h"

namespace orvo::discovery {

// What the runtime reads and moves, supplied by the run command from the store's preference
// reader, the port sniffer, the TLS holder and the direct-zone helpers.
struct NetworkHooks {
  // Preference reads; a failed read gives the default.
  std::function<std::string(std::string_view key, std::string_view def)> prefStr;
  std::function<bool(std::string_view key, bool def)> prefBool;
  // The port to listen on (the effective listen port for the configured base port).
  std::function<int()> wantedPort;
  // Binds all IPv4 interfaces at port and moves the sniffer there (the old listener closes);
  // absent: the port never changes.
  std::function<base::Result<void>(int port)> rebind;
  // Whether a TLS certificate is in use; absent: false.
  std::function<bool()> httpsReady;
  // The server's LAN addresses for the configured advertise addresses and an interface name.
  std::function<std::vector<std::string>(const std::vector<std::string>& advertise, const std::string& iface)>
      localAddresses;
  // An IP address text as one DNS label ("192-168-1-20"), or the reason it is none.
  std::function<base::Result<std::string>(const std::string& ip)> encodeIP;
};

class NetworkRuntime {
 public:
  // boundPort: the port the sniffer listens on at start-up.
  NetworkRuntime(base::Logger log, const config::Config& cfg, events::Bus& bus, Advertiser& adv, NetworkHooks hooks,
                 int boundPort, std::chrono::milliseconds discoveryEvery = std::chrono::seconds(60));

  // Reads "secureConnections" now. The run command calls it before the sniffer serves, so no
  // plain request from another host slips through before the first pass of Run.
  void ReadTLSRequirement();
  // The task body: returns when ctx ends, after withdrawing the advertisement.
  void Run(const base::Context& ctx);
  // The port the sniffer listens on now.
  int Port() const { return port_.load(); }
  // Whether plain HTTP from other hosts is refused (false until the first pass).
  bool RequireTLS() const { return tlsRequired_.load(); }

 private:
  void apply();
  void applyPort();
  void applyDiscovery();
  std::string directHostname(const config::Credential& cred) const;

  base::Logger log_;
  const config::Config& cfg_;
  events::Bus& bus_;
  Advertiser& adv_;
  NetworkHooks hooks_;
  std::chrono::milliseconds discoveryEvery_;
  std::atomic<int> port_;
  std::atomic<bool> tlsRequired_{false};
};

}  // namespace orvo::discovery
