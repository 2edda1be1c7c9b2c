// Provider metadata under local NFO fields, the show apply by season and episode number, and
// the local-asset reads.
#include <gtest/gtest.h>

#include "metadata_fixture.h"
#include "store/metadata_tx.h"

namespace orvo::store {
namespace {

// Drives the store's metadata writes against a catalogue built by the fixture, then reads the rows
// back with SQL. A test scans in films or episodes, lays NFO fields over some of them, applies a
// provider record, and checks which source won in which column. State is shared through the store,
// the catalogue handle and a clock that moves only when a test advances it, which is how match
// time and refresh time are told apart. NFO rows go in before the provider apply, because the
// tests are about what survives it. An expected value of -1 from a scalar read stands for a NULL
// column.
class ApplyTest : public MetadataFixture {
 protected:
  // Builds a full provider record in which only the GUID varies. Tests then blank or replace
  // single fields, so a changed value here shifts the expectations of several tests.
  static ProviderApply provider(const std::string& guid) {
    ProviderApply p;
    p.GUID = guid;
    p.ProviderBase = "http://127.0.0.1:9/meta/TMDB/";
    p.Score = 0.97;
    p.Title = "Provider Title";
    p.SortTitle = "provider title";
    p.Year = 1999;
    p.Summary = "Provider summary";
    p.Tagline = "Provider tagline";
    p.ContentRating = "R";
    // The empty name and the repeated "Action" are deliberate: the apply has to drop both, leaving
    // two genres when no NFO genres stand in the way.
    p.Genres = {"Action", "Science Fiction", "", "Action"};
    p.Studio = "Provider Studio";
    p.ReleaseDate = "1999-03-31";
    p.RuntimeMs = 8160000;
    // One rating has a vote count and one has none, so both the stored number and the NULL case
    // are covered.
    p.Ratings = {{"imdb", 8.7, 2000000}, {"tmdb", 8.2, std::nullopt}};
    p.ExternalIDs = {{"tmdb", "603"}, {"imdb", "tt0133093"}};
    p.MetadataETag = "m1";
    p.ImagesETag = "i1";
    return p;
  }
};

// NFO fields written at scan time win over every provider apply, field by field; what the NFO
// leaves open follows the provider.
TEST_F(ApplyTest, NfoFieldsSurviveProviderApply) {
  int64_t lib = library("movie", {"/m"});
  int64_t a = movie(lib, "/m/a.mkv", "hash-a", "file title");
  LocalFields f;
  f.Title = "NFO Title";
  f.SortTitle = "nfo sort";
  // Set-but-empty differs from unset: the empty tagline must block "Provider tagline", while the
  // unset summary lets the provider's text through.
  f.Tagline = "";  // an NFO may set a field to empty text
  f.Genres = {"Drama"};
  // The same provider key with another value than the provider's 603, so the two sources collide
  // on tmdb but not on imdb.
  f.ExternalIDs = {{"tmdb", "604"}};
  nfo(a, f);
  EXPECT_EQ(text("SELECT title FROM items WHERE id = ?", a), "NFO Title");
  EXPECT_EQ(genres(a), (std::vector<std::string>{"Drama"}));

  auto res = store_->ApplyProviderMatch(ctx_, a, provider("orvo://movie/tmdb-603"));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->ItemID, a);
  EXPECT_TRUE(res->GUIDApplied);

