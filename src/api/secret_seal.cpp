/*
 * Encrypts short secrets into printable text and back with AES-256-GCM, under one key kept in a
 * file. Seal and Unseal both get the key from key(), which caches it under a mutex after the first
 * use; only Seal may create the file. The sealed text carries its own nonce and tag, so the key
 * file is all that is needed to open it.
 */
#include "api/secret_seal.h"

#include <openssl/evp.h>

#include <filesystem>
#include <memory>

#include "base/encoding.h"
#include "base/files.h"
#include "base/random.h"
#include "base/text.h"

namespace orvo::api {

namespace {

constexpr std::size_t KeyBytes = 32;
constexpr std::size_t NonceBytes = 12;
constexpr std::size_t TagBytes = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

// Returns a copy, so callers use the key after the lock is released. The lock also covers creating
// the file, so two first Seals cannot each write a key. Failures are not cached, and the next call
// tries again.
base::Result<std::string> SecretSealer::key(bool create) {
  std::lock_guard lock(mu_);
  if (key_) return *key_;
  std::error_code ec;
  if (!std::filesystem::exists(keyPath_, ec)) {
    // A fresh key could not open an existing value, so Unseal gets an error here.
    if (!create) return base::Fail("sealed preference key " + keyPath_ + " is missing");
    auto fresh = base::RandomBytes(KeyBytes);
    if (!fresh) return std::unexpected(fresh.error());
    if (auto w = base::WriteFileAtomic(keyPath_, base::Base64Encode(*fresh) + "\n", 0600); !w)
      return std::unexpected(w.error());
    // Cached only once the file is written, so nothing is sealed under a key that a restart would
    // lose.
    key_ = *fresh;
    return *key_;
  }
  auto text = base::ReadFile(keyPath_);
  if (!text) return std::unexpected(text.error());
  auto decoded = base::Base64Decode(base::TrimSpace(*text));
  // The cipher reads 32 bytes from the pointer without knowing the length, so a short key must
  // stop here.
  if (!decoded || decoded->size() != KeyBytes) return base::Fail("sealed preference key " + keyPath_ + " is malformed");
  key_ = *decoded;
  return *key_;
}

base::Result<std::string> SecretSealer::Seal(std::string_view plain) {
  auto k = key(true);
  if (!k) return std::unexpected(k.error().Wrap("seal"));
  // GCM must not repeat a nonce under one key; a new one per call also makes equal texts seal
  // differently.
  auto nonce = base::RandomBytes(NonceBytes);
  if (!nonce) return std::unexpected(nonce.error().Wrap("seal"));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string out = *nonce;
  // Ciphertext is as long as the plain text: 5 bytes give 12 + 5 + 16 = 33, or 44 base64url
  // characters after the prefix.
  out.resize(NonceBytes + plain.size() + TagBytes);
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + NonceBytes;
  int n = 0, tail = 0;
  // The tag exists only after the final step, so it is fetched last.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(k->data()),
                         reinterpret_cast<const unsigned char*>(nonce->data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), dst, &n, reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size())) !=
          1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TagBytes, dst + plain.size()) != 1)
    return base::Fail("seal: encryption failed");
  return std::string(SealedPrefix) + base::Base64URLEncode(out);
}

base::Result<std::string> SecretSealer::Unseal(std::string_view sealed) {
  if (!IsSealed(sealed)) return base::Fail("unseal: not a sealed value");
  auto raw = base::Base64URLDecode(sealed.substr(SealedPrefix.size()));
  // An empty plain text gives exactly 28 bytes; less would make the unsigned cipherLen below wrap
  // around.
  if (!raw || raw->size() < NonceBytes + TagBytes) return base::Fail("unseal: malformed sealed value");
  auto k = key(false);
  if (!k) return std::unexpected(k.error().Wrap("unseal"));
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
  std::size_t cipherLen = raw->size() - NonceBytes - TagBytes;
  std::string plain(cipherLen, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0, tail = 0;
  std::string tag = raw->substr(NonceBytes + cipherLen);
  // The tag must be set before the final step, which compares it. Until that succeeds the
  // decrypted bytes are unverified, so plain is returned only afterwards.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(k->data()),
                         bytes) != 1 ||
      EVP_DecryptUpdate(ctx.get(), dst, &n, bytes + NonceBytes, int(cipherLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + n, &tail) != 1)
    return base::Fail("unseal: the sealed value does not open with this server's key");
  return plain;
}

}  // namespace orvo::api
