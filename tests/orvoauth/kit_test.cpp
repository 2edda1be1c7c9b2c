// The token kit on its own: library lists, key-set parsing, signing and the checks of each token
// kind, with keys and clocks the tests choose.
#include <gtest/gtest.h>

#include <cstdint>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/encoding.h"
#include "orvoauth/claims.h"
#include "orvoauth/jwks.h"
#include "orvoauth/library_ids.h"
#include "orvoauth/verify.h"
#include "test_keys.h"

namespace orvo::orvoauth {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::TestKey;

// Compared as whole strings by the checks; even a trailing slash on the issuer makes a different
// one.
constexpr const char* Issuer = "https://cloud.test";
constexpr const char* Audience = "os:server-1";
// A fixed instant, passed into each check that needs a time, so the results do not depend on the
// real clock.
const Time Now = Time(std::chrono::seconds(1800000000));

std::string b64(std::string_view s) { return base::Base64URLEncode(s); }
// The bare bytes of the public key, which is what the x member of a key entry carries in
// base64url.
std::string rawOf(const TestKey& k) { return std::string(k.publicKey.Raw()); }

// Three forms are read: "*" allows every library, a list allows only its members, and an empty
// list or null allows none. Text is matched exactly, so "*" with spaces around it is refused, as
// are fractions and numbers written as text.
TEST(LibraryIDs, ReadWriteAndAllow) {
  auto all = ParseLibraryIDs(json::parse(R"("*")"));
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->All);
  EXPECT_TRUE(all->Allows(42));
  EXPECT_EQ(json::serialize(LibraryIDsJSON(*all)), R"("*")");

  for (const char* none : {"[]", "null"}) {
    auto ids = ParseLibraryIDs(json::parse(none));
    ASSERT_TRUE(ids) << none;
    EXPECT_FALSE(ids->All);
    EXPECT_FALSE(ids->Allows(1)) << none;
  }
  // Null leaves the list unset instead of empty, but writing an unset list gives [], so null does
  // not survive a round trip.
  EXPECT_FALSE(ParseLibraryIDs(json::parse("null"))->IDs.has_value());
  EXPECT_EQ(json::serialize(LibraryIDsJSON(LibraryIDs{})), "[]");

  auto some = ParseLibraryIDs(json::parse("[3, 7]"));
  ASSERT_TRUE(some);
  EXPECT_TRUE(some->Allows(3));
  EXPECT_TRUE(some->Allows(7));
  EXPECT_FALSE(some->Allows(5));
  EXPECT_EQ(json::serialize(LibraryIDsJSON(*some)), "[3,7]");

  for (const char* bad : {R"("all")", R"(" * ")", "[1.5]", R"(["3"])", "{}", "true"})
    EXPECT_FALSE(ParseLibraryIDs(json::parse(bad))) << bad;
}

// One key entry as JSON text; the values go in unchecked, so tests can build bad entries too.
std::string jwk(std::string_view kty, std::string_view crv, std::string_view x, std::string_view kid) {
  return json::serialize(json::object{{"kty", kty}, {"crv", crv}, {"x", x}, {"kid", kid}});
}

// Keys of other kinds are skipped without an error, so a set may mix them as long as one Ed25519
// key is left.
TEST(ParseJWKS, KeepsOnlyEd25519Keys) {
  TestKey a = TestKey::FromSeed(1);
  std::string rsa = R"({"kty":"RSA","n":"AQAB","e":"AQAB","kid":"r1"})";
  auto keys = ParseJWKS(R"({"keys":[)" + rsa + "," + jwk("OKP", "Ed25519", b64(rawOf(a)), "k1") + "]}");
  ASSERT_TRUE(keys) << keys.error().Message();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->at("k1").Raw(), a.publicKey.Raw());

  // Case matters in kty and crv; a later key with the same id replaces an earlier one.
  TestKey b = TestKey::FromSeed(2);
  // The "okp" entry is skipped like a foreign key and k0 never appears. Two entries share k1, so
  // the result holds one key, the bytes of b.
  keys =
      ParseJWKS(R"({"keys":[)" + jwk("okp", "Ed25519", b64(rawOf(a)), "k0") + "," +
                jwk("OKP", "Ed25519", b64(rawOf(a)), "k1") + "," + jwk("OKP", "Ed25519", b64(rawOf(b)), "k1") + "]}");
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->at("k1").Raw(), b.publicKey.Raw());
}

