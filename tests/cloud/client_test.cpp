#include "cloud/client.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <boost/json/parse.hpp>
#include <thread>
#include <vector>

#include "cloud/api_error.h"
#include "cloud/relay_provider.h"
#include "cloud_fixture.h"
#include "orvoauth/jws.h"
#include "tlsmgr/manager.h"

namespace orvo::cloud {
namespace {

using CloudClientTest = CloudTest;

TEST_F(CloudClientTest, FrameSendsClientHeaderAndBearerOnlyWithAToken) {
  // One trailing slash is cut from the base URL.
  auto c = newClient(cloud_.url() + "/");
  EXPECT_EQ(c->BaseURL(), cloud_.url());
  // Exactly one slash is removed, so a base ending in two keeps one.
  EXPECT_EQ(newClient(cloud_.url() + "//")->BaseURL(), cloud_.url() + "/");

  auto info = c->CreateClaimRequest(base::Context(), "Den");
  ASSERT_TRUE(info) << info.error().Message();
  auto sent = cloud_.requests("/v1/claim/requests");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::string(sent[0].headers.at("Orvo-Client").as_string()).starts_with("orvo-server/1.2.3 ("));
  EXPECT_EQ(sent[0].headers.at("Content-Type").as_string(), "application/json");
  // A server that has not been claimed has no access token yet, so the request that starts a claim
  // goes out without one.
  EXPECT_FALSE(sent[0].headers.contains("Authorization"));
  json::object body = json::parse(sent[0].body).as_object();
  EXPECT_EQ(body.at("serverId").as_string(), id_.serverID);
  EXPECT_EQ(body.at("version").as_string(), "1.2.3");
  EXPECT_EQ(body.at("publicKey").as_object(), JWKOf(id_));
}

TEST_F(CloudClientTest, NonSuccessAnswersBecomeAPIErrors) {
  auto c = newClient();
  // 2 MiB of spaces. Whitespace is legal inside a JSON object, so the oversized case would decode
  // to bad_gateway if it were read whole; getting unknown shows that the body was cut.
  const std::string big(2 << 20, ' ');
  // Two sources feed one error. A status in the body wins over the HTTP status, yet a missing
  // title is filled from the HTTP one: HTTP 400 with body status 409 becomes 409 conflict titled
  // Bad Request. An unreadable or empty body leaves the code at unknown, and 599, which has no
  // standard reason, leaves the title empty.
  struct Case {
    const char* name;
    int status;
    std::optional<std::string> body;
    int wantStatus;
    std::string wantCode, wantTitle, wantDetail, wantText;
  } cases[] = {
      {"empty 503", 503, "", 503, "unknown", "Service Unavailable", "", "cloud 503 unknown: Service Unavailable"},
      {"problem 404", 404, R"({"code":"not_found","title":"Not here","detail":"no such server"})", 404, "not_found",
       "Not here", "no such server", "cloud 404 not_found: Not here — no such server"},
      {"numeric status in body", 400, R"({"status":409,"code":"conflict"})", 409, "conflict", "Bad Request", "",
       "cloud 409 conflict: Bad Request"},
      {"undecodable body", 500, "<html>", 500, "unknown", "Internal Server Error", "",
       "cloud 500 unknown: Internal Server Error"},
      {"status without reason", 599, "", 599, "unknown", "", "", "cloud 599 unknown: "},
      {"over 1 MiB", 502, R"({"code":"bad_gateway",)" + big + "}", 502, "unknown", "Bad Gateway", "",
       "cloud 502 unknown: Bad Gateway"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // One fault per case, so nothing is left over to answer the next one.
    cloud_.fault({.path = "/v1/probe", .status = tc.status, .times = 1, .body = tc.body});
    auto r = c->GetJSON(base::Context(), "/v1/probe", "");
    ASSERT_FALSE(r);
    const APIError* e = AsAPIError(r.error().Wrap("outer"));
    ASSERT_NE(e, nullptr) << r.error().Message();
    EXPECT_EQ(e->Status, tc.wantStatus);
    EXPECT_EQ(e->Code, tc.wantCode);
    EXPECT_EQ(e->Title, tc.wantTitle);
    EXPECT_EQ(e->Detail, tc.wantDetail);
    EXPECT_EQ(r.error().Message(), tc.wantText);
  }
}

TEST_F(CloudClientTest, SuccessAnswersOverOneMiBAreCutAndFailToDecode) {
  auto c = newClient();
  // The cut falls inside the string value, so what remains is not valid JSON. The call fails as a
  // decoding error, neither as an answer from the cloud nor as a body that was too large.
  cloud_.fault(
      {.path = "/v1/probe", .status = 200, .times = 1, .body = R"({"pad":")" + std::string(2 << 20, 'x') + R"("})"});
  auto r = c->GetJSON(base::Context(), "/v1/probe", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(AsAPIError(r.error()), nullptr);
  EXPECT_FALSE(r.error().Is(httplog::ErrBodyTooLarge)) << r.error().Message();

  // The same client works again afterwards, so the unread rest of the long answer does not spoil
  // the next call.
  cloud_.fault({.path = "/v1/probe", .status = 200, .times = 1, .body = R"({"ok":true})"});
  auto ok = c->GetJSON(base::Context(), "/v1/probe", "");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(ok->as_object().at("ok").as_bool());
}

TEST_F(CloudClientTest, AccessTokenIsReusedWhileMoreThanTenMinutesRemain) {
  registerServer();
  auto c = newClient();
  auto first = c->BearerToken(base::Context());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(count("/v1/auth/server-token"), 1u);

  // The stand-in's tokens live 3600 s: at 601 s left the cached one serves.
  clock_ += 3600 - 601;
  auto reused = c->BearerToken(base::Context());
  ASSERT_TRUE(reused);
  EXPECT_EQ(*reused, *first);
  EXPECT_EQ(count("/v1/auth/server-token"), 1u);

  // At exactly 600 s left it is exchanged again.
  clock_ += 1;
  auto renewed = c->BearerToken(base::Context());
  ASSERT_TRUE(renewed) << renewed.error().Message();
  EXPECT_NE(*renewed, *first);
  EXPECT_EQ(count("/v1/auth/server-token"), 2u);

  // The cached token still has its full life, so the third exchange is due to the invalidation
  // alone.
  c->InvalidateToken();
  ASSERT_TRUE(c->BearerToken(base::Context()));
  EXPECT_EQ(count("/v1/auth/server-token"), 3u);
}

TEST_F(CloudClientTest, ConcurrentCallersShareOneExchange) {
  registerServer();
  auto c = newClient();
  // A slow exchange, so the callers pile up behind it.
  cloud_.fault({.path = "/v1/auth/server-token", .times = 1, .delayMs = 300});
  // Sized up front and not changed afterwards, so the references held by the threads stay valid,
  // and each thread writes its own element without a lock.
  std::vector<std::string> tokens(8);
  {
    // The inner block ends the life of the jthreads, which join on destruction; the tokens are
    // read after all writes are done.
    std::vector<std::jthread> callers;
    for (auto& t : tokens) {
      callers.emplace_back([&c, &t] {
        auto r = c->BearerToken(base::Context());
        t = r ? *r : "failed: " + r.error().Message();
      });
    }
  }
  for (const auto& t : tokens) EXPECT_EQ(t, tokens[0]);
  // One exchange for eight callers: those who arrive during it wait for its result and do not
  // start their own.
  EXPECT_EQ(count("/v1/auth/server-token"), 1u);
}

TEST_F(CloudClientTest, AssertionIsCheckedByTheCloud) {
  registerServer();
  auto sent = newClient();
  ASSERT_TRUE(sent->BearerToken(base::Context()));
  auto body = json::parse(cloud_.requests("/v1/auth/server-token")[0].body).as_object();
  auto parsed = orvoauth::jws::Parse(body.at("assertion").as_string());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->alg, "EdDSA");
  EXPECT_EQ(parsed->kid, "");
  // Issuer and subject are both the server itself, as it signs its own assertion; the audience is
  // the token issuer of the cloud.
  const json::object& claims = parsed->payload;
  EXPECT_EQ(claims.at("iss").as_string(), id_.serverID);
  EXPECT_EQ(claims.at("sub").as_string(), id_.serverID);
  EXPECT_EQ(claims.at("aud"), (json::array{StandinCloud::DefaultIssuer}));
  EXPECT_EQ(claims.at("iat").as_int64(), clock_.load());
  // Exact equality works because the test's clock does not move between signing and checking. The
  // assertion lives for 300 s.
  EXPECT_EQ(claims.at("exp").as_int64(), clock_.load() + 300);
  EXPECT_EQ(claims.at("jti").as_string().size(), 36u);

  // An assertion for another audience is refused; the wrapped error still carries the APIError.
  auto wrongAudience = newClient("", "https://elsewhere.example");
  auto r = wrongAudience->BearerToken(base::Context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("exchange assertion: cloud 401 invalid_assertion"))
      << r.error().Message();
  const APIError* e = AsAPIError(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 401);
}

TEST_F(CloudClientTest, A401IsRetriedOnceWithAFreshToken) {
  registerServer();
  auto c = newClient();
  // One refusal: the first attempt gets the 401, the client drops its token, exchanges a new one
  // and the second attempt succeeds.
  cloud_.fault({.path = statusPath(), .status = 401, .times = 1});
  auto ok = putStatus(*c);
  ASSERT_TRUE(ok) << ok.error().Message();
  auto beats = cloud_.requests(statusPath());
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_NE(beats[0].headers.at("Authorization"), beats[1].headers.at("Authorization"));
  // The first exchange served the refused attempt, the second the retry.
  EXPECT_EQ(count("/v1/auth/server-token"), 2u);

  cloud_.clearRequests();
  // Two refusals use up both the attempt and its retry. The second 401 reaches the caller, and a
  // count of 2 shows there was no third try.
  cloud_.fault({.path = statusPath(), .status = 401, .times = 2});
  auto failed = putStatus(*c);
  ASSERT_FALSE(failed);
  ASSERT_NE(AsAPIError(failed.error()), nullptr);
  EXPECT_EQ(AsAPIError(failed.error())->Status, 401);
  EXPECT_EQ(count(statusPath()), 2u);

  // Other failures are not retried, and neither is a certificate request.
  cloud_.clearRequests();
  cloud_.fault({.path = statusPath(), .status = 500, .times = 1});
  EXPECT_FALSE(putStatus(*c));
  EXPECT_EQ(count(statusPath()), 1u);
  const std::string certPath = "/v1/servers/" + id_.serverID + "/certificate";
  // The fault lasts for one answer, so a retry would show up in the count.
  cloud_.fault({.path = certPath, .status = 401, .times = 1});
  EXPECT_FALSE(c->RequestCertificate(base::Context(), "csr"));
  EXPECT_EQ(count(certPath), 1u);
}

TEST_F(CloudClientTest, GoneServerAnswersNotFound) {
  registerServer();
  auto c = newClient();
  ASSERT_TRUE(putStatus(*c));
  // Makes the cloud treat the server as forgotten; the token that worked a moment ago does not
  // help, and the status call reports 404.
  cloud_.setServer(id_.serverID, {{"forget", true}});
  auto r = putStatus(*c);
  ASSERT_FALSE(r);
  const APIError* e = AsAPIError(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 404);
  EXPECT_EQ(e->Code, "not_found");
}

TEST_F(CloudClientTest, ClaimRequestApprovedThenClaimed) {
  auto c = newClient();
  auto info = c->CreateClaimRequest(base::Context(), "Den");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_FALSE(info->Code.empty());

  // Polling before approval is a success with an empty claim token, not an error, so callers have
  // to look at the status.
  auto pending = c->PollClaimRequest(base::Context(), info->ID);
  ASSERT_TRUE(pending) << pending.error().Message();
  EXPECT_EQ(pending->status, "pending");
  EXPECT_EQ(pending->claimToken, "");

  // Plays the part of the owner approving the request; the client learns of it through its next
  // poll.
  cloud_.approveClaimRequest(info->ID, Owner);
  auto approved = c->PollClaimRequest(base::Context(), info->ID);
  ASSERT_TRUE(approved) << approved.error().Message();
  EXPECT_EQ(approved->status, "approved");
  // Each poll carries a fresh assertion.
  auto polls = cloud_.requests("/v1/claim/requests/" + info->ID);
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_NE(polls[0].headers.at("Authorization"), polls[1].headers.at("Authorization"));

  // The claim token from the approved poll is what turns the request into a claim. The
  // credential's hash must equal the one derived locally from the identity.
  auto cred = c->Claim(base::Context(), approved->claimToken, "Den");
  ASSERT_TRUE(cred) << cred.error().Message();
  EXPECT_EQ(cred->serverID, id_.serverID);
  EXPECT_EQ(cred->ownerUserID, Owner);
  EXPECT_EQ(cred->serverHash, *id_.ServerHash());
  EXPECT_EQ(cred->directZone, "standin.test");
  // The claimed server can now exchange its assertion.
  EXPECT_TRUE(c->BearerToken(base::Context()));
}

TEST_F(CloudClientTest, ClaimAnswersThatDoNotFitAreRefused) {
  auto c = newClient();
  // The first body fails the hash check. The second carries the right hash so that it gets past
  // that check and fails on the empty zone. Both come with status 200, so it is the client that
  // refuses them.
  struct Case {
    const char* name;
    std::string body;
    std::string wantPrefix;
  } cases[] = {
      {"other hash", R"({"serverHash":"aaaa","directZone":"z.test","ownerUserId":"u"})",
       "serverHash mismatch: cloud says aaaa, local derivation says " + *id_.ServerHash() +
           " — canonicalization drift, refusing to proceed"},
      {"empty zone", R"({"serverHash":")" + *id_.ServerHash() + R"(","directZone":"","ownerUserId":"u"})",
       "cloud returned an empty directZone"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    cloud_.fault({.path = "/v1/servers/claim", .status = 200, .times = 1, .body = tc.body});
    // The code is valid each time, which leaves the answer's content as the reason for the
    // refusal.
    auto r = c->Claim(base::Context(), cloud_.claimCode(Owner), "Den");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), tc.wantPrefix);
  }
  auto unknown = c->Claim(base::Context(), "claim-unknown", "Den");
  ASSERT_FALSE(unknown);
  ASSERT_NE(AsAPIError(unknown.error()), nullptr);
  EXPECT_EQ(AsAPIError(unknown.error())->Status, 400);
}

TEST_F(CloudClientTest, CertificateForTheDirectNameVerifiesWithTheCloudsCA) {
  auto c = newClient();
  auto cred = c->Claim(base::Context(), cloud_.claimCode(Owner), "Den");
  ASSERT_TRUE(cred) << cred.error().Message();
  // The manager is built from the hash and zone the claim returned, since those form the names the
  // certificate has to cover. Its CSR goes to the cloud, and the chain that comes back is
  // installed in the same manager.
  auto mgr = tlsmgr::Manager::New(dir_.file("tls"), cred->serverHash, cred->directZone);
  ASSERT_TRUE(mgr) << mgr.error().Message();
  auto csr = (*mgr)->CSR();
  ASSERT_TRUE(csr);
  auto cert = c->RequestCertificate(base::Context(), *csr);
  ASSERT_TRUE(cert) << cert.error().Message();
  EXPECT_GT(cert->ExpiresAt, system_clock::now() + std::chrono::hours(24 * 30));
  auto installed = (*mgr)->InstallChain(cert->CertChainPEM, 0);
  ASSERT_TRUE(installed) << installed.error().Message();

  // The leaf verifies against ca.pem for a name under the wildcard.
  X509_STORE* store = X509_STORE_new();
  ASSERT_EQ(X509_STORE_load_file(store, cloud_.caFile().c_str()), 1);
  // The BIO reads straight from the string's memory, so cert has to stay alive until it is freed.
  BIO* bio = BIO_new_mem_buf(cert->CertChainPEM.data(), int(cert->CertChainPEM.size()));
  // Reads the first certificate of the chain, which is the leaf; any that follow are left unread.
  X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(leaf, nullptr);
  X509_STORE_CTX* vctx = X509_STORE_CTX_new();
  // No intermediates are passed, so the leaf must chain to the CA file without help from the rest
  // of the chain.
  X509_STORE_CTX_init(vctx, store, leaf, nullptr);
  std::string host = "192-168-1-20." + cred->serverHash + "." + cred->directZone;
  // Has to be set before X509_verify_cert, which otherwise checks the chain without looking at the
  // name.
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(vctx), host.c_str(), host.size());
  EXPECT_EQ(X509_verify_cert(vctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(vctx));
  // The context refers to the leaf and the store, so it is freed before them.
  X509_STORE_CTX_free(vctx);
  X509_free(leaf);
  X509_STORE_free(store);
}

TEST_F(CloudClientTest, CertificateWithAnUnreadableExpiryFails) {
  registerServer();
  auto c = newClient();
  // Status 200 with a chain present: the expiry alone makes the call fail, so a caller does not
  // get a certificate without a usable date.
  cloud_.fault({.path = "/v1/servers/" + id_.serverID + "/certificate",
                .status = 200,
                .times = 1,
                .body = R"({"certChain":"x","expiresAt":"soon"})"});
  auto r = c->RequestCertificate(base::Context(), "csr");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("certificate: bad expiresAt: ")) << r.error().Message();
}

