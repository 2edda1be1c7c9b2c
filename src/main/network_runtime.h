// The network runtime's view of the server: preferences from the store, the sniffer that a new
// port moves, the TLS holder's readiness and the LAN addresses of the direct host name.
#pragma once

#include <optional>

#include "base/context.h"
#include "config/config.h"
#include "discovery/network_runtime.h"
#include "listener/sniffer.h"
#include "tlsmgr/deferred.h"

namespace orvo::store {
class ServerStateStore;
}

namespace orvo::cmd {

// Hooks over ctx (the run context) and the run command's objects. The sniffer is read at each
// port change, so it may be built after the hooks; while it is absent a port change fails.
discovery::NetworkHooks networkHooks(const base::Context& ctx, const config::Config& cfg, store::ServerStateStore& st,
                                     std::optional<listener::Sniffer>& sniffer, const tlsmgr::Deferred& deferred);

}  // namespace orvo::cmd
