// The server's permanent identity: server id, Ed25519 signing key and asset-token secret, kept in
// the identity folder and created on the first start.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "serverhash/serverhash.h"

namespace orvo::identity {

// Immutable after Load; shared by reference and read without a lock.
struct Identity {
  std::string serverID;                   // the text of server-id, trimmed, as it stands
  std::array<uint8_t, 64> privateKey{};   // Ed25519: 32-byte seed, then the 32-byte public key
  std::array<uint8_t, 32> assetSecret{};  // HMAC key of the asset tokens

  // The public half of privateKey.
  std::string_view PublicKey() const;
  // The public key as an OKP/Ed25519 JSON Web Key: "kty", "crv" and "x" (unpadded base64url).
  serverhash::Table PublicJWK() const;
  // The server hash of PublicJWK: 26 lower-case base32 characters.
  base::Result<std::string> ServerHash() const;
};

// Reads or creates server.key, server-id and asset.secret (each 0600) in dir, in this
// order, validating each before the next.
base::Result<Identity> Load(const std::string& dir);

}  // namespace orvo::identity
