// A Verifier over a real identity, a real catalogue in a temporary folder and the stand-in cloud,
// whose key set is already in the cache file when the Verifier starts.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "auth/verifier.h"
#include "capture_log.h"
#include "db/open.h"
#include "identity/identity.h"
#include "orvoauth/cache.h"
#include "standin_cloud.h"
#include "store/grants.h"
#include "store/store.h"
#include "temp_dir.h"

namespace orvo::auth::testing {

using namespace std::chrono_literals;
using orvo::testing::TokenRequest;

inline constexpr auto KeySetBudget = std::chrono::hours(24 * 30);

// Public throughout: table cases reach into it.
class VerifierTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::filesystem::create_directories(dir / "identity");
    auto loaded = identity::Load(dir.file("identity"));
    ASSERT_TRUE(loaded) << loaded.error().Message();
    id = std::move(*loaded);
    auto dbs = db::OpenWithLogger(dir.file("orvo.db"), dir.file("stats.db"), nullptr);
    ASSERT_TRUE(dbs) << dbs.error().Message();
    databases = *dbs;
    st.emplace(dbs->catalogue, dbs->stats);
    // The key set as a first refresh at start-up would leave it.
    auto refreshed =
        orvoauth::Cache(cloud.url() + "/v1/keys/jwks.json", cachePath(), KeySetBudget).Refresh(base::Context());
    ASSERT_TRUE(refreshed) << refreshed.error().Message();
    cloud.clearRequests();
  }
  void TearDown() override {
    verifier.reset();
    st.reset();
    if (databases.catalogue) databases.catalogue->Close();
    if (databases.stats) databases.stats->Close();
  }

  std::string cachePath() const { return dir.file("cache/jwks.json"); }

  // A Verifier as the run command builds it; claimed unless told otherwise.
  Verifier& start() {
    verifier.reset();
    verifier = std::make_unique<Verifier>(
        id, *st, cloud.url(), cachePath(), log, [this] { ++syncRequests; }, orvo::testing::StandinCloud::DefaultIssuer);
    verifier->SetClaimedFn([this] { return claimed.load(); });
    verifier->SetClock([this] { return clock ? *clock : std::chrono::system_clock::now(); });
    return *verifier;
  }

  // A cloud token for this server, with the stand-in's defaults for what req leaves empty.
  std::string cloudToken(TokenRequest req) {
    req.serverId = id.serverID;
    if (req.userId.empty()) req.userId = "user-owner";
    return cloud.mint(req).token;
  }

  void grantRow(const std::string& user, const std::string& userType, const std::string& libraryIDs,
                bool revoked = false) {
    store::SyncedGrant g;
    g.GrantID = "grant-" + user;
    g.PrincipalID = user;
    g.UserType = userType;
    g.LibraryIDs = libraryIDs;
    g.Revoked = revoked;
    ASSERT_TRUE(st->UpsertGrants(base::Context(), {g}));
  }

  // Key-set fetches the stand-in has seen since SetUp (or the last clear).
  std::size_t keySetFetches() const { return cloud.requests("/v1/keys/jwks.json").size(); }

  orvo::testing::StandinCloud cloud;
  orvo::testing::TempDir dir;
  identity::Identity id;
  db::Databases databases;
  std::optional<store::Store> st;
  std::shared_ptr<orvo::testing::CaptureLog> capture = std::make_shared<orvo::testing::CaptureLog>();
  base::Logger log{capture};
  std::atomic<int> syncRequests{0};
  std::atomic<bool> claimed{true};
  std::optional<Time> clock;  // the real clock while empty
  std::unique_ptr<Verifier> verifier;
};

}  // namespace orvo::auth::testing
