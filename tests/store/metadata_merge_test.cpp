// Match decisions and merges: two local items of one library becoming one canonical item with
// their users' state combined, duplicates across libraries, and merged episodes kept out of
// the trash.
#include <gtest/gtest.h>

#include <optional>

#include "metadata_fixture.h"

namespace orvo::store {
namespace {

class MergeTest : public MetadataFixture {
 protected:
  // One user's state row as a test writes it.
  struct State {
    int watched = 0;
    int64_t offset = 0;
    int64_t count = 0;
    std::optional<double> rating{};
    std::optional<int64_t> lastViewed{};
    int64_t updated = 1;
    std::optional<int64_t> watchedAt{};
    int64_t stateAt = 0;
    std::optional<int64_t> ratedAt{};
  };
  void put(const std::string& user, int64_t itemID, const State& s) {
    auto r = dbs_.catalogue->Exec(
        ctx_,
        "INSERT INTO user_item_state(principal_id, item_id, watched, view_offset_ms, view_count, rating,"
        " last_viewed_at, updated_at, watched_at, state_at, rated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        user, itemID, s.watched, s.offset, s.count, s.rating, s.lastViewed, s.updated, s.watchedAt, s.stateAt,
        s.ratedAt);
    ASSERT_TRUE(r) << r.error().Message();
  }
  void view(const std::string& user, int64_t itemID, int64_t at) {
    ASSERT_TRUE(dbs_.catalogue->Exec(
        ctx_, "INSERT INTO user_item_views(principal_id, item_id, viewed_at, view_offset_ms) VALUES (?, ?, ?, 0)", user,
        itemID, at));
  }
};

// Two local films with one canonical identity: the second match merges it into the first,
// and a user's state on both is combined part by part, the newer act winning.
TEST_F(MergeTest, TwoLocalFilmsBecomeOne) {
  struct Want {
    int watched;
    int64_t offset;
    int64_t count;
    std::optional<double> rating{};
    std::optional<int64_t> lastViewed{};
    int64_t bits;
  };
  struct Case {
    const char* name;
    std::optional<State> keep, drop;
    Want want;
  };
  // Field names: w watched, off offset, n views, r rating, lv last viewed, up updated,
  // wat watched at, sat state at, rat rated at.
  const Case cases[] = {
      {"state only on the dropped film moves",
       std::nullopt,
       State{.watched = 1,
             .count = 1,
             .rating = 8.0,
             .lastViewed = 100,
             .updated = 100,
             .watchedAt = 100,
             .stateAt = 100,
             .ratedAt = 100},
       {1, 0, 1, 8.0, 100, 3}},
      {"state only on the survivor stays",
       State{.offset = 400, .lastViewed = 50, .updated = 50},
       std::nullopt,
       {0, 400, 0, std::nullopt, 50, 0}},
      {"progress after a completed view keeps it watched",
       State{.watched = 1, .count = 1, .lastViewed = 100, .updated = 100, .watchedAt = 100, .stateAt = 100},
       State{.offset = 500, .lastViewed = 200, .updated = 200},
       {1, 500, 1, std::nullopt, 200, 1}},
      {"a completed view after progress",
       State{.offset = 300, .lastViewed = 50, .updated = 50},
       State{.watched = 1, .count = 2, .lastViewed = 150, .updated = 150, .watchedAt = 150, .stateAt = 150},
       {1, 0, 2, std::nullopt, 150, 1}},
      {"views of both films count",
       State{.watched = 1, .count = 2, .lastViewed = 100, .updated = 100, .watchedAt = 100, .stateAt = 100},
       State{.watched = 1, .count = 3, .lastViewed = 90, .updated = 90, .watchedAt = 90, .stateAt = 90},
       {1, 0, 5, std::nullopt, 100, 1}},
      {"the newer rating wins",
       State{.rating = 7.0, .updated = 100, .ratedAt = 100},
       State{.rating = 9.0, .updated = 200, .ratedAt = 200},
       {0, 0, 0, 9.0, std::nullopt, 2}},
      {"an older rating loses",
       State{.rating = 7.0, .updated = 300, .ratedAt = 300},
       State{.rating = 9.0, .updated = 200, .ratedAt = 200},
       {0, 0, 0, 7.0, std::nullopt, 2}},
      {"a rating on one side survives the other's views",
       State{.watched = 1, .count = 1, .lastViewed = 100, .updated = 100, .watchedAt = 100, .stateAt = 100},
       State{.rating = 6.0, .updated = 50, .ratedAt = 50},
       {1, 0, 1, 6.0, 100, 3}},
      {"a later unwatch by hand wins over an older completion",
       State{.count = 1, .lastViewed = 100, .updated = 300, .stateAt = 300},
       State{.watched = 1, .count = 1, .lastViewed = 200, .updated = 200, .watchedAt = 200, .stateAt = 200},
       {0, 0, 2, std::nullopt, 200, 1}},
      {"a later cleared rating wins",
       State{.updated = 300, .ratedAt = 300},
       State{.rating = 9.0, .updated = 200, .ratedAt = 200},
       {0, 0, 0, std::nullopt, std::nullopt, 0}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    std::string dir = "/m/case" + std::to_string(n);
    int64_t lib = library("movie", {dir});
    int64_t keep = movie(lib, dir + "/keep.mkv", "keep" + std::to_string(n));
    int64_t drop = movie(lib, dir + "/drop.mkv", "drop" + std::to_string(n));
    std::string guid = "orvo://movie/tmdb-" + std::to_string(600 + n);
    ASSERT_TRUE(match(keep, guid).GUIDApplied);
    if (c.keep) put("ann", keep, *c.keep);
    if (c.drop) put("ann", drop, *c.drop);
    put("bob", drop,
        State{.watched = 1,
              .count = 1,
              .lastViewed = 10,
              .updated = 10,
              .watchedAt = 10,
              .stateAt = 10});  // a second user, only on the dropped film
    view("ann", keep, 1);
    view("ann", drop, 2);
    view("bob", drop, 3);

    ApplyResult res = match(drop, guid);
    EXPECT_FALSE(res.Skipped);
    EXPECT_EQ(res.ItemID, keep);
    EXPECT_EQ(res.MergedFrom, drop);
    EXPECT_TRUE(res.GUIDApplied);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM items WHERE id = ?", drop), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM media WHERE item_id = ?", keep), 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM user_item_views WHERE item_id = ?", keep), 3);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM user_item_state WHERE item_id = ?", drop), 0);
    EXPECT_EQ(scalar("SELECT view_count FROM user_item_state WHERE principal_id = 'bob' AND item_id = ?", keep), 1);
    EXPECT_EQ(syncBits("bob", keep), 1);

