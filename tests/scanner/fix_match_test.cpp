// Fix Match for films: the merged candidate list of a chain, and applying a chosen GUID (another
// candidate, a merge into a twin, an unknown GUID, matching off, items that cannot be matched).
#include <gtest/gtest.h>

#include "match_fixture.h"

namespace orvo::scanner {
namespace {

// Builds the JSON of the candidate lists by joining strings without escaping, so titles and GUIDs
// passed here must hold no quotes or backslashes.
class FixMatchTest : public MatchTest {
 protected:
  // The candidates are pasted in as they are, so the caller passes a whole JSON array with its
  // brackets. The type is fixed to movie.
  void pin(const std::string& provider, const std::string& title, const std::string& candidates) {
    post("/__admin/match", R"({"provider":")" + provider + R"(","type":"movie","title":")" + title +
                               R"(","candidates":)" + candidates + "}");
  }
  // Key, title and type are the same for each candidate, which leaves the GUID and the score to
  // tell them apart. to_string writes six decimals, so 0.7 becomes 0.700000.
  static std::string cand(const std::string& guid, double score) {
    return R"({"guid":")" + guid + R"(","key":"k","title":"T","type":"movie","score":)" + std::to_string(score) + "}";
  }
};

TEST_F(FixMatchTest, CandidatesMergeAcrossTheChain) {
  int64_t libID = library("movie", {"/f"});
  pin("tvdb", "Heat", "[" + cand("orvo://movie/tmdb-1", 0.7) + "," + cand("orvo://movie/tmdb-2", 0.6) + "]");
  pin("tmdb", "Heat", "[" + cand("orvo://movie/tmdb-3", 0.6) + "," + cand("orvo://movie/tmdb-1", 0.9) + "]");
  // Four candidates come in and three remain: tmdb-1 is offered with 0.7 by tvdb and 0.9 by tmdb,
  // and becomes one entry with the higher score.
  auto list = sc_->MatchCandidates(ctx_, lib(libID, {tvdb(), tmdb()}), "movie", "Heat", 1995, "en");
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].guid, "orvo://movie/tmdb-1");
  EXPECT_FLOAT_EQ((*list)[0].score, 0.9f);
  // Sources follow the order of the chain, not the scores: tvdb stands first although tmdb scored
  // higher.
  EXPECT_EQ((*list)[0].Sources, (std::vector<std::string>{"tvdb", "tmdb"}));
  // Equal scores keep the order in which they first appeared.
  EXPECT_EQ((*list)[1].guid, "orvo://movie/tmdb-2");
  // tmdb-2 and tmdb-3 both score 0.6; tmdb-2 leads because tvdb, which offered it, is asked first
  // in the chain.
  EXPECT_EQ((*list)[2].guid, "orvo://movie/tmdb-3");
  EXPECT_EQ((*list)[2].Sources, (std::vector<std::string>{"tmdb"}));

  // The first base failing and the second knowing nothing: an empty list, no error.
  post("/__admin/faults", R"({"path":"/tvdb/v1/match","status":500})");
  auto none = sc_->MatchCandidates(ctx_, lib(libID, {tvdb(), tmdb()}), "movie", "Nothing Here", std::nullopt, "en");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  // Every base failing: the first error.
  auto failed = sc_->MatchCandidates(ctx_, lib(libID, {tvdb()}), "movie", "Heat", std::nullopt, "en");
  // This relies on the fault posted above still being in force, since Heat is pinned for tvdb and
  // would otherwise give candidates.
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("status 500"), std::string::npos) << failed.error().Message();
}

TEST_F(FixMatchTest, ChoosingAnotherCandidate) {
  int64_t libID = library("movie", {"/f"});
  int64_t id = film(libID, "/f/Inception.mkv", "Inception", 2010);
  match(id, "orvo://movie/tmdb-603");  // a wrong stage decision
  // The item already has a GUID, so this also shows that a chosen match replaces an earlier one.
  auto got = sc_->ApplyChosenMatch(ctx_, lib(libID), id, "orvo://movie/tmdb-27205");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, id);
  EXPECT_EQ(guidOf(id), "orvo://movie/tmdb-27205");
  EXPECT_EQ(text("SELECT title FROM items WHERE id = ?", id), "Inception");
  EXPECT_EQ(text("SELECT summary FROM items WHERE id = ?", id), "A thief who steals corporate secrets through dreams.");
  // The apply fetches the metadata itself and leaves no refresh waiting for the item.
  EXPECT_EQ(scalar("SELECT refresh_pending FROM item_metadata_state WHERE item_id = ?", id), 0);
  EXPECT_TRUE(hasAsset(id, "poster.jpg"));
  std::vector<std::string> kinds;
  for (const auto& e : events()) kinds.push_back(e.Kind);
  // The whole list is compared, so an extra, missing or reordered event fails the test, and the
  // [0] lookups below are sure to find an entry.
  EXPECT_EQ(kinds, (std::vector<std::string>{"metadata.matching", "metadata.updating", "metadata.matched",
                                             "metadata.updated"}));
  EXPECT_EQ(events("metadata.matched")[0].Title, "Inception (2010)");
  EXPECT_EQ(events("metadata.matched")[0].Detail, "{tmdb-27205}");
  EXPECT_TRUE(progress().empty()) << "progress is muted during the apply";
  // The counter has to return to zero, or the muting would outlast the apply.
  EXPECT_EQ(scanner_->Core().quietProgress.load(), 0);
}

