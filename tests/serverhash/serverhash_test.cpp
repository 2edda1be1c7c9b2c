#include "serverhash/serverhash.h"

#include <gtest/gtest.h>

using namespace orvo::serverhash;

// The JWK of the public key of RFC 8032's first test seed; the expected hash was computed
// outside this code base from the rule (canonical JSON, SHA-256, lower-case base32, 26 chars).
const Table kJWK = {{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"}};

TEST(ServerHash, CanonicalJSONSortsKeysWithoutSpaces) {
  EXPECT_EQ(*Canonical(kJWK), R"({"crv":"Ed25519","kty":"OKP","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})");
  EXPECT_EQ(*Canonical({{"b", "<&>"}, {"a", "é"}, {"B", ""}}), R"({"B":"","a":"é","b":"<&>"})");
}

TEST(ServerHash, HashMatchesVectors) {
  EXPECT_EQ(*Hash(kJWK), "sd5mv7vjwfkwngcub5ymael2el");
  EXPECT_EQ(*Hash({{"b", "<&>"}, {"a", "é"}}), "qc6kpp4ohs35lrcdktzxazdkxv");
}
