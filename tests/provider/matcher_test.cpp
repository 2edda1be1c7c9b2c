#include <fmt/format.h>

#include "matcher_fixture.h"
#include "temp_dir.h"

using namespace orvo;
using namespace orvo::provider;
using orvo::provider::testing::MatcherTest;

namespace {

using Matching = MatcherTest;

TEST_F(Matching, CandidatesSearchByOneIDElseByTitleAndYear) {
  struct Case {
    const char* name;
    Input in;
    const char* query;  // null: nothing is sent
    std::vector<float> scores;
  };
  const Case cases[] = {
      {"title and year", {"The Matrix", 1999, {}, "en"}, "type=movie&title=The+Matrix&year=1999&language=en", {0.97f}},
      {"accents and punctuation", {"amelie!", {}, {}, ""}, "type=movie&title=amelie%21", {0.97f}},
      {"one year off", {"the matrix", 2000, {}, ""}, "type=movie&title=the+matrix&year=2000", {0.9f}},
      {"years apart", {"the matrix", 2005, {}, ""}, "type=movie&title=the+matrix&year=2005", {0.7f}},
      {"imdb when tmdb is empty",
       {"Ignored", 1999, {{"tmdb", ""}, {"imdb", "tt0133093"}}, ""},
       "type=movie&imdb=tt0133093",
       {1.0f}},
      {"tmdb before imdb", {"", {}, {{"tmdb", "27205"}, {"imdb", "tt0133093"}}, ""}, "type=movie&tmdb=27205", {1.0f}},
      {"tvdb last", {"", {}, {{"tvdb", "169"}}, ""}, "type=movie&tvdb=169", {1.0f}},
      {"no such title", {"Nothing Like It", {}, {}, ""}, "type=movie&title=Nothing+Like+It", {}},
      {"nothing to search by", {"", 1999, {}, "en"}, nullptr, {}},
  };
  for (const auto& c : cases) {
    // Without this, the count of one request below would include those of earlier cases.
    standin.del("/__admin/requests");
    auto got = matcher.Candidates(ctx, tmdb(), "movie", c.in);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    std::vector<float> scores;
    for (const auto& cand : *got) scores.push_back(cand.score);
    EXPECT_EQ(scores, c.scores) << c.name;
    auto sent = seen();
    // A year and a language alone are not enough to search by. The call still succeeds, with no
    // candidates and no request.
    if (!c.query) {
      EXPECT_TRUE(sent.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].path, "/tmdb/v1/match") << c.name;
    EXPECT_EQ(sent[0].query, c.query) << c.name;
    EXPECT_EQ(sent[0].client, httplog::OrvoClientValue("1.2.3")) << c.name;
  }
  EXPECT_TRUE(httplog::OrvoClientValue("1.2.3").starts_with("orvo-server/1.2.3 ("));
}

TEST_F(Matching, AcceptsAScoreOfThresholdAndFetchesTheWinner) {
  // Two canned answers on either side of the limit: 0.85 must be accepted and 0.849 refused. Both
  // name the same guid, so only the score can make the difference.
  standin.post("/__admin/match",
               R"({"provider":"tmdb","type":"movie","title":"Edge","candidates":[)"
               R"({"guid":"orvo://movie/tmdb-603","key":"k","title":"Edge","type":"movie","score":0.85}]})");
  standin.post("/__admin/match",
               R"({"provider":"tmdb","type":"movie","title":"Below","candidates":[)"
               R"({"guid":"orvo://movie/tmdb-603","key":"k","title":"Below","type":"movie","score":0.849}]})");
  auto accepted = matcher.MatchMovie(ctx, tmdb(), {"Edge", 1970, {}, ""});
  ASSERT_TRUE(accepted) << accepted.error().Message();
  ASSERT_TRUE(*accepted);
  EXPECT_EQ((*accepted)->GUID, "orvo://movie/tmdb-603");
  // The score travels as a float and is widened afterwards. 0.85f is about 0.85000002 as a double,
  // so a comparison with the literal 0.85 would fail.
  EXPECT_EQ((*accepted)->Score, double(0.85f));
  // The canned candidate is titled "Edge", so this title can only come from the metadata fetched
  // for the winning guid.
  EXPECT_EQ((*accepted)->Metadata.title, "The Matrix");

  standin.del("/__admin/requests");
  auto below = matcher.MatchMovie(ctx, tmdb(), {"Below", {}, {}, ""});
  ASSERT_TRUE(below);
  EXPECT_FALSE(*below);
  // A refused candidate costs one request; its metadata is not fetched.
  EXPECT_EQ(paths(), std::vector<std::string>{"/tmdb/v1/match"});

  // The canned "Edge" answer is registered for movies, so the show search has no match. That is an
  // empty optional inside a successful result, not an error.
  auto wrongType = matcher.MatchShow(ctx, tmdb(), {"Edge", {}, {}, ""});
  ASSERT_TRUE(wrongType);
  EXPECT_FALSE(*wrongType);
}

TEST_F(Matching, FetchPicksArtworkForTheLanguageAndSurvivesAFailingCatalogue) {
  auto r = matcher.Fetch(ctx, tmdb(), "orvo://movie/tmdb-603", "de-AT");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->GUID, "orvo://movie/tmdb-603");
  EXPECT_EQ(r->Score, 1.0);
  EXPECT_EQ(r->Metadata.releaseDate, "1999-03-31");
  ASSERT_TRUE(r->Poster);
  // The region is dropped for choosing artwork, so de-AT accepts a poster marked de, yet the
  // metadata request further down carries the full tag.
  EXPECT_EQ(r->Poster->language, "de");
  ASSERT_TRUE(r->Backdrop);
  EXPECT_FALSE(r->MetadataETag.empty());
  EXPECT_FALSE(r->ImagesETag.empty());
  EXPECT_EQ(seen().at(0).query, "language=de-AT");

  // Only the images route fails here. Fetch still returns the metadata, leaves the artwork and its
  // entity tag empty, and logs the failure.
  fault(R"({"path":"/tmdb/v1/metadata/movie:tmdb-603/images","status":404})");
  auto bare = matcher.Fetch(ctx, tmdb(), "orvo://movie/tmdb-603", "");
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_FALSE(bare->Poster);
  EXPECT_FALSE(bare->Backdrop);
  EXPECT_TRUE(bare->ImagesETag.empty());
  EXPECT_FALSE(bare->MetadataETag.empty());
  EXPECT_TRUE(log->contains("image catalog unavailable"));

  // A 404 for the metadata itself does fail the call, and callers can recognise it by ErrNoSuchID.
  // A guid of another scheme is refused with a different message.
  auto unknown = matcher.Fetch(ctx, tmdb(), "orvo://movie/tmdb-1", "");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrNoSuchID));
  EXPECT_EQ(unknown.error().Message(), "metadata movie:tmdb-1: provider has no such id");
  auto local = matcher.Fetch(ctx, tmdb(), "local://srv/abc", "");
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().Message(), "guid \"local://srv/abc\": not a orvo:// canonical id");
}

