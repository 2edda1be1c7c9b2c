/*
 * Draws, keeps and checks the setup secrets under one mutex. Filing a request and claiming with a
 * code each store a secret, and the opener given to the check picks which of the two must match.
 */
#include "api/setup_secrets.h"

#include <openssl/crypto.h>

#include "base/encoding.h"
#include "base/random.h"

namespace orvo::api {

namespace {

// Compared in constant time: the secret guards the owner token.
bool sameSecret(const std::string& a, const std::string& b) {
  // An unset secret is empty and must match nothing, not even an empty given one; CRYPTO_memcmp
  // reads the same length from both sides, so sizes are compared first.
  return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::optional<std::string> SetupSecrets::New() {
  auto bytes = base::RandomBytes(32);
  if (!bytes) return std::nullopt;
  return base::Base64URLEncode(*bytes);
}

std::optional<std::string> SetupSecrets::FileRequest(const std::string& requestID) {
  std::lock_guard lock(mu_);
  if (requestID_ == requestID) return std::string();
  auto secret = New();
  if (!secret) return std::nullopt;
  // Reached only with a fresh secret in hand, so a failed draw leaves the former request and its
  // secret in place.
  requestID_ = requestID;
  requestSecret_ = *secret;
  return secret;
}

void SetupSecrets::ClaimedWithCode(std::string secret) {
  std::lock_guard lock(mu_);
  requestID_.clear();
  requestSecret_.clear();
  claimSecret_ = std::move(secret);
}

bool SetupSecrets::Opens(const std::string& opener, const std::string& given) const {
  std::lock_guard lock(mu_);
  return opener.empty() ? sameSecret(claimSecret_, given) : opener == requestID_ && sameSecret(requestSecret_, given);
}

void SetupSecrets::Forget() {
  std::lock_guard lock(mu_);
  requestID_.clear();
  requestSecret_.clear();
  claimSecret_.clear();
}

}  // namespace orvo::api
