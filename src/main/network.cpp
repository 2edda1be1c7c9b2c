/*
 * Builds local discovery, then the network runtime that refers to it.
 */
#include "main/network.h"

#include "main/foundation.h"
#include "main/listening.h"
#include "main/network_runtime.h"

namespace orvo::cmd {

void startNetwork(Foundation& f, Listening& l, Network& n, std::optional<listener::Sniffer>& sniffer) {
  n.adv.emplace(*f.log);
  // Takes the port really bound, which after a fallback differs from the preferred one.
  n.net.emplace(*f.log, *f.cfg, *f.bus, *n.adv, networkHooks(f.runCtx, *f.cfg, *f.st, sniffer, l.deferred),
                l.boundPort);
}

}  // namespace orvo::cmd
