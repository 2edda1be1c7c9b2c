/*
 * Tests the functions that work on results already in memory, without a server. GapsOf reports as
 * a bit set which fields a result lacks, and Merge fills such gaps from the results that follow in
 * the list. The remaining tests cover the choice of one image out of many, the names taken from
 * URLs and guids, and the wait read from a Retry-After header. Most are tables in which each row
 * isolates one rule.
 */
#include "provider/merge.h"

#include <gtest/gtest.h>

#include "base/provider_id.h"
#include "provider/pick.h"
#include "provider/provider_id.h"
#include "provider/retry_transport.h"

using namespace orvo;
using namespace orvo::provider;

namespace {

// The baseline with no gaps; each case then spoils it. Default-constructed images are enough
// because only their presence counts, and a runtime of 1 is the smallest that isn't a gap.
Result complete() {
  Result r;
  gen::Metadata& m = r.Metadata;
  m.summary = "s";
  m.tagline = "t";
  m.contentRating = "R";
  m.studio = "WB";
  m.releaseDate = "1999-03-31";
  m.runtimeMs = 1;
  m.year = 1999;
  m.genres = std::vector<std::string>{"Action"};
  m.ratings = std::vector<gen::Rating>{{"tmdb", 8.2f, {}}};
  m.externalIds = std::vector<gen::ExternalId>{{"tt1", "imdb"}};
  r.Poster = gen::Image{};
  r.Backdrop = gen::Image{};
  return r;
}

TEST(GapsOf, EachMissingFieldSetsItsBit) {
  struct Case {
    const char* name;
    void (*spoil)(Result&);
    Fields want;
  };
  // Blank text and empty lists count as missing, just like unset ones. Zero is treated differently
  // by field: a runtime of 0 is a gap, a year of 0 is not.
  const Case cases[] = {
      {"complete", [](Result&) {}, 0},
      {"blank summary", [](Result& r) { r.Metadata.summary = " \t"; }, FieldSummary},
      {"no tagline", [](Result& r) { r.Metadata.tagline.reset(); }, FieldTagline},
      {"empty rating text", [](Result& r) { r.Metadata.contentRating = ""; }, FieldContentRating},
      {"no studio", [](Result& r) { r.Metadata.studio.reset(); }, FieldStudio},
      {"no release date", [](Result& r) { r.Metadata.releaseDate.reset(); }, FieldReleaseDate},
      {"runtime 0", [](Result& r) { r.Metadata.runtimeMs = 0; }, FieldRuntime},
      {"year 0 is present", [](Result& r) { r.Metadata.year = 0; }, 0},
      {"no year", [](Result& r) { r.Metadata.year.reset(); }, FieldYear},
      {"empty genres", [](Result& r) { r.Metadata.genres->clear(); }, FieldGenres},
      {"no ratings", [](Result& r) { r.Metadata.ratings.reset(); }, FieldRatings},
      {"empty ids", [](Result& r) { r.Metadata.externalIds->clear(); }, FieldExternalIDs},
      {"no poster", [](Result& r) { r.Poster.reset(); }, FieldPoster},
      {"no backdrop", [](Result& r) { r.Backdrop.reset(); }, FieldBackdrop},
      {"nothing", [](Result& r) { r = Result(); }, AllFields},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that one spoiled field can't leak into the next.
    Result r = complete();
    c.spoil(r);
    EXPECT_EQ(GapsOf(&r), c.want) << c.name;
  }
  // Twelve fields give twelve bits, 2^12 - 1 = 4095, and a null result lacks them all. The tvdb
  // value is smaller by 258 = 256 + 2, so two fields are not expected from that provider. An
  // unknown provider is expected to supply everything.
  EXPECT_EQ(GapsOf(nullptr), 4095u);
  EXPECT_EQ(fieldsByProvider("tvdb"), 3837u);
  EXPECT_EQ(fieldsByProvider("tmdb"), 4095u);
  EXPECT_EQ(fieldsByProvider("other"), 4095u);
}

TEST(Merge, FillsBlanksFromLaterResultsAndUnitesRatingsAndIDs) {
  Result first;
  first.GUID = "orvo://movie/tmdb-603";
  first.Score = 0.9;
  first.Metadata.title = "The Matrix";
  // The blank summary and the zero runtime are set but still count as gaps, so the second result
  // has to replace them. The title is not a gap and must survive.
  first.Metadata.summary = "  ";
  first.Metadata.runtimeMs = 0;
  first.Metadata.ratings = std::vector<gen::Rating>{{"TMDB", 8.2f, {}}};
  first.Metadata.externalIds = std::vector<gen::ExternalId>{{"tt1", "imdb"}};
  first.MetadataETag = "a";
  Result second;
  second.GUID = "orvo://movie/tvdb-169";
  second.Metadata.title = "Matrix";
  second.Metadata.summary = "Neo wakes up.";
  second.Metadata.tagline = "Free your mind";
  second.Metadata.runtimeMs = 8160000;
  second.Metadata.year = 1999;
  second.Metadata.genres = std::vector<std::string>{"Action"};
  // Lists are united by provider name, ignoring case. "tmdb" is already there as "TMDB", the
  // nameless rating is dropped, "imdb" is added, and "IMDB" then repeats it, which leaves two.
  second.Metadata.ratings = std::vector<gen::Rating>{{"tmdb", 1, {}}, {"", 2, {}}, {"imdb", 8.7f, {}}, {"IMDB", 3, {}}};
  // The entry with an empty id is dropped and doesn't block the later tvdb entry, so 169 gets in.
  // "tt2" loses to the imdb id that the first result already has.
  second.Metadata.externalIds = std::vector<gen::ExternalId>{{"", "tvdb"}, {"169", "tvdb"}, {"tt2", "IMDB"}};
  second.Poster = gen::Image();
  second.Poster->url = "p2";
  second.MetadataETag = "b";
  Result third;
  // Comes too late, since the second result has filled the tagline. Only the backdrop is still
  // open for this one.
  third.Metadata.tagline = "Later";
  third.Backdrop = gen::Image();
  third.Backdrop->url = "b3";

  // Null entries are skipped wherever they stand. The first real result supplies the GUID, score
  // and entity tag, which are not mixed with those of later ones.
  const Result* list[] = {nullptr, &first, nullptr, &second, &third};
  auto merged = Merge(list);
  ASSERT_TRUE(merged);
  const gen::Metadata& m = merged->Metadata;
  EXPECT_EQ(merged->GUID, "orvo://movie/tmdb-603");
  EXPECT_EQ(merged->Score, 0.9);
  EXPECT_EQ(merged->MetadataETag, "a");
  EXPECT_EQ(m.title, "The Matrix");
  EXPECT_EQ(m.summary, "Neo wakes up.");
  EXPECT_EQ(m.tagline, "Free your mind");
  EXPECT_EQ(m.runtimeMs, 8160000);
  EXPECT_EQ(m.year, 1999);
  EXPECT_EQ(m.genres, std::vector<std::string>{"Action"});
  ASSERT_EQ(m.ratings->size(), 2u);
  EXPECT_EQ((*m.ratings)[0].provider, "TMDB");
  EXPECT_EQ((*m.ratings)[1].provider, "imdb");
  ASSERT_EQ(m.externalIds->size(), 2u);
  EXPECT_EQ((*m.externalIds)[1].id, "169");
  EXPECT_EQ(merged->Poster->url, "p2");
  EXPECT_EQ(merged->Backdrop->url, "b3");
  // The inputs stay as they were.
  EXPECT_EQ(first.Metadata.summary, "  ");
  EXPECT_EQ(first.Metadata.ratings->size(), 1u);

  // With nothing but nulls there is no result to start from, so Merge returns none.
  const Result* none[] = {nullptr};
  EXPECT_FALSE(Merge(none));
}

// The default size gives equal areas, so a case that leaves it out is decided by score, language
// or order alone.
gen::Image img(const char* url, float score, std::optional<std::string> lang, std::optional<int64_t> w = 100,
               std::optional<int64_t> h = 150, const char* type = "poster") {
  gen::Image i;
  i.url = url;
  i.score = score;
  i.language = std::move(lang);
  i.width = w;
  i.height = h;
  i.type = type;
  return i;
}

TEST(PickWinner, ScoreThenLanguageThenAreaThenOrder) {
  struct Case {
    const char* name;
    std::vector<gen::Image> images;
    const char* language;
    const char* want;  // url, or "" for none
  };
  // Each row ties on the earlier criteria to reach the one it tests. A score of 2 in a foreign
  // language beats 1 in the wanted one. At equal scores the wanted language comes first, and an
  // image without a language beats a foreign one. Then area decides, 20 x 20 = 400 over 10 x 10 =
  // 100, and a missing width loses even to 1 x 1. "DE" doesn't match "de", so it ranks as foreign.
  const Case cases[] = {
      {"wanted language over none", {img("none", 1, {}), img("de", 1, "de")}, "de-AT", "de"},
      {"none over another language", {img("de", 1, "de"), img("none", 1, {})}, "fr", "none"},
      {"english over another language", {img("de", 1, "de"), img("en", 1, "en-US")}, "fr", "en"},
      {"subtag compared by case", {img("none", 1, {}), img("DE", 1, "DE")}, "de", "none"},
      {"empty language text ranks last", {img("empty", 1, ""), img("it", 1, "it")}, "", "empty"},
      {"score first", {img("de", 1, "de"), img("x", 2, "xx")}, "de", "x"},
      {"larger area", {img("small", 1, {}, 10, 10), img("big", 1, {}, 20, 20)}, "", "big"},
      {"no size loses", {img("nosize", 1, {}, std::nullopt), img("sized", 1, {}, 1, 1)}, "", "sized"},
      {"full tie keeps the first", {img("a", 1, {}), img("b", 1, {})}, "", "a"},
      {"other kinds ignored", {img("bd", 9, {}, 1, 1, "backdrop"), img("p", 1, {})}, "", "p"},
      {"exact kind only", {img("P", 1, {}, 1, 1, "Poster")}, "", ""},
      {"none at all", {}, "en", ""},
  };
  for (const auto& c : cases) {
    auto got = pickWinner(c.images, "poster", c.language);
    EXPECT_EQ(got ? got->url : "", c.want) << c.name;
  }
}

TEST(Names, ProviderIDPathIDAndAgent) {
  // The id is the last path segment in lower case, after outer spaces and trailing slashes are
  // removed. Without a path, a dotted host gives an empty id, but the bare host localhost is taken
  // as the id itself.
  EXPECT_EQ(base::ProviderID("  http://127.0.0.1:9/meta/TMDB//  "), "tmdb");
  EXPECT_EQ(base::ProviderID("http://example.com/TMDB/ "), "tmdb");
  EXPECT_EQ(base::ProviderID("http://127.0.0.1:9"), "");
  EXPECT_EQ(base::ProviderID("http://example.com"), "");
  EXPECT_EQ(base::ProviderID("http://localhost"), "localhost");
  EXPECT_EQ(base::ProviderID("tvdb"), "tvdb");

  EXPECT_EQ(pathIDOf("orvo://movie/tmdb-603").value(), "movie:tmdb-603");
  // Only the slash after the type turns into a colon. Later ones stay, and the request builder
  // escapes them when it makes the URL.
  EXPECT_EQ(pathIDOf("orvo://episode/tvdb-1/2").value(), "episode:tvdb-1/2");
  EXPECT_EQ(pathIDOf("orvo://movie").error().Message(), "guid \"orvo://movie\": malformed");
  EXPECT_EQ(pathIDOf("orvo:///tmdb-603").error().Message(), "guid \"orvo:///tmdb-603\": malformed");
  EXPECT_EQ(pathIDOf("orvo://movie/").error().Message(), "guid \"orvo://movie/\": malformed");
  EXPECT_EQ(pathIDOf("local://srv/abc").error().Message(), "guid \"local://srv/abc\": not a orvo:// canonical id");
  EXPECT_FALSE(pathIDOf("ORVO://movie/tmdb-603"));

  // Takes the first path segment, except that v1 yields an empty name, as it belongs to the
  // protocol path. An image URL therefore gives "t".
  EXPECT_EQ(providerAgent("http://h/tmdb/v1/match?type=movie"), "tmdb");
  EXPECT_EQ(providerAgent("http://h/v1/match"), "");
  EXPECT_EQ(providerAgent("http://img.example/t/p/w500/x.jpg"), "t");
}

TEST(RetryAfter, WholeSecondsBetweenOneAndTen) {
  struct Case {
    const char* value;  // null: no header
    int want;
  };
  // Whole seconds from 1 up are used, with a cap: 30 becomes 10. Zero, negative numbers,
  // fractions, dates and empty text all give the default of 2, as does a missing header; zero is
  // not raised to 1.
  const Case cases[] = {
      {nullptr, 2}, {"0", 2}, {"-3", 2}, {"1", 1}, {"7", 7}, {"30", 10}, {"Wed, 21 Oct 2026 07:28:00 GMT", 2},
      {"1.5", 2},   {"", 2}};
  for (const auto& c : cases) {
    httplog::Response r;
    r.status = 429;
    if (c.value) r.headers.emplace_back("Retry-After", c.value);
    EXPECT_EQ(retryAfterOf(r).count(), c.want) << (c.value ? c.value : "none");
  }
}

}  // namespace