  // The same expectations run twice: first on the state left by the match, then on the state left
  // by the refreshes at the end of the first pass. A refresh that overwrote an NFO field would
  // fail only in the second pass.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "match" : "refresh");
    EXPECT_EQ(text("SELECT guid FROM items WHERE id = ?", a), "orvo://movie/tmdb-603");
    EXPECT_EQ(text("SELECT title FROM items WHERE id = ?", a), "NFO Title");
    EXPECT_EQ(text("SELECT sort_title FROM items WHERE id = ?", a), "nfo sort");
    EXPECT_EQ(text("SELECT summary FROM items WHERE id = ?", a), "Provider summary");
    EXPECT_EQ(text("SELECT tagline FROM items WHERE id = ?", a), "");
    EXPECT_EQ(text("SELECT studio FROM items WHERE id = ?", a), "Provider Studio");
    EXPECT_EQ(scalar("SELECT year FROM items WHERE id = ?", a), 1999);
    EXPECT_EQ(scalar("SELECT runtime_ms FROM items WHERE id = ?", a), 8160000);
    EXPECT_EQ(genres(a), (std::vector<std::string>{"Drama"}));
    // External ids merge by key: tmdb stays at the NFO's 604 and imdb comes from the provider.
    // Genres behave differently, as the NFO's list replaces the provider's whole list.
    EXPECT_EQ(externalIDs(a), (std::map<std::string, std::string>{{"imdb", "tt0133093"}, {"tmdb", "604"}}));
    // The base names tmdb (case and trailing "/" aside): its score is the primary rating.
    EXPECT_EQ(text("SELECT CAST(rating AS TEXT) FROM items WHERE id = ?", a), "8.2");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM item_ratings WHERE item_id = ?", a), 2);
    EXPECT_EQ(scalar("SELECT votes FROM item_ratings WHERE item_id = ? AND provider = 'tmdb'", a), -1);
    EXPECT_EQ(scalar("SELECT refresh_pending FROM item_metadata_state WHERE item_id = ?", a), 0);
    // On the second pass the clock stands 1000 later than at the match, so this holds only if the
    // refresh stamped its own time.
    EXPECT_EQ(scalar("SELECT refreshed_at FROM item_metadata_state WHERE item_id = ?", a), now());
    clock_ += 1000;
    // A refresh carries no GUID. The guid check in the next pass shows that the blank value does
    // not erase the matched identity.
    ProviderApply again = provider("");
    again.Summary = "New summary";
    ASSERT_TRUE(store_->ApplyProviderMetadata(ctx_, a, again));
    if (pass == 0) {
      EXPECT_EQ(text("SELECT summary FROM items WHERE id = ?", a), "New summary");
    }
    // Puts the original summary back, since the next pass expects "Provider summary" again.
    again.Summary = "Provider summary";
    ASSERT_TRUE(store_->ApplyProviderMetadata(ctx_, a, again));
  }
  // The clock has moved 2000 by now, yet the match time is still the starting value: refreshes
  // leave it alone.
  EXPECT_EQ(scalar("SELECT matched_at FROM item_metadata_state WHERE item_id = ?", a), 1'700'000'000'000);
}

// A sort title alone is no title: neither is written, the provider's pair stands. Without NFO
// genres the provider's genres land; without ratings the primary rating is NULL.
TEST_F(ApplyTest, NfoWithoutTitleAndProviderWithoutRatings) {
  int64_t lib = library("movie", {"/m"});
  int64_t a = movie(lib, "/m/a.mkv", "hash-a", "file title");
  LocalFields f;
  f.SortTitle = "only a sort title";
  nfo(a, f);
  // Checked before the provider apply, so the value can only be the one from the scan.
  EXPECT_EQ(text("SELECT sort_title FROM items WHERE id = ?", a), "file title");

  ProviderApply p = provider("orvo://movie/tmdb-603");
  p.Ratings.clear();
  // An empty date must end up as NULL rather than as empty text, as the last check shows.
  p.ReleaseDate = "";
  ASSERT_TRUE(store_->ApplyProviderMatch(ctx_, a, p));
  EXPECT_EQ(text("SELECT title FROM items WHERE id = ?", a), "Provider Title");
  EXPECT_EQ(text("SELECT sort_title FROM items WHERE id = ?", a), "provider title");
  EXPECT_EQ(genres(a), (std::vector<std::string>{"Action", "Science Fiction"}));
  EXPECT_EQ(scalar("SELECT rating FROM items WHERE id = ?", a), -1);
  EXPECT_EQ(scalar("SELECT release_date FROM items WHERE id = ?", a), -1);
}

