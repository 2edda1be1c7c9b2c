/*
 * Turns a table of texts into sorted one-line JSON, hashes those bytes and keeps a base32 prefix,
 * so equal tables give equal names.
 */
#include "serverhash/serverhash.h"

#include <openssl/sha.h>

#include <boost/json.hpp>

#include "base/encoding.h"
#include "base/json.h"

namespace orvo::serverhash {

namespace {
// Each base32 character holds 5 bits, so 26 of them keep the first 130 of the digest's 256 bits.
constexpr std::size_t kHashLen = 26;
}

base::Result<std::string> Canonical(const Table& table) {
  boost::json::object o;
  for (const auto& [k, v] : table) o[k] = v;
  return base::WriteJSON(o, /*sortKeys=*/true);
}

base::Result<std::string> Hash(const Table& table) {
  auto canon = Canonical(table);
  if (!canon) return base::Fail(canon.error());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(canon->data()), canon->size(), digest);
  std::string b32 = base::Base32LowerEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  return b32.substr(0, kHashLen);
}

}  // namespace orvo::serverhash
