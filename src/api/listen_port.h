// The listening port the preferences choose.
#pragma once

#include <cstdint>

#include "base/context.h"

namespace orvo::store {
class Store;
}

namespace orvo::api {

// "manualPublicPort" when "manualPortMappingMode" is on and the port lies in 1..65535, else
// basePort.
int64_t EffectiveListenPort(const base::Context& ctx, store::Store& st, int64_t basePort);

}  // namespace orvo::api