    auto st = dbs_.catalogue->Query(ctx_,
                                    "SELECT watched, view_offset_ms, view_count, rating, last_viewed_at, sync_pending"
                                    " FROM user_item_state WHERE principal_id = 'ann' AND item_id = ?",
                                    keep);
    ASSERT_TRUE(st);
    Want got{};
    auto one = st->One([&](const db::Row& r) {
      got = Want{static_cast<int>(r.Int64(0)), r.Int64(1), r.Int64(2), r.OptReal(3), r.OptInt64(4), r.Int64(5)};
    });
    ASSERT_TRUE(one && *one);
    EXPECT_EQ(got.watched, c.want.watched);
    EXPECT_EQ(got.offset, c.want.offset);
    EXPECT_EQ(got.count, c.want.count);
    EXPECT_EQ(got.rating, c.want.rating);
    EXPECT_EQ(got.lastViewed, c.want.lastViewed);
    EXPECT_EQ(got.bits, c.want.bits);
  }
  EXPECT_EQ(dirty_, 0) << "matching leaves the upload to the uploader's timed pass";
}

// A film matched to a GUID that a film of another library holds stays apart: its own GUID
// stays local, the match state names the canonical one, and it is queued.
// The matcher is offered the live, unmatched films and shows of a library, each with its
// external ids and its smallest part path; resetting the library's match state offers them all
// again.
TEST_F(MergeTest, MatchableItemsAreLiveUnmatchedFilmsAndShows) {
  int64_t films = library("movie", {"/m"});
  ProbedFile b = file("/m/b.mkv", "two-versions", "Two Versions");
  b.Year = 1999;
  b.ExternalIDs = {{"imdb", "tt0133093"}};
  int64_t twoVersions = commitOne(films, b).ItemID;
  ASSERT_EQ(commitOne(films, file("/m/a.mkv", "two-versions")).ItemID, twoVersions);
  int64_t matched = movie(films, "/m/matched.mkv", "matched", "Matched");
  match(matched, "orvo://movie/tmdb-1");
  UpsertResult gone = commitOne(films, file("/m/gone.mkv", "gone", "Gone"));
  ASSERT_TRUE(store_->RemoveParts(ctx_, {gone.PartID}));
  int64_t shows = library("show", {"/tv"});
  UpsertResult ep = episode(shows, "Show", 1, 1, "/tv/Show/S01E01.mkv", "ep");
  int64_t season = scalar("SELECT parent_id FROM items WHERE id = ?", ep.ItemID);
  int64_t show = scalar("SELECT parent_id FROM items WHERE id = ?", season);

  auto list = store_->MatchableItems(ctx_, films);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u) << "matched and soft-deleted films are left out";
  const MatchableItem& m = list->front();
  EXPECT_EQ(m.ID, twoVersions);
  EXPECT_EQ(m.Title, "Two Versions");
  EXPECT_EQ(m.Year, 1999);
  EXPECT_EQ(m.Path, "/m/a.mkv") << "the smallest part path";
  EXPECT_EQ(m.ExternalIDs, (std::map<std::string, std::string>{{"imdb", "tt0133093"}}));

  auto showList = store_->MatchableItems(ctx_, shows);
  ASSERT_TRUE(showList);
  ASSERT_EQ(showList->size(), 1u) << "seasons and episodes are never offered";
  EXPECT_EQ(showList->front().ID, show);
  EXPECT_EQ(showList->front().Path, "");

  struct Case {
    int64_t item;
    bool found;
  };
  const Case cases[] = {{matched, true}, {show, true},       {gone.ItemID, false},
                        {season, false}, {ep.ItemID, false}, {999, false}};
  for (const auto& c : cases) {
    auto one = store_->MatchableItemByID(ctx_, c.item);
    ASSERT_TRUE(one) << one.error().Message();
    EXPECT_EQ(one->has_value(), c.found) << c.item;
  }

  auto reset = store_->ResetMetadataState(ctx_, films);
  ASSERT_TRUE(reset) << reset.error().Message();
  EXPECT_EQ(*reset, 1);
  list = store_->MatchableItems(ctx_, films);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u) << "the reset film is offered again";
}

