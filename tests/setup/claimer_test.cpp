// The claim state machine against the stand-in cloud: filing, polling (with a short injected
// interval and an injected wall clock), redemption, unclaim and the failure texts.
#include "setup/claimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/files.h"
#include "capture_log.h"
#include "cloud/api_error.h"
#include "config/config.h"
#include "eventually.h"
#include "httplog/curl_transport.h"
#include "identity/identity.h"
#include "standin_cloud.h"
#include "temp_dir.h"

namespace orvo::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvo::testing::Eventually;

// The table's steps reach into the fixture, so its parts are public.
class ClaimerTest : public ::testing::Test {
 public:
  void SetUp() override { fresh(); }

  // A new data directory with its configuration and identity.
  void fresh() {
    dirHolder = std::make_unique<orvo::testing::TempDir>();
    dir = dirHolder->path();
    auto c = config::Load(dir.string());
    ASSERT_TRUE(c) << c.error().Message();
    cfg = std::move(*c);
    cfg->cloud.apiURL = cloud.url();
    // The name used when a request or claim passes an empty one.
    ASSERT_TRUE(cfg->SetServerName("Den"));
    auto i = identity::Load(cfg->IdentityDir());
    ASSERT_TRUE(i) << i.error().Message();
    id = std::move(*i);
  }

  // A Claimer with a 5 ms poll interval and the test's wall clock.
  std::unique_ptr<Claimer> make() {
    // The Claimer works on the fixture's own cfg, so it must be gone before fresh() replaces it.
    // The table loop keeps to this by creating it inside the loop body.
    return std::make_unique<Claimer>(
        ClaimerOptions{.cfg = *cfg,
                       .id = id,
                       .http = http,
                       .callIDs = ids,
                       .version = "0.1.0",
                       .log = base::Logger(capture),
                       .ctx = base::Context(),
                       .activate = [this](const config::Credential& cred) -> base::Result<void> {
                         // Counted before the scripted failure, so a failed activation counts too.
                         ++activations;
                         activatedHash = cred.serverHash;
                         if (failActivation) return base::Fail("certificate manager: no key");
                         return {};
                       },
                       .deactivate = [this] { ++deactivations; },
                       .pollInterval = 5ms,
                       .now = [this] { return std::chrono::system_clock::now() + skew.load(); }});
  }

  // Answered and faulted polls both count: three 429s and the poll that sees the approval make 4.
  std::size_t polls(const std::string& reqID) { return cloud.requests("/v1/claim/requests/" + reqID).size(); }
  std::size_t filings() {
    std::size_t n = 0;
    for (const auto& r : cloud.requests("/v1/claim/requests"))
      if (r.method == "POST") ++n;
    return n;
  }
  // Breaks the next write of config.toml: a non-empty folder cannot be replaced by a file.
  void breakConfigWrites() {
    fs::remove(dir / "config.toml");
    fs::create_directories(dir / "config.toml" / "keep");
  }

  orvo::testing::StandinCloud cloud;
  std::unique_ptr<orvo::testing::TempDir> dirHolder;
  fs::path dir;
  std::unique_ptr<config::Config> cfg;
  identity::Identity id;
  httplog::CurlTransport http;
  httplog::CallIDs ids;
  std::shared_ptr<orvo::testing::CaptureLog> capture = std::make_shared<orvo::testing::CaptureLog>();
  // Added to the real clock by make(). Atomic, because the poll task reads the time while a test
  // moves it.
  std::atomic<std::chrono::system_clock::duration> skew{};
  std::atomic<int> activations{0}, deactivations{0};
  std::string activatedHash;
  // Read inside activate, so it has to be set before the approval that leads there.
  bool failActivation = false;
};

// One transition of the machine: what the test does after filing a request, and the state the
// machine settles in.
struct Transition {
  const char* name;
  std::function<void(ClaimerTest& t, Claimer& c, const cloud::ClaimRequestInfo& req)> act;
  std::string state;
  std::string errorCode;
  std::string errorDetail;
  // May be empty; then only the state and the two error texts are compared.
  std::function<void(ClaimerTest& t, Claimer& c, const cloud::ClaimRequestInfo& req)> check;
};

