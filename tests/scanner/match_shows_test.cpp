// Show matching and the show tree: the stage, the mapping of provider seasons and episodes onto
// the ones on disk by number, child remaps, and shows that never merge.
#include <gtest/gtest.h>

#include <algorithm>

#include "match_fixture.h"
#include "scanner/refresher.h"

namespace orvo::scanner {
namespace {

// The stand-in's "Test Show" (tmdb 5000): season 1 with the given episodes (number, title),
// seasons 2 and 3 without episodes of their own; every season has a poster, every episode a thumb.
std::string testShow(const std::vector<std::pair<int, std::string>>& season1) {
  // Episode GUIDs are the season's id with the number appended: episode 2 of season 1 is
  // tmdb-50012. The air date puts a 0 before the number, so the numbers must stay between 1 and 9.
  std::string eps;
  for (const auto& [n, title] : season1) {
    if (!eps.empty()) eps += ",";
    eps += R"({"metadata":{"guid":"orvo://episode/tmdb-5001)" + std::to_string(n) + R"(","type":"episode","title":")" +
           title + R"(","index":)" + std::to_string(n) + R"(,"airDate":"2020-01-0)" + std::to_string(n) +
           R"(","year":2020},"images":[{"type":"thumb","width":16,"height":9}]})";
  }
  // Season n gets the id tmdb-500n and the title "Book n". That title differs from the local
  // "Season n", so a test can tell whether the provider's title was written.
  auto season = [](int n, const std::string& children) {
    return R"({"metadata":{"guid":"orvo://season/tmdb-500)" + std::to_string(n) +
           R"(","type":"season","title":"Book )" + std::to_string(n) + R"(","index":)" + std::to_string(n) +
           R"(},"images":[{"type":"poster","width":10,"height":15}],"children":[)" + children + "]}";
  };
  return R"({"metadata":{"guid":"orvo://show/tmdb-5000","type":"show","title":"Test Show","year":2020,
    "summary":"A show for tests."},"images":[{"type":"poster","width":10,"height":15},
    {"type":"backdrop","width":16,"height":9}],"children":[)" +
         season(1, eps) + "," + season(2, "") + "," + season(3, "") + "]}";
}

// Adds show helpers to the match fixture: they put episodes and bare seasons on disk, climb from a
// child to its parent, and run the refresh that the match stage only queues.
class ShowMatchTest : public MatchTest {
 protected:
  // Each call takes a new root folder, /s1 and then /s2, so libraries in one test do not share a
  // path.
  int64_t showLibrary() { return library("show", {"/s" + std::to_string(++libs_)}); }
  // An episode file of the show on disk; answers its item id.
  int64_t ep(int64_t libraryID, const std::string& show, int season, int number) {
    return episode(libraryID, show, season, number,
                   "/s/" + show + "/S" + std::to_string(season) + "E" + std::to_string(number) + ".mkv",
                   "e" + std::to_string(++hashes_))
        .ItemID;
  }
  // A season folder without episodes.
  int64_t emptySeason(int64_t libraryID, const std::string& show, int season) {
    auto tx = store_->BeginWrite(ctx_);
    EXPECT_TRUE(tx);
    auto ids = store_->EnsureShowPath(ctx_, *tx, libraryID, showPath(libraryID, show, season));
    // The commit runs only if the path was created. On a failure the test is marked as failed and
    // the caller gets 0 instead of an id.
    EXPECT_TRUE(ids && tx->Commit());
    return ids ? ids->SeasonID : 0;
  }
  // One call on an episode gives its season, two give its show.
  int64_t parentOf(int64_t id) { return scalar("SELECT parent_id FROM items WHERE id = ?", id); }
  // Does the work left pending by the match stage at once and in the test's own thread of control,
  // so the results can be checked as soon as it returns. The gate callback answers with a default
  // state.
  base::Result<void> drain() {
    Refresher r(
        *sc_, [] { return GateState{}; }, base::Logger(log_));
    return r.RunPending(ctx_);
  }
  int libs_ = 0;
};

