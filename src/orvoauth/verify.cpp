/*
 * Verifies and signs the tokens of this namespace. Verification runs in a fixed order: open splits
 * the token, pins the algorithm and decodes the claims, then the signature is checked, and only
 * then are the claims compared with what the caller expects. Claims are decoded before they are
 * proven, so they must not leave this code until the signature has passed. Signing turns the
 * claims into JSON, signs the encoded text and joins the two.
 */
#include "orvoauth/verify.h"

#include <fmt/format.h>
#include <algorithm>

#include "base/text.h"
#include "orvoauth/jws.h"

namespace orvo::orvoauth {

namespace {

// The message is the sentinel's text, followed by ": " and the detail if there is one. The
// sentinel's address goes along so that callers can recognise the condition without reading the
// message.
std::unexpected<base::Error> fail(const base::Sentinel& s, std::string_view detail = {}) {
  std::string msg(s.text);
  if (!detail.empty()) msg += ": " + std::string(detail);
  return std::unexpected(base::Error(std::move(msg), &s));
}

// The match is exact, and an empty audience list matches nothing.
bool containsAudience(const RegisteredClaims& r, std::string_view audience) {
  return std::find(r.Audience.begin(), r.Audience.end(), audience) != r.Audience.end();
}

// Expiry (required, no leeway: expired from the very second named), not-before, audience and
// issuer, in this order.
base::Result<void> checkClaims(const RegisteredClaims& r, std::string_view issuer, std::string_view audience,
                               Time now) {
  // A token whose "exp" is second S is expired from S.000.
  if (!r.ExpiresAt) return fail(ErrMissingClaim, "exp");
  // The first failing check decides the error: a token that is both expired and meant for another
  // audience reports ErrTokenExpired.
  if (!BeforeSecond(now, *r.ExpiresAt)) return fail(ErrTokenExpired);
  // With "nbf" at second 100, a now of 99.999 is too early and 100.000 is accepted.
  if (r.NotBefore && BeforeSecond(now, *r.NotBefore)) return fail(ErrTokenNotValidYet);
  if (!containsAudience(r, audience)) return fail(ErrInvalidAudience);
  if (r.Issuer != issuer) return fail(ErrInvalidIssuer);
  return {};
}

// Splits the token, pins its algorithm and decodes its claims; no key has been touched yet.
template <class Claims>
base::Result<std::pair<jws::Parsed, Claims>> open(std::string_view token, std::string_view alg) {
  // The signingInput in the result still points into token, so the caller's text must stay alive
  // until the signature is checked.
  auto parsed = jws::Parse(token);
  if (!parsed) return std::unexpected(parsed.error());
  // The comparison is exact, so an "HS256" token given to an EdDSA verifier ends here, as does one
  // with an empty "alg".
  if (parsed->alg != alg) return fail(ErrAlgorithm, base::Quote(parsed->alg));
  Claims claims;
  // Claims that do not decode are reported as a malformed token even if the signature would have
  // failed as well.
  if (auto r = DecodeClaims(parsed->payload, claims); !r) return fail(ErrTokenMalformed, r.error().Message());
  return std::pair{std::move(*parsed), std::move(claims)};
}

base::Result<ServerScopedClaims> openCloud(std::string_view token, const KeyLookup& lookup) {
  auto opened = open<ServerScopedClaims>(token, "EdDSA");
  if (!opened) return std::unexpected(opened.error());
  const jws::Parsed& p = opened->first;
  // The "kid" is still unproven here; it only selects among the keys that the lookup is willing to
  // return.
  auto key = lookup(p.kid);
  if (!key)
    return std::unexpected(base::Error(std::string(ErrUnknownKid.text) + ": " + base::Quote(p.kid), &ErrUnknownKid));
  // The signed text includes the header, so a changed "kid" or "alg" breaks the signature too.
  if (!key->Verify(p.signingInput, p.signature)) return fail(ErrSignatureInvalid);
  return std::move(opened->second);
}

template <class Claims>
base::Result<std::string> signEdDSA(const Claims& claims, PrivateKey key, std::string_view kid) {
  // The same string is signed and joined, since the signature holds only for exactly these bytes.
  std::string input = jws::SigningInput("EdDSA", kid, ClaimsJSON(claims));
  auto sig = jws::SignEd25519(input, key);
  if (!sig) return std::unexpected(sig.error());
  return jws::Join(input, *sig);
}

}  // namespace

base::Result<ServerScopedClaims> VerifyServerScoped(std::string_view token, const KeyLookup& lookup,
                                                    std::string_view issuer, std::string_view audience, Time now) {
  auto claims = openCloud(token, lookup);
  if (!claims) return claims;
  // Claims are compared only after openCloud has checked the signature, so a forged token reports
  // its signature and not its expiry.
  if (auto r = checkClaims(claims->Registered, issuer, audience, now); !r) return std::unexpected(r.error());
  return claims;
}

base::Result<ServerScopedClaims> VerifyServerScopedIgnoreExpiry(std::string_view token, const KeyLookup& lookup,
                                                                std::string_view issuer, std::string_view audience) {
  // Algorithm, key id and signature are checked as usual; leaving out checkClaims is what drops
  // the "exp" and "nbf" tests.
  auto claims = openCloud(token, lookup);
  if (!claims) return claims;
  const RegisteredClaims& r = claims->Registered;
  // These two errors name the found and wanted values and are given no sentinel, unlike the ones
  // from checkClaims.
  if (r.Issuer != issuer)
    return base::Fail(fmt::format("orvoauth: issuer {}, want {}", base::Quote(r.Issuer), base::Quote(issuer)));
  if (!containsAudience(r, audience))
    return base::Fail(
        fmt::format("orvoauth: audience {} does not include {}", base::FormatList(r.Audience), base::Quote(audience)));
  return claims;
}

base::Result<LocalSessionClaims> VerifyLocalSession(std::string_view token, const PublicKey& key,
                                                    std::string_view issuer, std::string_view audience, Time now) {
  auto opened = open<LocalSessionClaims>(token, "EdDSA");
  if (!opened) return std::unexpected(opened.error());
  // The key comes from the caller, so the token's "kid" plays no part.
  if (!key.Verify(opened->first.signingInput, opened->first.signature)) return fail(ErrSignatureInvalid);
  if (auto r = checkClaims(opened->second.Registered, issuer, audience, now); !r) return std::unexpected(r.error());
  return std::move(opened->second);
}

base::Result<AssetClaims> VerifyAsset(std::string_view token, std::string_view secret, std::string_view issuer,
                                      std::string_view audience, Time now) {
  auto opened = open<AssetClaims>(token, "HS256");
  if (!opened) return std::unexpected(opened.error());
  // The MAC is computed again over the received text and compared as raw bytes; a signature of
  // another length is refused.
  if (!jws::EqualMAC(jws::HMACSHA256(opened->first.signingInput, secret), opened->first.signature))
    return fail(ErrSignatureInvalid);
  if (auto r = checkClaims(opened->second.Registered, issuer, audience, now); !r) return std::unexpected(r.error());
  return std::move(opened->second);
}

base::Result<std::string> SignEdDSA(const ServerScopedClaims& claims, PrivateKey key, std::string_view kid) {
  return signEdDSA(claims, key, kid);
}

base::Result<std::string> SignEdDSA(const LocalSessionClaims& claims, PrivateKey key, std::string_view kid) {
  return signEdDSA(claims, key, kid);
}

base::Result<std::string> SignHS256(const AssetClaims& claims, std::string_view secret) {
  // The empty kid keeps that member out of the header, since VerifyAsset takes its secret from the
  // caller.
  std::string input = jws::SigningInput("HS256", "", ClaimsJSON(claims));
  return jws::Join(input, jws::HMACSHA256(input, secret));
}

}  // namespace orvo::orvoauth
