// The sealed form of secret preferences: AES-256-GCM under a key file of the identity folder, so
// that copies of the database (backups, diagnostics) hold only ciphertext.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvo::api {

// Marks a sealed value; plain text never starts with it in practice, and the hook that reads the
// row uses text without it as it stands.
inline constexpr std::string_view SealedPrefix = "orvo-sealed:v1:";

class SecretSealer {
 public:
  // keyPath: the key file (base64 of 32 random bytes, mode 0600), created at the first Seal.
  explicit SecretSealer(std::string keyPath) : keyPath_(std::move(keyPath)) {}

  // The prefix, then unpadded base64url of nonce, ciphertext and tag.
  base::Result<std::string> Seal(std::string_view plain);
  // The plain text of a sealed value; fails when the key is missing or the value was altered.
  base::Result<std::string> Unseal(std::string_view sealed);
  static bool IsSealed(std::string_view text) { return text.starts_with(SealedPrefix); }

 private:
  // The key, read or (when create) made on first use.
  base::Result<std::string> key(bool create);

  std::string keyPath_;
  std::mutex mu_;
  std::optional<std::string> key_;
};

}  // namespace orvo::api
