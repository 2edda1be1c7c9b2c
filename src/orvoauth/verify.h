// Signing and verifying the three token kinds. Each kind has its algorithm pinned: the token
// header's "alg" is checked before any key is looked up, so no token chooses how it is checked.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "orvoauth/claims.h"
#include "orvoauth/keys.h"

namespace orvo::orvoauth {

using Time = std::chrono::system_clock::time_point;

// The token names a key id that the lookup does not know; the error reads
// `orvoauth: unknown kid: "<kid>"`.
inline constexpr base::Sentinel ErrUnknownKid{"orvoauth: unknown kid"};
// The conditions a verification fails on, recognised by identity.
inline constexpr base::Sentinel ErrTokenMalformed{"orvoauth: token is malformed"};
inline constexpr base::Sentinel ErrAlgorithm{"orvoauth: token is signed with an algorithm not accepted here"};
inline constexpr base::Sentinel ErrSignatureInvalid{"orvoauth: token signature is invalid"};
inline constexpr base::Sentinel ErrTokenExpired{"orvoauth: token is expired"};
inline constexpr base::Sentinel ErrTokenNotValidYet{"orvoauth: token is not valid yet"};
inline constexpr base::Sentinel ErrMissingClaim{"orvoauth: token is missing a required claim"};
inline constexpr base::Sentinel ErrInvalidAudience{"orvoauth: token has an invalid audience"};
inline constexpr base::Sentinel ErrInvalidIssuer{"orvoauth: token has an invalid issuer"};

// A cloud token: EdDSA with the key its "kid" names (an absent "kid" is looked up as ""),
// "exp" present and after now (no leeway), "nbf" when present not after now, "aud" containing
// audience, "iss" equal to issuer.
base::Result<ServerScopedClaims> VerifyServerScoped(std::string_view token, const KeyLookup& lookup,
                                                    std::string_view issuer, std::string_view audience,
                                                    Time now = std::chrono::system_clock::now());
// The same without any time check; the issuer is checked before the audience.
base::Result<ServerScopedClaims> VerifyServerScopedIgnoreExpiry(std::string_view token, const KeyLookup& lookup,
                                                                std::string_view issuer, std::string_view audience);

// A local session token: EdDSA with key whatever the "kid", the checks of VerifyServerScoped.
base::Result<LocalSessionClaims> VerifyLocalSession(std::string_view token, const PublicKey& key,
                                                    std::string_view issuer, std::string_view audience, Time now);
// An asset token: HS256 with secret whatever the "kid", the checks of VerifyServerScoped.
base::Result<AssetClaims> VerifyAsset(std::string_view token, std::string_view secret, std::string_view issuer,
                                      std::string_view audience, Time now);

// Compact tokens with the header {"alg", "typ": "JWT"} and "kid" only when kid is not empty.
base::Result<std::string> SignEdDSA(const ServerScopedClaims& claims, PrivateKey key, std::string_view kid);
base::Result<std::string> SignEdDSA(const LocalSessionClaims& claims, PrivateKey key, std::string_view kid);
base::Result<std::string> SignHS256(const AssetClaims& claims, std::string_view secret);

}  // namespace orvo::orvoauth
