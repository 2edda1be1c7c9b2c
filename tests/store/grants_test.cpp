/*
 * Stores pages of grants, reads them back and revokes them, and checks what a first live
 * watch-sync opt-in does to the viewer's saved state. Each page goes through UpsertGrants, which
 * returns the principals that have newly opted in. The tests then compare that list with the
 * sync_pending marks in user_item_state and with dirty_, which rises when marked state is waiting.
 * The marks, the grants and the accounts stand or fall together with the page. The last test needs
 * no database and only decodes the library list of a grant.
 */
#include "store/grants.h"

#include "store_fixture.h"

namespace orvo::store {
namespace {

using GrantsTest = StoreTest;

SyncedGrant Grant(std::string id, std::string principal, bool watchSync = false, bool revoked = false) {
  SyncedGrant g;
  g.GrantID = std::move(id);
  g.PrincipalID = std::move(principal);
  g.UserType = "household";
  // Reads the member and not the parameter, which has been moved from by now.
  g.DisplayName = "Name of " + g.PrincipalID;
  g.Version = 1;
  g.WatchSync = watchSync;
  g.Revoked = revoked;
  return g;
}

class GrantsWithStateTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The recursion starts at 1 and adds rows while i < 6, so it yields the items 1 to 6. They
    // must exist before the state rows that name them.
    exec(R"(
      INSERT INTO libraries(id, type, title, created_at, updated_at) VALUES (1, 'movie', 'F', 1, 1);
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6)
        INSERT INTO items(id, library_id, metadata_type, guid, title, sort_title, added_at, updated_at)
        SELECT i, 1, 'movie', 'g' || i, 't', 't', 1, 1 FROM n;
      -- u1: three watched, two started, one rated
      INSERT INTO user_item_state(principal_id, item_id, watched, view_count, view_offset_ms, rating, updated_at) VALUES
        ('u1', 1, 1, 1, 0, NULL, 1), ('u1', 2, 1, 1, 0, NULL, 1), ('u1', 3, 1, 2, 0, NULL, 1),
        ('u1', 4, 0, 0, 500, NULL, 1), ('u1', 5, 0, 0, 900, NULL, 1),
        ('u1', 6, 0, 0, 0, 7.5, 1);
      INSERT INTO user_item_state(principal_id, item_id, watched, view_count, updated_at) VALUES ('u2', 1, 1, 1, 1);
    )");
  }
  // Writes the marks as "item:mark " pairs in item order, with a space after the last one too, so
  // one string shows the whole state of a principal.
  std::string pending(const std::string& principal) {
    std::string out;
    auto st = dbs_.catalogue->Query(
        ctx_, "SELECT item_id, sync_pending FROM user_item_state WHERE principal_id = ? ORDER BY item_id", principal);
    EXPECT_TRUE(st->Each(
        [&](const db::Row& r) { out += std::to_string(r.Int64(0)) + ":" + std::to_string(r.Int64(1)) + " "; }));
    return out;
  }
};

TEST_F(GrantsWithStateTest, FirstOptInMarksStateOnce) {
  auto on = store_->UpsertGrants(ctx_, {Grant("g1", "u1", true), Grant("g1b", "u1", true), Grant("g2", "u2")});
  ASSERT_TRUE(on) << on.error().Message();
  // Two grants of the page opt u1 in, yet the name is reported once.
  EXPECT_EQ(*on, std::vector<std::string>{"u1"});
  // Watched items get mark 1 and the item with just a rating gets 2. Items 4 and 5 were merely
  // started and stay at 0.
  EXPECT_EQ(pending("u1"), "1:1 2:1 3:1 4:0 5:0 6:2 ");
  EXPECT_EQ(pending("u2"), "1:0 ");
  EXPECT_EQ(dirty_, 1);

  // The same page again: the opt-in is already live.
  exec("UPDATE user_item_state SET sync_pending = 0");
  on = store_->UpsertGrants(ctx_, {Grant("g1", "u1", true), Grant("g1b", "u1", true), Grant("g2", "u2")});
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->empty());
  EXPECT_EQ(pending("u1"), "1:0 2:0 3:0 4:0 5:0 6:0 ");
  EXPECT_EQ(dirty_, 1);
}

// A revoked grant does not count as an opt-in even with its watch-sync flag set.
TEST_F(GrantsWithStateTest, RevokedOptInMarksNothing) {
  auto on = store_->UpsertGrants(ctx_, {Grant("g1", "u1", true, true)});
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->empty());
  EXPECT_EQ(pending("u1"), "1:0 2:0 3:0 4:0 5:0 6:0 ");
  EXPECT_EQ(dirty_, 0);
}

TEST_F(GrantsWithStateTest, OptInWithoutStateIsReportedButWakesNobody) {
  auto on = store_->UpsertGrants(ctx_, {Grant("g9", "u9", true)});
  ASSERT_TRUE(on);
  EXPECT_EQ(*on, std::vector<std::string>{"u9"});
  EXPECT_EQ(dirty_, 0);
}

