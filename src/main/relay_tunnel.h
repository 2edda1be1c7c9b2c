// The relay tunnel of a claimed server, as the claimed-state runtime drives it: each run asks
// the cloud for relay assignments through the activation's client and pushes every relayed
// connection into the channel listener with the server's TLS.
#pragma once

#include "claimed/runtime.h"
#include "cloud/relay_provider.h"
#include "tunnel/client.h"

namespace orvo::cmd {

struct Foundation;
struct Listening;

// The cloud's relay assignments as the tunnel asks for them.
class CloudRelaySource : public tunnel::Provider {
 public:
  explicit CloudRelaySource(cloud::RelayProvider& relays) : relays_(relays) {}
  std::optional<tunnel::Assignment> Endpoint() override;
  base::Result<tunnel::Assignment> Refresh(const base::Context& ctx) override;

 private:
  cloud::RelayProvider& relays_;
};

// The runtime's relay: run (one tunnel until its context ends) and connected.
claimed::Relay relayTunnel(Foundation& f, Listening& l);

}  // namespace orvo::cmd