// Unlike a foreign key, an Ed25519 entry with a bad x or no id fails the whole set, even with a
// good key beside it. The padded case holds 32 proper bytes, but standard base64 ends them with an
// equals sign, which base64url without padding does not take.
TEST(ParseJWKS, ABadKeyRejectsTheWholeSet) {
  std::string good = jwk("OKP", "Ed25519", b64(rawOf(TestKey::FromSeed(1))), "good");
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      {R"({"keys":[)" + good + "," + jwk("OKP", "Ed25519", b64(std::string(31, 'x')), "short") + "]}",
       R"(orvoauth: jwk "short": x is 31 bytes, want 32)"},
      {R"({"keys":[)" + jwk("OKP", "Ed25519", base::Base64Encode(std::string(32, 'x')), "padded") + "]}",
       R"(orvoauth: jwk "padded": bad x: illegal base64url data)"},
      {R"({"keys":[)" + jwk("OKP", "Ed25519", b64(std::string(32, 'x')), "") + "]}", "orvoauth: jwk missing kid"},
      {R"({"keys":[{"kty":"RSA","kid":"r"}]})", "orvoauth: jwks contains no Ed25519 keys"},
      {R"({"keys":[]})", "orvoauth: jwks contains no Ed25519 keys"},
  };
  for (const auto& c : cases) {
    auto keys = ParseJWKS(c.doc);
    ASSERT_FALSE(keys) << c.doc;
    EXPECT_EQ(keys.error().Message(), c.want);
  }
  // These fail on their shape, before the keys are looked at one by one, and share the parse
  // prefix. A number as kty counts as bad shape too, not as a foreign key.
  for (const char* notASet : {"", "[]", R"({"keys":5})", R"({"keys":[{"kty":1}]})"}) {
    auto keys = ParseJWKS(notASet);
    ASSERT_FALSE(keys) << notASet;
    EXPECT_TRUE(keys.error().Message().starts_with("orvoauth: parse jwks: ")) << keys.error().Message();
  }
}

// Fixture: one cloud key "k1", tokens signed with it, checked at Now.
class Tokens : public ::testing::Test {
 protected:
  // Made from a fixed seed, so each run signs with the same key.
  TestKey key = TestKey::FromSeed(7);
  // Counts key lookups, so a test can show that a token was refused before any key was asked for.
  int lookups = 0;
  // Knows k1 alone and answers nullopt for any other id. It captures the fixture, so it is valid
  // only as long as the test runs.
  KeyLookup lookup = [this](std::string_view kid) -> std::optional<PublicKey> {
    ++lookups;
    if (kid == "k1") return key.publicKey;
    return std::nullopt;
  };

  // A set of claims that passes every check at Now: issued 60 seconds before and expiring 60
  // seconds after. The wanted audience stands second in its list, so a check that looked only at
  // the first entry would fail. Tests change one member of the copy they get.
  ServerScopedClaims claims() const {
    ServerScopedClaims c;
    c.Registered.Issuer = Issuer;
    c.Registered.Subject = "user-1";
    c.Registered.Audience = {"other", Audience};
    c.Registered.IssuedAt = 1800000000 - 60;
    c.Registered.ExpiresAt = 1800000000 + 60;
    c.DeviceID = "dev-1";
    c.Grant.Role = "household";
    c.Grant.LibraryIDs.IDs = std::vector<int64_t>{3, 7};
    c.GrantVersion = 4;
    return c;
  }
  // Signing is expected to succeed; the result is unwrapped without a check.
  std::string sign(const ServerScopedClaims& c, std::string_view kid = "k1") const {
    return *SignEdDSA(c, key.privateKey, kid);
  }
  // A token with the given header and payload and a signature of key over them.
  std::string handMade(const json::object& header, const json::object& payload) const {
    // The signature is genuine and covers exactly these bytes, so when such a token is refused,
    // the cause is its header or payload.
    std::string input = b64(json::serialize(header)) + "." + b64(json::serialize(payload));
    return input + "." + b64(signEd25519(input));
  }
  std::string signEd25519(std::string_view input) const;
};

std::string Tokens::signEd25519(std::string_view input) const {
  // Straight through OpenSSL: these tokens carry bytes the kit's own signer never writes.
  EVP_PKEY* p = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.privateKey.data(), 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // An Ed25519 signature is always 64 bytes long.
  std::string sig(64, '\0');
  size_t len = 64;
  // No digest is named because Ed25519 does its own hashing; OpenSSL wants a null type here.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, p);
  // Ed25519 signs the whole message in one call and has no way of feeding it in pieces.
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(p);
  return sig;
}

