/*
 * Wires the claimed-state runtime to the run command's objects and activates it for a credential.
 * Most of the wiring is callbacks that read f, l and n when called, so these three must outlive
 * the runtime, and objects built later are picked up without a rebuild. A gone-signal runs in a
 * circle: the runtime calls selfUnclaim, whose Claimer deactivates the runtime.
 */
#include "main/claimed_runtime.h"

#include "main/build_stamp.h"
#include "main/claim_service.h"
#include "main/foundation.h"
#include "main/listening.h"
#include "main/network.h"
#include "main/relay_tunnel.h"
#include "store/prefs.h"

namespace orvo::cmd {

void buildClaimedRuntime(Foundation& f, Listening& l, Network& n) {
  const base::Context& ctx = f.runCtx;
  store::StorePrefs prefs(*f.st);
  // The readers hold ctx and prefs by value: prefs is a local, and a reference to it would dangle
  // once this function returns.
  claimed::Prefs reads{
      .str = [ctx, prefs](std::string_view key, std::string_view def) { return prefs.Str(ctx, key, def); },
      .boolean = [ctx, prefs](std::string_view key, bool def) { return prefs.Bool(ctx, key, def); },
      .integer = [ctx, prefs](std::string_view key, int64_t def) { return prefs.Int(ctx, key, def); }};
  // The verifier is looked up only inside markCloudOK, so it must exist by the first call of that
  // callback, not yet here.
  n.claimedRuntime = std::make_unique<claimed::Runtime>(
      claimed::Deps{.ctx = ctx,
                    .log = *f.log,
                    .cfg = *f.cfg,
                    .id = f.id,
                    .st = *f.st,
                    .bus = *f.bus,
                    .tls = l.deferred,
                    .http = n.cloudTransport,
                    .callIDs = f.callIDs,
                    .version = std::string(Stamp().version),
                    .markCloudOK = [&f] { f.verifier->MarkCloudOK(); },
                    .syncRequests = f.grantsSyncWake,
                    .watchWake = f.watchStateWake,
                    // The network runtime is built later; until then the port bound at start-up is the one.
                    .listenPort = [&n, &l] { return n.net ? n.net->Port() : l.boundPort; },
                    // The cloud no longer knows this server: it is unclaimed here too.
                    .onGone = [&f, &n] { selfUnclaim(f, n); },
                    .prefs = std::move(reads),
                    .relay = relayTunnel(f, l),
                    .timer = nullptr});
}

base::Result<void> activateClaimedRuntime(Network& n, const config::Credential& cred) {
  // buildClaimedRuntime must have run first, as the pointer is used without a test.
  return n.claimedRuntime->Activate(cred);
}

}  // namespace orvo::cmd
