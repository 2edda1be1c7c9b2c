// Who a request acts for, as the Verifier establishes it from a token and the grants mirror.
#pragma once

#include <string>

#include "store/allowed_libs.h"

namespace orvo::auth {

// Built only by the Verifier; the HTTP layer carries it in the request context and every
// client-facing read takes its Allowed libraries.
struct Principal {
  std::string UserID;          // the token's "sub"
  std::string DeviceID;        // the token's "did" (may be empty)
  std::string Role;            // "owner", "household" or "shared": the grants row's, else the token's grant
  store::AllowedLibs Allowed;  // nullopt = every library; otherwise exactly these (possibly none)
  bool FromLocal = false;      // the token was a local session token the server issued
  bool GrantInDB = false;      // role and libraries came from a grants row, not the token

  bool IsOwner() const { return Role == "owner"; }
};

}  // namespace orvo::auth
