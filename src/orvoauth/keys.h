// Ed25519 keys as tokens are signed and checked with them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

struct evp_pkey_st;

namespace orvo::orvoauth {

// An Ed25519 public key, prepared once for any number of concurrent verifications.
class PublicKey {
 public:
  // A key from its 32 raw bytes.
  static base::Result<PublicKey> FromRaw(std::string_view raw);

  std::string_view Raw() const { return {reinterpret_cast<const char*>(raw_.data()), raw_.size()}; }
  // Whether signature is this key's Ed25519 signature of message.
  bool Verify(std::string_view message, std::string_view signature) const;

 private:
  std::array<uint8_t, 32> raw_{};
  std::shared_ptr<evp_pkey_st> key_;
};

// An Ed25519 private key in its 64-byte form: the 32-byte seed, then the public key.
using PrivateKey = std::span<const uint8_t, 64>;

// Key id to key, as a key set publishes them.
using KeyTable = std::map<std::string, PublicKey, std::less<>>;

// The key a token's "kid" names; nullopt when the lookup does not know it.
using KeyLookup = std::function<std::optional<PublicKey>(std::string_view kid)>;

}  // namespace orvo::orvoauth
