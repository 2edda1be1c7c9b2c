/*
 * Turns bearer tokens into principals and mints the server's own session and asset tokens.
 * VerifyBearer asks the cache of verified tokens first, then tries the text as a cloud token
 * against the key set, then as a local session token against the server's own key; whichever
 * passes is still measured against the user's grants row. ExchangeLocalToken trades a cloud token,
 * even an expired one, for a local session, and for shared users depends on the time that
 * MarkCloudOK last stored. Asset tokens take a separate path, signed and checked with one shared
 * secret.
 */
#include "auth/verifier.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "orvoauth/verify.h"
#include "store/grants.h"
#include "store/server_state_store.h"

namespace orvo::auth {

namespace {

using namespace std::chrono_literals;

constexpr auto MaxKeySetAge = std::chrono::hours(24 * 30);
constexpr auto RefreshInterval = 12h;
constexpr auto RefreshDeadline = 30s;
constexpr auto UnknownKidRefreshDeadline = 10s;
// Refreshes caused by unknown key ids come at most this often, so clients cannot make the server
// hammer the cloud, nor stall every request while it is down.
constexpr auto UnknownKidRefreshSpacing = 1min;
// Roughly 146 years in nanoseconds, so a server that never reached the cloud is past any ordinary
// grace.
constexpr int64_t NeverReachedNs = (int64_t(1) << 62) - 1;
// Verified tokens remembered at most: a household's devices need a handful each.
constexpr std::size_t VerifiedTokenCapacity = 1024;

// The error carries the sentinel beside the text, so callers can tell the kinds apart with Is
// whatever the cause says.
std::unexpected<base::Error> fail(const base::Sentinel& s, std::string_view cause = {}) {
  std::string msg(s.text);
  if (!cause.empty()) msg += ": " + std::string(cause);
  return std::unexpected(base::Error(std::move(msg), &s));
}

std::unexpected<base::Error> staleKeySet() {
  return fail(ErrUnauthorized, "JWKS cache exceeded the 30-day staleness budget");
}

// Floor drops the fraction: a 5-minute token issued at second 100.7 gets "exp" 400, while the
// MintedToken returned with it says 400.7.
int64_t unixSeconds(Time t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }
int64_t unixMillis(Time t) { return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

// The lifetime of an asset token, chosen by its scope.
std::chrono::nanoseconds assetLifetime(std::string_view scope) {
  if (scope == "diag") return 5min;
  if (scope == "assets") return 1h;
  // A scope not named above also lands here and gets the longest lifetime.
  return 4h;
}

}  // namespace

// The registered claims of every token the server mints: it is their issuer and audience.
orvoauth::RegisteredClaims Verifier::mintedClaims(std::string_view userID, Time issued, Time expires) const {
  orvoauth::RegisteredClaims r;
  // VerifyLocalSession and VerifyAsset are given audience_ for both checks, so these two fields
  // must stay equal to it.
  r.Issuer = audience_;
  r.Subject = userID;
  r.Audience = {audience_};
  r.IssuedAt = unixSeconds(issued);
  r.ExpiresAt = unixSeconds(expires);
  return r;
}

// A view into the bytes of id_, not a copy; it must not outlive them.
std::string_view Verifier::assetSecret() const {
  return {reinterpret_cast<const char*>(id_.assetSecret.data()), id_.assetSecret.size()};
}

// Key-set refreshes caused by tokens with an unknown key id: one fetch at a time, which every
// such request waits for, and no new one within a minute of the last one's start.
struct Verifier::Refresher {
  std::mutex mu;
  std::condition_variable_any done;
  bool inFlight = false;
  // Waiters compare this count instead of watching inFlight, which could already be true again for
  // a later refresh by the time they wake.
  uint64_t finished = 0;  // count of refreshes ended
  bool lastOK = false;
  std::optional<Time> lastStart;
};

Verifier::Verifier(const identity::Identity& id, store::ServerStateStore& st, const std::string& cloudAPIURL,
                   std::string cachePath, base::Logger log, std::function<void()> onBootstrapGrant,
                   std::string cloudIssuer)
    : id_(id),
      store_(st),
      log_(std::move(log)),
      onBootstrapGrant_(std::move(onBootstrapGrant)),
      cloudIssuer_(std::move(cloudIssuer)),
      audience_("os:" + id.serverID),
      jwks_(cloudAPIURL + "/v1/keys/jwks.json", std::move(cachePath), MaxKeySetAge),
      unknownKidRefresh_(std::make_unique<Refresher>()),
      verified_(VerifiedTokenCapacity) {
  // Failing to build the key or to load the cached key set is only logged; the verifier is
  // constructed either way, and a later refresh can still fill the key set.
  if (auto k = orvoauth::PublicKey::FromRaw(id.PublicKey())) {
    selfKey_ = std::move(*k);
  } else {
    log_.Error("Auth: the server key cannot check local session tokens", {base::Err(k.error())});
  }
  if (auto r = jwks_.Load(); !r) log_.Warn("jwks cache load failed", {base::Err(r.error())});
}

Verifier::~Verifier() = default;

// The first refresh runs at once, and the interval is slept only after it.
void Verifier::RunJWKSRefresh(const base::Context& ctx) {
  do {
    auto r = jwks_.Refresh(ctx.WithTimeout(RefreshDeadline));
    // Checked before the result, so a fetch cut short by shutdown is not logged as a cloud
    // failure.
    if (ctx.Done()) return;
    if (r) {
      log_.Debug("Auth: JWKS refreshed");
      MarkCloudOK();
    } else {
      log_.Warn("Auth: JWKS refresh failed: " + r.error().Message());
    }
  } while (ctx.Sleep(RefreshInterval));
}

void Verifier::MarkCloudOK() { lastCloudOK_.store(unixMillis(now())); }

std::chrono::nanoseconds Verifier::SinceCloudOK() const {
  int64_t last = lastCloudOK_.load();
  // Zero marks that no contact was recorded yet; it is not a time.
  if (last == 0) return std::chrono::nanoseconds(NeverReachedNs);
  return now() - Time(std::chrono::milliseconds(last));
}

void Verifier::RequestGrantsSync() {
  // The callback is optional, and it runs on the caller's thread, so a slow one would hold up the
  // request that triggered it.
  if (onBootstrapGrant_) onBootstrapGrant_();
}

// True only when a refresh, this caller's own or one it joined, ended well, which makes a second
// verification worthwhile.
bool Verifier::refreshForUnknownKid(const base::Context& parent) {
  Refresher& r = *unknownKidRefresh_;
  base::Context ctx = parent.WithTimeout(UnknownKidRefreshDeadline);
  std::unique_lock lock(r.mu);
  if (r.inFlight) {
    // Read under the lock, so the refresh now in flight is the one whose end changes the count. A
    // waiter whose deadline passes first gives up with false, and the fetch goes on without it.
    uint64_t seen = r.finished;
    if (!ctx.Wait(lock, r.done, [&] { return r.finished != seen; })) return false;
    return r.lastOK;
  }
  Time started = now();
  // Spacing counts from the last start, whether that refresh succeeded or not: after a start at
  // 12:00:00, a call at 12:00:40 gets false at once, and one at 12:01:00 fetches.
  if (r.lastStart && started - *r.lastStart < UnknownKidRefreshSpacing) return false;
  r.inFlight = true;
  r.lastStart = started;
  // The fetch runs without the lock so that others can join and wait; inFlight alone keeps them
  // from starting a second one.
  lock.unlock();
  auto result = jwks_.Refresh(ctx);
  if (!result) log_.Debug("Auth: JWKS refresh for an unknown key id failed: " + result.error().Message());
  lock.lock();
  // The outcome is stored before the count moves and under the same lock, so a woken waiter reads
  // a finished result.
  r.inFlight = false;
  r.lastOK = result.has_value();
  ++r.finished;
  r.done.notify_all();
  return r.lastOK;
}

// An empty optional means the cache cannot answer and the full verification must run; a Result,
// even an error, is final.
std::optional<base::Result<Principal>> Verifier::fromVerified(const base::Context& ctx, std::string_view token) {
  auto hit = verified_.Find(token, now());
  if (!hit) return std::nullopt;
  if (const auto* local = std::get_if<orvoauth::LocalSessionClaims>(hit.get()))
    return applyTwoSourceRuleLocal(ctx, *local);
  // A cloud token stands only while its key id still names the key that verified it.
  const auto& cloud = std::get<VerifiedTokens::Cloud>(*hit);
  auto key = jwks_.Key(cloud.kid);
  // If a refresh has put another key under the same id, the remembered check no longer counts and
  // the signature is verified anew against the current key.
  if (!key || key->Raw() != cloud.keyRaw) return std::nullopt;
  if (!jwks_.Usable(now())) return staleKeySet();
  return applyTwoSourceRule(ctx, cloud.claims);
}

base::Result<Principal> Verifier::VerifyBearer(const base::Context& ctx, std::string_view token) {
  // Comes before the cache, so remembered tokens are refused too while the server is unclaimed.
  if (!claimed()) return fail(ErrUnauthorized, "server is not claimed");
  if (auto known = fromVerified(ctx, token)) return std::move(*known);
  std::string kid, keyRaw;
  // Besides answering the verifier, the lookup records the key id and raw key it handed out. A
  // second attempt overwrites both, so what is cached below belongs to the attempt that succeeded.
  auto lookup = [&](std::string_view k) {
    kid = k;
    auto key = jwks_.Key(k);
    keyRaw = key ? std::string(key->Raw()) : std::string();
    return key;
  };
  auto cloud = orvoauth::VerifyServerScoped(token, lookup, cloudIssuer_, audience_, now());
  // No key set holds the empty key id, so a token without one never causes a fetch.
  if (!cloud && cloud.error().Is(orvoauth::ErrUnknownKid) && !kid.empty() && refreshForUnknownKid(ctx))
    cloud = orvoauth::VerifyServerScoped(token, lookup, cloudIssuer_, audience_, now());
  if (cloud) {
    // Staleness is judged only for a token that passed as a cloud token; local sessions do not
    // depend on the age of the key set.
    if (!jwks_.Usable(now())) return staleKeySet();
    // Cached before the grants row is read, even if that row then refuses the user: the entry
    // vouches for the token alone, and the row is read again on the next hit.
    verified_.Add(token, VerifiedTokens::Cloud{*cloud, kid, keyRaw}, now());
    return applyTwoSourceRule(ctx, *cloud);
  }
  if (auto local = orvoauth::VerifyLocalSession(token, selfKey_, audience_, audience_, now())) {
    verified_.Add(token, *local, now());
    return applyTwoSourceRuleLocal(ctx, *local);
  }
  // The local attempt's error is never reported: an expired local token is merely unauthorized.
  if (cloud.error().Is(orvoauth::ErrTokenExpired)) return fail(ErrTokenExpired);
  return fail(ErrUnauthorized, cloud.error().Message());
}

// The grants row wins over the grant inside the token, which counts only when no row exists.
base::Result<Principal> Verifier::applyTwoSourceRule(const base::Context& ctx,
                                                     const orvoauth::ServerScopedClaims& claims) {
  const std::string& user = claims.Registered.Subject;
  auto row = store_.GrantForPrincipal(ctx, user);
  // Two levels: an error means the store failed, while an empty value means the user has no row.
  // Only the latter may fall back to the token.
  if (!row) return std::unexpected(row.error());
  Principal p;
  p.UserID = user;
  p.DeviceID = claims.DeviceID;
  if (*row) {
    // A revoked row refuses outright; treating it like a missing one would let the token's
    // embedded grant bring the access back.
    if ((*row)->Revoked) return fail(ErrForbidden);
    auto allowed = (*row)->AllowedLibraries();
    if (!allowed) return std::unexpected(allowed.error());
    p.Role = (*row)->UserType;
    p.Allowed = std::move(*allowed);
    p.GrantInDB = true;
    return p;
  }
  const orvoauth::Grant& grant = claims.Grant;
  log_.Debug(
      fmt::format("Auth: no grants row for user {} \xE2\x80\x94 honoring the token's embedded {} grant and "
                  "requesting a re-sync",
                  user, grant.Role));
  p.Role = grant.Role;
  // Allowed stays nullopt, meaning every library, only when the grant says All. A grant with
  // neither All nor a list becomes an empty list, which allows none.
  if (!grant.LibraryIDs.All) p.Allowed = grant.LibraryIDs.IDs.value_or(std::vector<int64_t>{});
  RequestGrantsSync();
  return p;
}

base::Result<Principal> Verifier::applyTwoSourceRuleLocal(const base::Context& ctx,
                                                          const orvoauth::LocalSessionClaims& claims) {
  const std::string& user = claims.Registered.Subject;
  auto row = store_.GrantForPrincipal(ctx, user);
  if (!row) return std::unexpected(row.error());
  // A local session token has no embedded grant to fall back on, so a missing row refuses just as
  // a revoked one does.
  if (!*row || (*row)->Revoked) return fail(ErrForbidden);
  auto allowed = (*row)->AllowedLibraries();
  if (!allowed) return std::unexpected(allowed.error());
  Principal p;
  p.UserID = user;
  p.DeviceID = claims.DeviceID;
  p.Role = (*row)->UserType;
  p.Allowed = std::move(*allowed);
  p.FromLocal = true;
  p.GrantInDB = true;
  return p;
}

base::Result<MintedToken> Verifier::ExchangeLocalToken(const base::Context& ctx, std::string_view cloudToken,
                                                       std::chrono::nanoseconds grace) {
  // Since expiry is ignored here, the grants row below decides whether the user still has access.
  auto claims = orvoauth::VerifyServerScopedIgnoreExpiry(
      cloudToken, [this](std::string_view kid) { return jwks_.Key(kid); }, cloudIssuer_, audience_);
  if (!claims) return fail(ErrUnauthorized, claims.error().Message());
  const std::string& user = claims->Registered.Subject;
  auto row = store_.GrantForPrincipal(ctx, user);
  if (!row) return std::unexpected(row.error());
  if (!*row || (*row)->Revoked) {
    log_.Debug(fmt::format("Auth: local-token exchange refused for user {} \xE2\x80\x94 no live grant", user));
    return fail(ErrForbidden);
  }
  // Only shared users are bound to recent cloud contact; other user types may exchange however
  // long the cloud has been silent.
  if ((*row)->UserType == "shared") {
    auto since = SinceCloudOK();
    // Compares the exact duration, while the log rounds to minutes: with a grace of 24 hours, 24
    // hours and 20 seconds is refused though both print alike.
    if (since > grace) {
      auto rounded = std::chrono::round<std::chrono::minutes>(since);
      log_.Debug(
          fmt::format("Auth: local-token exchange refused for shared user {} \xE2\x80\x94 the cloud has been "
                      "unreachable for {}, past the {} grace",
                      user, base::FormatDuration(rounded), base::FormatDuration(grace)));
      return fail(ErrForbidden);
    }
  }
  log_.Debug(fmt::format("Auth: local-token exchange for user {} (device {})", user, claims->DeviceID));
  return MintLocalSession(user, claims->DeviceID, ExchangedSessionLifetime);
}

base::Result<MintedToken> Verifier::MintLocalSession(std::string_view userID, std::string_view deviceID,
                                                     std::chrono::nanoseconds lifetime) {
  Time issued = now();
  // The cast cuts the lifetime to the clock's own tick, which may be coarser than a nanosecond.
  Time expires = issued + std::chrono::duration_cast<Time::duration>(lifetime);
  orvoauth::LocalSessionClaims c;
  c.Registered = mintedClaims(userID, issued, expires);
  c.DeviceID = deviceID;
  // Signed with the server's private key, so VerifyBearer can check it with selfKey_ and needs no
  // key set from the cloud.
  auto token = orvoauth::SignEdDSA(c, id_.privateKey, "");
  if (!token) return std::unexpected(token.error());
  log_.Debug(fmt::format("Auth: minted a local session token for user {} (device {}), expires {}", userID, deviceID,
                         base::FormatRFC3339(unixSeconds(expires))));
  return MintedToken{std::move(*token), expires};
}

base::Result<MintedToken> Verifier::MintAssetToken(std::string_view userID, std::string_view scope) {
  Time issued = now();
  Time expires = issued + std::chrono::duration_cast<Time::duration>(assetLifetime(scope));
  orvoauth::AssetClaims c;
  c.Registered = mintedClaims(userID, issued, expires);
  c.Scope = scope;
  auto token = orvoauth::SignHS256(c, assetSecret());
  if (!token) return std::unexpected(token.error());
  log_.Verbose(fmt::format("Auth: minted a {} token for user {}", scope, userID));
  return MintedToken{std::move(*token), expires};
}

base::Result<std::string> Verifier::VerifyAssetToken(std::string_view token, std::string_view scope) {
  if (!claimed()) return fail(ErrUnauthorized, "server is not claimed");
  auto claims = orvoauth::VerifyAsset(token, assetSecret(), audience_, audience_, now());
  if (!claims) {
    if (claims.error().Is(orvoauth::ErrTokenExpired)) return fail(ErrTokenExpired);
    return fail(ErrUnauthorized, claims.error().Message());
  }
  // A genuine token for another scope is forbidden, not unauthorized: one minted for "diag" does
  // not open "assets".
  if (claims->Scope != scope) return fail(ErrForbidden);
  return std::move(claims->Registered.Subject);
}

}  // namespace orvo::auth
