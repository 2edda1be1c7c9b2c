// The listening port the preferences choose.
#pragma once

#include <cstdint>

#include "base/context.h"

namespace orvo::store {
class ServerStateStore;
}

namespace orvo::api {

// "manualPublicPort" when "manualPortMappingMode" is on and the port lies in 1..65535, else
// basePort.
int64_t EffectiveListenPort(const base::Context& ctx, store::ServerStateStore& st, int64_t basePort);

}  // namespace orvo::api
