/*
 * Classes a request by its peer address, after sorting out tunnelled ones, whose address is not
 * looked at. IsLan reads the preferences on each call and keeps the last parsed network list in
 * lanRules_; PeerClass is static and knows only the built-in ranges, so the two can differ for one
 * peer.
 */
#include "api/lan.h"

#include <memory>
#include <utility>

#include "api/pref_lists.h"
#include "prefs/reader.h"

namespace orvo::api {

namespace {

std::optional<IPAddr> peerIP(const listener::Request& r) { return ParseIP(HostOf(r.remoteAddr)); }

}  // namespace

LanCheck::LanCheck(const prefs::Reader& prefs, std::function<std::string()> observedPublicIP)
    : prefs_(prefs), observed_(std::move(observedPublicIP)) {}

std::string LanCheck::PeerClass(const listener::Request& r) {
  if (listener::IsTunnel(r)) return "Relay";
  auto ip = peerIP(r);
  if (!ip) return "WAN";
  if (ip->Loopback()) return "Loopback";
  if (ip->Private() || ip->LinkLocalUnicast()) return "LAN";
  return "WAN";
}

bool LanCheck::IsLan(const listener::Request& r) const {
  if (listener::IsTunnel(r)) return false;
  auto ip = peerIP(r);
  if (!ip) return false;
  if (ip->Loopback()) return true;
  if (prefs_.Get(r.ctx, prefs::kTreatWanIpAsLan))
    if (auto observed = observedPublicIP(); observed && *observed == *ip) return true;
  std::string networks = prefs_.Get(r.ctx, prefs::kLanNetworks);
  // A configured list replaces the built-in ranges instead of adding to them: a private address
  // outside it is not LAN here, though PeerClass still says "LAN".
  if (networks.empty()) return ip->Private() || ip->LinkLocalUnicast();
  for (const auto& p : lanPrefixes(networks))
    if (p.Contains(*ip)) return true;
  return false;
}

std::vector<IPPrefix> LanCheck::lanPrefixes(const std::string& text) const {
  auto cached = lanRules_.Load();
  if (cached && cached->raw == text) return cached->prefixes;
  // Text that does not parse gives no networks: only loopback and the observed address count.
  auto parsed = parseLanNetworks(text);
  auto rule = std::make_shared<const LanRule>(LanRule{text, parsed ? *parsed : std::vector<IPPrefix>{}});
  lanRules_.Store(rule);
  // Answers from the rule built in this call, so a store by another request cannot change the
  // result.
  return rule->prefixes;
}

std::optional<IPAddr> LanCheck::observedPublicIP() const {
  if (!observed_) return std::nullopt;
  std::string text = observed_();
  if (text.empty()) return std::nullopt;
  return ParseIP(HostOf(text));
}

}  // namespace orvo::api