// Goes through a show's whole life: the match, the first refresh, then a later scan after the
// provider has gained an episode. The provider lists seasons 1 to 3, with episodes 1 to 3 in
// season 1. The disk has season 1 with episodes 1, 2, 3 and 7, an empty season 2, and season 5, so
// there are children known to both sides and to only one of them.
TEST_F(ShowMatchTest, MatchesThenMapsTheSeasonsAndEpisodesOnDisk) {
  post("/__admin/entries", testShow({{1, "Pilot"}, {2, "Second"}, {3, ""}}));
  int64_t libID = showLibrary();
  int64_t e1 = ep(libID, "Test Show", 1, 1), e2 = ep(libID, "Test Show", 1, 2), e3 = ep(libID, "Test Show", 1, 3);
  int64_t e7 = ep(libID, "Test Show", 1, 7), e51 = ep(libID, "Test Show", 5, 1);
  int64_t show = scalar("SELECT parent_id FROM items WHERE id = ?", parentOf(e1));
  int64_t s1 = parentOf(e1), s5 = parentOf(e51);
  int64_t s2 = emptySeason(libID, "Test Show", 2);

  Stats stats;
  sc_->MatchLibrary(ctx_, lib(libID), stats);
  EXPECT_EQ(stats.ItemsMatched, 1);
  EXPECT_EQ(guidOf(show), "orvo://show/tmdb-5000");
  EXPECT_TRUE(guidOf(s1).starts_with("local://")) << "match time touches no season";
  EXPECT_TRUE(log_->contains("Matcher: show match stage took"));

  // The requests checked further down are meant to be those of the refresh. The show posted above
  // has to outlast this reset, because the refresh still fetches it.
  resetStandin();
  ASSERT_TRUE(drain());
  EXPECT_EQ(text("SELECT summary FROM items WHERE id = ?", show), "A show for tests.");
  EXPECT_EQ(scalar("SELECT refresh_pending FROM item_metadata_state WHERE item_id = ?", show), 0);
  EXPECT_EQ(guidOf(s1), "orvo://season/tmdb-5001");
  EXPECT_EQ(text("SELECT title FROM items WHERE id = ?", s1), "Book 1");
  EXPECT_EQ(guidOf(s2), "orvo://season/tmdb-5002");
  // The provider has no season 5, so this season keeps its local GUID, its title and, as checked
  // below, no poster.
  EXPECT_TRUE(guidOf(s5).starts_with("local://"));
  EXPECT_EQ(text("SELECT title FROM items WHERE id = ?", s5), "Season 5");
  EXPECT_EQ(guidOf(e1), "orvo://episode/tmdb-50011");
  EXPECT_EQ(text("SELECT title FROM items WHERE id = ?", e1), "Pilot");
  EXPECT_EQ(text("SELECT air_date FROM items WHERE id = ?", e2), "2020-01-02");
  // The provider's title for episode 3 is empty, and an empty title must not replace the local
  // one.
  EXPECT_EQ(text("SELECT title FROM items WHERE id = ?", e3), "Episode 3");
  EXPECT_TRUE(guidOf(e7).starts_with("local://"));
  for (int64_t id : {show}) EXPECT_TRUE(hasAsset(id, "poster.jpg") && hasAsset(id, "backdrop.jpg"));
  EXPECT_TRUE(hasAsset(s1, "poster.jpg"));
  EXPECT_TRUE(hasAsset(s2, "poster.jpg"));
  EXPECT_FALSE(hasAsset(s5, "poster.jpg"));
  for (int64_t id : {e1, e2, e3}) EXPECT_TRUE(hasAsset(id, "thumb.jpg")) << id;
  EXPECT_FALSE(hasAsset(e7, "thumb.jpg"));
  auto paths = requests();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/tmdb/v1/metadata/season:tmdb-5002/children"), 0)
      << "a season without local episodes costs no episode list";
  EXPECT_EQ(std::count_if(paths.begin(), paths.end(),
                          [](const std::string& p) { return p.find("season:tmdb-5003") != std::string::npos; }),
            0)
      << "a season not on disk costs nothing";

  // Episode 7 and season 5 still carry local GUIDs: every scan queues a child remap, and one
  // that the provider now lists is mapped.
  post("/__admin/entries", testShow({{1, "Pilot"}, {2, "Second"}, {3, ""}, {7, "Seventh"}}));
  // Also clears the recorded progress, which the count of 1 below depends on.
  clearEvents();
  Stats again;
  sc_->MatchLibrary(ctx_, lib(libID), again);
  // The show has its match already, so nothing is searched or counted; only the pending flag is
  // set again for the children.
  EXPECT_EQ(again.ItemsMatched, 0);
  EXPECT_EQ(scalar("SELECT refresh_pending FROM item_metadata_state WHERE item_id = ?", show), 1);
  EXPECT_TRUE(log_->contains("Matcher: queued a child remap for show " + std::to_string(show)));
  EXPECT_EQ(progress().size(), 1u) << "no progress beyond the stage's 0 of 0";
  ASSERT_TRUE(drain());
  // The same item is mapped in place once its number turns up in the provider's list.
  EXPECT_EQ(guidOf(e7), "orvo://episode/tmdb-50017");
  EXPECT_EQ(text("SELECT title FROM items WHERE id = ?", e7), "Seventh");
}