TEST_F(ClaimerTest, TransitionsOfAFiledRequest) {
  // The order inside a step matters, since polls come 5 ms apart: faults, broken writes and a
  // failing activation are set up before the approval, or the request could be redeemed first. For
  // the 429 row that means three refused polls, then a fourth that sees the approval.
  const std::vector<Transition> table{
      {"approval claims, activates and opens the window",
       [](ClaimerTest& t, Claimer&, const cloud::ClaimRequestInfo& req) {
         t.cloud.approveClaimRequest(req.ID, "owner-1");
       },
       "claimed", "", "",
       [](ClaimerTest& t, Claimer& c, const cloud::ClaimRequestInfo& req) {
         EXPECT_EQ(t.activations, 1);
         EXPECT_EQ(t.cfg->ClaimedCredential()->ownerUserID, "owner-1");
         EXPECT_EQ(t.cfg->ServerName(), "Den");
         EXPECT_TRUE(c.SetupWindowOpen());
         EXPECT_EQ(c.WindowOpener(), req.ID);
         EXPECT_TRUE(t.capture->contains("Claim: request " + req.ID + " approved — redeeming the token"));
       }},
      {"410 ends it as an expired approval",
       [](ClaimerTest& t, Claimer&, const cloud::ClaimRequestInfo& req) {
         t.cloud.fault({.path = "/v1/claim/requests/" + req.ID, .status = 410});
       },
       "error",
       "claim_request_expired",
       "The approval expired — start the claim again.",
       {}},
      {"404 ends it with the cloud's code and title",
       [](ClaimerTest& t, Claimer&, const cloud::ClaimRequestInfo& req) {
         t.cloud.fault({.path = "/v1/claim/requests/" + req.ID,
                        .status = 404,
                        .body = R"({"status":404,"code":"not_found","title":"Not Found","detail":"no such request"})"});
       },
       "error",
       "not_found",
       "Not Found — no such request",
       {}},
      {"429 keeps polling until the approval",
       [](ClaimerTest& t, Claimer&, const cloud::ClaimRequestInfo& req) {
         t.cloud.fault({.path = "/v1/claim/requests/" + req.ID, .status = 429, .times = 3});
         t.cloud.approveClaimRequest(req.ID, "owner-1");
       },
       "claimed", "", "",
       [](ClaimerTest& t, Claimer&, const cloud::ClaimRequestInfo& req) { EXPECT_GE(t.polls(req.ID), 4u); }},
      {"a tick after the expiry ends it",
       [](ClaimerTest& t, Claimer&, const cloud::ClaimRequestInfo&) { t.skew = std::chrono::hours(1); }, "error",
       "claim_request_expired", "Nobody approved the request in time — start the claim again.",
       [](ClaimerTest& t, Claimer&, const cloud::ClaimRequestInfo& req) {
         EXPECT_TRUE(t.capture->contains("Claim: request " + req.ID + " expired unapproved"));
       }},
      {"a direct claim while the request waits wins and drops the request",
       [](ClaimerTest& t, Claimer& c, const cloud::ClaimRequestInfo&) {
         // Uses a code instead of the pending request. ASSERT_TRUE leaves just this lambda; the
         // state check in the loop then fails on its own.
         auto cred = c.Claim(base::Context(), t.cloud.claimCode("owner-2"), "");
         ASSERT_TRUE(cred) << cred.error().Message();
       },
       "claimed", "", "",
       [](ClaimerTest& t, Claimer& c, const cloud::ClaimRequestInfo& req) {
         // An empty opener stands for a direct claim. A claim through a request gives the
         // request's ID, and nullopt means that this Claimer opened no window.
         EXPECT_EQ(c.WindowOpener(), "");
         // The request's redemption comes too late: it changes nothing.
         t.cloud.approveClaimRequest(req.ID, "owner-1");
         EXPECT_EQ(t.cfg->ClaimedCredential()->ownerUserID, "owner-2");
         EXPECT_EQ(c.Status().State, "claimed");
         EXPECT_EQ(t.activations, 1);
       }},
      {"a failing configuration write leaves it unclaimed",
       [](ClaimerTest& t, Claimer&, const cloud::ClaimRequestInfo& req) {
         // The claim cannot be saved. That error is not an answer of the cloud, so it ends in the
         // same general text that mapCloudErr gives for a refused connection.
         t.breakConfigWrites();
         t.cloud.approveClaimRequest(req.ID, "owner-1");
       },
       "error", "cloud_unreachable", "Could not reach the Orvo cloud — check the server's internet connection.",
       [](ClaimerTest& t, Claimer& c, const cloud::ClaimRequestInfo&) {
         EXPECT_FALSE(t.cfg->Claimed());
         EXPECT_EQ(t.activations, 0);
         EXPECT_FALSE(c.SetupWindowOpen());
       }},
      {"a failing activation keeps the claim",
       [](ClaimerTest& t, Claimer&, const cloud::ClaimRequestInfo& req) {
         // By the time activation fails the credential is already saved, so the claim stands and
         // the log asks for a restart.
         t.failActivation = true;
         t.cloud.approveClaimRequest(req.ID, "owner-1");
       },
       "claimed", "", "",
       [](ClaimerTest& t, Claimer&, const cloud::ClaimRequestInfo&) {
         EXPECT_EQ(t.activations, 1);
         EXPECT_TRUE(t.capture->contains(
             "Claim persisted but the runtime failed to activate — restart the server: certificate manager: no key"));
       }},
  };
  for (const Transition& tr : table) {
    SCOPED_TRACE(tr.name);
    fresh();
    cloud.clearFaults();
    activations = 0;
    // The row before may have left the clock an hour ahead, which would expire the new request at
    // its first poll.
    skew = std::chrono::system_clock::duration::zero();
    failActivation = false;
    auto c = make();
    auto req = c->StartRequest(base::Context(), "");
    ASSERT_TRUE(req) << req.error().Message();
    EXPECT_EQ(c->Status().State, "waiting_approval");
    EXPECT_EQ(c->Status().Code, req->Code);
    tr.act(*this, *c, *req);
    // A redemption ends when its claim opened the setup window.
    ASSERT_TRUE(Eventually([&] {
      return c->Status().State == tr.state && (tr.state != "claimed" || c->SetupWindowOpen());
    })) << c->Status().State;
    setup::Status s = c->Status();
    EXPECT_EQ(s.ErrorCode, tr.errorCode);
    EXPECT_EQ(s.ErrorDetail, tr.errorDetail);
    if (tr.state == "claimed") {
      EXPECT_EQ(s.ServerHash, *id.ServerHash());
    }
    if (tr.check) tr.check(*this, *c, *req);
  }
}

