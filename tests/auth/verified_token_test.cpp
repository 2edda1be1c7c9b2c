// A token accepted once and presented again: after a change to what it relies on (its grants row,
// its validity times, its key, the key set's age, the claimed state), the Verifier that has seen
// it answers exactly as a fresh Verifier does.
#include <cstdint>
#include <functional>
#include <optional>

#include "base/files.h"

#include "verifier_fixture.h"

namespace orvo::auth::testing {
namespace {

// One row of the table. The test calls token, has a Verifier accept the result, calls change, then
// presents the same token to that Verifier and to a new one.
struct Change {
  const char* name;
  // Prepares the case and gives the token to present; it must be accepted at first.
  std::function<std::string(VerifierTest&)> token;
  // What happens between the two requests.
  std::function<void(VerifierTest&, Verifier&)> change;
  // Compared with Is, so it names the kind of refusal and not its text. A row that leaves it null
  // must set check, because the test then calls check and an empty std::function throws.
  const base::Sentinel* want = nullptr;  // nullptr: accepted again
  std::function<void(const Principal&)> check = {};
};

// A key set that names kid with a key other than the one that signed (RFC 8037's example key).
std::string keySetWithOtherKey(const std::string& kid) {
  // The kid goes into the JSON as it stands, between the quotes that end and begin the two raw
  // strings, so it must hold no quote or backslash.
  return R"({"keys":[{"kty":"OKP","crv":"Ed25519","kid":")" + kid +
         R"(","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"}]})";
}

// Values are chosen so that only the named change can cause the refusal. The staleness row's token
// lives 40 days, so at 30 days and 1 hour it is still unexpired and the key set's age decides. The
// store is kept from row to row, which is why each row that writes a grant has its own user.
const Change Changes[] = {
    {.name = "grants row revoked",
     .token =
         [](VerifierTest& t) {
           // grantRow derives the grant's id from the user, so the second call in change updates
           // this row and does not add another.
           t.grantRow("u-revoke", "household", "*");
           return t.cloudToken({.userId = "u-revoke"});
         },
     .change = [](VerifierTest& t, Verifier&) { t.grantRow("u-revoke", "household", "*", true); },
     .want = &ErrForbidden},
    {.name = "grants row narrowed",
     .token =
         [](VerifierTest& t) {
           t.grantRow("u-narrow", "household", "*");
           return t.cloudToken({.userId = "u-narrow"});
         },
     .change = [](VerifierTest& t, Verifier&) { t.grantRow("u-narrow", "shared", "[7]"); },
     .check =
         [](const Principal& p) {
           // Both the role and the library list must follow the new row: the text [7] has to
           // arrive as the single id 7.
           EXPECT_EQ(p.Role, "shared");
           EXPECT_EQ(p.Allowed, std::optional<std::vector<int64_t>>(std::vector<int64_t>{7}));
         }},
    {.name = "cloud token expired",
     .token = [](VerifierTest& t) { return t.cloudToken({.ttl = 60}); },
     .change = [](VerifierTest& t, Verifier&) { t.clock = std::chrono::system_clock::now() + 61s; },
     .want = &ErrTokenExpired},
    {.name = "clock set back before the token's not-before",
     .token =
         [](VerifierTest& t) {
           // The clock goes ahead before the first request, since that one must be accepted: 120 s
           // ahead is past the not-before of 60, and resetting to the real clock falls short of it
           // again.
           t.clock = std::chrono::system_clock::now() + 120s;
           return t.cloudToken({.notBefore = 60});
         },
     .change = [](VerifierTest& t, Verifier&) { t.clock.reset(); },
     .want = &ErrUnauthorized},
    {.name = "local session token revoked",
     .token =
         [](VerifierTest& t) {
           t.grantRow("u-local", "household", "*");
           // The fixture's Verifier only mints here. The one under test is a separate object over
           // the same identity and store, so it meets this token for the first time in its first
           // check.
           return t.start().MintLocalSession("u-local", "d", 1h)->token;
         },
     .change = [](VerifierTest& t, Verifier&) { t.grantRow("u-local", "household", "*", true); },
     .want = &ErrForbidden},
    {.name = "local session token expired",
     .token =
         [](VerifierTest& t) {
           // The row above leaves u-local revoked in the shared store, so this one needs another
           // user.
           t.grantRow("u-local-old", "owner", "*");
           return t.start().MintLocalSession("u-local-old", "", 1h)->token;
         },
     .change = [](VerifierTest& t, Verifier&) { t.clock = std::chrono::system_clock::now() + 2h; },
     .want = &ErrUnauthorized},
    {.name = "server no longer claimed",
     .token = [](VerifierTest& t) { return t.cloudToken({}); },
     .change = [](VerifierTest& t, Verifier&) { t.claimed = false; },
     .want = &ErrUnauthorized},
    {.name = "key set past its staleness budget",
     .token = [](VerifierTest& t) { return t.cloudToken({.ttl = 40 * 24 * 3600}); },
     .change = [](VerifierTest& t, Verifier&) { t.clock = std::chrono::system_clock::now() + KeySetBudget + 1h; },
     .want = &ErrUnauthorized},
    {.name = "key id now names another key",
     .token =
         [](VerifierTest& t) {
           // Minted straight from the cloud because cloudToken returns the token alone, and the
           // false key set needs its kid too.
           auto minted = t.cloud.mint({.serverId = t.id.serverID, .userId = "user-owner"});
           // The changed set is served from now on, yet the first check still passes: the key
           // comes from the cache file until something causes a fetch.
           t.cloud.fault({.path = "/v1/keys/", .status = 200, .body = keySetWithOtherKey(minted.kid)});
           return minted.token;
         },
     .change =
         [](VerifierTest& t, Verifier& v) {
           // A token with a key id the server lacks makes it fetch the (changed) key set.
           std::string unknown = t.cloud.addKey(false, false);
           EXPECT_FALSE(v.VerifyBearer(base::Context(), t.cloudToken({.kid = unknown})));
           // Requests were cleared after the first check, so this one fetch is the change's own.
           // Without it the Verifier would still hold the old key and the row would prove nothing.
           EXPECT_EQ(t.keySetFetches(), 1u);
         },
     .want = &ErrUnauthorized},
};

