// VerifyBearer, case by case: cloud tokens and local session tokens, the key set's state, the
// grants mirror and the claimed gate.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <functional>

#include "base/files.h"
#include "base/text.h"
#include "verifier_fixture.h"

namespace orvo::auth::testing {
namespace {

namespace json = boost::json;

// One row of the table that BearerCases runs. The token function may change the fixture first
// (rows, clock, cache file, faults), because it runs before the verifier under test is started. A
// set want means refusal with that error; check runs only for accepted tokens.
struct BearerCase {
  const char* name;
  // Prepares the case and gives the token to present.
  std::function<std::string(VerifierTest&)> token;
  // nullptr: accepted and checked by check.
  const base::Sentinel* want = nullptr;
  std::string wantMessage = {};  // the exact message, when it matters
  std::function<void(const Principal&, VerifierTest&)> check = {};
  std::size_t wantFetches = 0;  // key-set fetches the verification causes
};

// This is 9,460,800,000 seconds, while a signed 64-bit count of nanoseconds ends near
// 9,223,372,036 seconds, so times this far ahead must not be converted to nanoseconds unchecked.
// The case that uses it as notBefore adds 60 seconds to its ttl, so that the token is refused for
// being early and not for having expired.
constexpr int64_t Centuries = int64_t(300) * 365 * 86400;

// An Allowed without a value means no limit on libraries. It must not be confused with an empty
// list, which allows none.
void expectAll(const Principal& p) { EXPECT_FALSE(p.Allowed.has_value()); }

// The loop does not remove grant rows between cases, so cases that add a row use a user id of
// their own, and cases that need a missing row use an id that no other case grants.
const BearerCase Cases[] = {
    {.name = "cloud token, no grants row: the token's grant, and a grants sync",
     .token = [](VerifierTest& t) { return t.cloudToken({.userId = "u-new", .role = "owner", .deviceId = "d1"}); },
     .check =
         [](const Principal& p, VerifierTest& t) {
           EXPECT_EQ(p.UserID, "u-new");
           EXPECT_EQ(p.DeviceID, "d1");
           EXPECT_EQ(p.Role, "owner");
           EXPECT_TRUE(p.IsOwner());
           expectAll(p);
           EXPECT_FALSE(p.FromLocal);
           // Nothing in the mirror backs this grant, so it rests on the token alone, and the
           // verifier asks once for a sync to bring the row in.
           EXPECT_FALSE(p.GrantInDB);
           EXPECT_EQ(t.syncRequests, 1);
         }},
    {.name = "cloud token, no row, empty library list: no library",
     .token = [](VerifierTest& t) { return t.cloudToken({.userId = "u-empty", .libraryIds = json::array()}); },
     .check = [](const Principal& p,
                 VerifierTest&) { EXPECT_EQ(p.Allowed, std::optional<std::vector<int64_t>>(std::vector<int64_t>{})); }},
    {.name = "cloud token, no row, library ids as integers: those libraries",
     .token = [](VerifierTest& t) { return t.cloudToken({.userId = "u-two", .libraryIds = json::parse("[2, 5]")}); },
     .check =
         [](const Principal& p, VerifierTest&) {
           EXPECT_EQ(p.Allowed, std::optional<std::vector<int64_t>>(std::vector<int64_t>{2, 5}));
         }},
    {.name = "cloud token, no row, null library list: no library",
     .token = [](VerifierTest& t) { return t.cloudToken({.userId = "u-null", .libraryIds = json::value(nullptr)}); },
     .check = [](const Principal& p,
                 VerifierTest&) { EXPECT_EQ(p.Allowed, std::optional<std::vector<int64_t>>(std::vector<int64_t>{})); }},
    {.name = "overriding row: the row's role and libraries, no sync",
     .token =
         [](VerifierTest& t) {
           // Row and token disagree on purpose: the token says owner, the row says shared with
           // libraries 4 and 9. The check can pass only if the row wins.
           t.grantRow("u-row", "shared", "[4,9]");
           return t.cloudToken({.userId = "u-row", .role = "owner"});
         },
     .check =
         [](const Principal& p, VerifierTest& t) {
           EXPECT_EQ(p.Role, "shared");
           EXPECT_EQ(p.Allowed, std::optional<std::vector<int64_t>>(std::vector<int64_t>{4, 9}));
           EXPECT_TRUE(p.GrantInDB);
           EXPECT_EQ(t.syncRequests, 0);
         }},
    {.name = "revoked row",
     .token =
         [](VerifierTest& t) {
           // The last argument marks the row as revoked. The token itself is in order, so the
           // refusal is ErrForbidden rather than ErrUnauthorized.
           t.grantRow("u-revoked", "household", "*", true);
           return t.cloudToken({.userId = "u-revoked"});
         },
     .want = &ErrForbidden},
    {.name = "expired cloud token",
     .token = [](VerifierTest& t) { return t.cloudToken({.ttl = -5}); },
     .want = &ErrTokenExpired,
     .wantMessage = "token expired"},
    {.name = "not yet valid",
     .token = [](VerifierTest& t) { return t.cloudToken({.notBefore = 600}); },
     .want = &ErrUnauthorized},
    // Three centuries on: past what the clock's nanoseconds hold.
    {.name = "cloud token expiring after the year 2262",
     .token = [](VerifierTest& t) { return t.cloudToken({.ttl = Centuries}); },
     .check = [](const Principal& p, VerifierTest&) { EXPECT_EQ(p.UserID, "user-owner"); }},
    {.name = "cloud token valid only after the year 2262",
     .token = [](VerifierTest& t) { return t.cloudToken({.ttl = Centuries + 60, .notBefore = Centuries}); },
     .want = &ErrUnauthorized},
    {.name = "wrong issuer",
     .token = [](VerifierTest& t) { return t.cloudToken({.issuer = "https://elsewhere.test"}); },
     .want = &ErrUnauthorized},
    {.name = "wrong audience",
     .token = [](VerifierTest& t) { return t.cloudToken({.audience = "os:another-server"}); },
     .want = &ErrUnauthorized},
    {.name = "HS256 cloud token",
     .token = [](VerifierTest& t) { return t.cloudToken({.alg = "HS256"}); },
     .want = &ErrUnauthorized},
    {.name = "unknown kid, published meanwhile: one fetch, then accepted",
     .token =
         [](VerifierTest& t) {
           // The token is signed with a key that the cached set does not hold, and the key is
           // published only afterwards. Verification has to miss in the cache, fetch once and then
           // find the key.
           std::string kid = t.cloud.addKey(false, false);
           std::string token = t.cloudToken({.kid = kid});
           t.cloud.publishKey(kid);
           return token;
         },
     .check = [](const Principal& p, VerifierTest&) { EXPECT_EQ(p.UserID, "user-owner"); },
     .wantFetches = 1},
    {.name = "unknown kid with the cloud down: one failed fetch",
     .token =
         [](VerifierTest& t) {
           std::string kid = t.cloud.addKey(true, false);
           // The fault stays in place until the loop clears it after verification. The refused
           // request still counts as a fetch, so one attempt is expected and no retry.
           t.cloud.fault({.path = "/v1/keys/", .status = 503});
           return t.cloudToken({.kid = kid});
         },
     .want = &ErrUnauthorized,
     .wantFetches = 1},
    {.name = "stale key set refuses a valid token",
     .token =
         [](VerifierTest& t) {
           // Ages the key set by rewriting fetchedAt in the cache file, one second past the
           // budget. Rounding down to whole seconds only makes it older, so the set stays over the
           // limit. The keys themselves are unchanged, which leaves age as the only reason to
           // refuse.
           auto file = json::parse(*base::ReadFile(t.cachePath())).as_object();
           auto old = std::chrono::system_clock::now() - KeySetBudget - 1s;
           file["fetchedAt"] =
               base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(old.time_since_epoch()).count());
           EXPECT_TRUE(base::WriteFileAtomic(t.cachePath(), json::serialize(file), 0600));
           return t.cloudToken({});
         },
     .want = &ErrUnauthorized,
     .wantMessage = "unauthorized: JWKS cache exceeded the 30-day staleness budget"},
    {.name = "unclaimed server",
     .token =
         [](VerifierTest& t) {
           // The token is otherwise acceptable, so the claimed gate alone refuses it. The loop
           // sets the flag back before the next case.
           t.claimed = false;
           return t.cloudToken({});
         },
     .want = &ErrUnauthorized,
     .wantMessage = "unauthorized: server is not claimed"},
    {.name = "local session token with a live row: the row's role",
     .token =
         [](VerifierTest& t) {
           t.grantRow("u-local", "household", "[2]");
           // The token carries only the user and device here; the role and library checked below
           // come from the row.
           return t.start().MintLocalSession("u-local", "dev-l", 1h)->token;
         },
     .check =
         [](const Principal& p, VerifierTest&) {
           EXPECT_EQ(p.UserID, "u-local");
           EXPECT_EQ(p.DeviceID, "dev-l");
           EXPECT_EQ(p.Role, "household");
           EXPECT_EQ(p.Allowed, std::optional<std::vector<int64_t>>(std::vector<int64_t>{2}));
           EXPECT_TRUE(p.FromLocal);
           EXPECT_TRUE(p.GrantInDB);
         }},
    {.name = "local session token without a row",
     .token = [](VerifierTest& t) { return t.start().MintLocalSession("u-nobody", "", 1h)->token; },
     .want = &ErrForbidden},
    {.name = "local session token with a revoked row",
     .token =
         [](VerifierTest& t) {
           // The row is revoked before the token is minted, and minting still works: the grant is
           // looked up when the token is verified.
           t.grantRow("u-local-revoked", "owner", "*", true);
           return t.start().MintLocalSession("u-local-revoked", "", 1h)->token;
         },
     .want = &ErrForbidden},
    {.name = "expired local session token is unauthorized, not expired",
     .token =
         [](VerifierTest& t) {
           t.grantRow("u-local-old", "owner", "*");
           // Minted two hours ago for one hour, the token ran out an hour ago. The clock goes back
           // to real time before the loop verifies it. A cloud token in this state gives
           // ErrTokenExpired, a local one ErrUnauthorized.
           t.clock = std::chrono::system_clock::now() - 2h;
           std::string token = t.start().MintLocalSession("u-local-old", "", 1h)->token;
           t.clock.reset();
           return token;
         },
     .want = &ErrUnauthorized},
    {.name = "local session token of another server",
     .token =
         [](VerifierTest& t) {
           // The user has a live row here, so a refusal must come from the token; a missing row
           // would give ErrForbidden instead.
           t.grantRow("u-foreign", "owner", "*");
           std::filesystem::create_directories(t.dir / "other-identity");
           auto other = identity::Load(t.dir.file("other-identity"));
           // The second verifier shares the store and the cloud and differs in its identity,
           // loaded from a directory of its own.
           std::string token =
               Verifier(*other, *t.st, t.cloud.url(), "", t.log, {}, "x").MintLocalSession("u-foreign", "", 1h)->token;
           return token;
         },
     .want = &ErrUnauthorized},
};

TEST_F(VerifierTest, BearerCases) {
  // Keeps the key set file as the fixture left it. It is written back before each case, since a
  // case may age the file and a fetch may change the cached set.
  std::string freshCache = *base::ReadFile(cachePath());
  for (const BearerCase& c : Cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::WriteFileAtomic(cachePath(), freshCache, 0600));
    claimed = true;
    syncRequests = 0;
    std::string token = c.token(*this);
    // Must follow the token function: the verifier has to start from the cache file, flags and
    // rows that the case has prepared.
    Verifier& v = start();
    // Forgets the requests made while preparing the case, so that the count below covers the
    // verification alone.
    cloud.clearRequests();
    auto got = v.VerifyBearer(base::Context(), token);
    EXPECT_EQ(keySetFetches(), c.wantFetches);
    // Without this the 503 set by one case would still answer key fetches in the cases after it.
    cloud.clearFaults();
    if (!c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      if (c.check) c.check(*got, *this);
      continue;
    }
    // The assertion has to come before error() is read, as an accepted token has none.
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(*c.want)) << got.error().Message();
    if (!c.wantMessage.empty()) {
      EXPECT_EQ(got.error().Message(), c.wantMessage);
    }
  }
}

