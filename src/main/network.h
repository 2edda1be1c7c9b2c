// The network side of the run command: local discovery, the network runtime and the cloud side
// of a claimed server.
#pragma once

#include <memory>
#include <optional>

#include "claimed/runtime.h"
#include "discovery/advertiser.h"
#include "discovery/network_runtime.h"
#include "httplog/curl_transport.h"
#include "setup/claimer.h"
#include "setup/pages.h"

namespace orvo::listener {
class Sniffer;
}

namespace orvo::cmd {

struct Network {
  std::optional<discovery::Advertiser> adv;
  std::optional<discovery::NetworkRuntime> net;
  // The cloud loops of a claimed server, over their own pool of connections.
  httplog::CurlTransport cloudTransport;
  std::unique_ptr<claimed::Runtime> claimedRuntime;
  // The setup pages and the claim state machine over the runtime.
  std::unique_ptr<setup::Pages> pages;
  std::unique_ptr<setup::Claimer> claimer;
};

struct Foundation;
struct Listening;

// Local discovery and the network runtime, which moves the sniffer to a new port once it stands.
void startNetwork(Foundation& f, Listening& l, Network& n, std::optional<listener::Sniffer>& sniffer);

}  // namespace orvo::cmd
