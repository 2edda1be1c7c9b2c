// The catalogue read routes over a real scan: the item form as clients get it, who sees what
// (allowed libraries and visibility across every read), children, next-up, hubs, search,
// providers and lookup.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <limits>

#include "base/json.h"
#include "catalogue_fixture.h"
#include "store/library.h"
#include "store/user_state.h"

using namespace orvo;
using namespace orvo::api::testing;

namespace {

// Points at the process-wide catalogue, so what one test changes in the store is still there for
// the next.
Catalogue* cat = nullptr;
auto titles = Catalogue::titles;
auto problemTitle = Catalogue::problemTitle;

class CatalogueRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cat = &Catalogue::Shared(); }
  // A fatal failure in SetUp keeps the test body from running, so the tests need not check for a
  // catalogue that could not be built.
  void SetUp() override { ASSERT_TRUE(cat->error().empty()) << cat->error(); }

  // A title that does not exist gives /v1/items/0, which the server answers with 404.
  static std::string item(const std::string& title) { return "/v1/items/" + std::to_string(cat->itemID(title)); }
  // Sends a settings object with just these two fields filled in, so leaving out sorting also
  // clears an earlier episode order. A failed ASSERT here only returns from this helper; the
  // calling test goes on.
  static void setVisibility(int64_t library, const std::string& visibility, const std::string& sorting = "") {
    store::LibraryUpdate u;
    store::LibrarySettings settings;
    settings.Visibility = visibility;
    settings.EpisodeSorting = sorting;
    u.Settings = settings;
    ASSERT_TRUE(cat->f.st().UpdateLibrary(base::Context(), library, u));
  }
};

TEST_F(CatalogueRoutes, ItemFormOfScannedFiles) {
  int status = 0;
  auto alpha = cat->getJSON(item("Alpha"), cat->owner, &status);
  ASSERT_EQ(status, 200);
  // The scan did not find this guid: the fixture writes it into the row by title after scanning.
  EXPECT_EQ(alpha.at("guid"), "orvo://movie/tmdb-603");
  EXPECT_EQ(alpha.at("runtimeMs"), 3000);
  const auto& part = alpha.at("media").as_array()[0].at("parts").as_array()[0].as_object();
  EXPECT_EQ(part.at("path").as_string(), cat->mediaDir + "/films/Alpha (2001)/Alpha (2001).mp4");
  // The cover picture (stream 3) is left out.
  std::vector<int64_t> indexes;
  for (const auto& s : part.at("streams").as_array()) indexes.push_back(s.at("index").as_int64());
  EXPECT_EQ(indexes, (std::vector<int64_t>{0, 1}));
  const auto& video = part.at("streams").as_array()[0].as_object();
  EXPECT_EQ(video.at("videoRange"), "SDR");
  // These keys must be missing altogether for an SDR file; a null value would fail here too.
  for (const char* k : {"colorTransfer", "colorPrimaries", "hdr10Plus", "dolbyVision"})
    EXPECT_FALSE(video.contains(k)) << k;
  EXPECT_EQ(part.at("streams").as_array()[1].at("sampleRate"), 48000);

  // Household and shared users never see paths; nor does anyone in a list.
  for (const auto* who : {&cat->household, &cat->sharedFilms}) {
    auto other = cat->getJSON(item("Alpha"), *who);
    EXPECT_FALSE(other.at("media").as_array()[0].at("parts").as_array()[0].as_object().contains("path"));
  }
  auto page = cat->getJSON("/v1/libraries/" + std::to_string(cat->films) + "/items", cat->owner);
  for (const auto& i : page.at("items").as_array())
    EXPECT_FALSE(i.at("media").as_array()[0].at("parts").as_array()[0].as_object().contains("path"));

  auto beta = cat->getJSON(item("Beta"), cat->owner);
  if (beta.empty()) GTEST_SKIP() << "this ffmpeg makes no HEVC";
  const auto& hdr = beta.at("media").as_array()[0].at("parts").as_array()[0].at("streams").as_array()[0].as_object();
  EXPECT_EQ(hdr.at("videoRange"), "HDR10");
  EXPECT_EQ(hdr.at("colorTransfer"), "smpte2084");
  EXPECT_EQ(hdr.at("colorPrimaries"), "bt2020");
  EXPECT_EQ(hdr.at("bitDepth"), 10);

  auto show = cat->getJSON(item("Show One"), cat->owner);
  // Counts the seasons, not the three episodes beneath them.
  EXPECT_EQ(show.at("childCount"), 2);
  EXPECT_TRUE(show.at("media").as_array().empty());
  auto episodes = cat->getJSON(item("Season 1") + "/children", cat->owner);
  // Fatal, because the element access below needs a first episode.
  ASSERT_EQ(episodes.at("items").as_array().size(), 2u);
  const auto& e1 = episodes.at("items").as_array()[0].as_object();
  EXPECT_EQ(e1.at("grandparentTitle"), "Show One");
  // For an episode parentIndex is the season number and index the number within the season, so
  // S01E01 gives 1 and 1.
  EXPECT_EQ(e1.at("parentIndex"), 1);
  EXPECT_EQ(e1.at("index"), 1);
  // at() throws on a missing key, so this shows that an episode carries childCount as an explicit
  // null.
  EXPECT_TRUE(e1.at("childCount").is_null());
  EXPECT_TRUE(e1.at("grandparentImages").is_object());
}