TEST_F(MergeTest, DuplicatesAcrossLibrariesAndNoMerge) {
  int64_t libA = library("movie", {"/a"});
  int64_t libB = library("movie", {"/b"});
  int64_t a = movie(libA, "/a/f.mkv", "hash-a");
  int64_t b = movie(libB, "/b/f.mkv", "hash-b");
  int64_t c = movie(libA, "/a/g.mkv", "hash-c");
  ASSERT_TRUE(match(a, "orvo://movie/tmdb-603").GUIDApplied);
  std::string localB = text("SELECT guid FROM items WHERE id = ?", b);

  for (auto [item, noMerge] : {std::pair{b, false}, std::pair{c, true}}) {
    std::string local = text("SELECT guid FROM items WHERE id = ?", item);
    ApplyResult r = match(item, "orvo://movie/tmdb-603", noMerge);
    EXPECT_FALSE(r.GUIDApplied);
    EXPECT_EQ(r.ItemID, item);
    EXPECT_EQ(r.MergedFrom, 0);
    EXPECT_EQ(text("SELECT guid FROM items WHERE id = ?", item), local);
    EXPECT_EQ(*store_->ItemProviderGUID(ctx_, item), "orvo://movie/tmdb-603");
    EXPECT_TRUE(*store_->RefreshPending(ctx_, item));
  }
  EXPECT_EQ(text("SELECT guid FROM items WHERE id = ?", b), localB);

  // A matched film re-matched to a GUID held elsewhere keeps its canonical items.guid.
  int64_t d = movie(libB, "/b/h.mkv", "hash-d");
  ASSERT_TRUE(match(d, "orvo://movie/tmdb-1").GUIDApplied);
  EXPECT_FALSE(match(d, "orvo://movie/tmdb-603").GUIDApplied);
  EXPECT_EQ(text("SELECT guid FROM items WHERE id = ?", d), "orvo://movie/tmdb-1");
  EXPECT_EQ(*store_->ItemProviderGUID(ctx_, d), "orvo://movie/tmdb-603");
}

