// The owner's unclaim: the server forgets its claim and the setup secrets, and the setup road
// opens again.
#pragma once

#include "api/caller.h"

namespace orvo::setup {
class Claimer;
}

namespace orvo::api {

class Answers;
class SetupSecrets;

class UnclaimRoutes {
 public:
  // claimer may be absent (unclaim then answers 503).
  UnclaimRoutes(setup::Claimer* claimer, SetupSecrets& secrets, const Answers& answers);

  void HandleUnclaim(listener::Request& r, listener::ResponseWriter& w, const Caller&);

 private:
  setup::Claimer* claimer_;
  SetupSecrets& secrets_;
  const Answers& answers_;
};

}  // namespace orvo::api
