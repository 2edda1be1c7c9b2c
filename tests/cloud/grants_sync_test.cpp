#include "cloud/grants_sync.h"

#include <gtest/gtest.h>

#include "cloud/api_error.h"
#include "cloud_fixture.h"
#include "db/open.h"
#include "store/grants.h"
#include "store/store.h"

namespace orvo::cloud {
namespace {

// The libraries value is either the string "*" or an array of ids. The grant id is derived from
// the user, so "u1" gives "g-u1".
json::object Grant(const std::string& user, json::value libraries, bool watchSync) {
  return {{"grantId", "g-" + user},     {"userId", user},
          {"userType", "household"},    {"displayName", user},
          {"libraryIds", libraries},    {"restrictions", json::object{{"kids", true}}},
          {"revoked", false},           {"version", 1},
          {"watchStateSync", watchSync}};
}

class GrantsSyncTest : public CloudTest {
 protected:
  // The store is built on the opened databases, and the server is registered before its settings
  // are changed and before a client calls on its behalf.
  void SetUp() override {
    auto dbs = db::Open(dir_.file("orvo.db"), dir_.file("stats.db"));
    ASSERT_TRUE(dbs) << dbs.error().Message();
    dbs_ = *dbs;
    store_ = std::make_unique<store::Store>(dbs_.catalogue, dbs_.stats);
    registerServer();
    // Two grants a page makes small sets span pages: five grants need three requests.
    cloud_.setServer(id_.serverID, {{"grantsPageSize", 2}});
    client_ = newClient();
  }

  GrantsSyncResult sync() { return SyncGrants(base::Context(), *client_, *store_, base::DefaultLogger()); }
  std::string storedCursor() { return store_->CloudState(base::Context(), GrantsCursorKey).value(); }
  // Gives the raw query strings, still percent-encoded, so a test can tell whether a cursor was
  // escaped on its way out.
  std::vector<std::string> cursorsSent() {
    std::vector<std::string> out;
    for (const auto& r : cloud_.requests("/v1/servers/" + id_.serverID + "/grants")) out.push_back(r.query);
    return out;
  }

  // Declared before the store that is built on it, so the store is destroyed first.
  db::Databases dbs_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Client> client_;
};

TEST_F(GrantsSyncTest, PagesThroughEscapedCursorsAndContinuesFromTheStoredOne) {
  cloud_.addGrants(id_.serverID, {Grant("u1", "*", true), Grant("u2", json::array{1, 2}, false), Grant("u3", "*", true),
                                  Grant("u4", "*", false), Grant("u5", "*", false)});
  auto first = sync();
  ASSERT_FALSE(first.Failure) << first.Failure->Message();
  EXPECT_EQ(first.Applied, 5);
  // Just the users whose grant has watchStateSync set: u1 and u3 of the five.
  EXPECT_EQ(first.WatchSyncEnabled, (std::vector<std::string>{"u1", "u3"}));
  // The stand-in's cursors hold "+", "&" and "=", which reach it escaped.
  EXPECT_EQ(cursorsSent(),
            (std::vector<std::string>{"cursor=", "cursor=g%2B2%26at%3D2%3D", "cursor=g%2B4%26at%3D4%3D"}));
  // The store keeps the cursor unescaped; escaping belongs to the request alone.
  EXPECT_EQ(storedCursor(), "g+5&at=5=");

  auto all = store_->GrantForPrincipal(base::Context(), "u1").value();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->LibraryIDs, "*");
  // A list of library ids is stored as JSON text, while the "*" above is stored as it came,
  // without quotes.
  auto listed = store_->GrantForPrincipal(base::Context(), "u2").value();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->LibraryIDs, "[1,2]");
  EXPECT_EQ(listed->Restrictions, R"({"kids":true})");

  // A later pull starts at the stored cursor and gets only what was added since.
  cloud_.clearRequests();
  cloud_.addGrants(id_.serverID, {Grant("u6", "*", false)});
  auto second = sync();
  ASSERT_FALSE(second.Failure);
  EXPECT_EQ(second.Applied, 1);
  EXPECT_EQ(cursorsSent(), (std::vector<std::string>{"cursor=g%2B5%26at%3D5%3D"}));
  EXPECT_EQ(storedCursor(), "g+6&at=6=");

  // Nothing new: one empty page, and the cursor stays.
  auto idle = sync();
  ASSERT_FALSE(idle.Failure);
  EXPECT_EQ(idle.Applied, 0);
  EXPECT_EQ(storedCursor(), "g+6&at=6=");
}

TEST_F(GrantsSyncTest, AFailureKeepsWhatWasAppliedAndTheCursorStored) {
  cloud_.addGrants(id_.serverID, {Grant("u1", "*", true), Grant("u2", "*", false), Grant("u3", "*", false)});
  // The second page fails: the first stays applied, its next cursor stored.
  cloud_.fault({.path = "/v1/servers/" + id_.serverID + "/grants", .status = 0, .times = 1});
  // Faults are used up in order: the status 0 entry covers the first request and lets it through,
  // so the 503 meets the second page.
  cloud_.fault({.path = "/v1/servers/" + id_.serverID + "/grants", .status = 503, .times = 1});
  auto r = sync();
  ASSERT_TRUE(r.Failure);
  ASSERT_NE(AsAPIError(*r.Failure), nullptr);
  EXPECT_EQ(r.Applied, 2);
  EXPECT_EQ(storedCursor(), "g+2&at=2=");

  // Both faults are spent, and the pull starts from the stored g+2, so u3 is the one grant left to
  // apply.
  auto resumed = sync();
  ASSERT_FALSE(resumed.Failure);
  EXPECT_EQ(resumed.Applied, 1);

  // An unknown cursor is the cloud's error, returned as such.
  ASSERT_TRUE(store_->SetCloudState(base::Context(), GrantsCursorKey, "elsewhere"));
  // The stored text is sent as it stands, without a check on this side, so it is the cloud that
  // refuses it.
  auto unknown = sync();
  ASSERT_TRUE(unknown.Failure);
  ASSERT_NE(AsAPIError(*unknown.Failure), nullptr);
  EXPECT_EQ(AsAPIError(*unknown.Failure)->Code, "invalid_cursor");
}

}  // namespace
}  // namespace orvo::cloud