TEST_F(GrantsWithStateTest, FailingGrantRollsBackThePage) {
  SyncedGrant bad = Grant("g3", "u3");
  // The constraint on the user type refuses this second grant after a good one, so the checks
  // below show that the first was undone as well.
  bad.UserType = "guest";
  auto on = store_->UpsertGrants(ctx_, {Grant("g1", "u1", true), bad});
  ASSERT_FALSE(on);
  EXPECT_TRUE(db::IsConstraint(on.error()));
  EXPECT_EQ(count(*dbs_.catalogue, "SELECT COUNT(*) FROM grants"), 0);
  EXPECT_EQ(count(*dbs_.catalogue, "SELECT COUNT(*) FROM accounts"), 0);
  EXPECT_EQ(pending("u1"), "1:0 2:0 3:0 4:0 5:0 6:0 ");
  EXPECT_EQ(dirty_, 0);
}

TEST_F(GrantsTest, MirrorReadRevokeAndNames) {
  clock_ = 100;
  SyncedGrant a = Grant("ga", "alice");
  a.LibraryIDs = "[3,5]";
  a.Restrictions = "{\"maxRating\":\"PG\"}";
  a.UserType = "owner";
  ASSERT_TRUE(store_->UpsertGrants(ctx_, {a, Grant("gb", "bob", false, true)}));
  auto g = store_->GrantForPrincipal(ctx_, "alice");
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->has_value());
  EXPECT_EQ((*g)->GrantID, "ga");
  EXPECT_EQ((*g)->PrincipalID, "alice");
  EXPECT_EQ((*g)->UserType, "owner");
  EXPECT_EQ((*g)->DisplayName, "Name of alice");
  EXPECT_EQ((*g)->Restrictions, "{\"maxRating\":\"PG\"}");
  EXPECT_FALSE((*g)->Revoked);
  auto libs = (*g)->AllowedLibraries();
  ASSERT_TRUE(libs);
  EXPECT_EQ(*libs, (std::vector<int64_t>{3, 5}));

  // A newer revoked grant is the one returned.
  clock_ = 200;
  ASSERT_TRUE(store_->UpsertGrants(ctx_, {Grant("ga2", "alice", false, true)}));
  g = store_->GrantForPrincipal(ctx_, "alice");
  ASSERT_TRUE(g && g->has_value());
  // The grant from time 200 wins although the one from 100 is still live, so an older grant cannot
  // hide a later revocation.
  EXPECT_EQ((*g)->GrantID, "ga2");
  EXPECT_TRUE((*g)->Revoked);
  auto none = store_->GrantForPrincipal(ctx_, "nobody");
  // No grant is a successful read with an empty optional, distinct from a failed read.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  clock_ = 300;
  ASSERT_TRUE(store_->RevokeAllGrants(ctx_));
  EXPECT_EQ(count(*dbs_.catalogue, "SELECT COUNT(*) FROM grants WHERE revoked = 0 OR watch_sync = 1"), 0);
  // Only the live grant gets the new time 300; those revoked earlier keep 100 and 200.
  EXPECT_EQ(count(*dbs_.catalogue, "SELECT updated_at FROM grants WHERE grant_id = 'ga'"), 300);
  EXPECT_EQ(count(*dbs_.catalogue, "SELECT updated_at FROM grants WHERE grant_id = 'gb'"), 100);
  EXPECT_EQ(count(*dbs_.catalogue, "SELECT updated_at FROM grants WHERE grant_id = 'ga2'"), 200);

  exec("INSERT INTO accounts(principal_id, display_name, user_type, updated_at) VALUES ('nameless', '', 'shared', 1)");
  // The empty id, the repeated one, the account without a name and the unknown principal add no
  // entries.
  auto names = store_->DisplayNames(ctx_, {"alice", "", "bob", "alice", "nameless", "ghost"});
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::map<std::string, std::string>{{"alice", "Name of alice"}, {"bob", "Name of bob"}}));
}

TEST(SyncedGrant, AllowedLibraries) {
  struct Case {
    std::string ids;
    std::optional<std::vector<int64_t>> want;
    std::string error;  // empty: no error
  };
  // "*" gives nullopt, meaning no limit, while "[]" is a list that allows no library. Errors are
  // compared by their start, because the parser's own words may follow.
  const Case cases[] = {
      {"*", std::nullopt, ""},
      {"[3,5]", std::vector<int64_t>{3, 5}, ""},
      {"[]", std::vector<int64_t>{}, ""},
      {"not json", std::nullopt, "grant g7 library_ids: "},
      {"null", std::nullopt, "grant g7 library_ids: not a JSON array of library ids"},
      {"[1.5]", std::nullopt, "grant g7 library_ids: not a JSON array of library ids"},
      {"[\"3\"]", std::nullopt, "grant g7 library_ids: not a JSON array of library ids"},
      {"", std::nullopt, "grant g7 library_ids: "},
  };
  for (const auto& c : cases) {
    SyncedGrant g;
    g.GrantID = "g7";
    g.LibraryIDs = c.ids;
    auto r = g.AllowedLibraries();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.ids << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.ids;
    } else {
      ASSERT_FALSE(r) << c.ids;
      EXPECT_TRUE(r.error().Message().starts_with(c.error)) << c.ids << ": " << r.error().Message();
    }
  }
}

}  // namespace
}  // namespace orvo::store
