// Ed25519 key pairs from fixed seeds, for signing test tokens.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "orvoauth/keys.h"

namespace orvo::orvoauth::testing {

struct TestKey {
  std::array<uint8_t, 64> privateKey{};  // seed, then public key
  PublicKey publicKey;

  // The key pair whose seed is 32 bytes of the given value.
  static TestKey FromSeed(uint8_t fill) {
    TestKey k;
    std::memset(k.privateKey.data(), fill, 32);
    EVP_PKEY* p = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, k.privateKey.data(), 32);
    size_t len = 32;
    if (!p || EVP_PKEY_get_raw_public_key(p, k.privateKey.data() + 32, &len) != 1) throw std::runtime_error("keygen");
    EVP_PKEY_free(p);
    k.publicKey = *PublicKey::FromRaw(std::string(reinterpret_cast<const char*>(k.privateKey.data() + 32), 32));
    return k;
  }
};

}  // namespace orvo::orvoauth::testing