// Who sees what, across every read: the owner and household users (no list), a shared user
// allowed only the films, and one allowed nothing.
TEST_F(CatalogueRoutes, AllowedLibrariesAcrossEveryRead) {
  std::string films = "/v1/libraries/" + std::to_string(cat->films);
  std::string shows = "/v1/libraries/" + std::to_string(cat->shows);
  // One route with its expected outcome for four users. The pairs stand in the order of the users
  // array below, and -1 as the count means that the body is not checked, as for single objects and
  // 404 replies.
  struct Read {
    std::string name, target;
    // What each user gets: a status, and for lists the number of items.
    std::vector<std::pair<int, int>> want;  // owner, household, shared films, shared none
  } reads[] = {
      {"library list", "/v1/libraries", {{200, 3}, {200, 3}, {200, 1}, {200, 0}}},
      {"films library", films, {{200, -1}, {200, -1}, {200, -1}, {404, -1}}},
      {"shows library", shows, {{200, -1}, {200, -1}, {404, -1}, {404, -1}}},
      {"browse films", films + "/items", {{200, 3}, {200, 3}, {200, 3}, {404, -1}}},
      {"browse shows", shows + "/items", {{200, 1}, {200, 1}, {404, -1}, {404, -1}}},
      {"letters of shows", shows + "/items/letters", {{200, -1}, {200, -1}, {404, -1}, {404, -1}}},
      {"facets of shows", shows + "/facets", {{200, -1}, {200, -1}, {404, -1}, {404, -1}}},
      {"film detail", item("Alpha"), {{200, -1}, {200, -1}, {200, -1}, {404, -1}}},
      {"show detail", item("Show One"), {{200, -1}, {200, -1}, {404, -1}, {404, -1}}},
      {"show children", item("Show One") + "/children", {{200, 2}, {200, 2}, {404, -1}, {404, -1}}},
      {"show next-up", item("Show One") + "/next-up", {{200, -1}, {200, -1}, {404, -1}, {404, -1}}},
      {"search a", "/v1/search?q=a", {{200, 1}, {200, 1}, {200, 1}, {200, 0}}},
      {"search show", "/v1/search?q=show", {{200, 1}, {200, 1}, {200, 0}, {200, 0}}},
      {"lookup film", "/v1/items/lookup?guid=orvo://movie/tmdb-603", {{200, 1}, {200, 1}, {200, 1}, {200, 0}}},
      {"lookup episode",
       "/v1/items/lookup?guid=orvo://show/tmdb-100&season=1&episode=2",
       {{200, 1}, {200, 1}, {200, 0}, {200, 0}}},
      {"home hubs", "/v1/hubs/home", {{200, 4}, {200, 4}, {200, 2}, {200, 1}}},
  };
  // Home has continue-watching plus one hub for each library the user may see, even an empty one:
  // 1 + 3 = 4 for the owner, 1 + 1 = 2 for the films user, 1 + 0 = 1 for the last. Searching for
  // "a" finds only Alpha, although Beta and Gamma contain the letter, so a match has to begin with
  // the text.
  const std::string* users[] = {&cat->owner, &cat->household, &cat->sharedFilms, &cat->sharedNone};
  for (const auto& read : reads) {
    for (std::size_t u = 0; u < 4; ++u) {
      SCOPED_TRACE(read.name + " as user " + std::to_string(u));
      auto r = cat->f.get(read.target, *users[u]);
      EXPECT_EQ(r.status, read.want[u].first) << r.body;
      // A library or item the user may not see is answered as if it did not exist, so the reply
      // does not reveal it.
      if (r.status == 404) {
        EXPECT_TRUE(problemTitle(r) == "No such library" || problemTitle(r) == "No such item");
      }
      if (read.want[u].second >= 0 && r.status == 200) {
        auto o = boost::json::parse(r.body).as_object();
        EXPECT_EQ(o.at("items").as_array().size(), std::size_t(read.want[u].second));
        // The total is checked besides the page, because a total over all libraries would betray
        // hidden items even when the list leaves them out.
        EXPECT_EQ(o.at("meta").at("total").as_int64(), read.want[u].second);
      }
    }
  }
}

