// The claim service of the run command: the setup pages and the Claimer, whose claims activate
// the claimed-state runtime and whose unclaims deactivate it.
#pragma once

#include "base/error.h"

namespace orvo::cmd {

struct Foundation;
struct Network;

// Parses the setup and landing pages (a page that does not parse ends the start-up) and builds
// the Claimer over the claimed-state runtime.
base::Result<void> buildClaimService(Foundation& f, Network& n);

// The runtime's answer to a cloud that no longer knows this server: unclaim it.
void selfUnclaim(Foundation& f, Network& n);

}  // namespace orvo::cmd
