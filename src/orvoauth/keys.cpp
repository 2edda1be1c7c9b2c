/*
 * Builds an Ed25519 public key from raw bytes and checks signatures with it. FromRaw hands
 * OpenSSL's key object to a shared pointer, so copies of a PublicKey share it and the last one
 * frees it.
 */
#include "orvoauth/keys.h"

#include <openssl/evp.h>

#include <cstring>

namespace orvo::orvoauth {

base::Result<PublicKey> PublicKey::FromRaw(std::string_view raw) {
  PublicKey k;
  if (raw.size() != k.raw_.size()) return base::Fail("orvoauth: an Ed25519 public key has 32 bytes");
  std::memcpy(k.raw_.data(), raw.data(), raw.size());
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, k.raw_.data(), k.raw_.size());
  if (!key) return base::Fail("orvoauth: OpenSSL refused an Ed25519 public key");
  k.key_ = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  return k;
}

bool PublicKey::Verify(std::string_view message, std::string_view signature) const {
  // A default-constructed PublicKey holds no key object and so verifies nothing.
  if (!key_ || signature.size() != 64) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  // OpenSSL may report errors with values other than 0, so only 1 counts as success.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key_.get()) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace orvo::orvoauth
