// Library browse over a real scan: every problem title of the query parser, the limit, offset
// and seed rules, filters and orders, and the letters and facets of a full and an empty library.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/json.h"
#include "catalogue_fixture.h"

using namespace orvo;
using namespace orvo::api::testing;

namespace {

class Browse : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test's body from running, so a catalogue that failed to build
  // is reported once with its own error.
  void SetUp() override { ASSERT_TRUE(cat.error().empty()) << cat.error(); }
  std::string films(const std::string& route = "/items") {
    return "/v1/libraries/" + std::to_string(cat.films) + route;
  }
  Catalogue& cat = Catalogue::Shared();
};

// Numbers the values so that they stay distinct: ("genre", "g", 3) gives
// "genre=g0&genre=g1&genre=g2". Repeats could otherwise be merged and never reach the limit on the
// number of values.
std::string repeated(const std::string& key, const std::string& value, int n) {
  std::string q;
  for (int i = 0; i < n; ++i) q += (q.empty() ? "" : "&") + key + "=" + value + std::to_string(i);
  return q;
}

TEST_F(Browse, EveryProblemTitle) {
  // Pairs around the limits: 64 letters pass and 65 fail. The 22 wide characters are far below 64,
  // yet their case expects a refusal, so the length is not counted in characters.
  std::string b64(64, 'b'), b65(65, 'b'), q201(201, 'q'), wide;
  for (int i = 0; i < 22; ++i) wide += "%E2%82%AC";  // 22 three-byte characters: 66 bytes
  // Each row is a query and the problem it earns. Several rows pin down what is let through: blank
  // values count as absent, so 20 genres and two blank ones still pass; spaces around a flag are
  // dropped; the years 1870 and 2100 are both inside the range; and a bad seed matters only when
  // the order is random.
  struct Case {
    std::string query, title, field;  // an empty title: 200
  } cases[] = {
      {"matched=yes", "matched must be true or false", "matched"},
      {"inProgress=TRUE", "inProgress must be true or false", "inProgress"},
      {"matched=%20%20", "", ""},
      {"watched=%201%20", "", ""},
      {"genre=" + b65, "genre values must be at most 64 characters", "genre"},
      {"genre=" + b64, "", ""},
      {"studio=" + wide, "studio values must be at most 64 characters", "studio"},
      {repeated("genre", "g", 21), "At most 20 genre values", "genre"},
      {repeated("genre", "g", 20), "", ""},
      {repeated("genre", "g", 20) + "&genre=&genre=%20", "", ""},
      {"year=1869", "year must be a four-digit year", "year"},
      {"year=2101", "year must be a four-digit year", "year"},
      {"year=19x9", "year must be a four-digit year", "year"},
      {"year=1870&year=2100", "", ""},
      {"decade=1995", "decade must be a decade such as 1990", "decade"},
      {"decade=1870&decade=2100", "", ""},
      {"resolution=4K", "Unknown resolution value", "resolution"},
      {"videoRange=HDR", "Unknown videoRange value", "videoRange"},
      {"q=" + q201, "q must be at most 200 characters", "q"},
      {"q=a%0Ab", "q must not contain control characters", "q"},
      {"sort=random&seed=-1", "seed must be a non-negative integer", "seed"},
      {"sort=random&seed=word", "seed must be a non-negative integer", "seed"},
      {"sort=title&seed=-1", "", ""},
      // Only the first problem in reading order is answered.
      {"genre=" + b65 + "&matched=yes", "matched must be true or false", "matched"},
      {"seed=x&sort=random&year=1", "year must be a four-digit year", "year"},
  };
  // The list and its letters must accept and refuse the same queries with the same words, so each
  // case runs on both.
  for (const auto& route : {films(), films("/items/letters")}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(route + "?" + c.query);
      auto r = cat.f.get(route + "?" + c.query, cat.household);
      if (c.title.empty()) {
        EXPECT_EQ(r.status, 200) << r.body;
        continue;
      }
      ASSERT_EQ(r.status, 400) << r.body;
      auto p = boost::json::parse(r.body).as_object();
      EXPECT_EQ(p.at("title").as_string(), c.title);
      EXPECT_EQ(p.at("field").as_string(), c.field);
      EXPECT_EQ(p.at("code"), "validation_failed");
      // The title alone explains the problem, and field names the parameter at fault.
      EXPECT_FALSE(p.contains("detail"));
    }
  }
}

