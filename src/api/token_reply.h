// The answer of every route that mints a token: {"expiresAt", "token"}.
#pragma once

#include "auth/verifier.h"
#include "listener/http.h"

namespace orvo::api {

void writeMintedToken(listener::ResponseWriter& w, const auth::MintedToken& t);

}  // namespace orvo::api
