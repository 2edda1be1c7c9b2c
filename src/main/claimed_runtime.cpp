#include "main/claimed_runtime.h"

#include "main/build_stamp.h"
#include "main/claim_service.h"
#include "main/relay_tunnel.h"
#include "main/run_server.h"
#include "store/prefs.h"

namespace orvo::cmd {

void buildClaimedRuntime(RunServer& s) {
  const base::Context& ctx = s.runCtx;
  store::StorePrefs prefs(*s.st);
  claimed::Prefs reads{
      .str = [ctx, prefs](std::string_view key, std::string_view def) { return prefs.Str(ctx, key, def); },
      .boolean = [ctx, prefs](std::string_view key, bool def) { return prefs.Bool(ctx, key, def); },
      .integer = [ctx, prefs](std::string_view key, int64_t def) { return prefs.Int(ctx, key, def); }};
  s.claimedRuntime = std::make_unique<claimed::Runtime>(
      claimed::Deps{.ctx = ctx,
                    .log = *s.log,
                    .cfg = *s.cfg,
                    .id = s.id,
                    .st = *s.st,
                    .bus = *s.bus,
                    .tls = s.deferred,
                    .http = s.cloudTransport,
                    .callIDs = s.callIDs,
                    .version = std::string(Stamp().version),
                    .markCloudOK = [&s] { s.verifier->MarkCloudOK(); },
                    .syncRequests = s.grantsSyncWake,
                    .watchWake = s.watchStateWake,
                    // The network runtime is built later; until then the port bound at start-up is the one.
                    .listenPort = [&s] { return s.net ? s.net->Port() : s.boundPort; },
                    // The cloud no longer knows this server: it is unclaimed here too.
                    .onGone = [&s] { selfUnclaim(s); },
                    .prefs = std::move(reads),
                    .relay = relayTunnel(s),
                    .timer = nullptr});
}

base::Result<void> activateClaimedRuntime(RunServer& s, const config::Credential& cred) {
  return s.claimedRuntime->Activate(cred);
}

}  // namespace orvo::cmd