TEST_F(CatalogueRoutes, VisibilityOfHomeSearchAndLookup) {
  auto hubIDs = [](const boost::json::object& o) {
    std::vector<std::string> ids;
    for (const auto& h : o.at("items").as_array()) ids.emplace_back(h.at("id").as_string());
    return ids;
  };
  std::string films = std::to_string(cat->films), shows = std::to_string(cat->shows);
  std::string empty = std::to_string(cat->empty);
  // A film in progress for the household user, for continue-watching.
  ASSERT_TRUE(
      cat->f.st().ApplyTimelineAt(base::Context(), "u-house", cat->itemID("Gamma"), "paused", 1000, 3000, 2700));

  auto home = cat->getJSON("/v1/hubs/home", cat->household);
  // Continue-watching comes first, then one hub per library; the ids carry the library id, so the
  // order of libraries is checked as well.
  EXPECT_EQ(hubIDs(home), (std::vector<std::string>{"continue-watching", "recently-added:" + films,
                                                    "recently-added:" + shows, "recently-added:" + empty}));
  const auto& cw = home.at("items").as_array()[0].as_object();
  EXPECT_EQ(cw.at("title"), "Continue Watching");
  // This hub draws on several libraries and so names none, unlike the recently-added hubs.
  EXPECT_FALSE(cw.contains("libraryId"));
  ASSERT_EQ(cw.at("items").as_array().size(), 1u);
  // Gamma was paused at 1000 of 3000 ms, so it is offered for resuming.
  EXPECT_EQ(cw.at("items").as_array()[0].at("onDeck").at("resume"), true);
  const auto& recent = home.at("items").as_array()[1].as_object();
  EXPECT_EQ(recent.at("title"), "Recently Added in Films");
  EXPECT_EQ(recent.at("libraryType"), "movie");
  EXPECT_EQ(recent.at("items").as_array().size(), 3u);
  EXPECT_TRUE(home.at("items").as_array()[3].at("items").as_array().empty());

  // Excluding Films from home removes its own hub and also takes Gamma out of continue-watching,
  // which stays as an empty hub. That leaves 3 hubs, while search still finds Alpha.
  setVisibility(cat->films, "excludeHome");
  home = cat->getJSON("/v1/hubs/home", cat->household);
  EXPECT_EQ(hubIDs(home),
            (std::vector<std::string>{"continue-watching", "recently-added:" + shows, "recently-added:" + empty}));
  EXPECT_TRUE(home.at("items").as_array()[0].at("items").as_array().empty());
  EXPECT_EQ(home.at("meta").at("total"), 3);
  EXPECT_EQ(titles(cat->getJSON("/v1/search?q=alpha", cat->household)), std::vector<std::string>{"Alpha"});

  // The stronger setting hides the library from search and from lookup by guid as well, even for
  // users who are allowed to open it.
  setVisibility(cat->films, "excludeHomeSearch");
  EXPECT_TRUE(titles(cat->getJSON("/v1/search?q=alpha", cat->household)).empty());
  EXPECT_TRUE(titles(cat->getJSON("/v1/items/lookup?guid=orvo://movie/tmdb-603", cat->household)).empty());
  // A user whose only library is excluded finds nothing (not everything).
  EXPECT_TRUE(titles(cat->getJSON("/v1/search?q=a", cat->sharedFilms)).empty());
  // The library list and browse still show it.
  EXPECT_EQ(cat->getJSON("/v1/libraries", cat->household).at("items").as_array().size(), 3u);
  EXPECT_EQ(cat->getJSON("/v1/libraries/" + films + "/items", cat->household).at("meta").at("total"), 3);
  // The catalogue is shared by the suite, and other tests expect the films on home and in search.
  setVisibility(cat->films, "default");
}