// Shows never merge: the second show whose search gives the same GUID keeps its local one.
TEST_F(ShowMatchTest, TwoFoldersOfOneShowStaySeparate) {
  int64_t libID = showLibrary();
  int64_t a = parentOf(parentOf(ep(libID, "Breaking Bad", 1, 1)));
  // The names differ only in case and become two shows on disk, yet the search finds the same GUID
  // for both. Were they one show, the rest of the test would prove nothing, hence the ASSERT
  // below.
  int64_t b = parentOf(parentOf(ep(libID, "breaking bad", 1, 2)));
  ASSERT_NE(a, b);
  Stats stats;
  sc_->MatchLibrary(ctx_, lib(libID), stats);
  // Both count as matched, although only one of them can hold the GUID.
  EXPECT_EQ(stats.ItemsMatched, 2);
  // Whichever was applied first holds the GUID; the other has it in its match state only.
  if (guidOf(a).starts_with("local://")) std::swap(a, b);
  EXPECT_EQ(guidOf(a), "orvo://show/tmdb-1396");
  EXPECT_TRUE(guidOf(b).starts_with("local://"));
  EXPECT_EQ(stateGUID(b), "orvo://show/tmdb-1396");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM items WHERE metadata_type = 'show'"), 2);
}

// The folder name has nothing in common with the show's title, so the result rests on the GUID
// passed in and not on a search.
TEST_F(ShowMatchTest, FixMatchAppliesTheWholeTree) {
  post("/__admin/entries", testShow({{1, "Pilot"}}));
  int64_t libID = showLibrary();
  int64_t e1 = ep(libID, "Wrongly Named", 1, 1);
  int64_t show = parentOf(parentOf(e1));
  // Unlike the match stage, this call fetches and writes the metadata before it returns. The
  // title, the episode's GUID and the cleared pending flag are all checked without a drain.
  auto id = sc_->ApplyChosenMatch(ctx_, lib(libID), show, "orvo://show/tmdb-5000");
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, show);
  EXPECT_EQ(guidOf(show), "orvo://show/tmdb-5000");
  EXPECT_EQ(text("SELECT title FROM items WHERE id = ?", show), "Test Show");
  EXPECT_EQ(guidOf(e1), "orvo://episode/tmdb-50011");
  EXPECT_EQ(scalar("SELECT refresh_pending FROM item_metadata_state WHERE item_id = ?", show), 0);
  std::vector<std::string> kinds;
  for (const auto& e : events()) kinds.push_back(e.Kind);
  // The order is part of the check: the match is announced only after updating has begun, and the
  // whole tree sends one set of four events, with none for the season or the episode.
  EXPECT_EQ(kinds, (std::vector<std::string>{"metadata.matching", "metadata.updating", "metadata.matched",
                                             "metadata.updated"}));
}

}  // namespace
}  // namespace orvo::scanner
