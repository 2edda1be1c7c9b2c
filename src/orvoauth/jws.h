// The compact serialization of a signed token (header.payload.signature in unpadded base64url),
// below the claims: splitting, signing and the two signature algorithms.
#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "orvoauth/keys.h"

namespace orvo::orvoauth::jws {

struct Parsed {
  std::string alg;  // the header's "alg"
  std::string kid;  // the header's "kid"; "" when absent or not a text
  boost::json::object payload;
  std::string_view signingInput;  // header and payload as they stand in the token
  std::string signature;
};

// Splits and decodes a token without checking its signature; ErrTokenMalformed on failure, and
// for a header that names critical extensions (none is understood).
base::Result<Parsed> Parse(std::string_view token);

// header.payload with the header {"alg", "typ": "JWT"[, "kid"]}, ready for its signature.
std::string SigningInput(std::string_view alg, std::string_view kid, const boost::json::object& payload);
// signingInput "." base64url(signature).
std::string Join(std::string_view signingInput, std::string_view signature);

base::Result<std::string> SignEd25519(std::string_view message, PrivateKey key);
std::string HMACSHA256(std::string_view message, std::string_view secret);
// Constant-time comparison of two MACs.
bool EqualMAC(std::string_view a, std::string_view b);

}  // namespace orvo::orvoauth::jws
