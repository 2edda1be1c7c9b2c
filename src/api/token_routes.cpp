// The token routes: a one-hour artwork token for a logged-in caller and the exchange of a cloud
// token for a local session token the server signs itself.
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "api/reply.h"
#include "api/server.h"
#include "api/token_reply.h"
#include "auth/verifier.h"
#include "config/config.h"

namespace orvo::api {

// The expiry is cut down to whole milliseconds, not rounded, so the time handed to iso is not
// later than the token's real expiry.
void writeMintedToken(listener::ResponseWriter& w, const auth::MintedToken& t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.expiresAt.time_since_epoch()).count();
  boost::json::object o;
  o["expiresAt"] = iso(ms);
  o["token"] = t.token;
  writeJSON(w, 200, o);
}

// Needs a caller with a principal, since the token is minted for that user's ID.
void Server::handleAssetToken(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  auto minted = verifier_->MintAssetToken(caller.principal->UserID, "assets");
  if (!minted) return Internal(w, r, minted.error());
  writeMintedToken(w, *minted);
}

// An unreadable body, one that is not an object, and a token that is missing, empty or not a
// string share one 400, prepared up front.
void Server::handleLocalToken(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  const auto bad = problem::New(400, "validation_failed", "Body must carry token");
  auto body = readBody(r);
  if (!body) return writeProblem(w, bad);
  auto o = decodeObject(*body);
  if (!o) return writeProblem(w, bad);
  auto* tok = o->if_contains("token");
  if (!tok || !tok->is_string() || tok->as_string().empty()) return writeProblem(w, bad);

  // The configured number of hours is handed to the verifier as the grace for this exchange.
  auto grace = std::chrono::hours(cfg_.offline.sharedGraceHours);
  auto minted = verifier_->ExchangeLocalToken(r.ctx, std::string_view(tok->as_string()), grace);
  if (!minted) {
    const auto& err = minted.error();
    // Both denials become the same 403, so the client does not learn which of the two it was.
    // Other errors are left to WriteAuthError.
    if (err.Is(auth::ErrForbidden) || err.Is(auth::ErrUnauthorized))
      return writeProblem(w, problem::New(403, "local_exchange_denied", "Local exchange denied"));
    return WriteAuthError(w, r, err, true);
  }
  writeMintedToken(w, *minted);
}

}  // namespace orvo::api
