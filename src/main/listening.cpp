/*
 * Binds the server's TCP port on all IPv4 interfaces, the preferred port first and the configured
 * one second, and leaves the result in Listening.
 */
#include "main/listening.h"

#include "main/foundation.h"
#include "store/prefs.h"

namespace orvo::cmd {

base::Result<void> bindListener(Foundation& f, Listening& l) {
  int64_t basePort = f.cfg->server.port;
  int64_t wantPort = store::EffectiveListenPort(f.runCtx, *f.st, basePort);
  auto bound = listener::TCPListener::Listen("0.0.0.0", int(wantPort));
  // With equal ports a second attempt would only repeat the first, so that error goes to the
  // caller.
  if (!bound && wantPort != basePort) {
    f.log->Warn("manual public port can't be bound — falling back to the base port",
                {{"port", wantPort}, {"base", basePort}, base::Err(bound.error())});
    bound = listener::TCPListener::Listen("0.0.0.0", int(basePort));
  }
  if (!bound) return base::Fail(bound.error());
  // Read before the move below empties bound.
  l.listenAddr = bound->Addr();
  l.boundPort = bound->Port();
  l.tcp.emplace(std::move(*bound));
  l.chan.emplace(l.listenAddr);
  return {};
}

}  // namespace orvo::cmd
