// The access matrix: every registered route of the route table, with the tokens of the stand-in
// cloud, answers the frame's checks as its access class says. Routes that register later join
// the matrix without a change here.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <optional>

#include "api_fixture.h"
#include "base/encoding.h"

using namespace orvo;
using namespace orvo::api;
using namespace orvo::api::testing;
using orvo::testing::TokenRequest;

namespace {

// What a test compares of a response. The challenge has a default, so expected answers without
// one, such as the 403s, can leave it out.
struct Answer {
  int status;
  std::string code, title;
  std::string challenge{};  // the WWW-Authenticate header; "" when absent
};

Answer answerOf(const listener::testing::Response& r) {
  Answer a{r.status, "", "", r.header("WWW-Authenticate")};
  // Only a problem document is parsed; for other content, code and title stay empty. A problem
  // body without either field makes at() throw, which fails the test.
  if (r.header("Content-Type") == "application/problem+json") {
    auto o = boost::json::parse(r.body).as_object();
    a.code = std::string(o.at("code").as_string());
    a.title = std::string(o.at("title").as_string());
  }
  return a;
}

// The two challenges of a 401 (RFC 6750 section 3): the bare scheme when no token came, the
// invalid-token error when one did.
const std::string NoToken = "Bearer";
const std::string BadToken = R"(Bearer error="invalid_token")";

TEST(AccessMatrix, EveryRegisteredRoute) {
  APIFixture f;
  f.withVerifier();
  f.serve();
  f.grant("u-owner", "owner");
  f.grant("u-house", "household");
  f.grant("u-shared", "shared");
  // The last argument marks this grant as revoked. The token made for the user below is an
  // ordinary household one, so the refusal must come from the grant.
  f.grant("u-gone", "household", true);

  std::string owner = f.token({.userId = "u-owner", .role = "owner", .deviceId = "d1"});
  std::string household = f.token({.userId = "u-house", .role = "household"});
  std::string shared = f.token({.userId = "u-shared", .role = "shared"});
  std::string revoked = f.token({.userId = "u-gone", .role = "household"});
  // A negative lifetime puts the expiry a minute in the past. This case has its own code,
  // token_expired, apart from the other bad tokens.
  std::string expired = f.token({.userId = "u-owner", .role = "owner", .ttl = -60});
  std::string foreign = f.token({.userId = "u-owner", .role = "owner", .alg = "HS256"});
  // Overwrites the last two characters of the signature, choosing "BB" when they already are "AA",
  // so the result always differs from the good token.
  std::string tampered = owner.substr(0, owner.size() - 2) + (owner.ends_with("AA") ? "BB" : "AA");

  const Answer missing{401, "unauthorized", "Missing bearer token", NoToken};
  const Answer invalid{401, "unauthorized", "Invalid token", BadToken};
  const Answer expiredA{401, "token_expired", "Token expired", BadToken};
  const Answer revokedA{403, "forbidden", "Access revoked"};
  const Answer ownerOnly{403, "forbidden", "Owner only"};
  // The frame lets the request through: whatever the handler answers, it is none of the above.
  const Answer passes{0, "", ""};

  // Each row holds two expected answers, one for routes open to any valid user and one for owner
  // routes. They differ only for household and shared users, who pass the first and get "Owner
  // only" on the second.
  struct Case {
    std::string name;
    std::string header;  // the Authorization line, "" = none
    bool unclaimed;
    Answer bearer, ownerRoute;
  } cases[] = {
      {"no header", "", false, missing, missing},
      {"lower-case scheme", "bearer " + owner, false, missing, missing},
      {"scheme alone", "Bearer", false, missing, missing},
      {"scheme and space", "Bearer ", false, missing, missing},
      {"second space", "Bearer  " + owner, false, invalid, invalid},
      {"not a token", "Bearer x", false, invalid, invalid},
      {"bad signature", "Bearer " + tampered, false, invalid, invalid},
      {"foreign algorithm", "Bearer " + foreign, false, invalid, invalid},
      {"expired", "Bearer " + expired, false, expiredA, expiredA},
      {"revoked", "Bearer " + revoked, false, revokedA, revokedA},
      {"household", "Bearer " + household, false, passes, ownerOnly},
      {"shared", "Bearer " + shared, false, passes, ownerOnly},
      {"owner", "Bearer " + owner, false, passes, passes},
      {"owner while unclaimed", "Bearer " + owner, true, invalid, invalid},
  };

  // Counts the routes really tried, so the test cannot pass by skipping the whole table.
  int checked = 0;
  for (const auto& route : f.server().Routes()) {
    // Routes that take their token from the query are left to the next test.
    if (!route.registered || (route.access != Access::Bearer && route.access != Access::Owner)) continue;
    ++checked;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(route.method) + " " + std::string(route.path) + ": " + c.name);
      // Set again for every row, because the last row leaves the server unclaimed and the next
      // route starts with the same fixture.
      f.claimed() = !c.unclaimed;
      // The header goes out as a raw line, so it needs its own line end; an empty case must send
      // no line at all.
      std::string headers = c.header.empty() ? "" : "Authorization: " + c.header + "\r\n";
      auto got = answerOf(f.send({std::string(route.method), ConcretePath(route.path), headers, ""}));
      const Answer& want = route.access == Access::Owner ? c.ownerRoute : c.bearer;
      // A handler may well answer 400 or 404 to a request with no body and a made-up path, so only
      // a 401 and the two 403 titles of the access check are ruled out.
      if (want.status == 0) {
        EXPECT_NE(got.status, 401);
        EXPECT_NE(got.title, "Owner only");
        EXPECT_NE(got.title, "Access revoked");
      } else {
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.code, want.code);
        EXPECT_EQ(got.title, want.title);
        EXPECT_EQ(got.challenge, want.challenge);
      }
    }
  }
  EXPECT_GE(checked, 4);  // the preferences, the about page and the grants refresh at least
}