TEST_F(CatalogueRoutes, ChildrenPagesAndEpisodeSorting) {
  auto kids = [](const std::string& target) { return cat->getJSON(target, cat->owner); };
  std::string show = item("Show One"), season = item("Season 1");
  EXPECT_EQ(titles(kids(show + "/children")), (std::vector<std::string>{"Season 1", "Season 2"}));
  // Comparing the serialised text checks the key order and the number format along with the
  // values.
  auto meta = [](const boost::json::object& o) { return base::WriteJSON(o.at("meta")); };
  struct Case {
    std::string query, meta;
    std::size_t items;
  } cases[] = {
      {"", R"({"offset":0,"limit":50,"total":2})", 2},
      {"?limit=0", R"({"offset":0,"limit":0,"total":2})", 0},
      {"?limit=500", R"({"offset":0,"limit":200,"total":2})", 2},
      {"?limit=-3", R"({"offset":0,"limit":0,"total":2})", 0},
      {"?limit=x", R"({"offset":0,"limit":50,"total":2})", 2},
      {"?offset=1", R"({"offset":1,"limit":50,"total":2})", 1},
      {"?offset=-4", R"({"offset":0,"limit":50,"total":2})", 2},
      {"?offset=99999999999999999999", R"({"offset":9223372036854775807,"limit":50,"total":2})", 0},
  };
  // The limit is kept within 0 to 200, so 500 becomes 200 and -3 becomes 0; a missing or
  // unreadable one gives 50. A negative offset becomes 0, and one too large for 64 bits becomes
  // the largest int64, which lies past the end and gives an empty page. The total stays 2
  // throughout.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto o = kids(season + "/children" + c.query);
    EXPECT_EQ(meta(o), c.meta);
    EXPECT_EQ(o.at("items").as_array().size(), c.items);
  }
  // A film has no children but is still a valid target: the reply is an empty page that repeats
  // the offset asked for.
  auto movie = kids(item("Alpha") + "/children?offset=10");
  EXPECT_EQ(meta(movie), R"({"offset":10,"limit":50,"total":0})");

  // Taken before the setting changes, so the next check compares the same two episodes in reverse
  // and needs no fixed titles.
  std::vector<std::string> oldest = titles(kids(season + "/children"));
  setVisibility(cat->shows, "default", "newest");
  std::vector<std::string> newest = titles(kids(season + "/children"));
  EXPECT_EQ(newest, (std::vector<std::string>{oldest[1], oldest[0]}));
  // A show's seasons stay in ascending order.
  EXPECT_EQ(titles(kids(show + "/children")), (std::vector<std::string>{"Season 1", "Season 2"}));
  // Puts back both the visibility and the episode order for the tests that share this library.
  setVisibility(cat->shows, "default");

  // Zero, text, an unknown number and a negative number all get the same reply, on the item route
  // and on those below it.
  for (const char* bad : {"/v1/items/0", "/v1/items/abc", "/v1/items/999999/children", "/v1/items/-1/next-up"}) {
    auto r = cat->f.get(bad, cat->owner);
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(problemTitle(r), "No such item") << bad;
  }
}

TEST_F(CatalogueRoutes, NextUp) {
  // A user of this test's own, so the watched marks set here do not change what the other tests
  // read for theirs.
  const std::string user = "u-next";
  cat->f.grant(user, "household");
  std::string auth = "Authorization: Bearer " + cat->f.token({.userId = user, .role = "household"}) + "\r\n";
  std::string show = item("Show One") + "/next-up";
  // Unmatched episodes are all titled "Episode N": S01E01 is found by its file.
  int64_t e1 = 0;
  auto st = cat->f.catalogue().Query(base::Context(),
                                     "SELECT m.item_id FROM parts p JOIN media m ON m.id = p.media_id "
                                     "WHERE p.path LIKE '%/Show One - S01E01.mkv'");
  ASSERT_TRUE(st && st->One([&](const db::Row& r) { e1 = r.Int64(0); }));
  // A row id of 0 would mean that the callback never stored one.
  ASSERT_GT(e1, 0);

  auto first = cat->getJSON(show, auth);
  EXPECT_EQ(first.at("id").as_string(), std::to_string(e1));
  // Nothing has been watched yet, so the show starts at its first episode with no play date.
  EXPECT_EQ(base::WriteJSON(first.at("onDeck")), R"({"playedAt":null,"resume":false})");

  ASSERT_TRUE(cat->f.st().SetWatched(base::Context(), user, e1, true));
  auto second = cat->getJSON(show, auth);
  EXPECT_EQ(second.at("parentIndex"), 1);
  EXPECT_EQ(second.at("index"), 2);
  // The play date is set although episode 2 itself was never played: only episode 1 has been
  // marked.
  EXPECT_FALSE(second.at("onDeck").at("playedAt").is_null());

  auto movie = cat->f.get(item("Alpha") + "/next-up", auth);
  // Next-up on a film is not an error; there is just nothing to offer, hence 204 with no body.
  EXPECT_EQ(movie.status, 204);
  EXPECT_EQ(movie.body, "");
  auto children = cat->getJSON(item("Show One") + "/children", auth);
  // Walks the seasons through the API and marks every episode, the first one a second time. With
  // none left unwatched the show answers 204 as well.
  for (const auto& season : children.at("items").as_array()) {
    auto eps = cat->getJSON("/v1/items/" + std::string(season.at("id").as_string()) + "/children", auth);
    for (const auto& e : eps.at("items").as_array())
      ASSERT_TRUE(cat->f.st().SetWatched(base::Context(), user, std::stoll(std::string(e.at("id").as_string())), true));
  }
  EXPECT_EQ(cat->f.get(show, auth).status, 204);
}

