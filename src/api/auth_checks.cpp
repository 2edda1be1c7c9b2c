// The bearer and owner checks of the route groups, the mapping of token errors to problems, and
// the throttled authentication line.
#include <fmt/format.h>

#include "api/reply.h"
#include "api/router.h"
#include "api/server.h"
#include "auth/verifier.h"
#include "reqlog/reqlog.h"

namespace orvo::api {

namespace {

constexpr std::string_view BearerPrefix = "Bearer ";
constexpr auto AuthLineInterval = std::chrono::seconds(60);

// Every 401 names the scheme it wants (RFC 6750 section 3); error="invalid_token" only when a
// token came with the request, so a client without one is not told its token was bad.
void writeUnauthorized(listener::ResponseWriter& w, const problem::Problem& p, bool tokenSent) {
  w.Header().Set("WWW-Authenticate", tokenSent ? R"(Bearer error="invalid_token")" : "Bearer");
  writeProblem(w, p);
}

}  // namespace

std::shared_ptr<const auth::Principal> Server::PrincipalOf(const listener::Request& r) {
  return r.Value<auth::Principal>();
}

// On success the verified principal is attached to the request before next runs, which is how
// PrincipalOf and requireOwner find it; on failure the answer is written here and next is not
// called.
listener::Handler Server::requireAuth(listener::Handler next) {
  return [this, next = std::move(next)](listener::Request& r, listener::ResponseWriter& w) {
    std::string_view header = r.header.Get("Authorization");
    // The <= also turns away a bare "Bearer " with nothing after it, so the verifier is not handed
    // an empty token.
    if (header.size() <= BearerPrefix.size() || !header.starts_with(BearerPrefix))
      return writeUnauthorized(w, problem::New(401, "unauthorized", "Missing bearer token"), false);
    auto principal = verifier_->VerifyBearer(r.ctx, header.substr(BearerPrefix.size()));
    if (!principal) return WriteAuthError(w, r, principal.error());
    if (auto info = r.Value<reqlog::Info>()) info->SetPrincipal(principal->UserID, principal->Role);
    LogAuthenticated(r, *principal);
    // Comes after the uses above because it moves the principal away.
    r.SetValue(std::make_shared<auth::Principal>(std::move(*principal)));
    next(r, w);
  };
}

// Has to run inside requireAuth: with no principal on the request it answers 403 to everyone, the
// owner included.
listener::Handler Server::requireOwner(listener::Handler next) {
  return [next = std::move(next)](listener::Request& r, listener::ResponseWriter& w) {
    auto p = PrincipalOf(r);
    if (!p || p->Role != "owner") return writeProblem(w, problem::New(403, "forbidden", "Owner only"));
    next(r, w);
  };
}

void Server::WriteAuthError(listener::ResponseWriter& w, const listener::Request& r, const base::Error& err) const {
  // A token can come in the header or in the "token" query value; either one makes a 401 say
  // invalid_token.
  WriteAuthError(w, r, err, !r.header.Get("Authorization").empty() || !queryValue(r, "token").empty());
}

// Definite verdicts on the token are matched first; any other error counts as a failed lookup and
// gets 503, so a client can tell an outage from a rejected token.
void Server::WriteAuthError(listener::ResponseWriter& w, const listener::Request& r, const base::Error& err,
                            bool tokenSent) const {
  auto log = ReqLog(r);
  if (err.Is(auth::ErrTokenExpired)) {
    log.Debug(fmt::format("Auth: rejected the token for {} {} — expired", r.method, r.path));
    return writeUnauthorized(w, problem::New(401, "token_expired", "Token expired"), tokenSent);
  }
  if (err.Is(auth::ErrForbidden)) {
    log.Debug(fmt::format("Auth: rejected the token for {} {} — access revoked", r.method, r.path));
    return writeProblem(w, problem::New(403, "forbidden", "Access revoked"));
  }
  if (err.Is(auth::ErrUnauthorized)) {
    log.Debug(fmt::format("Auth: rejected the token for {} {} — {}", r.method, r.path, err.Message()));
    return writeUnauthorized(w, problem::New(401, "unauthorized", "Invalid token"), tokenSent);
  }
  // The cancelled context of a departed client may be the very cause of the error, so it raises no
  // warning.
  if (r.ctx.Done() || r.ClientGone()) return;
  log.Warn(
      fmt::format("Auth: the grants lookup for {} {} failed — answering 503: {}", r.method, r.path, err.Message()));
  writeProblem(w, problem::New(503, "internal", "Authentication temporarily unavailable"));
}

void Server::LogAuthenticated(const listener::Request& r, const auth::Principal& p) { LogAuthenticated(ReqLog(r), p); }

// Logs at most once in 60 seconds per user and device pair. A request 59 seconds after the last
// line is dropped without moving the stored time, so steady traffic still logs about once a
// minute.
void Server::LogAuthenticated(const base::Logger& log, const auth::Principal& p) {
  std::string key = p.UserID + "|" + p.DeviceID;
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(authSeenMu_);
    // One step under the lock both looks up and claims a new pair, so two simultaneous first
    // requests write one line.
    auto [it, fresh] = authSeen_.try_emplace(key, now);
    if (!fresh) {
      if (now - it->second < AuthLineInterval) return;
      it->second = now;
    }
  }
  std::string source = p.FromLocal ? "local session token" : "cloud token";
  if (!p.GrantInDB) source += ", bootstrap grant";
  log.Debug(fmt::format("Auth: authenticated user {} as {} (device {}, {})", p.UserID, p.Role, p.DeviceID, source));
}

std::string Server::sessionByteKey(const listener::Request& r) { return "s:" + std::string(PathParam(r, "sessionID")); }

void Server::handleGrantsRefresh(listener::Request&, listener::ResponseWriter& w, const Caller&) {
  // No result is looked at here, so the 204 tells nothing about how the sync went.
  verifier_->RequestGrantsSync();
  w.WriteHeader(204);
}

}  // namespace orvo::api
