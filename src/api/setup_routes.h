// The setup calls of the claim, which carry no token (the route wrapper guards them): the claim
// status, the claim request, the claim with a code and the owner token of the setup window.
#pragma once

#include <functional>
#include <string>

#include "api/caller.h"
#include "base/error.h"

namespace orvo::config {
class Config;
}
namespace orvo::auth {
class Verifier;
}
namespace orvo::setup {
class Claimer;
}

namespace orvo::api {

class Answers;
class SetupSecrets;
struct NetStatus;

class SetupRoutes {
 public:
  // verifier may be absent (no owner token then); port gives the port the server listens on now.
  SetupRoutes(setup::Claimer& claimer, const config::Config& cfg, auth::Verifier* verifier, const NetStatus& net,
              std::function<int()> port, SetupSecrets& secrets, const Answers& answers);

  void HandleSetupStatus(listener::Request& r, listener::ResponseWriter& w, const Caller&);
  void HandleSetupClaimStart(listener::Request& r, listener::ResponseWriter& w, const Caller&);
  void HandleSetupClaim(listener::Request& r, listener::ResponseWriter& w, const Caller&);
  void HandleSetupOwnerToken(listener::Request& r, listener::ResponseWriter& w, const Caller&);

 private:
  void writeSetupErr(listener::ResponseWriter& w, const listener::Request& r, const base::Error& err) const;
  // The direct URL of the first local address that encodes; "" when none does.
  std::string directURL(const std::string& serverHash, const std::string& directZone) const;

  setup::Claimer& claimer_;
  const config::Config& cfg_;
  auth::Verifier* verifier_;
  const NetStatus& net_;
  std::function<int()> port_;
  SetupSecrets& secrets_;
  const Answers& answers_;
};

}  // namespace orvo::api