TEST_F(CatalogueRoutes, SearchProvidersAndLookupRules) {
  // For an error the text is the problem title, for a 200 it is the serialised meta, so one table
  // covers refusals and paging.
  struct Case {
    std::string target;
    int status;
    std::string titleOrMeta;  // the problem title, or the meta of a 200
  } cases[] = {
      {"/v1/search", 400, "q is required"},
      {"/v1/search?q=", 400, "q is required"},
      {"/v1/search?q=%20%20", 200, R"({"offset":0,"limit":30,"total":0})"},
      {"/v1/search?q=alp&limit=0", 200, R"({"offset":0,"limit":1,"total":1})"},
      {"/v1/search?q=alp&limit=1000", 200, R"({"offset":0,"limit":100,"total":1})"},
      {"/v1/search?q=a%01", 400, "q must not contain control characters"},
      {"/v1/items/lookup", 400, "guid must be a canonical orvo:// id"},
      {"/v1/items/lookup?guid=orvo://movie/imdb-603", 400, "guid must be a canonical orvo:// id"},
      {"/v1/items/lookup?guid=orvo://show/tmdb-100&season=1", 400,
       "season and episode must both be non-negative integers"},
      {"/v1/items/lookup?guid=orvo://show/tmdb-100&season=-1&episode=2", 400,
       "season and episode must both be non-negative integers"},
      {"/v1/items/lookup?guid=orvo://movie/tmdb-603&season=1&episode=2", 400,
       "season/episode lookups take a orvo://show/ guid"},
      {"/v1/items/lookup?guid=orvo://show/tmdb-100", 200, R"({"offset":0,"limit":1,"total":1})"},
      {"/v1/items/lookup?guid=orvo://show/tmdb-100&season=2&episode=1", 200, R"({"offset":0,"limit":1,"total":1})"},
      {"/v1/items/lookup?guid=orvo://show/tmdb-100&season=3&episode=1", 200, R"({"offset":0,"limit":0,"total":0})"},
      {"/v1/providers", 200, R"({"offset":0,"limit":2,"total":2})"},
  };
  // An empty q is refused, but one of blanks is a valid search without hits. The search limit is
  // kept within 1 to 100, so 0 becomes 1 here, unlike for children. Season and episode must come
  // together and only with a show guid; in lookups the limit equals the number of hits, 1 or 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = cat->f.get(c.target, cat->household);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(base::WriteJSON(boost::json::parse(r.body).at("meta")), c.titleOrMeta);
    } else {
      EXPECT_EQ(problemTitle(r), c.titleOrMeta);
    }
  }
  auto providers = cat->getJSON("/v1/providers", cat->household);
  // The local name does not hide the namespace in base::WriteJSON, since a name before :: is
  // looked up only among namespaces, types and templates. Both provider addresses are this
  // configured address plus a path.
  std::string base = cat->f.cfg().metadata.url;
  EXPECT_EQ(base::WriteJSON(providers.at("items")),
            R"([{"baseUrl":")" + base + R"(/tmdb","default":true,"id":"tmdb","title":"TMDB"},)" + R"({"baseUrl":")" +
                base + R"(/tvdb","default":false,"id":"tvdb","title":"TVDB"}])");
}

}  // namespace