TEST_F(CloudClientTest, RelayProviderKeepsItsCacheWhenARefreshFails) {
  registerServer();
  auto c = newClient();
  RelayProvider relays(*c);
  // Before the first successful refresh there is no assignment, and ok is false.
  EXPECT_FALSE(relays.Endpoint().ok);

  const std::string path = "/v1/servers/" + id_.serverID + "/relay";
  // Unlike the certificate's expiry, a date that cannot be read does not make the refresh fail
  // here.
  cloud_.fault({.path = path,
                .status = 200,
                .times = 1,
                .body = R"({"relayEndpoint":"relay.test:443","relayToken":"rt","expiresAt":"later"})"});
  auto got = relays.Refresh(base::Context());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->endpoint, "relay.test:443");

  // The stand-in has no relay: 503, and the last assignment stays.
  auto failed = relays.Refresh(base::Context());
  ASSERT_FALSE(failed);
  ASSERT_NE(AsAPIError(failed.error()), nullptr);
  EXPECT_EQ(AsAPIError(failed.error())->Status, 503);
  // Endpoint reads the cache: the failed refresh was reported to its caller but neither cleared
  // nor changed the endpoint and token.
  auto cached = relays.Endpoint();
  EXPECT_TRUE(cached.ok);
  EXPECT_EQ(cached.endpoint, "relay.test:443");
  EXPECT_EQ(cached.token, "rt");
}

}  // namespace
}  // namespace orvo::cloud