TEST_F(ClaimerTest, FilingAgainUnderTheSameNameAnswersThePendingRequest) {
  auto c = make();
  // Names are compared after trimming, so this and the plain "Den" below are one request, and the
  // second call reaches no further than the Claimer.
  auto first = c->StartRequest(base::Context(), "  Den  ");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(capture->contains("Claim: filed claim request " + first->ID + " for 'Den', expires "));
  auto again = c->StartRequest(base::Context(), "Den");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_EQ(filings(), 1u);

  // Another name replaces the request; the first one's poll task stops.
  auto other = c->StartRequest(base::Context(), "Attic");
  ASSERT_TRUE(other);
  EXPECT_NE(other->ID, first->ID);
  EXPECT_EQ(c->Status().Code, other->Code);
  // The replaced request is approved first. If its poll task were still running it could claim the
  // server for owner-1.
  cloud.approveClaimRequest(first->ID, "owner-1");
  cloud.approveClaimRequest(other->ID, "owner-2");
  ASSERT_TRUE(Eventually([&] { return c->Status().State == "claimed"; }));
  EXPECT_EQ(cfg->ClaimedCredential()->ownerUserID, "owner-2");
  // The name filed with the request becomes the server's name once the claim goes through.
  EXPECT_EQ(cfg->ServerName(), "Attic");
}