// The rating whose provider equals the name at the end of the base wins, ignoring case; with no
// such rating the first in the list is used, and an empty list gives no value.
TEST_F(ApplyTest, PrimaryRatingFollowsTheProviderOfTheBase) {
  struct Case {
    std::string base;
    std::vector<ItemRating> ratings;
    std::optional<double> want;
  };
  // With base "tmdb" the second entry, 8.2, beats the first. "tvdb" and "v1.2" match no entry and
  // fall back to the first, 8.7. An entry with an empty provider name can still win as the
  // fallback, which gives 5.0 for "x".
  const Case cases[] = {
      {"http://h/tmdb", {{"imdb", 8.7, {}}, {"tmdb", 8.2, {}}}, 8.2},
      {"http://h/tvdb", {{"imdb", 8.7, {}}, {"tmdb", 8.2, {}}}, 8.7},
      {"http://h/v1.2", {{"imdb", 8.7, {}}, {"tmdb", 8.2, {}}}, 8.7},
      {"http://h/tmdb", {{"", 5.0, {}}, {"TMDB", 6.0, {}}}, 6.0},
      {"http://h/x", {{"", 5.0, {}}, {"tmdb", 6.0, {}}}, 5.0},
      {"http://h/tmdb", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    ProviderApply p;
    p.ProviderBase = c.base;
    p.Ratings = c.ratings;
    EXPECT_EQ(primaryRating(p), c.want) << c.base;
  }
}

// A show's canonical identity and metadata reach its seasons and episodes by number; what
// only one side has is left as it is.
TEST_F(ApplyTest, ShowIdentityReachesSeasonsAndEpisodesByIndex) {
  int64_t lib = library("show", {"/tv", "/tv2"});
  UpsertResult e11 = episode(lib, "Show", 1, 1, "/tv/Show/S01E01.mkv", "h11");
  UpsertResult e12 = episode(lib, "Show", 1, 2, "/tv/Show/S01E02.mkv", "h12");
  UpsertResult e23 = episode(lib, "Show", 2, 3, "/tv/Show/S02E03.mkv", "h23");
  UpsertResult e24 = episode(lib, "Show", 2, 4, "/tv/Show/S02E04.mkv", "h24");
  // Climbs parent_id from episode to season to show, because the helper hands back only the
  // episode's ids.
  int64_t s1 = scalar("SELECT parent_id FROM items WHERE id = ?", e11.ItemID);
  int64_t s2 = scalar("SELECT parent_id FROM items WHERE id = ?", e23.ItemID);
  int64_t show = scalar("SELECT parent_id FROM items WHERE id = ?", s1);
  // Season 2's NFO names it; episode 3's NFO sets its air date and year.
  LocalFields seasonNfo;
  seasonNfo.Title = "The Second Year";
  nfo(s2, seasonNfo);
  LocalFields epNfo;
  epNfo.AirDate = "2001-02-03";
  epNfo.Year = 2001;
  nfo(e23.ItemID, epNfo);
  // An item of another library already holds episode 4's GUID.
  int64_t other = library("movie", {"/films"});
  int64_t holder = movie(other, "/films/x.mkv", "hx");
  // Occupies the GUID in advance, so the later show apply meets a conflict on episode 4 alone.
  ASSERT_TRUE(dbs_.catalogue->Exec(ctx_, "UPDATE items SET guid = 'orvo://episode/tmdb-24' WHERE id = ?", holder));
  // One watched episode will receive its provider GUID and the other will not, so the sync bits
  // can be compared afterwards.
  watchedBy("ann", e11.ItemID);
  watchedBy("ann", e24.ItemID);

  // Matches the show alone, with the no-merge flag set. Its seasons and episodes still have local
  // GUIDs, which is what puts the show on the list read next.
  ASSERT_TRUE(store_->ApplyProviderGuid(ctx_, show, GuidApply{"orvo://show/tmdb-100", kBase, 1, false, true}));
  auto needing = store_->ShowsNeedingChildMap(ctx_, lib);
  ASSERT_TRUE(needing);
  ASSERT_EQ(needing->size(), 1u);
  EXPECT_EQ((*needing)[0].ShowID, show);
  EXPECT_EQ((*needing)[0].ProviderGUID, "orvo://show/tmdb-100");

  ProviderShowApply rec;
  rec.Show = provider("orvo://show/tmdb-100");
  rec.Show.Title = "Show";
  // The record is uneven on purpose. Episode 2 has a GUID but blank fields, episode 3 disagrees
  // with its NFO on date and year, and season 2 episode 5 and all of season 3 have no local item.
  rec.Seasons = {
      {1,
       "orvo://season/tmdb-100-1",
       "Season One",
       "First",
       {{1, "orvo://episode/tmdb-11", "Pilot", "It begins", "2000-01-01", 2000},
        {2, "orvo://episode/tmdb-12", "", "", "", {}}}},
      {2,
       "orvo://season/tmdb-100-2",
       "",
       "",
       {{3, "orvo://episode/tmdb-23", "Three", "", "2001-09-09", 2000},
        {4, "orvo://episode/tmdb-24", "Four", "", "", {}},
        {5, "orvo://episode/tmdb-25", "Five", "", "", {}}}},
      {3, "orvo://season/tmdb-100-3", "Season Three", "", {{1, "orvo://episode/tmdb-31", "X", "", "", {}}}},
  };
  // Separates the show's earlier match from this apply, so the two timestamps checked below must
  // differ by 1000.
  clock_ += 1000;
  auto res = store_->ApplyProviderShowMatch(ctx_, show, rec);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_FALSE(res->Skipped);
  // The result maps season numbers to existing item ids. Season 3 is absent because the library
  // has no such season.
  EXPECT_EQ(res->SeasonIDs, (std::map<int64_t, int64_t>{{1, s1}, {2, s2}}));
  EXPECT_EQ(res->EpisodeIDs,
            (std::map<std::pair<int64_t, int64_t>, int64_t>{
                {{1, 1}, e11.ItemID}, {{1, 2}, e12.ItemID}, {{2, 3}, e23.ItemID}, {{2, 4}, e24.ItemID}}));

  EXPECT_EQ(text("SELECT guid FROM items WHERE id = ?", show), "orvo://show/tmdb-100");
  EXPECT_EQ(text("SELECT guid FROM items WHERE id = ?", s1), "orvo://season/tmdb-100-1");
  EXPECT_EQ(text("SELECT title FROM items WHERE id = ?", s1), "Season One");
  EXPECT_EQ(text("SELECT guid FROM items WHERE id = ?", s2), "orvo://season/tmdb-100-2");
  EXPECT_EQ(text("SELECT title FROM items WHERE id = ?", s2), "The Second Year");
  EXPECT_EQ(text("SELECT guid FROM items WHERE id = ?", e11.ItemID), "orvo://episode/tmdb-11");
  EXPECT_EQ(text("SELECT air_date FROM items WHERE id = ?", e11.ItemID), "2000-01-01");
  // A blank provider title leaves the scan's placeholder, and its sort title, in place.
  EXPECT_EQ(text("SELECT title FROM items WHERE id = ?", e12.ItemID), "Episode 2");
  EXPECT_EQ(text("SELECT sort_title FROM items WHERE id = ?", e12.ItemID), "episode 2");
  EXPECT_EQ(scalar("SELECT air_date FROM items WHERE id = ?", e12.ItemID), -1);
  EXPECT_EQ(text("SELECT air_date FROM items WHERE id = ?", e23.ItemID), "2001-02-03");
  EXPECT_EQ(scalar("SELECT year FROM items WHERE id = ?", e23.ItemID), 2001);
  // Episode 4's GUID lives in another library: fields yes, identity no, nothing uploaded.
  EXPECT_EQ(text("SELECT title FROM items WHERE id = ?", e24.ItemID), "Four");
  EXPECT_EQ(text("SELECT substr(guid, 1, 8) FROM items WHERE id = ?", e24.ItemID), "local://");
  EXPECT_EQ(syncBits("ann", e24.ItemID), 0);
  // The watched episode gained a provider identity, so its state row is now marked for upload.
  EXPECT_EQ(syncBits("ann", e11.ItemID), 1);
  // Still two seasons: the apply fills existing items and creates none for season 3.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM items WHERE library_id = ? AND metadata_type = 'season'", lib), 2);

  EXPECT_EQ(scalar("SELECT refresh_pending FROM item_metadata_state WHERE item_id = ?", show), 0);
  // The show already had this GUID, so its match time stays at the earlier stamp while the refresh
  // time moves on.
  EXPECT_EQ(scalar("SELECT matched_at FROM item_metadata_state WHERE item_id = ?", show), now() - 1000);
  EXPECT_EQ(scalar("SELECT refreshed_at FROM item_metadata_state WHERE item_id = ?", show), now());
  needing = store_->ShowsNeedingChildMap(ctx_, lib);
  ASSERT_TRUE(needing);
  EXPECT_EQ(needing->size(), 1u) << "episode 4 still carries its local GUID";

  // Applying again uploads nothing: every identity is unchanged.
  ASSERT_TRUE(dbs_.catalogue->Exec(ctx_, "UPDATE user_item_state SET sync_pending = 0"));
  ASSERT_TRUE(store_->ApplyProviderShowMatch(ctx_, show, rec));
  EXPECT_EQ(syncBits("ann", e11.ItemID), 0);

  // Maps child number to item id for one parent; the provider's episode 5 does not appear, as it
  // was never created.
  auto idx = store_->ChildIndexes(ctx_, s2);
  ASSERT_TRUE(idx);
  EXPECT_EQ(*idx, (std::map<int64_t, int64_t>{{3, e23.ItemID}, {4, e24.ItemID}}));
}

TEST_F(ApplyTest, ShowApplyErrorsAndSkip) {
  int64_t lib = library("show", {"/tv"});
  UpsertResult e = episode(lib, "Show", 1, 1, "/tv/Show/S01E01.mkv", "h11");
  int64_t show = scalar("SELECT parent_id FROM items WHERE id = (SELECT parent_id FROM items WHERE id = ?)", e.ItemID);
  ProviderShowApply rec;
  rec.Show = provider("orvo://show/tmdb-1");
  // An id with no item row must give an error, not a skipped result.
  auto unknown = store_->ApplyProviderShowMatch(ctx_, 12345, rec);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrNoRows));
  // A default record has an empty show GUID, which is refused even though the show exists.
  ProviderShowApply empty;
  auto noGUID = store_->ApplyProviderShowMatch(ctx_, show, empty);
  ASSERT_FALSE(noGUID);
  EXPECT_TRUE(noGUID.error().Is(ErrEmptyGUID));

  ASSERT_TRUE(store_->ApplyProviderShowMatch(ctx_, show, rec));
  rec.Show.GUID = "orvo://show/tmdb-2";
  // With this flag, an apply to a show that already has a match is a success that reports Skipped
  // and leaves the first GUID in place.
  rec.Show.IfUnmatched = true;
  auto skipped = store_->ApplyProviderShowMatch(ctx_, show, rec);
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->Skipped);
  EXPECT_EQ(text("SELECT guid FROM items WHERE id = ?", show), "orvo://show/tmdb-1");
}

