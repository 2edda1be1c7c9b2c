// The LAN or WAN class of a request, for byte accounting, the timeline and the remote stream
// limit, and the peer class of the access log.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/ip.h"
#include "base/shared_slot.h"
#include "listener/http.h"

namespace orvo::prefs {
class Reader;
}

namespace orvo::api {

class LanCheck {
 public:
  // observedPublicIP gives the public address the cloud last observed ("" when unknown); it may
  // be absent.
  LanCheck(const prefs::Reader& prefs, std::function<std::string()> observedPublicIP);

  // LAN or WAN: loopback, the observed public address (when "treatWanIpAsLan"), then
  // "lanNetworks" or else the private and link-local ranges; relayed requests are WAN.
  bool IsLan(const listener::Request& r) const;
  // "Relay", "Loopback", "LAN" or "WAN" for the access log.
  static std::string PeerClass(const listener::Request& r);

 private:
  struct LanRule {
    std::string raw;
    std::vector<IPPrefix> prefixes;
  };
  std::vector<IPPrefix> lanPrefixes(const std::string& text) const;
  std::optional<IPAddr> observedPublicIP() const;

  const prefs::Reader& prefs_;
  std::function<std::string()> observed_;
  // The last parsed "lanNetworks", kept while the text is unchanged.
  mutable base::SharedSlot<const LanRule> lanRules_;
};

}  // namespace orvo::api
