// The claimed-state runtime of the run command: built once before the HTTP front, activated at
// start-up when config.toml holds a credential.
#pragma once

#include "base/error.h"
#include "config/config.h"

namespace orvo::cmd {

struct Foundation;
struct Listening;
struct Network;

// Builds the runtime over the run command's objects, with the relay tunnel; a cloud that no
// longer knows the server has the claim service unclaim it.
void buildClaimedRuntime(Foundation& f, Listening& l, Network& n);

// Activates the runtime for the stored credential; its failure ends the start-up.
base::Result<void> activateClaimedRuntime(Network& n, const config::Credential& cred);

}  // namespace orvo::cmd
