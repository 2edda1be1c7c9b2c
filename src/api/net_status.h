// What the run command knows of the network: HTTPS, the relay, discovery, the port and the cloud's verdict.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace orvo::api {

// The cloud's verdict on whether the server is reachable directly.
struct ReachabilityView {
  std::optional<bool> DirectOK;
  std::string CheckedAt;  // as the cloud sent it
  std::string Error;
  std::string ProbedURI;
};

// Network state as the run command knows it; any callback may be absent.
struct NetStatus {
  std::function<bool()> HTTPSReady;
  std::function<bool()> RelayConnected;
  // The public address the cloud last observed, with or without a port; "" when unknown.
  std::function<std::string()> ObservedPublicIP;
  std::function<bool()> DiscoveryRunning;
  // The port the server listens on now.
  std::function<int()> Port;
  // The cloud's last verdict on direct reachability; none until it is known.
  std::function<std::optional<ReachabilityView>()> Reachability;
};

}  // namespace orvo::api
