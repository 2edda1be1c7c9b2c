/*
 * Builds the setup pages and the Claimer of the run command and unclaims the server when the cloud
 * has dropped it. The Claimer reaches the claimed-state runtime through two callbacks that look it
 * up in n when called, so n must outlive the Claimer.
 */
#include "main/claim_service.h"

#include "main/build_stamp.h"
#include "main/claimed_runtime.h"
#include "main/foundation.h"
#include "main/network.h"

namespace orvo::cmd {

base::Result<void> buildClaimService(Foundation& f, Network& n) {
  auto pages = setup::Pages::Parse();
  if (!pages) return base::Fail(pages.error());
  n.pages = std::move(*pages);
  n.claimer = std::make_unique<setup::Claimer>(setup::ClaimerOptions{
      .cfg = *f.cfg,
      .id = f.id,
      .http = n.cloudTransport,
      .callIDs = f.callIDs,
      .version = std::string(Stamp().version),
      .log = *f.log,
      .ctx = f.runCtx,
      .activate = [&n](const config::Credential& cred) { return activateClaimedRuntime(n, cred); },
      .deactivate = [&n] { n.claimedRuntime->Deactivate(); }});
  return {};
}

void selfUnclaim(Foundation& f, Network& n) {
  // A gone-signal that comes before the Claimer is built has nothing to undo.
  if (!n.claimer) return;
  // A server that is already unclaimed is the wanted end state, so a repeated signal logs no
  // error.
  if (auto r = n.claimer->Unclaim(); !r && !r.error().Is(setup::ErrNotClaimed))
    f.log->Error("self-unclaim after broker gone-signal failed", {base::Err(r.error())});
}

}  // namespace orvo::cmd
