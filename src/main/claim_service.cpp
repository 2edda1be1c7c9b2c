#include "main/claim_service.h"

#include "main/build_stamp.h"
#include "main/claimed_runtime.h"
#include "main/run_server.h"

namespace orvo::cmd {

base::Result<void> buildClaimService(RunServer& s) {
  auto pages = setup::Pages::Parse();
  if (!pages) return base::Fail(pages.error());
  s.pages = std::move(*pages);
  s.claimer = std::make_unique<setup::Claimer>(setup::ClaimerOptions{
      .cfg = *s.cfg,
      .id = s.id,
      .http = s.cloudTransport,
      .callIDs = s.callIDs,
      .version = std::string(Stamp().version),
      .log = *s.log,
      .ctx = s.runCtx,
      .activate = [&s](const config::Credential& cred) { return activateClaimedRuntime(s, cred); },
      .deactivate = [&s] { s.claimedRuntime->Deactivate(); }});
  return {};
}

void selfUnclaim(RunServer& s) {
  if (!s.claimer) return;
  if (auto r = s.claimer->Unclaim(); !r && !r.error().is(setup::ErrNotClaimed))
    s.log->error("self-unclaim after broker gone-signal failed", {base::Err(r.error())});
}

}  // namespace orvo::cmd