// A film whose file went (soft-deleted, in the trash) comes back when a new file of it is
// matched to its GUID: the new item is merged into it and the trash no longer holds it.
TEST_F(MergeTest, SoftDeletedHolderIsRevived) {
  int64_t lib = library("movie", {"/m"});
  UpsertResult old = commitOne(lib, file("/m/old.mkv", "hash-old"));
  match(old.ItemID, "orvo://movie/tmdb-8");
  ASSERT_TRUE(store_->RemoveParts(ctx_, {old.PartID}));
  ASSERT_TRUE(deleted(old.ItemID));
  int64_t fresh = movie(lib, "/m/new.mkv", "hash-new");
  ApplyResult r = match(fresh, "orvo://movie/tmdb-8");
  EXPECT_EQ(r.ItemID, old.ItemID);
  EXPECT_EQ(r.MergedFrom, fresh);
  EXPECT_FALSE(deleted(old.ItemID));
  auto trash = store_->EmptyTrash(ctx_, lib);
  ASSERT_TRUE(trash);
  EXPECT_TRUE(trash->empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM media WHERE item_id = ?", old.ItemID), 1);
}

TEST_F(MergeTest, ApplyErrorsAndSkips) {
  int64_t lib = library("movie", {"/m"});
  int64_t a = movie(lib, "/m/a.mkv", "hash-a");

  auto unknown = store_->ApplyProviderGuid(ctx_, 9999, GuidApply{"orvo://movie/tmdb-1", kBase, 1, false, false});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrNoRows));

  std::string local = text("SELECT guid FROM items WHERE id = ?", a);
  auto empty = store_->ApplyProviderGuid(ctx_, a, GuidApply{"", kBase, 1, false, false});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(ErrEmptyGUID));
  EXPECT_EQ(text("SELECT guid FROM items WHERE id = ?", a), local);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM item_metadata_state WHERE item_id = ?", a), 0);

  ASSERT_TRUE(match(a, "orvo://movie/tmdb-1").GUIDApplied);
  auto skipped = store_->ApplyProviderGuid(ctx_, a, GuidApply{"orvo://movie/tmdb-2", kBase, 1, true, false});
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->Skipped);
  EXPECT_EQ(skipped->ItemID, a);
  EXPECT_EQ(text("SELECT guid FROM items WHERE id = ?", a), "orvo://movie/tmdb-1");
  EXPECT_EQ(*store_->ItemProviderGUID(ctx_, a), "orvo://movie/tmdb-1");
}

// The watch state goes up again only under a new identity: a first match and a new GUID mark
// it, the same GUID again (or a refresh) does not; the queue follows the Part's re-match rule.
TEST_F(MergeTest, ReMatchMarksOnlyANewIdentity) {
  int64_t lib = library("movie", {"/m"});
  int64_t a = movie(lib, "/m/a.mkv", "hash-a");
  ASSERT_TRUE(dbs_.catalogue->Exec(ctx_,
                                   "INSERT INTO user_item_state(principal_id, item_id, watched, view_count, rating,"
                                   " updated_at) VALUES ('ann', ?, 1, 1, 7, 1), ('bob', ?, 0, 0, NULL, 1)",
                                   a, a));
  auto clearBits = [&] { ASSERT_TRUE(dbs_.catalogue->Exec(ctx_, "UPDATE user_item_state SET sync_pending = 0")); };

  match(a, "orvo://movie/tmdb-1");
  EXPECT_EQ(syncBits("ann", a), 3);
  EXPECT_EQ(syncBits("bob", a), 0) << "nothing watched, viewed or rated";

  // Fetched: the same GUID again keeps the queue flag and uploads nothing.
  clearBits();
  ProviderApply fetched;
  fetched.ProviderBase = kBase;
  fetched.Title = "A Film";
  ASSERT_TRUE(store_->ApplyProviderMetadata(ctx_, a, fetched));
  EXPECT_EQ(syncBits("ann", a), 0) << "a refresh keeps the identity";
  clock_ += 1000;
  match(a, "orvo://movie/tmdb-1");
  EXPECT_FALSE(*store_->RefreshPending(ctx_, a));
  EXPECT_EQ(scalar("SELECT matched_at FROM item_metadata_state WHERE item_id = ?", a), now());
  EXPECT_EQ(syncBits("ann", a), 0);

  // A different GUID queues the item and marks the state again.
  ASSERT_TRUE(store_->RefreshFailed(ctx_, a, 3, now() + 5000));
  match(a, "orvo://movie/tmdb-2");
  EXPECT_TRUE(*store_->RefreshPending(ctx_, a));
  EXPECT_EQ(scalar("SELECT refresh_attempts FROM item_metadata_state WHERE item_id = ?", a), 0);
  EXPECT_EQ(scalar("SELECT refresh_after FROM item_metadata_state WHERE item_id = ?", a), 0);
  EXPECT_EQ(syncBits("ann", a), 3);
}