TEST_F(VerifierTest, RememberedTokensAnswerAsFreshOnesAfterEachChange) {
  // Taken before any row runs, since a row that fetches keys can leave a different set in the
  // file.
  std::string freshCache = *base::ReadFile(cachePath());
  for (const Change& c : Changes) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::WriteFileAtomic(cachePath(), freshCache, 0600));
    claimed = true;
    clock.reset();
    cloud.clearFaults();
    // Must follow the resets above, because token may itself move the clock or set a fault.
    std::string token = c.token(*this);
    // Held apart from the fixture's Verifier, which start() destroys and rebuilds; the fresh one
    // below would otherwise replace the one being tested.
    auto seen = std::make_unique<Verifier>(
        id, *st, cloud.url(), cachePath(), log, [] {}, orvo::testing::StandinCloud::DefaultIssuer);
    // Both functions read the fixture at call time, as in start(), so a change to claimed or clock
    // reaches this Verifier after it was built.
    seen->SetClaimedFn([this] { return claimed.load(); });
    seen->SetClock([this] { return clock ? *clock : std::chrono::system_clock::now(); });
    auto first = seen->VerifyBearer(base::Context(), token);
    ASSERT_TRUE(first) << first.error().Message();
    cloud.clearRequests();
    c.change(*this, *seen);

    auto again = seen->VerifyBearer(base::Context(), token);
    auto fresh = start().VerifyBearer(base::Context(), token);
    // If the two disagree, exactly one holds an error, and the message picks that one.
    ASSERT_EQ(bool(again), bool(fresh)) << (again ? fresh.error().Message() : again.error().Message());
    if (!c.want) {
      ASSERT_TRUE(again) << again.error().Message();
      c.check(*again);
      EXPECT_EQ(again->Role, fresh->Role);
      EXPECT_EQ(again->Allowed, fresh->Allowed);
      continue;
    }
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(*c.want)) << again.error().Message();
    // The text must match as well as the kind, so a remembered token is refused in the same words
    // as a new one.
    EXPECT_EQ(again.error().Message(), fresh.error().Message());
  }
  cloud.clearFaults();
}

// Claim times far beyond what the clock's nanoseconds hold still bound an entry's life.
TEST(VerifiedTokensTimes, ClaimsOfAnySecondCompareAsTimes) {
  const auto now = std::chrono::system_clock::now();
  // Rounded down, so a not-before of nowSecs is at or before now and the last case shows that the
  // bound is inclusive.
  const int64_t nowSecs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // In nanoseconds this is 10^19, above the 64-bit limit of about 9.22 * 10^18. Wrapped, it would
  // turn negative and a far expiry would look long past.
  constexpr int64_t Past2262 = 10'000'000'000;
  struct Case {
    const char* name;
    std::optional<int64_t> exp, nbf;
    bool kept;
  } cases[] = {
      {"expires after 2262", Past2262, std::nullopt, true},
      {"expires at the last second", INT64_MAX, std::nullopt, true},
      {"expired at the first second", INT64_MIN, std::nullopt, false},
      {"valid only after 2262", INT64_MAX, Past2262, false},
      {"valid from the first second", INT64_MAX, INT64_MIN, true},
      {"valid from this second on", nowSecs + 60, nowSecs, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, because they all use the key "t" and an earlier entry could be found
    // instead.
    VerifiedTokens tokens(4);
    orvoauth::LocalSessionClaims claims;
    claims.Registered.ExpiresAt = c.exp;
    claims.Registered.NotBefore = c.nbf;
    tokens.Add("t", claims, now);
    // Only the outcome is fixed: an entry may be turned away by Add or passed over by Find, and
    // both read as null here.
    EXPECT_EQ(tokens.Find("t", now) != nullptr, c.kept);
  }
}

}  // namespace
}  // namespace orvo::auth::testing
