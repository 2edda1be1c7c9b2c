// The exchange of cloud tokens for local session tokens by role at the offline grace boundary,
// and asset tokens: scopes, lifetimes and refusals.
#include "verifier_fixture.h"

namespace orvo::auth::testing {
namespace {

constexpr auto Grace = 72h;

TEST_F(VerifierTest, ExchangeByRoleAtTheGraceBoundary) {
  for (const char* role : {"owner", "household", "shared"}) grantRow(std::string("u-") + role, role, "*");
  // Cloud contact is kept in whole milliseconds.
  Time t0 = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  clock = t0;
  Verifier& v = start();

  auto exchange = [&](const char* role) {
    return v.ExchangeLocalToken(base::Context(), cloudToken({.userId = std::string("u-") + role, .deviceId = "d"}),
                                Grace);
  };
  // A process that never reached the cloud refuses shared users only.
  EXPECT_TRUE(exchange("owner"));
  EXPECT_TRUE(exchange("household"));
  EXPECT_TRUE(exchange("shared").error().Is(ErrForbidden));

  v.MarkCloudOK();
  clock = t0 + Grace;
  EXPECT_EQ(v.SinceCloudOK(), std::chrono::nanoseconds(Grace));
  for (const char* role : {"owner", "household", "shared"}) {
    auto minted = exchange(role);
    ASSERT_TRUE(minted) << role << ": " << minted.error().Message();
    EXPECT_EQ(minted->expiresAt, *clock + 12h);
    // The local token opens the bearer check, with the row's role.
    auto p = v.VerifyBearer(base::Context(), minted->token);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_TRUE(p->FromLocal);
    EXPECT_EQ(p->Role, role);
    EXPECT_EQ(p->DeviceID, "d");
  }

  clock = t0 + Grace + 1ms;
  EXPECT_TRUE(exchange("owner"));
  EXPECT_TRUE(exchange("household"));
  auto refused = exchange("shared");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrForbidden));
  EXPECT_TRUE(
      capture->contains("Auth: local-token exchange refused for shared user u-shared \xE2\x80\x94 the cloud "
                        "has been unreachable for 72h0m0s, past the 72h0m0s grace"));
}

TEST_F(VerifierTest, ExchangeNeedsASignedTokenAndALiveRowButNotAFreshOne) {
  grantRow("u-live", "household", "[1]");
  grantRow("u-revoked", "household", "*", true);
  Verifier& v = start();
  // Expired a month ago: still exchanged.
  EXPECT_TRUE(v.ExchangeLocalToken(base::Context(), cloudToken({.userId = "u-live", .ttl = -30 * 86400}), Grace));

  struct Case {
    const char* name;
    std::string token;
    const base::Sentinel* want;
  } cases[] = {
      {"no row", cloudToken({.userId = "u-none"}), &ErrForbidden},
      {"revoked row", cloudToken({.userId = "u-revoked"}), &ErrForbidden},
      {"wrong issuer", cloudToken({.userId = "u-live", .issuer = "https://other.test"}), &ErrUnauthorized},
      {"wrong audience", cloudToken({.userId = "u-live", .audience = "os:x"}), &ErrUnauthorized},
      {"HS256", cloudToken({.userId = "u-live", .alg = "HS256"}), &ErrUnauthorized},
      {"local session token", v.MintLocalSession("u-live", "", 1h)->token, &ErrUnauthorized},
  };
  for (const auto& c : cases) {
    auto got = v.ExchangeLocalToken(base::Context(), c.token, Grace);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(*c.want)) << c.name << ": " << got.error().Message();
  }
  // Unclaimed: the exchange is not gated, the revoked rows refuse it.
  claimed = false;
  ASSERT_TRUE(st->RevokeAllGrants(base::Context()));
  EXPECT_TRUE(v.ExchangeLocalToken(base::Context(), cloudToken({.userId = "u-live"}), Grace).error().Is(ErrForbidden));
  EXPECT_EQ(keySetFetches(), 0u);
}

TEST_F(VerifierTest, AssetScopesAndLifetimes) {
  Time t0 = std::chrono::system_clock::now();
  clock = t0;
  Verifier& v = start();
  struct Case {
    std::string scope;
    std::chrono::minutes life;
  } cases[] = {{"diag", 5min}, {"assets", 60min}, {"part:12", 240min}, {"session:ab-1", 240min}, {"other", 240min}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    clock = t0;
    auto minted = v.MintAssetToken("user-1", c.scope);
    ASSERT_TRUE(minted);
    EXPECT_EQ(minted->expiresAt, t0 + c.life);
    EXPECT_EQ(v.VerifyAssetToken(minted->token, c.scope), "user-1");
    // Whole seconds in the token: valid up to the second before its expiry's second.
    clock = std::chrono::floor<std::chrono::seconds>(t0 + c.life) - 1ns;
    EXPECT_EQ(v.VerifyAssetToken(minted->token, c.scope), "user-1");
    clock = std::chrono::floor<std::chrono::seconds>(t0 + c.life);
    auto expired = v.VerifyAssetToken(minted->token, c.scope);
    ASSERT_FALSE(expired);
    EXPECT_TRUE(expired.error().Is(ErrTokenExpired));
  }

  clock = t0;
  std::string part12 = v.MintAssetToken("user-1", "part:12")->token;
  for (const char* other : {"part:120", "part:1", "assets", "session:12"})
    EXPECT_TRUE(v.VerifyAssetToken(part12, other).error().Is(ErrForbidden)) << other;

  // Kinds do not cross: a local session token is no asset token, an asset token no bearer.
  grantRow("user-1", "owner", "*");
  std::string local = v.MintLocalSession("user-1", "", 1h)->token;
  EXPECT_TRUE(v.VerifyAssetToken(local, "assets").error().Is(ErrUnauthorized));
  EXPECT_TRUE(v.VerifyBearer(base::Context(), part12).error().Is(ErrUnauthorized));

  claimed = false;
  auto gated = v.VerifyAssetToken(part12, "part:12");
  ASSERT_FALSE(gated);
  EXPECT_EQ(gated.error().Message(), "unauthorized: server is not claimed");
}

}  // namespace
}  // namespace orvo::auth::testing