TEST_F(Tokens, SignedTokenVerifiesWithEveryMember) {
  auto got = VerifyServerScoped(sign(claims()), lookup, Issuer, Audience, Now);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Registered.Subject, "user-1");
  EXPECT_EQ(got->DeviceID, "dev-1");
  EXPECT_EQ(got->Grant.Role, "household");
  EXPECT_EQ(got->Grant.LibraryIDs.IDs, (std::vector<int64_t>{3, 7}));
  EXPECT_EQ(got->GrantVersion, 4);
}

TEST_F(Tokens, HeaderCarriesKidOnlyWhenGiven) {
  // Decodes the part before the first dot. The objects are compared by members, so their order in
  // the token does not matter.
  auto header = [](const std::string& token) {
    return json::parse(*base::Base64URLDecode(token.substr(0, token.find('.')))).as_object();
  };
  // An empty kid is left out of the header altogether and not written as an empty text.
  EXPECT_EQ(header(sign(claims(), "")), (json::object{{"alg", "EdDSA"}, {"typ", "JWT"}}));
  EXPECT_EQ(header(sign(claims(), "k1")), (json::object{{"alg", "EdDSA"}, {"kid", "k1"}, {"typ", "JWT"}}));
  // Without a kid the lookup is asked for "", which no set holds.
  auto got = VerifyServerScoped(sign(claims(), ""), lookup, Issuer, Audience, Now);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrUnknownKid));
  EXPECT_EQ(got.error().Message(), R"(orvoauth: unknown kid: "")");
}

// The header's algorithm is compared with the one the check expects before the key is looked up,
// so a token cannot choose how it is verified. The name is case-sensitive: "eddsa" fails like the
// rest, although its signature is genuine.
TEST_F(Tokens, OtherAlgorithmsFailBeforeAnyKeyLookup) {
  json::object payload = ClaimsJSON(claims());
  for (const char* alg : {"HS256", "RS256", "none", "eddsa"}) {
    // Reset in each round, so the count belongs to this token alone.
    lookups = 0;
    auto got = VerifyServerScoped(handMade({{"alg", alg}, {"kid", "k1"}, {"typ", "JWT"}}, payload), lookup, Issuer,
                                  Audience, Now);
    ASSERT_FALSE(got) << alg;
    EXPECT_TRUE(got.error().Is(ErrAlgorithm)) << got.error().Message();
    EXPECT_EQ(lookups, 0) << alg;
  }
  // An HS256 token is no asset token for an EdDSA check either way round.
  AssetClaims asset;
  // Same issuer, audience and times as the cloud token, so the refusals below can come only from
  // algorithm or secret.
  asset.Registered = claims().Registered;
  asset.Scope = "assets";
  std::string hs = *SignHS256(asset, "secret");
  EXPECT_TRUE(VerifyAsset(hs, "secret", Issuer, Audience, Now));
  EXPECT_TRUE(VerifyLocalSession(hs, key.publicKey, Issuer, Audience, Now).error().Is(ErrAlgorithm));
  EXPECT_TRUE(VerifyAsset(sign(claims()), "secret", Issuer, Audience, Now).error().Is(ErrAlgorithm));
  EXPECT_TRUE(VerifyAsset(hs, "other secret", Issuer, Audience, Now).error().Is(ErrSignatureInvalid));
}

