// The one token authority: verifies bearer tokens (cloud tokens and the server's own local
// session tokens) into a Principal, exchanges cloud tokens for local session tokens, mints and
// checks asset tokens, and remembers when the cloud was last reached.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/principal.h"
#include "auth/verified_tokens.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "identity/identity.h"
#include "orvoauth/cache.h"
#include "orvoauth/claims.h"
#include "orvoauth/keys.h"

namespace orvo::store {
class ServerStateStore;
}

namespace orvo::auth {

// Recognised through any wrapping; the HTTP layer answers 401 "unauthorized", 401
// "token_expired" and 403 "forbidden". Any other error of VerifyBearer or ExchangeLocalToken is
// a failed grants lookup (503).
inline constexpr base::Sentinel ErrUnauthorized{"unauthorized"};
inline constexpr base::Sentinel ErrTokenExpired{"token expired"};
inline constexpr base::Sentinel ErrForbidden{"forbidden"};

using Time = std::chrono::system_clock::time_point;

// A token the server minted and the time it stops being accepted.
struct MintedToken {
  std::string token;
  Time expiresAt;
};

// Lifetimes of the tokens the server mints.
inline constexpr std::chrono::hours ExchangedSessionLifetime{12};
inline constexpr std::chrono::hours SetupSessionLifetime{1};

class Verifier {
 public:
  // Loads the key-set cache file (a failure is logged "jwks cache load failed" and the cache
  // starts empty). cloudAPIURL is the cloud's base URL (the key set is its "/v1/keys/jwks.json");
  // onBootstrapGrant, which may be empty, requests a grants sync and must not block; cloudIssuer
  // is the "iss" cloud tokens must carry. id and st must outlive the Verifier.
  Verifier(const identity::Identity& id, store::ServerStateStore& st, const std::string& cloudAPIURL,
           std::string cachePath, base::Logger log, std::function<void()> onBootstrapGrant, std::string cloudIssuer);
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // Whether the server is claimed; while it answers false bearer and asset tokens are refused.
  // Unset counts as claimed. Set before the first request.
  void SetClaimedFn(std::function<bool()> claimed) { claimedFn_ = std::move(claimed); }
  // Replaces the wall clock (token times, key-set age, cloud contact); for tests.
  void SetClock(std::function<Time()> now) { now_ = std::move(now); }

  // Refreshes the key set at once and then every 12 hours until ctx ends; each success counts
  // as cloud contact. Logs "Auth: JWKS refreshed" (debug) or "Auth: JWKS refresh failed: ..." (warn).
  void RunJWKSRefresh(const base::Context& ctx);

  // Records now as the last successful contact with the cloud.
  void MarkCloudOK();
  // Time since that contact; 2^62-1 ns (beyond any grace) when there was none.
  std::chrono::nanoseconds SinceCloudOK() const;

  // A bearer token (without "Bearer "): a cloud token, else a local session token. A grants
  // row overrides the cloud token's grant; local session tokens need a live row. The signature
  // check of a token seen before is remembered; its validity times, its key's presence in the
  // key set and the grants row are looked at on every call.
  base::Result<Principal> VerifyBearer(const base::Context& ctx, std::string_view token);

  // A 12-hour local session token for a cloud token that may have expired; needs the user's
  // live grants row, and for shared users cloud contact within grace. ErrUnauthorized for a
  // token that does not verify, ErrForbidden when the grant does not allow it.
  base::Result<MintedToken> ExchangeLocalToken(const base::Context& ctx, std::string_view cloudToken,
                                               std::chrono::nanoseconds grace);

  // A local session token for the user and device (device may be empty).
  base::Result<MintedToken> MintLocalSession(std::string_view userID, std::string_view deviceID,
                                             std::chrono::nanoseconds lifetime);

  // An asset token for one scope: "diag" lives 5 minutes, "assets" 1 hour, any other scope
  // ("part:<id>", "session:<id>") 4 hours.
  base::Result<MintedToken> MintAssetToken(std::string_view userID, std::string_view scope);
  // The user id of an asset token minted for exactly this scope; ErrTokenExpired,
  // ErrUnauthorized, or ErrForbidden for another scope.
  base::Result<std::string> VerifyAssetToken(std::string_view token, std::string_view scope);

  // Asks for a grants sync through the hook, when one is set.
  void RequestGrantsSync();

 private:
  struct Refresher;

  Time now() const { return now_ ? now_() : std::chrono::system_clock::now(); }
  bool claimed() const { return !claimedFn_ || claimedFn_(); }
  // Refreshes the key set for a token whose key id it lacks; true when a refresh succeeded.
  bool refreshForUnknownKid(const base::Context& ctx);

  std::string_view assetSecret() const;
  orvoauth::RegisteredClaims mintedClaims(std::string_view userID, Time issued, Time expires) const;
  base::Result<Principal> applyTwoSourceRule(const base::Context& ctx, const orvoauth::ServerScopedClaims& claims);
  base::Result<Principal> applyTwoSourceRuleLocal(const base::Context& ctx, const orvoauth::LocalSessionClaims& claims);
  // The principal of a token verified before, or nullopt when it must be verified afresh.
  std::optional<base::Result<Principal>> fromVerified(const base::Context& ctx, std::string_view token);

  const identity::Identity& id_;
  store::ServerStateStore& store_;
  base::Logger log_;
  std::function<void()> onBootstrapGrant_;
  std::string cloudIssuer_;
  std::string audience_;  // "os:<server id>": audience of every accepted token, issuer of minted ones
  orvoauth::PublicKey selfKey_;
  orvoauth::Cache jwks_;
  std::unique_ptr<Refresher> unknownKidRefresh_;
  VerifiedTokens verified_;
  std::atomic<int64_t> lastCloudOK_{0};  // Unix ms; 0 = never
  std::function<bool()> claimedFn_;
  std::function<Time()> now_;
};

}  // namespace orvo::auth
