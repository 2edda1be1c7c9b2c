// The access classes that the route wrapper resolves after the bearer and owner checks: the query
// tokens of parts, artwork, playback sessions and diagnostics, and the setup guard. Each refusal
// is answered here, so a handler starts with what was resolved.
#include <utility>

#include "api/counting_writer.h"
#include "api/reply.h"
#include "api/router.h"
#include "api/server.h"
#include "api/setup_guard.h"
#include "auth/verifier.h"
#include "store/catalogue_reads.h"
#include "store/grants.h"
#include "store/item_rows.h"
#include "store/server_state_store.h"
#include "transcode/manager.h"
#include "transcode/session.h"

namespace orvo::api {

namespace {

// Used for a malformed id as well as for a part that is not found, so the two answers are the
// same.
const problem::Problem noSuchPart = problem::New(404, "not_found", "No such part");

}  // namespace

// A missing grant and a revoked one both come back as ErrForbidden, while a store failure keeps
// its own error. The grant is read on each call, so a revocation takes effect on the next request.
base::Result<store::AllowedLibs> Server::AllowedOf(const listener::Request& r, std::string_view userID) const {
  auto grant = store_.serverState->GrantForPrincipal(r.ctx, userID);
  if (!grant) return std::unexpected(grant.error());
  if (!*grant || (*grant)->Revoked) return base::Fail(auth::ErrForbidden);
  return (*grant)->AllowedLibraries();
}

// None means the refusal has already been written to w, so the wrapper must not call the handler
// or write again.
std::optional<Caller> Server::resolveCaller(Access access, Bytes bytes, listener::Request& r,
                                            listener::ResponseWriter& w) const {
  switch (access) {
    case Access::Bearer:
    case Access::Owner: {
      // Only the principal is set here; the token classes fill user and allowed instead, and leave
      // principal unset.
      Caller caller;
      caller.principal = PrincipalOf(r);
      return caller;
    }
    case Access::Setup:
      if (!GuardSetup(r, w, cfg_)) return std::nullopt;
      return Caller{};
    case Access::TokenPart:
    case Access::TokenPartOrAssets: return partCaller(access, bytes, r, w);
    case Access::TokenAssets: return assetsCaller(r, w);
    case Access::TokenSession: return sessionCaller(r, w);
    case Access::TokenDiag: return diagCaller(r, w);
    // The body token and the events socket's first message are read by their handlers.
    case Access::Public:
    case Access::BodyToken:
    case Access::Socket: return Caller{};
  }
  return Caller{};
}

// Takes the verifier's result unopened, so each token class can pass it straight in and a bad
// token and a refused grant are answered in one place.
std::optional<Caller> Server::grantedCaller(listener::Request& r, listener::ResponseWriter& w,
                                            base::Result<std::string> user) const {
  if (!user) {
    WriteAuthError(w, r, user.error());
    return std::nullopt;
  }
  auto allowed = AllowedOf(r, *user);
  if (!allowed) {
    WriteAuthError(w, r, allowed.error());
    return std::nullopt;
  }
  Caller caller;
  // Moved only now, because AllowedOf above still had to read it.
  caller.user = std::move(*user);
  caller.allowed = std::move(*allowed);
  return caller;
}

// The id is parsed first, since the token is checked against it; the part itself is looked up
// last, with the libraries of the token's user.
std::optional<Caller> Server::partCaller(Access access, Bytes bytes, listener::Request& r,
                                         listener::ResponseWriter& w) const {
  auto partID = parseID(PathParam(r, "partID"));
  if (!partID) {
    writeProblem(w, noSuchPart);
    return std::nullopt;
  }
  std::string token = queryValue(r, "token");
  // The purpose is built from the parsed number, so a path with "007" needs a token for "part:7".
  auto user = verifier_->VerifyAssetToken(token, "part:" + std::to_string(*partID));
  // Keyed from here on, refusals of a part token's user included; without a monitor nothing counts.
  if (user && bytes == Bytes::PartKey)
    if (auto* counted = dynamic_cast<CountingWriter*>(&w))
      counted->SetKey("p:" + *user + ":" + std::to_string(*partID));
  // Tried only when the part token failed and after the counting key is set, so a request let in
  // by an assets token is not keyed. If this check fails too, its error is the one answered.
  if (!user && access == Access::TokenPartOrAssets) user = verifier_->VerifyAssetToken(token, "assets");
  auto caller = grantedCaller(r, w, std::move(user));
  if (!caller) return std::nullopt;
  auto part = store_.reads->PartForPlayback(r.ctx, *partID, caller->allowed);
  if (!part) {
    Internal(w, r, part.error());
    return std::nullopt;
  }
  if (!*part) {
    writeProblem(w, noSuchPart);
    return std::nullopt;
  }
  // The outer level of the result is the store error, the inner one the missing row; both are
  // ruled out by now.
  caller->part = std::make_shared<const store::PartRow>(std::move(**part));
  return caller;
}

std::optional<Caller> Server::assetsCaller(listener::Request& r, listener::ResponseWriter& w) const {
  return grantedCaller(r, w, verifier_->VerifyAssetToken(queryValue(r, "token"), "assets"));
}

// The token is bound to the id in the path, so one for another session fails before the session is
// looked up.
std::optional<Caller> Server::sessionCaller(listener::Request& r, listener::ResponseWriter& w) const {
  std::string id(PathParam(r, "sessionID"));
  auto caller = grantedCaller(r, w, verifier_->VerifyAssetToken(queryValue(r, "token"), "session:" + id));
  if (!caller) return std::nullopt;
  auto s = tm_->Session(id);
  // An ended session and one of another user answer alike, so the reply does not tell whether the
  // id is in use.
  if (!s || s->Dec.UserID != caller->user) {
    writeProblem(w, problem::New(404, "not_found", "No such session"));
    return std::nullopt;
  }
  caller->session = std::move(s);
  return caller;
}

// Reads the grant itself instead of using grantedCaller, because the user type has to be checked
// as well. The caller's allowed libraries are left unset.
std::optional<Caller> Server::diagCaller(listener::Request& r, listener::ResponseWriter& w) const {
  auto user = verifier_->VerifyAssetToken(queryValue(r, "token"), "diag");
  if (!user) {
    WriteAuthError(w, r, user.error());
    return std::nullopt;
  }
  auto grant = store_.serverState->GrantForPrincipal(r.ctx, *user);
  if (!grant) {
    Internal(w, r, grant.error());
    return std::nullopt;
  }
  // The role is taken from the stored grant, not from the token, so a user who is no longer the
  // owner is refused even with a token that still verifies.
  if (!*grant || (*grant)->Revoked || (*grant)->UserType != "owner") {
    writeProblem(w, problem::New(403, "forbidden", "Owner only"));
    return std::nullopt;
  }
  Caller caller;
  caller.user = std::move(*user);
  return caller;
}

}  // namespace orvo::api