TEST_F(Matching, ImagesGivesPosterBackdropAndThumb) {
  auto set = matcher.Images(ctx, tmdb(), "orvo://episode/tmdb-1396011", "");
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_TRUE(set->Thumb);
  EXPECT_FALSE(set->Poster);
  EXPECT_FALSE(set->ETag.empty());
  // Unlike Fetch, Images treats a 404 as a plain status error, so callers can't test for
  // ErrNoSuchID here.
  auto missing = matcher.Images(ctx, tmdb(), "orvo://episode/tmdb-1", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "images episode:tmdb-1: status 404");
  EXPECT_FALSE(missing.error().Is(ErrNoSuchID));
}

TEST_F(Matching, ChildrenComeInPagesOf200) {
  std::string episodes;
  // 450 items need two full pages and a last one of 50. The guid numbers start at 700001, while
  // index runs from 1 to 450, so back().index shows that the pages were joined in order.
  for (int i = 1; i <= 450; ++i) {
    if (i > 1) episodes += ",";
    episodes +=
        fmt::format(R"({{"metadata":{{"guid":"orvo://episode/tmdb-{}","type":"episode","title":"E{}","index":{}}}}})",
                    700000 + i, i, i);
  }
  entries(R"({"metadata":{"guid":"orvo://season/tmdb-70000","type":"season","title":"Long"},"children":[)" + episodes +
          "]}");
  entries(R"({"metadata":{"guid":"orvo://season/tmdb-70001","type":"season","title":"Empty"}})");

  auto all = matcher.Children(ctx, tmdb(), "orvo://season/tmdb-70000", "de");
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 450u);
  EXPECT_EQ(all->back().index, 450);
  std::vector<std::string> queries;
  for (const auto& s : seen()) queries.push_back(s.query);
  // The offset advances by the page size: 0, 200, 400. No fourth request follows the short page.
  EXPECT_EQ(queries, (std::vector<std::string>{"language=de&order=aired&offset=0&limit=200",
                                               "language=de&order=aired&offset=200&limit=200",
                                               "language=de&order=aired&offset=400&limit=200"}));

  standin.del("/__admin/requests");
  auto none = matcher.Children(ctx, tmdb(), "orvo://season/tmdb-70001", "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // An empty first page also ends the paging, after a single request.
  EXPECT_EQ(seen().size(), 1u);

  fault(R"({"path":"/tmdb/v1/metadata/season:tmdb-70000/children","status":404})");
  auto failed = matcher.Children(ctx, tmdb(), "orvo://season/tmdb-70000", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "children season:tmdb-70000: status 404");
}

TEST_F(Matching, OneConnectionServesSuccessiveCalls) {
  orvo::testing::TempDir dir;
  ASSERT_TRUE(matcher.Candidates(ctx, tmdb(), "movie", {"The Matrix", 1999, {}, ""}));
  auto r = matcher.Fetch(ctx, tmdb(), "orvo://movie/tmdb-603", "");
  ASSERT_TRUE(r);
  ASSERT_TRUE(matcher.Children(ctx, tvdb(), "orvo://show/tvdb-81189", ""));
  ASSERT_TRUE(matcher.Download(ctx, r->Poster->url, dir.file("poster.jpg")));
  auto sent = seen();
  ASSERT_EQ(sent.size(), 5u);
  for (const auto& s : sent) EXPECT_EQ(s.connection, sent[0].connection) << s.path;
}

}  // namespace