TEST_F(ApplyTest, LocalFieldsRecordAndReads) {
  LocalFields f;
  f.Title = "T";
  f.Year = 1999;
  f.Genres = {"A", "B"};
  f.ExternalIDs = {{"tmdb", "1"}, {"imdb", "tt1"}};
  // Only set fields are written, and the ids come out in key order, so imdb precedes tmdb although
  // it was listed second.
  EXPECT_EQ(EncodeLocalFields(f),
            R"({"title":"T","year":1999,"genres":["A","B"],"externalIds":{"imdb":"tt1","tmdb":"1"}})");
  EXPECT_EQ(DecodeLocalFields(EncodeLocalFields(f)), f);
  EXPECT_EQ(EncodeLocalFields(LocalFields{}), "{}");
  EXPECT_FALSE(DecodeLocalFields("not json"));
  // A value of the wrong type fails the whole decode instead of dropping just the year.
  EXPECT_FALSE(DecodeLocalFields(R"({"year":"1999"})"));

  LocalFields none, one, two;
  one.ExternalIDs = {{"tmdb", "1"}};
  two.ExternalIDs = {{"tmdb", "2"}};
  // A missing record counts the same as one without ids; a record that has ids differs from a
  // missing one.
  EXPECT_TRUE(none.SameIDs(nullptr));
  EXPECT_TRUE(none.SameIDs(&none));
  EXPECT_FALSE(one.SameIDs(&two));
  EXPECT_FALSE(one.SameIDs(nullptr));
  EXPECT_TRUE(one.SameIDs(&one));

  int64_t lib = library("show", {"/tv"});
  UpsertResult e1 = episode(lib, "Show", 1, 1, "/tv/Show/S01E01.mkv", "h11");
  UpsertResult e2 = episode(lib, "Show", 2, 5, "/tv/Show/S02E05.mkv", "h25");
  int64_t season1 = scalar("SELECT parent_id FROM items WHERE id = ?", e1.ItemID);
  int64_t show = scalar("SELECT parent_id FROM items WHERE id = ?", season1);
  // The result is keyed by file path and works from a show or a season: two parts under the show,
  // one under season 1.
  auto all = store_->PartsByItemSubtree(ctx_, show);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  const PartTree& t = all->at("/tv/Show/S02E05.mkv");
  EXPECT_EQ(t.PartID, e2.PartID);
  EXPECT_EQ(t.MetadataType, "episode");
  EXPECT_EQ(t.Idx, 5);
  EXPECT_EQ(t.ParentIdx, 2);
  EXPECT_EQ(t.GrandparentID, show);
  EXPECT_EQ(store_->PartsByItemSubtree(ctx_, season1)->size(), 1u);
  EXPECT_EQ(store_->PartsWithHierarchy(ctx_, lib)->size(), 2u);

  // A poster row stores no fields; an undecodable NFO row reads as absent fields.
  {
    auto tx = store_->BeginWrite(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(store_->UpsertLocalAssetTx(ctx_, *tx, LocalAsset{show, "poster", "/tv/Show/poster.jpg", 5, 6, {}}));
    ASSERT_TRUE(store_->UpsertLocalAssetTx(ctx_, *tx, LocalAsset{show, "nfo", "/tv/Show/tvshow.nfo", 5, 6, f}));
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(scalar("SELECT fields FROM item_local_assets WHERE item_id = ? AND kind = 'poster'", show), -1);
  // Truncated JSON stands in for a damaged row. The row must still be listed, with its fields
  // absent, so one bad record does not fail the library read.
  ASSERT_TRUE(dbs_.catalogue->Exec(ctx_, "UPDATE item_local_assets SET fields = '{' WHERE kind = 'nfo'"));
  auto assets = store_->LocalAssetsByLibrary(ctx_, lib);
  ASSERT_TRUE(assets);
  EXPECT_EQ(assets->at(show).size(), 2u);
  EXPECT_FALSE(assets->at(show).at("nfo").Fields);
  EXPECT_EQ(assets->at(show).at("poster").SourcePath, "/tv/Show/poster.jpg");
  EXPECT_EQ(*store_->LocalAssetKindsOf(ctx_, show), (LocalAssetKinds{"nfo", "poster"}));
  EXPECT_FALSE(*store_->ItemHasEmbeddedArt(ctx_, e1.ItemID));
  // A video stream flagged as an attached picture is what turns the answer from false to true for
  // this episode.
  ASSERT_TRUE(dbs_.catalogue->Exec(
      ctx_, "INSERT INTO streams(part_id, stream_index, type, attached_pic) VALUES (?, 9, 'video', 1)", e1.PartID));
  EXPECT_TRUE(*store_->ItemHasEmbeddedArt(ctx_, e1.ItemID));
}

}  // namespace
}  // namespace orvo::store