// The expected orders follow from the films' years: Beta 1999, Alpha 2001, Gamma 2010. By year the
// newest comes first unless order=asc is given, while by title the order is ascending. An unknown
// sort falls back to the title but still obeys order=desc, and "DESC" in capitals is ignored.
TEST_F(Browse, PagesOrdersAndFilters) {
  struct Case {
    std::string query;
    std::vector<std::string> titles;
    // The meta rows show how paging values are settled: a limit is held between 0 and 200, one
    // that is no number becomes 50, and a negative offset becomes 0. An offset past the end is
    // echoed with an empty page, and total still counts all matches. The seed 4294967297 is 2^32 +
    // 1 and comes back as 1, its high bits dropped.
    std::string meta;  // without a seed check when empty
  } cases[] = {
      {"", {"Alpha", "Beta", "Gamma"}, R"({"offset":0,"limit":50,"total":3})"},
      {"sort=title&order=desc", {"Gamma", "Beta", "Alpha"}, ""},
      {"sort=nonsense", {"Alpha", "Beta", "Gamma"}, ""},
      {"sort=nonsense&order=desc", {"Gamma", "Beta", "Alpha"}, ""},
      {"sort=title&order=DESC", {"Alpha", "Beta", "Gamma"}, ""},
      {"sort=year", {"Gamma", "Alpha", "Beta"}, ""},
      {"sort=year&order=asc", {"Beta", "Alpha", "Gamma"}, ""},
      {"year=2001", {"Alpha"}, R"({"offset":0,"limit":50,"total":1})"},
      {"year=1999&year=2010", {"Beta", "Gamma"}, ""},
      {"decade=2000", {"Alpha"}, ""},
      {"genre=", {"Alpha", "Beta", "Gamma"}, ""},
      {"matched=false", {"Alpha", "Beta", "Gamma"}, ""},
      {"matched=true", {}, ""},
      {"watched=1", {}, ""},
      {"q=%20", {"Alpha", "Beta", "Gamma"}, ""},
      {"q=alp", {"Alpha"}, ""},
      {"resolution=sd", {"Alpha", "Beta", "Gamma"}, ""},
      {"resolution=4k", {}, ""},
      {"limit=0", {}, R"({"offset":0,"limit":0,"total":3})"},
      {"limit=201", {"Alpha", "Beta", "Gamma"}, R"({"offset":0,"limit":200,"total":3})"},
      {"limit=-1", {}, R"({"offset":0,"limit":0,"total":3})"},
      {"limit=abc", {"Alpha", "Beta", "Gamma"}, R"({"offset":0,"limit":50,"total":3})"},
      {"limit=1&offset=1", {"Beta"}, R"({"offset":1,"limit":1,"total":3})"},
      {"offset=-5", {"Alpha", "Beta", "Gamma"}, R"({"offset":0,"limit":50,"total":3})"},
      {"offset=10", {}, R"({"offset":10,"limit":50,"total":3})"},
      {"sort=random&seed=5", {}, R"({"offset":0,"limit":0,"total":3,"seed":5})"},
      {"sort=random&seed=4294967297", {}, R"({"offset":0,"limit":0,"total":3,"seed":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::string q = c.query;
    // A shuffled order cannot be written down as expected titles, so these cases ask for no items
    // and check only the meta.
    if (q.starts_with("sort=random")) q += "&limit=0";
    auto o = cat.getJSON(films() + "?" + q, cat.household);
    ASSERT_TRUE(o.contains("items"));
    EXPECT_EQ(Catalogue::titles(o), c.titles);
    if (!c.meta.empty()) {
      // Compared as text, so the order of the keys counts too.
      EXPECT_EQ(base::WriteJSON(o.at("meta")), c.meta);
    }
  }
  if (cat.itemID("Beta") != 0) {
    EXPECT_EQ(Catalogue::titles(cat.getJSON(films() + "?videoRange=hdr", cat.household)),
              std::vector<std::string>{"Beta"});
  }

  // A random order without a seed picks one of 31 bits; the same seed pages consistently.
  auto random = cat.getJSON(films() + "?sort=random", cat.household);
  ASSERT_TRUE(random.at("meta").as_object().contains("seed"));
  int64_t seed = random.at("meta").at("seed").as_int64();
  EXPECT_GE(seed, 0);
  // The bound is 2^31, one above the largest value that 31 bits can hold.
  EXPECT_LT(seed, 2147483648);
  std::vector<std::string> whole = Catalogue::titles(random), paged;
  // Fetches the three films one per page, at offsets 0, 1 and 2, under the seed of the first
  // answer. Were each page shuffled afresh, a film could appear twice and another be missing.
  for (int off = 0; off < 3; ++off) {
    auto page =
        cat.getJSON(films() + "?sort=random&limit=1&offset=" + std::to_string(off) + "&seed=" + std::to_string(seed),
                    cat.household);
    for (auto& t : Catalogue::titles(page)) paged.push_back(t);
  }
  EXPECT_EQ(paged, whole);
  // Only a random order reports a seed.
  EXPECT_FALSE(cat.getJSON(films() + "?sort=title", cat.household).at("meta").as_object().contains("seed"));
}

TEST_F(Browse, LettersAndFacets) {
  auto letters = cat.getJSON(films("/items/letters"), cat.household);
  const auto& buckets = letters.at("buckets").as_array();
  // There are 26 letters with "#" before them and "~" after, so "a" is at index 1 and "g" at 7.
  ASSERT_EQ(buckets.size(), 28u);
  EXPECT_EQ(buckets[0].at("key"), "#");
  EXPECT_EQ(buckets[27].at("key"), "~");
  int64_t sum = 0;
  for (const auto& b : buckets) sum += b.at("count").as_int64();
  EXPECT_EQ(sum, cat.itemID("Beta") != 0 ? 3 : 2);
  EXPECT_EQ(buckets[1].at("key"), "a");
  EXPECT_EQ(buckets[1].at("count"), 1);
  // The letters obey the filters: 2010 leaves only Gamma, which is counted under "g".
  EXPECT_EQ(cat.getJSON(films("/items/letters?year=2010"), cat.household).at("buckets").as_array()[7].at("count"), 1);

  auto facets = cat.getJSON(films("/facets"), cat.household);
  EXPECT_EQ(base::WriteJSON(facets.at("years").as_array()[0]),
            cat.itemID("Beta") != 0 ? R"({"count":1,"value":2010})" : "");
  // Agrees with the browse cases above, where matched=false lists all three films and watched=1
  // lists none.
  EXPECT_EQ(facets.at("unmatched"), 3);
  EXPECT_EQ(facets.at("unplayed"), 3);
  EXPECT_EQ(base::WriteJSON(facets.at("resolutions")), R"([{"count":3,"value":"sd"}])");

  std::string empty = "/v1/libraries/" + std::to_string(cat.empty);
  auto none = cat.getJSON(empty + "/items/letters", cat.household);
  // An empty library still answers with the full row of buckets, each at zero, so a reader can
  // rely on their positions.
  ASSERT_EQ(none.at("buckets").as_array().size(), 28u);
  for (const auto& b : none.at("buckets").as_array()) EXPECT_EQ(b.at("count"), 0);
  // Facets without values appear as empty lists rather than being left out. The whole object is
  // compared, so a facet added to the answer must be added here as well.
  EXPECT_EQ(base::WriteJSON(cat.getJSON(empty + "/facets", cat.household)),
            R"({"audioLanguages":[],"contentRatings":[],"genres":[],"resolutions":[],"studios":[],)"
            R"("subtitleLanguages":[],"unmatched":0,"unplayed":0,"videoRanges":[],"years":[]})");
  auto emptyPage = cat.getJSON(empty + "/items", cat.household);
  EXPECT_EQ(base::WriteJSON(emptyPage), R"({"items":[],"meta":{"offset":0,"limit":50,"total":0}})");

  // An id of zero, one that is no number and one that is unknown get the same 404, each tried on a
  // different route.
  for (const char* bad : {"/v1/libraries/0/items", "/v1/libraries/x/facets", "/v1/libraries/999/items/letters"}) {
    auto r = cat.f.get(bad, cat.household);
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(Catalogue::problemTitle(r), "No such library") << bad;
  }
}

}  // namespace
