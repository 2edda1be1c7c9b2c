// Fix Match over the real server and a real scanner whose matcher talks to the stand-in
// metadata service: the search's query rules and reply, the apply's body rules, and the
// problems of both.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "api_fixture.h"
#include "base/json.h"
#include "httplog/transport.h"
#include "provider/matcher.h"
#include "scanner/metadata.h"
#include "scanner/scanner.h"
#include "standin_server.h"
#include "store/prefs.h"
#include "toolrun/process.h"
#include "toolrun/runner.h"

using namespace orvo;
using namespace orvo::api;
using namespace orvo::api::testing;

namespace {

class FixMatch : public ::testing::Test {
 protected:
  void SetUp() override {
    scan.emplace(scanner::Deps{.Store = f.st(),
                               .Tools = tools,
                               .Prefs = prefs,
                               .ServerID = f.id().serverID,
                               .AssetsDir = f.cfg().AssetsDir(),
                               .CacheDir = f.cfg().CacheDir()});
    metadata.emplace(deps(&matcher));
    f.withVerifier();
    // Binding fills the item services before serve() starts the server, and hands over a reference
    // to the object inside the optional.
    BindFixMatch(f.services().items, *metadata);
    f.serve();
    f.grant("u-owner", "owner");
    owner = "Authorization: Bearer " + f.token({.userId = "u-owner", .role = "owner"}) + "\r\n";
    lib = f.library(f.dataDir() + "/../media/films");
    film = f.film(lib, f.dataDir() + "/../media/films/matrix.mkv").item;
    (void)f.catalogue().Exec(base::Context(),
                             "UPDATE items SET title = 'The Matrix', year = 1999 WHERE id = " + std::to_string(film));
  }
  scanner::MetadataDeps deps(provider::Matcher* m) {
    return scanner::MetadataDeps{.Scanner = *scan, .Matcher = m, .DefaultChain = {standin.url("/tmdb")}};
  }
  listener::testing::Response send(const std::string& method, const std::string& target, const std::string& body = "") {
    return f.send({method, target, owner, body});
  }
  // The query a search ran with, as the reply states it.
  boost::json::object query(const std::string& q) {
    auto r = send("GET", "/v1/items/" + std::to_string(film) + "/matches" + q);
    EXPECT_EQ(r.status, 200) << r.body;
    // A failed search gives an empty object instead of parsing a problem body, where at() would
    // throw for the missing key; the comparison then fails with the status already reported.
    return r.status == 200 ? boost::json::parse(r.body).at("query").as_object() : boost::json::object{};
  }

  orvo::testing::StandinMetadata standin;
  httplog::CallIDs ids;
  provider::Matcher matcher{"test", base::DefaultLogger(), ids};
  APIFixture f;
  toolrun::Spawner spawner;
  toolrun::Runner tools{spawner, std::nullopt};
  store::StorePrefs prefs{f.st()};
  // Optional because both are built in SetUp, and because emplace() can rebuild the metadata in
  // the same storage, which keeps references to it usable.
  std::optional<scanner::Scanner> scan;
  std::optional<scanner::Metadata> metadata;
  std::string owner;
  int64_t lib = 0, film = 0;
};

// 1870 and 2100 are the outermost years taken; the Problems test sends 1869 and 2101 and expects
// 400.
TEST_F(FixMatch, SearchQueryRules) {
  // Year is JSON text, not a string value: it is pasted unquoted, so null and 1999 can both be
  // written here.
  struct Case {
    std::string query, title, year, language;
  } cases[] = {
      {"", "The Matrix", "1999", "en-US"},                 // the item's own title and year
      {"?title=%20Matrix%20", "Matrix", "null", "en-US"},  // a title given: no year
      {"?title=Matrix&year=2003", "Matrix", "2003", "en-US"},
      {"?year=", "The Matrix", "null", "en-US"},  // present and empty: no year
      {"?year=2100&language=%20de-DE", "The Matrix", "2100", "de-DE"},
      {"?year=1870", "The Matrix", "1870", "en-US"},
  };
  for (const auto& c : cases) {
    auto q = query(c.query);
    // The whole object is compared as text, so an extra key or another key order fails too. For
    // the second case, %20Matrix%20 must come back decoded and trimmed as Matrix, with year null.
    EXPECT_EQ(base::WriteJSON(q), R"({"language":")" + c.language +
                                      R"(","provider":"tmdb","providers":["tmdb"],"title":")" + c.title +
                                      R"(","year":)" + c.year + "}")
        << c.query;
  }
}

TEST_F(FixMatch, SearchReply) {
  auto r = send("GET", "/v1/items/" + std::to_string(film) + "/matches");
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = boost::json::parse(r.body).as_object();
  EXPECT_TRUE(o.at("current").is_null());
  auto& list = o.at("candidates").as_array();
  ASSERT_FALSE(list.empty());
  auto& best = list.front().as_object();
  EXPECT_EQ(best.at("guid").as_string(), "orvo://movie/tmdb-603");
  EXPECT_EQ(best.at("type").as_string(), "movie");
  EXPECT_EQ(best.at("year").as_int64(), 1999);
  // Compared as written JSON, so the test pins the digits a client receives and not a nearby
  // double.
  EXPECT_EQ(base::WriteJSON(best.at("score")), "0.97");
  EXPECT_EQ(base::WriteJSON(best.at("sources")), R"(["tmdb"])");
  EXPECT_TRUE(best.at("externalIds").is_array());
  EXPECT_TRUE(best.at("posterUrl").as_string().starts_with("http://127.0.0.1:"));
  // Keys in byte order.
  std::string text = r.body;
  EXPECT_LT(text.find("\"candidates\""), text.find("\"current\""));
  EXPECT_LT(text.find("\"current\""), text.find("\"query\""));
}

