#include "matcher_fixture.h"

using namespace orvo;
using namespace orvo::provider;
using orvo::provider::testing::MatcherTest;

namespace {

class Chain : public MatcherTest {
 protected:
  // A film at tmdb with every field but those named in lacking, and the same film at tvdb
  // (found through its tmdb id) with a tagline, a studio and ratings of its own.
  void films(int number, const std::vector<std::string>& lacking) {
    boost::json::object meta = {{"guid", "orvo://movie/tmdb-" + std::to_string(number)},
                                {"type", "movie"},
                                {"title", "Film"},
                                {"summary", "s"},
                                {"tagline", "primary tagline"},
                                {"contentRating", "PG"},
                                {"studio", "primary studio"},
                                {"releaseDate", "2001-01-01"},
                                {"runtimeMs", 1000},
                                {"year", 2001},
                                {"genres", {"Drama"}},
                                {"ratings", {{{"provider", "tmdb"}, {"value", 7.5}}}},
                                {"externalIds", {{{"provider", "imdb"}, {"id", "tt1"}}}}};
    // The blanks are keys that are absent altogether, not empty values.
    for (const auto& key : lacking) meta.erase(key);
    boost::json::object primary = {
        {"metadata", meta}, {"images", {{{"type", "poster"}, {"score", 1}}, {{"type", "backdrop"}, {"score", 1}}}}};
    entries(boost::json::serialize(primary));
    entries(R"({"metadata":{"guid":"orvo://movie/tvdb-)" + std::to_string(number) +
            R"(","type":"movie","title":"Film at tvdb","tagline":"secondary tagline","studio":"secondary studio",)"
            R"("ratings":[{"provider":"TMDB","value":1},{"provider":"tvdb","value":6.5}],)"
            R"j("externalIds":[{"provider":"tmdb","id":")j" +
            std::to_string(number) + R"("}]}})");
    // Clears the log last, so that paths() holds only the requests of the chain under test.
    standin.del("/__admin/requests");
  }
  std::string id(int number) const { return "orvo://movie/tmdb-" + std::to_string(number); }
};

TEST_F(Chain, ASecondaryBaseIsNotAskedForWhatItCannotFill) {
  films(9001, {"tagline"});
  auto r = matcher.FetchChain(ctx, {tmdb(), tvdb()}, id(9001), "");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Base, tmdb());
  // The tvdb record does have a tagline, but a missing tagline alone is no reason to ask for it.
  // The next test also lacks the studio, which does lead to the request, and then both are filled.
  EXPECT_FALSE(r->Merged.Metadata.tagline);
  for (const auto& p : paths()) EXPECT_TRUE(p.starts_with("/tmdb/")) << p;
}

TEST_F(Chain, ASecondaryBaseFillsEveryBlankItsRecordHas) {
  films(9002, {"tagline", "studio"});
  auto r = matcher.FetchChain(ctx, {tmdb(), tvdb()}, id(9002), "");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Base, tmdb());
  const gen::Metadata& m = r->Merged.Metadata;
  // The guid and title of the tvdb record differ, yet the primary's stay, because only blanks are
  // filled.
  EXPECT_EQ(m.guid, id(9002));
  EXPECT_EQ(m.title, "Film");
  EXPECT_EQ(m.studio, "secondary studio");
  EXPECT_EQ(m.tagline, "secondary tagline");
  // The secondary sends two ratings, but its "TMDB" entry counts as the primary's "tmdb" despite
  // the case. So 7.5 stays, the 1 is dropped and only the tvdb rating is added, which makes two.
  ASSERT_EQ(m.ratings->size(), 2u);
  EXPECT_EQ((*m.ratings)[0].value, 7.5f);
  EXPECT_EQ((*m.ratings)[1].provider, "tvdb");
  // Only the metadata was asked for: the primary's images leave no image gap.
  EXPECT_EQ(paths(),
            (std::vector<std::string>{"/tmdb/v1/metadata/movie:tmdb-9002", "/tmdb/v1/metadata/movie:tmdb-9002/images",
                                      "/tvdb/v1/metadata/movie:tmdb-9002"}));
}

TEST_F(Chain, AnUnknownIDMovesOnAndAServerFaultStopsTheChain) {
  entries(R"({"metadata":{"guid":"orvo://movie/tvdb-9003","type":"movie","title":"Only at tvdb",)"
          R"("externalIds":[{"provider":"tmdb","id":"9003"}]}})");
  auto moved = matcher.FetchChain(ctx, {tmdb(), tvdb()}, id(9003), "");
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->Base, tvdb());
  EXPECT_EQ(moved->Merged.Metadata.title, "Only at tvdb");
  EXPECT_TRUE(log->contains("chain entry cannot resolve id"));

  standin.del("/__admin/requests");
  // Two faults are needed because the request is tried twice. The paths below show both tries and
  // nothing sent to tvdb, so a 500 ends the chain where an unknown id would not.
  fault(R"({"path":"/tmdb/v1/metadata/movie:tmdb-603","status":500,"times":2})");
  auto failed = matcher.FetchChain(ctx, {tmdb(), tvdb()}, "orvo://movie/tmdb-603", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "metadata movie:tmdb-603: status 500");
  EXPECT_EQ(paths(),
            (std::vector<std::string>{"/tmdb/v1/metadata/movie:tmdb-603", "/tmdb/v1/metadata/movie:tmdb-603"}));

  auto nowhere = matcher.FetchChain(ctx, {tmdb(), tvdb()}, id(1), "");
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().Is(ErrNoSuchID));
  EXPECT_EQ(nowhere.error().Message(), "fetch orvo://movie/tmdb-1: provider has no such id");
  // A chain with no entries reports the same error as one in which no entry knows the id.
  auto empty = matcher.FetchChain(ctx, {}, id(603), "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(ErrNoSuchID));
}

TEST_F(Chain, AFailingSecondaryIsSkippedAndAnEndedContextStopsAtOnce) {
  // The missing studio is what makes the chain turn to tvdb, where both tries then meet a 502. The
  // primary's record still comes back, with the studio left blank.
  films(9004, {"studio"});
  fault(R"({"path":"/tvdb/v1/metadata/movie:tmdb-9004","status":502,"times":2})");
  auto r = matcher.FetchChain(ctx, {tmdb(), tvdb()}, id(9004), "");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Merged.Metadata.studio);
  EXPECT_TRUE(log->contains("secondary provider skipped"));

  base::Context ended = ctx.WithCancel();
  // Cancelled before the call, and tmdb does hold film 9004, so the context is the only cause of
  // the error.
  ended.Cancel();
  auto stopped = matcher.FetchChain(ended, {tmdb()}, id(9004), "");
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(base::ErrCanceled));
}

}  // namespace
