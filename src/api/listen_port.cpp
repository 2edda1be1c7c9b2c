/*
 * Reads the mode preference first, so the port preference is looked up in manual mode alone; a
 * stored 70000 yields basePort.
 */
#include "api/listen_port.h"

#include "store/prefs.h"

namespace orvo::api {

int64_t EffectiveListenPort(const base::Context& ctx, store::ServerStateStore& st, int64_t basePort) {
  store::StorePrefs prefs(st);
  if (!prefs.Bool(ctx, "manualPortMappingMode", false)) return basePort;
  int64_t port = prefs.Int(ctx, "manualPublicPort", basePort);
  if (port < 1 || port > 65535) return basePort;
  return port;
}

}  // namespace orvo::api