TEST_F(ClaimerTest, AFilingTheCloudRefusesIsRecordedAndChangesNothingElse) {
  // Good for one answer, so the second filing below gets through.
  cloud.fault({.path = "/v1/claim/requests",
               .status = 429,
               .times = 1,
               .body = R"({"status":429,"code":"rate_limited","title":"Too many requests"})"});
  auto c = make();
  auto req = c->StartRequest(base::Context(), "");
  ASSERT_FALSE(req);
  ASSERT_NE(cloud::AsAPIError(req.error()), nullptr);
  setup::Status s = c->Status();
  EXPECT_EQ(s.State, "error");
  EXPECT_EQ(s.ErrorCode, "rate_limited");
  // Without a detail in the answer the title stands alone, with no dash.
  EXPECT_EQ(s.ErrorDetail, "Too many requests");
  // A later filing clears the error.
  ASSERT_TRUE(c->StartRequest(base::Context(), ""));
  EXPECT_EQ(c->Status().State, "waiting_approval");
}

// Direct claims report failure through their result alone. Unlike a refused filing they do not
// turn the status into "error", so the server still shows as unclaimed.
TEST_F(ClaimerTest, DirectClaimFailuresLeaveTheStateAsItWas) {
  auto c = make();
  auto refused = c->Claim(base::Context(), "oc-unknown", "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("claim: ")) << refused.error().Message();
  ASSERT_NE(cloud::AsAPIError(refused.error()), nullptr);
  EXPECT_EQ(c->Status().State, "unclaimed");

  breakConfigWrites();
  // The code is valid here, so the cloud accepts it and only the save fails. A separate error
  // tells the caller that the code is used up and trying it again is no use.
  auto unsaved = c->Claim(base::Context(), cloud.claimCode("owner-1"), "");
  ASSERT_FALSE(unsaved);
  EXPECT_TRUE(unsaved.error().Is(ErrCredentialNotSaved));
  EXPECT_TRUE(unsaved.error().Message().starts_with("persist credential (claim token is burnt): "));
  EXPECT_FALSE(cfg->Claimed());
  EXPECT_EQ(c->Status().State, "unclaimed");
  // Activation comes after saving, so it is not reached.
  EXPECT_EQ(activations, 0);
}

TEST_F(ClaimerTest, UnclaimForgetsTheClaimAndTheSetupWindow) {
  auto c = make();
  auto notClaimed = c->Unclaim();
  ASSERT_FALSE(notClaimed);
  EXPECT_TRUE(notClaimed.error().Is(ErrNotClaimed));

  ASSERT_TRUE(c->Claim(base::Context(), cloud.claimCode("owner-1"), "  Loft "));
  EXPECT_EQ(cfg->ServerName(), "Loft");
  EXPECT_TRUE(
      capture->contains("Claimed by user owner-1 as 'Loft' — serverHash " + *id.ServerHash() + ", zone standin.test"));
  // With the server claimed, both ways in are refused with the same error: filing a request and
  // claiming by code.
  auto again = c->StartRequest(base::Context(), "");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrAlreadyClaimed));
  EXPECT_TRUE(c->Claim(base::Context(), "oc-x", "").error().Is(ErrAlreadyClaimed));

  // The window is worked out from the clock at each question, not closed for good: with the clock
  // moved on it is shut, and with the skew gone it is open again.
  skew = 61min;
  EXPECT_FALSE(c->SetupWindowOpen());
  skew = std::chrono::system_clock::duration::zero();
  EXPECT_TRUE(c->SetupWindowOpen());

  // Unclaim removes the credential from memory and file, shuts the window even though its time is
  // not up, and calls deactivate once.
  ASSERT_TRUE(c->Unclaim());
  EXPECT_EQ(deactivations, 1);
  EXPECT_FALSE(cfg->Claimed());
  EXPECT_FALSE(c->SetupWindowOpen());
  EXPECT_EQ(c->Status().State, "unclaimed");
  EXPECT_TRUE(capture->contains("Unclaimed — the setup wizard can claim this server again"));
  EXPECT_TRUE(c->Unclaim().error().Is(ErrNotClaimed));
  // The file no longer holds the credential.
  EXPECT_EQ(base::ReadFile(dir / "config.toml")->find("server_hash"), std::string::npos);
}

