// The LAN or WAN class of a request, for byte accounting, the timeline and the remote stream
// limit, and the peer class of the access log.
#include "api/pref_lists.h"
#include "api/server.h"
#include "config/config.h"

namespace orvo::api {

namespace {

std::optional<IPAddr> peerIP(const listener::Request& r) { return ParseIP(HostOf(r.remoteAddr)); }

}  // namespace

std::string Server::peerClass(const listener::Request& r) {
  if (listener::IsTunnel(r)) return "Relay";
  auto ip = peerIP(r);
  if (!ip) return "WAN";
  if (ip->Loopback()) return "Loopback";
  if (ip->Private() || ip->LinkLocalUnicast()) return "LAN";
  return "WAN";
}

bool Server::requestIsLan(const listener::Request& r) const {
  if (listener::IsTunnel(r)) return false;
  auto ip = peerIP(r);
  if (!ip) return false;
  if (ip->Loopback()) return true;
  if (prefBool(r, prefs::kTreatWanIpAsLan))
    if (auto observed = observedPublicIP(); observed && *observed == *ip) return true;
  std::string networks = prefStr(r, prefs::kLanNetworks);
  if (networks.empty()) return ip->Private() || ip->LinkLocalUnicast();
  for (const auto& p : lanPrefixes(networks))
    if (p.Contains(*ip)) return true;
  return false;
}

std::vector<IPPrefix> Server::lanPrefixes(const std::string& text) const {
  auto cached = lanRules_.load();
  if (cached && cached->raw == text) return cached->prefixes;
  // Text that does not parse gives no networks: only loopback and the observed address count.
  auto parsed = parseLanNetworks(text);
  auto rule = std::make_shared<const LanRule>(LanRule{text, parsed ? *parsed : std::vector<IPPrefix>{}});
  lanRules_.store(rule);
  return rule->prefixes;
}

std::optional<IPAddr> Server::observedPublicIP() const {
  if (!net_.ObservedPublicIP) return std::nullopt;
  std::string text = net_.ObservedPublicIP();
  if (text.empty()) return std::nullopt;
  return ParseIP(HostOf(text));
}

int Server::currentPort() const { return net_.Port ? net_.Port() : int(cfg_.server.port); }

}  // namespace orvo::api