// These routes read ?token= instead of the Authorization header. Both a missing and a bad token
// give 401, and only the challenge tells them apart: the bare scheme for none, the invalid_token
// error for "x".
TEST(AccessMatrix, TokenRoutesCheckTheQueryToken) {
  APIFixture f;
  f.withVerifier();
  f.serve();
  for (const auto& route : f.server().Routes()) {
    bool tokenRoute = route.access == Access::TokenPart || route.access == Access::TokenAssets ||
                      route.access == Access::TokenPartOrAssets || route.access == Access::TokenSession ||
                      route.access == Access::TokenDiag;
    if (!route.registered || !tokenRoute) continue;
    SCOPED_TRACE(std::string(route.method) + " " + std::string(route.path));
    std::string path = ConcretePath(route.path);
    auto reply = f.send({std::string(route.method), path, "", ""});
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.header("WWW-Authenticate"), NoToken);
    // A HEAD answer carries the problem's head without its body.
    if (route.method != "HEAD") {
      EXPECT_EQ(answerOf(reply).title, "Invalid token");
    }
    auto bad = f.send({std::string(route.method), path + "?token=x", "", ""});
    EXPECT_EQ(bad.status, 401);
    EXPECT_EQ(bad.header("WWW-Authenticate"), BadToken);
  }
}

// A local session token signed with the server's own key: its header as given, claims for the
// user, valid for an hour from now.
std::string localToken(const APIFixture& f, const std::string& user, boost::json::object header) {
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Issuer and audience are both this server's own name, as the server is signing for itself. The
  // claims carry no role.
  std::string aud = "os:" + f.id().serverID;
  boost::json::object claims{
      {"iss", aud}, {"aud", boost::json::array{aud}}, {"sub", user}, {"iat", now}, {"exp", now + 3600}};
  // The signature covers exactly this text, the two encoded parts with the dot between them, so it
  // must be sent unchanged.
  std::string input = base::Base64URLEncode(boost::json::serialize(header)) + "." +
                      base::Base64URLEncode(boost::json::serialize(claims));
  // An Ed25519 raw private key is 32 bytes long.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, f.id().privateKey.data(), 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 signatures are always 64 bytes. The length goes in as the room available and comes
  // back as the bytes written.
  std::string sig(64, '\0');
  size_t len = sig.size();
  // The digest stays null because Ed25519 does its own hashing; OpenSSL accepts the message only
  // in one call, not in pieces.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return input + "." + base::Base64URLEncode(sig);
}