// An episode merged into a soft-deleted holder under a pruned season and show: the holder comes
// back where the file now lies, and emptying the trash leaves it alone.
TEST_F(MergeTest, MergedEpisodeNeverStaysUnderTrash) {
  int64_t lib = library("show", {"/tv"});
  UpsertResult oldEp = episode(lib, "Old Name", 1, 1, "/tv/Old Name/S01E01.mkv", "hash-old");
  int64_t oldSeason = scalar("SELECT parent_id FROM items WHERE id = ?", oldEp.ItemID);
  int64_t oldShow = scalar("SELECT parent_id FROM items WHERE id = ?", oldSeason);
  ASSERT_TRUE(
      dbs_.catalogue->Exec(ctx_, "UPDATE items SET guid = 'orvo://episode/tmdb-77' WHERE id = ?", oldEp.ItemID));
  put("ann", oldEp.ItemID,
      State{.watched = 1, .count = 1, .lastViewed = 100, .updated = 100, .watchedAt = 100, .stateAt = 100});

  // The file goes; its episode, season and show end in the trash.
  ASSERT_TRUE(store_->RemoveParts(ctx_, {oldEp.PartID}));
  ASSERT_TRUE(store_->PruneEmptyAncestors(ctx_, lib));
  ASSERT_TRUE(deleted(oldEp.ItemID) && deleted(oldSeason) && deleted(oldShow));

  // The same episode reappears under a new show folder and is mapped to the same GUID.
  UpsertResult newEp = episode(lib, "New Name", 1, 1, "/tv/New Name/S01E01.mkv", "hash-new");
  int64_t newSeason = scalar("SELECT parent_id FROM items WHERE id = ?", newEp.ItemID);
  int64_t newShow = scalar("SELECT parent_id FROM items WHERE id = ?", newSeason);
  ProviderShowApply rec;
  rec.Show.GUID = "orvo://show/tmdb-5";
  rec.Show.ProviderBase = kBase;
  rec.Show.Title = "New Name";
  rec.Seasons.push_back(
      ProviderSeasonApply{1, "orvo://season/tmdb-5-1", "", "", {{1, "orvo://episode/tmdb-77", "Pilot", "", "", {}}}});
  auto res = store_->ApplyProviderShowMatch(ctx_, newShow, rec);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ((res->EpisodeIDs[{1, 1}]), oldEp.ItemID);

  EXPECT_FALSE(deleted(oldEp.ItemID));
  EXPECT_EQ(scalar("SELECT parent_id FROM items WHERE id = ?", oldEp.ItemID), newSeason);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM items WHERE id = ?", newEp.ItemID), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM parts p JOIN media m ON m.id = p.media_id WHERE m.item_id = ?", oldEp.ItemID),
            1);
  EXPECT_EQ(text("SELECT title FROM items WHERE id = ?", oldEp.ItemID), "Pilot");

  auto trash = store_->EmptyTrash(ctx_, lib);
  ASSERT_TRUE(trash) << trash.error().Message();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM items WHERE id = ?", oldEp.ItemID), 1);
  EXPECT_EQ(scalar("SELECT view_count FROM user_item_state WHERE item_id = ?", oldEp.ItemID), 1);
  EXPECT_EQ(syncBits("ann", oldEp.ItemID), 1);
  EXPECT_FALSE(deleted(newShow));
}

// When the dropped item's own place is gone too, the survivor's season and show come back.
TEST_F(MergeTest, MergedEpisodeRevivesItsAncestorsWhenNoLivePlaceIsLeft) {
  int64_t lib = library("show", {"/tv"});
  UpsertResult a = episode(lib, "A", 1, 1, "/tv/A/S01E01.mkv", "hash-a");
  UpsertResult b = episode(lib, "B", 1, 1, "/tv/B/S01E01.mkv", "hash-b");
  int64_t seasonA = scalar("SELECT parent_id FROM items WHERE id = ?", a.ItemID);
  int64_t showA = scalar("SELECT parent_id FROM items WHERE id = ?", seasonA);
  int64_t seasonB = scalar("SELECT parent_id FROM items WHERE id = ?", b.ItemID);
  ASSERT_TRUE(dbs_.catalogue->Exec(ctx_, "UPDATE items SET guid = 'orvo://episode/tmdb-9' WHERE id = ?", a.ItemID));
  ASSERT_TRUE(store_->RemoveParts(ctx_, {a.PartID}));
  ASSERT_TRUE(store_->PruneEmptyAncestors(ctx_, lib));
  ASSERT_TRUE(dbs_.catalogue->Exec(ctx_, "UPDATE items SET deleted_at = 1 WHERE id = ?", seasonB));

  ApplyResult r = match(b.ItemID, "orvo://episode/tmdb-9");
  EXPECT_EQ(r.ItemID, a.ItemID);
  EXPECT_FALSE(deleted(a.ItemID));
  EXPECT_FALSE(deleted(seasonA));
  EXPECT_FALSE(deleted(showA));
  ASSERT_TRUE(store_->EmptyTrash(ctx_, lib));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM items WHERE id = ?", a.ItemID), 1);
}

}  // namespace
}  // namespace orvo::store