TEST_F(FixMatchTest, MergingIntoATwin) {
  int64_t libID = library("movie", {"/f"});
  int64_t kept = film(libID, "/f/a/Inception.mkv", "Inception", 2010);
  // Gives the first film the GUID that the second one is matched to below, which is what makes
  // them twins despite their different titles.
  ASSERT_TRUE(sc_->ApplyChosenMatch(ctx_, lib(libID), kept, "orvo://movie/tmdb-27205"));
  int64_t dup = film(libID, "/f/b/Dream Film.mkv", "Dream Film", 2010);
  watchedBy("alice", dup);
  std::filesystem::create_directories(asset(dup, ""));
  // Drops the events of the first apply, so that those left belong to the merge.
  clearEvents();
  auto got = sc_->ApplyChosenMatch(ctx_, lib(libID), dup, "orvo://movie/tmdb-27205");
  ASSERT_TRUE(got) << got.error().Message();
  // The returned ID is that of the surviving item, not the one passed in, so a caller has to go on
  // with the result.
  EXPECT_EQ(*got, kept);
  expectMerged(kept, dup, 2, 1);
  EXPECT_TRUE(log_->contains("\u2014 merged into item " + std::to_string(kept)));
}

TEST_F(FixMatchTest, UnknownGUIDKeepsThePreviousMatch) {
  int64_t libID = library("movie", {"/f"});
  int64_t id = film(libID, "/f/x.mkv", "X", 2000);
  match(id, "orvo://movie/tmdb-603");
  auto got = sc_->ApplyChosenMatch(ctx_, lib(libID), id, "orvo://movie/tmdb-424242");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("fetch orvo://movie/tmdb-424242: ")) << got.error().Message();
  // A failed fetch must not touch the stored GUID: the item stays on tmdb-603.
  EXPECT_EQ(guidOf(id), "orvo://movie/tmdb-603");
  auto un = events("metadata.unmatched");
  ASSERT_EQ(un.size(), 1u);
  EXPECT_EQ(un[0].Detail, "provider error");
}

TEST_F(FixMatchTest, RefusedWithMatchingOffOrForOtherItems) {
  int64_t libID = library("movie", {"/f"});
  int64_t id = film(libID, "/f/x.mkv", "X", 2000);
  MetadataDeps noChain = deps(&matcher_);
  // lib(libID) names no providers here, so with the default chain empty as well there is nobody to
  // ask and matching counts as off.
  noChain.DefaultChain.clear();
  rebuild(std::move(noChain));
  auto off = sc_->ApplyChosenMatch(ctx_, lib(libID), id, "orvo://movie/tmdb-603");
  ASSERT_FALSE(off);
  EXPECT_TRUE(off.error().Is(ErrMatchingOff));
  auto list = sc_->MatchCandidates(ctx_, lib(libID), "movie", "X", std::nullopt, "");
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Is(ErrMatchingOff));
  // Both calls are refused before a request is sent or an event is raised.
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(events().empty());

  int64_t shows = library("show", {"/g"});
  // The local variable hides the fixture's method of the same name, hence this->.
  int64_t episode = this->episode(shows, "Some Show", 1, 1, "/g/s/e.mkv", "ep1").ItemID;
  // The library names tmdb itself because the default chain is still empty; the refusal is then
  // about the episode and not about matching being off.
  auto notMatchable = sc_->ApplyChosenMatch(ctx_, lib(shows, {tmdb()}), episode, "orvo://show/tmdb-1396");
  ASSERT_FALSE(notMatchable);
  EXPECT_TRUE(notMatchable.error().Is(ErrNotMatchable));
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace orvo::scanner