// A correctly signed token whose header makes an extension critical is refused: the server
// understands none (RFC 7515 section 4.1.11).
TEST(AccessMatrix, CriticalHeaderExtensionsAreRefused) {
  APIFixture f;
  f.withVerifier();
  f.serve();
  f.grant("u-owner", "owner");
  struct Case {
    std::string name;
    std::optional<boost::json::value> crit;
    int status;
  } cases[] = {
      {"no crit", std::nullopt, 200},
      {"an unknown extension", boost::json::array{"x-anything"}, 401},
      {"a registered name", boost::json::array{"exp"}, 401},
      {"an empty list", boost::json::array{}, 401},
      {"not a list", boost::json::value("x-anything"), 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so one row's "crit" cannot carry over into the next.
    boost::json::object header{{"alg", "EdDSA"}, {"typ", "JWT"}};
    if (c.crit) header["crit"] = *c.crit;
    auto got = answerOf(f.get("/v1/prefs", "Authorization: Bearer " + localToken(f, "u-owner", header) + "\r\n"));
    EXPECT_EQ(got.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(got.title, "Invalid token");
      EXPECT_EQ(got.challenge, BadToken);
    }
  }
}

TEST(Frame, OwnerAboutPageAndGrantsRefresh) {
  APIFixture f;
  f.withVerifier();
  // Set before the server starts. 1773000000000 ms is 20520 days and 20 hours after 1970 began,
  // which is the 2026-03-08T20:00:00Z expected below.
  f.services().build.StartedAtMs = 1773000000000;
  f.serve();
  f.grant("u-owner", "owner");
  f.grant("u-house", "household");
  std::string owner = "Authorization: Bearer " + f.token({.userId = "u-owner", .role = "owner"}) + "\r\n";
  std::string household = "Authorization: Bearer " + f.token({.userId = "u-house", .role = "household"}) + "\r\n";

  auto about = f.get("/v1/server/about", owner);
  ASSERT_EQ(about.status, 200) << about.body;
  auto o = boost::json::parse(about.body).as_object();
  EXPECT_EQ(o.at("startedAt"), "2026-03-08T20:00:00Z");
  EXPECT_EQ(o.at("os"), "linux");
  EXPECT_GT(o.at("uptimeSeconds").as_int64(), 0);
  EXPECT_FALSE(o.contains("commit"));

  // A household token is enough here. Success has no body, so the counter is what shows that the
  // request for a sync got through.
  auto refresh = f.send({"POST", "/v1/grants/refresh", household, ""});
  EXPECT_EQ(refresh.status, 204);
  EXPECT_EQ(refresh.body, "");
  EXPECT_EQ(f.grantsSyncRequests(), 1);

  // One authentication line per user and device within a minute.
  f.get("/v1/server/about", owner);
  // The device is blank because the token was made without a deviceId. Two owner requests have
  // been sent by now, yet one line is expected.
  EXPECT_EQ(f.logs().starting("Auth: authenticated user u-owner as owner (device , cloud token)").size(), 1u);
  EXPECT_EQ(f.logs().starting("Auth: authenticated user u-house as household").size(), 1u);
  auto completed = f.logs().starting("Completed: ");
  ASSERT_FALSE(completed.empty());
  bool tagged = false;
  // The last completed request is the repeated about page, so its line must name the owner; a
  // request added after it would change which line is looked at.
  for (const auto& a : completed.back().attrs) tagged |= a.key == "user" && a.value.Text() == "u-owner";
  EXPECT_TRUE(tagged);
}

}  // namespace