// Each row changes one claim or the time of the check and names the one error it must give. Expiry
// is exclusive: with exp 60 seconds after Now, the token fails at Now + 60s and passes one
// nanosecond earlier. Not-before is inclusive: it passes when equal to Now. The extreme values
// would overflow if seconds were turned into nanoseconds before comparing.
TEST_F(Tokens, EachCheckFailsOnItsOwnCondition) {
  struct Case {
    const char* name;
    std::function<void(ServerScopedClaims&)> change;
    // The time handed to the check, which lets a row move the clock and leave the claims alone.
    Time at;
    const base::Sentinel* want;  // nullptr: accepted
  } cases[] = {
      {"valid", [](auto&) {}, Now, nullptr},
      {"expired from the very second", [](auto&) {}, Now + 60s, &ErrTokenExpired},
      {"one nanosecond before expiry", [](auto&) {}, Now + 60s - 1ns, nullptr},
      {"no exp", [](auto& c) { c.Registered.ExpiresAt.reset(); }, Now, &ErrMissingClaim},
      {"not valid yet", [](auto& c) { c.Registered.NotBefore = 1800000001; }, Now, &ErrTokenNotValidYet},
      {"valid from now", [](auto& c) { c.Registered.NotBefore = 1800000000; }, Now, nullptr},
      {"iat in the future is not examined", [](auto& c) { c.Registered.IssuedAt = 1900000000; }, Now, nullptr},
      // Times past the year 2262 do not fit the clock's nanoseconds; they still compare as times.
      {"exp past 2262", [](auto& c) { c.Registered.ExpiresAt = 10'000'000'000; }, Now, nullptr},
      {"exp at the last second", [](auto& c) { c.Registered.ExpiresAt = INT64_MAX; }, Now, nullptr},
      {"exp at the first second", [](auto& c) { c.Registered.ExpiresAt = INT64_MIN; }, Now, &ErrTokenExpired},
      {"nbf past 2262", [](auto& c) { c.Registered.NotBefore = 10'000'000'000; }, Now, &ErrTokenNotValidYet},
      {"nbf at the last second", [](auto& c) { c.Registered.NotBefore = INT64_MAX; }, Now, &ErrTokenNotValidYet},
      {"nbf at the first second", [](auto& c) { c.Registered.NotBefore = INT64_MIN; }, Now, nullptr},
      {"wrong audience", [](auto& c) { c.Registered.Audience = {"os:other"}; }, Now, &ErrInvalidAudience},
      {"empty audience", [](auto& c) { c.Registered.Audience = {""}; }, Now, &ErrInvalidAudience},
      {"no audience", [](auto& c) { c.Registered.Audience.clear(); }, Now, &ErrInvalidAudience},
      {"wrong issuer", [](auto& c) { c.Registered.Issuer = "https://cloud.test/"; }, Now, &ErrInvalidIssuer},
  };
  for (const auto& c : cases) {
    // Fresh claims for each row, so no change carries over to the next.
    ServerScopedClaims cl = claims();
    c.change(cl);
    auto got = VerifyServerScoped(sign(cl), lookup, Issuer, Audience, c.at);
    if (!c.want) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Is(*c.want)) << c.name << ": " << got.error().Message();
    }
  }
}

// The payload is built by hand to give the audience as plain text instead of a list and the expiry
// as a fraction.
TEST_F(Tokens, SingleTextAudienceAndFractionalTimesAreRead) {
  json::object payload = ClaimsJSON(claims());
  payload["aud"] = Audience;
  payload["exp"] = 1800000000.9;  // cut to the whole second: expired at Now
  std::string token = handMade({{"alg", "EdDSA"}, {"kid", "k1"}}, payload);
  // The expiry is read as 1800000000, which is Now itself. One second earlier the token still
  // passes; at Now it has expired.
  EXPECT_TRUE(VerifyServerScoped(token, lookup, Issuer, Audience, Now - 1s));
  EXPECT_TRUE(VerifyServerScoped(token, lookup, Issuer, Audience, Now).error().Is(ErrTokenExpired));
}

TEST_F(Tokens, TamperedAndMalformedTokensFail) {
  std::string good = sign(claims());
  std::string tampered = good;
  // Flips one bit of a character in the payload. The result may be another base64url character or
  // none at all, so either a signature or a format error is accepted.
  tampered[tampered.find('.') + 5] ^= 1;
  auto got = VerifyServerScoped(tampered, lookup, Issuer, Audience, Now);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrSignatureInvalid) || got.error().Is(ErrTokenMalformed)) << got.error().Message();

  // Keeps the last dot, so the token still has three parts and the empty signature is judged as a
  // signature, not as bad form.
  std::string noSig = good.substr(0, good.rfind('.') + 1);
  EXPECT_TRUE(VerifyServerScoped(noSig, lookup, Issuer, Audience, Now).error().Is(ErrSignatureInvalid));
  json::object wrongType = ClaimsJSON(claims());
  // Properly signed, but with a number as subject, so the type of the claim is what gets it
  // refused.
  wrongType["sub"] = 5;
  // Covers too few and too many parts, a header without an algorithm, a claim of the wrong type
  // and a header that is a list. Which of the two errors comes back depends on how far reading
  // gets.
  for (const std::string& bad :
       {std::string(), std::string("a.b"), good + ".x", std::string("..."),
        "e30." + good.substr(good.find('.') + 1),  // header {} has no alg
        handMade({{"alg", "EdDSA"}, {"kid", "k1"}}, wrongType), b64("[]") + "." + b64("{}") + "." + b64("sig")}) {
    auto r = VerifyServerScoped(bad, lookup, Issuer, Audience, Now);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(ErrTokenMalformed) || r.error().Is(ErrAlgorithm)) << bad << ": " << r.error().Message();
  }
}