TEST_F(ClaimerTest, ABareClaimerNeverOpensTheWindowOfAnother) {
  Claimer bare(ClaimerOptions{
      .cfg = *cfg, .id = id, .http = http, .callIDs = ids, .version = "0.1.0", .log = base::Logger(capture)});
  auto running = make();
  ASSERT_TRUE(bare.Claim(base::Context(), cloud.claimCode("owner-1"), ""));
  // The claimed state comes from the shared configuration, so `running` sees it too. The window
  // belongs to the Claimer that opened it, so here it stays shut with no opener.
  EXPECT_EQ(running->Status().State, "claimed");
  EXPECT_FALSE(running->SetupWindowOpen());
  EXPECT_EQ(running->WindowOpener(), std::nullopt);
}

TEST(MapCloudErr, Table) {
  struct Case {
    base::Error err;
    Failure want;
  };
  // Three rules meet here. 410 gets its own text whatever the cloud said. The other 4xx answers
  // pass on the cloud's code with "title — detail", or the title alone when the detail is empty.
  // The 503 and an error that is no cloud answer share one general text. Wrapping an error changes
  // nothing.
  const std::vector<Case> cases{
      {cloud::ToError({410, "gone", "Gone", "request is gone"}),
       {"claim_request_expired", "The approval expired — start the claim again."}},
      {cloud::ToError({404, "not_found", "Not Found", "no such request"}),
       {"not_found", "Not Found — no such request"}},
      {cloud::ToError({429, "rate_limited", "Too many", ""}), {"rate_limited", "Too many"}},
      {cloud::ToError({400, "invalid_claim_token", "Bad token", "used"}).Wrap("claim"),
       {"invalid_claim_token", "Bad token — used"}},
      {cloud::ToError({503, "down", "Unavailable", ""}),
       {"cloud_unreachable", "Could not reach the Orvo cloud — check the server's internet connection."}},
      {base::Error("Post \"http://x\": connection refused"),
       {"cloud_unreachable", "Could not reach the Orvo cloud — check the server's internet connection."}},
  };
  for (const Case& c : cases) {
    Failure got = mapCloudErr(c.err);
    EXPECT_EQ(got.code, c.want.code) << c.err.Message();
    EXPECT_EQ(got.detail, c.want.detail) << c.err.Message();
  }
}

TEST(RequestName, TrimsFallsBackAndCutsAtACharacterBoundary) {
  struct Case {
    std::string given, configured, want;
  };
  const std::string e = "\xC3\xA9";  // é, two bytes
  // The limit is 120 bytes, not characters. 119 letters plus é would be 121, so é is dropped
  // whole; 118 plus é is exactly 120 and stays, and the "b" after it goes. Names of blanks fall
  // back to the configured one.
  const std::vector<Case> cases{
      {std::string(200, 'a'), "Den", std::string(120, 'a')},
      {"   ", "Den", "Den"},
      {"", "Den", "Den"},
      {"  Attic ", "Den", "Attic"},
      // 119 ASCII bytes and a two-byte character: the character would cross byte 120.
      {std::string(119, 'a') + e, "Den", std::string(119, 'a')},
      {std::string(118, 'a') + e + "b", "Den", std::string(118, 'a') + e},
  };
  for (const Case& c : cases) EXPECT_EQ(requestName(c.given, c.configured), c.want) << c.given;
}

TEST(WholeSeconds, DropsTheFractionAndKeepsTheOffset) {
  // The fraction is cut, not rounded: 03.5 becomes 03. What follows it, Z or an offset such as
  // +01:00, is kept as text, and the time is not converted.
  EXPECT_EQ(WholeSeconds("2026-03-07T09:05:03Z"), "2026-03-07T09:05:03Z");
  EXPECT_EQ(WholeSeconds("2026-03-07T09:05:03.250Z"), "2026-03-07T09:05:03Z");
  EXPECT_EQ(WholeSeconds("2026-03-07T10:05:03.5+01:00"), "2026-03-07T10:05:03+01:00");
}

}  // namespace
}  // namespace orvo::setup