TEST_F(VerifierTest, CorruptCacheFileIsLoggedAndTheCacheStartsEmpty) {
  ASSERT_TRUE(base::WriteFileAtomic(cachePath(), "{not json", 0600));
  Verifier& v = start();
  auto warned = capture->starting("jwks cache load failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, base::level::Warn);
  // Empty: the known kid is unknown now, and the fetch it causes fills the cache again.
  auto got = v.VerifyBearer(base::Context(), cloudToken({}));
  EXPECT_TRUE(got) << got.error().Message();
  EXPECT_EQ(keySetFetches(), 1u);
}

// The stand-in mints no token that a server refuses for its library list: ids written as text (the
// form the API writes ids in) get a 400 that names the forms a grant takes.
TEST_F(VerifierTest, StandinRefusesLibraryIdsThatServersRefuse) {
  // One list for each wrong form: text in an array, bare text, a boolean, a fraction and an
  // object.
  for (const char* ids : {R"(["2"])", R"("2")", "[true]", "[2.5]", R"({"ids": [2]})"}) {
    SCOPED_TRACE(ids);
    // Stays empty if cloudToken does not throw, and both searches below then fail, so a token
    // minted by mistake fails the test.
    std::string refusal;
    try {
      cloudToken({.userId = "u-text", .libraryIds = json::parse(ids)});
    } catch (const std::runtime_error& e) {
      refusal = e.what();
    }
    EXPECT_NE(refusal.find("status 400"), std::string::npos) << refusal;
    // In a raw string the backslashes are literal: the message is matched as it stands inside a
    // JSON body, with its quotes escaped.
    EXPECT_NE(refusal.find(R"(libraryIds must be \"*\" or an array of integers)"), std::string::npos) << refusal;
  }
}

}  // namespace
}  // namespace orvo::auth::testing