TEST_F(Tokens, IgnoringExpiryStillChecksIssuerThenAudience) {
  ServerScopedClaims c = claims();
  // Expired a year ago and not valid until long after Now: the token still passes, so this check
  // leaves out both time claims.
  c.Registered.ExpiresAt = 1800000000 - 365 * 86400;
  c.Registered.NotBefore = 1900000000;
  EXPECT_TRUE(VerifyServerScopedIgnoreExpiry(sign(c), lookup, Issuer, Audience));

  // Issuer and audience are both wrong here, and the message names the issuer, which fixes the
  // order of the two checks.
  c.Registered.Issuer = "https://evil.test";
  c.Registered.Audience = {"a", "b"};
  auto got = VerifyServerScopedIgnoreExpiry(sign(c), lookup, Issuer, Audience);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), R"(orvoauth: issuer "https://evil.test", want "https://cloud.test")");
  c.Registered.Issuer = Issuer;
  // With the issuer put right, the audience error comes through and lists all the values the token
  // carried.
  got = VerifyServerScopedIgnoreExpiry(sign(c), lookup, Issuer, Audience);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), R"(orvoauth: audience [a b] does not include "os:server-1")");
  // The signature still counts.
  EXPECT_FALSE(VerifyServerScopedIgnoreExpiry(sign(claims(), "k2"), lookup, Issuer, Audience));
}

// No header extension is understood, so a token that makes any critical is refused by every
// check however well it is signed (RFC 7515 section 4.1.11); without "crit" the same token passes.
TEST_F(Tokens, CriticalHeaderExtensionsAreRefused) {
  json::object payload = ClaimsJSON(claims());
  // An unknown name, a registered claim name, an empty list, plain text and null: the member's
  // presence is enough for a refusal, whatever it holds.
  const json::value crits[] = {json::array{"x-anything"}, json::array{"exp"}, json::array{}, "x-anything", nullptr};
  // A null pointer leaves the member out, while a pointer to a JSON null writes it with that
  // value; the two cases must stay distinct.
  auto header = [](const json::value* crit) {
    json::object h{{"alg", "EdDSA"}, {"kid", "k1"}, {"typ", "JWT"}};
    if (crit) h["crit"] = *crit;
    return h;
  };
  // Shows first that the token passes without the member, so the refusals in the loop can come
  // only from "crit".
  ASSERT_TRUE(VerifyServerScoped(handMade(header(nullptr), payload), lookup, Issuer, Audience, Now));
  for (const auto& crit : crits) {
    std::string token = handMade(header(&crit), payload);
    SCOPED_TRACE(json::serialize(crit));
    auto cloud = VerifyServerScoped(token, lookup, Issuer, Audience, Now);
    ASSERT_FALSE(cloud);
    EXPECT_TRUE(cloud.error().Is(ErrTokenMalformed)) << cloud.error().Message();
    EXPECT_FALSE(VerifyServerScopedIgnoreExpiry(token, lookup, Issuer, Audience));
    EXPECT_FALSE(VerifyLocalSession(token, key.publicKey, Issuer, Audience, Now));
  }
}

// The caller hands over the one key, so the kid in the header is not used to find it. A token
// checked against another key fails on its signature.
TEST_F(Tokens, LocalSessionTokensUseTheGivenKeyWhateverTheKid) {
  LocalSessionClaims c;
  c.Registered = claims().Registered;
  // The server issues these tokens for itself, so the same value stands as issuer and as audience
  // in the checks below.
  c.Registered.Issuer = Audience;
  std::string token = *SignEdDSA(c, key.privateKey, "anything");
  auto got = VerifyLocalSession(token, key.publicKey, Audience, Audience, Now);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->DeviceID, "");
  // An empty device id is left out when the claims are written, and reading a token without it
  // gives an empty text again.
  EXPECT_EQ(ClaimsJSON(c).count("did"), 0u);
  EXPECT_TRUE(VerifyLocalSession(token, TestKey::FromSeed(8).publicKey, Audience, Audience, Now)
                  .error()
                  .Is(ErrSignatureInvalid));
}

}  // namespace
}  // namespace orvo::orvoauth
