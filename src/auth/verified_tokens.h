// Bearer tokens whose signature and claims were already checked, by their exact text, so that a
// client's every request does not pay for a signature check. An entry serves only within its
// token's own validity (not before "nbf", before "exp"); what may change meanwhile (the grants
// row, the key set, whether the server is claimed) the Verifier still looks at on every request.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "orvoauth/claims.h"

namespace orvo::auth {

class VerifiedTokens {
 public:
  using Time = std::chrono::system_clock::time_point;

  // What a verification established: a cloud token's claims with the key id and raw key that
  // verified it, or a local session token's claims.
  struct Cloud {
    orvoauth::ServerScopedClaims claims;
    std::string kid;
    std::string keyRaw;
  };
  using Entry = std::variant<Cloud, orvoauth::LocalSessionClaims>;

  // capacity: the most tokens kept; past it, the expired ones go first, then any.
  explicit VerifiedTokens(std::size_t capacity) : capacity_(capacity) {}

  // The entry of token, while now lies within the token's validity; nullptr otherwise.
  std::shared_ptr<const Entry> Find(std::string_view token, Time now) const;
  void Add(std::string_view token, Entry entry, Time now);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, std::shared_ptr<const Entry>, Hash, std::equal_to<>>;

  const std::size_t capacity_;
  mutable std::mutex mu_;
  Map entries_;
};

}  // namespace orvo::auth