TEST_F(FixMatch, Problems) {
  // An existing item that still gets 404, since an episode cannot be matched on its own. Its PUT
  // carries a guid that the body rules would refuse too, so 404 also shows that the item is
  // checked first.
  int64_t episode = f.episode(f.library(f.dataDir() + "/../media/shows", "show"), "Show", 1, 1,
                              f.dataDir() + "/../media/shows/Show/Season 01/Show - S01E01.mkv")
                        .item;
  std::string item = "/v1/items/" + std::to_string(film);
  // An empty field means no field check. The padded body is sound JSON with a usable guid, so its
  // length of over 4100 bytes is what gets it refused.
  struct Case {
    std::string method, target, body;
    int status;
    std::string title, field;
  } cases[] = {
      {"GET", "/v1/items/0/matches", "", 404, "No such item", ""},
      {"GET", "/v1/items/99999/matches", "", 404, "No such item", ""},
      {"GET", "/v1/items/" + std::to_string(episode) + "/matches", "", 404, "No such item", ""},
      {"PUT", "/v1/items/" + std::to_string(episode) + "/match", R"({"guid":"orvo://episode/tmdb-1"})", 404,
       "No such item", ""},
      {"GET", item + "/matches?year=1869", "", 400, "Year must be a four-digit year", "year"},
      {"GET", item + "/matches?year=2101", "", 400, "Year must be a four-digit year", "year"},
      {"GET", item + "/matches?year=19x9", "", 400, "Year must be a four-digit year", "year"},
      {"PUT", item + "/match", "", 400, "Body must be JSON with a guid", ""},
      {"PUT", item + "/match", "[1]", 400, "Body must be JSON with a guid", ""},
      {"PUT", item + "/match", R"({"guid":7})", 400, "Body must be JSON with a guid", ""},
      {"PUT", item + "/match", R"({"guid":"orvo://movie/tmdb-603","pad":")" + std::string(4100, 'x') + "\"}", 400,
       "Body must be JSON with a guid", ""},
      {"PUT", item + "/match", R"({"guid":"orvo://movie/tmdb-1234567890123"})", 400,
       "guid must be a canonical orvo://{movie|show}/{tmdb|tvdb}-{id}", "guid"},
      {"PUT", item + "/match", R"({"guid":"orvo://show/tmdb-1396"})", 400,
       "guid names a different kind of title than this movie", "guid"},
  };
  for (const auto& c : cases) {
    auto r = send(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << r.body;
    EXPECT_EQ(ProblemTitle(r), c.title) << c.target;
    if (!c.field.empty()) {
      EXPECT_NE(r.body.find(R"("field":")" + c.field + "\""), std::string::npos) << r.body;
    }
  }

  // The provider failing: 502 with its error as the detail, and a warning.
  ASSERT_LT(standin.post("/__admin/faults", R"({"path":"/tmdb/v1/match","status":404,"times":100})").status, 300);
  auto r = send("GET", item + "/matches");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(ProblemTitle(r), "The metadata provider did not answer");
  EXPECT_TRUE(f.logs().contains("fix match search failed"));
  standin.del("/__admin/faults");

  // Matching off: no matcher.
  // The routes hold the metadata side by reference: the one built in its place has no matcher.
  metadata.emplace(deps(nullptr));
  // Both tuples deduce the same type, C string, std::string, C string, which the braced list
  // needs. The requests are ones that would be accepted with matching on, so 409 comes from the
  // absent matcher.
  for (const auto& [method, target, body] :
       {std::tuple{"GET", item + "/matches", ""},
        std::tuple{"PUT", item + "/match", R"({"guid":"orvo://movie/tmdb-603"})"}}) {
    auto off = send(method, target, body);
    EXPECT_EQ(off.status, 409) << target;
    EXPECT_EQ(ProblemTitle(off), "Metadata matching is off for this library");
    EXPECT_NE(off.body.find(R"("detail":"matching_off")"), std::string::npos);
  }
}

// The guid is sent with blanks around it and comes back without them in the later search, so the
// route has to trim what it is given.
TEST_F(FixMatch, ApplyAnswersTheMatchedItem) {
  auto r = send("PUT", "/v1/items/" + std::to_string(film) + "/match", R"({"guid":"  orvo://movie/tmdb-603 "})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = boost::json::parse(r.body).as_object();
  EXPECT_EQ(o.at("id").as_string(), std::to_string(film));
  EXPECT_EQ(o.at("title").as_string(), "The Matrix");
  // The search now names the current match.
  auto s = send("GET", "/v1/items/" + std::to_string(film) + "/matches");
  EXPECT_EQ(boost::json::parse(s.body).at("current").as_string(), "orvo://movie/tmdb-603");
}

}  // namespace
