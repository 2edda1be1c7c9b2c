// The movie match stage against the stand-in metadata service: which candidate each film gets,
// what is asked for it, merges, and the stage's progress, events and cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "match_fixture.h"

namespace orvo::scanner {
namespace {

// Matches by prefix, so "/tmdb/v1/metadata" also counts every longer path below it, such as one
// that ends in an item's key.
int countOf(const std::vector<std::string>& paths, const std::string& prefix) {
  return int(std::count_if(paths.begin(), paths.end(), [&](const std::string& p) { return p.starts_with(prefix); }));
}

// Runs the cases one after another against a single database. Each case builds one library with
// one film, runs the stage once, then checks the requests sent, the stored match state and the
// single event that reports the outcome.
TEST_F(MatchTest, FilmCases) {
  struct Case {
    std::string name;
    std::string title;
    std::optional<int64_t> year;
    std::map<std::string, std::string> ids;
    std::string path;
    std::string pinTitle;  // pins this title's tmdb answer to pinned
    std::string pinned;
    // False passes an empty chain in the library, which leaves the stage on the DefaultChain of
    // its deps. True tries tvdb first and tmdb after it.
    bool tvdbFirst = false;
    std::string tvdbFault;   // a fault on the first base's searches
    std::string wantGUID;    // "" = left unmatched
    std::string wantBase;    // "tmdb" or "tvdb"
    std::string wantDetail;  // the unmatched detail
    // -1 leaves the number of searches unchecked. The expected numbers are exact, so one search
    // too many fails a case just as one too few does.
    int wantTmdbSearches = -1;
    int wantTvdbSearches = -1;  // a failing search is sent twice (one retry)
  };
  const std::string matrix = "orvo://movie/tmdb-603";
  // The candidate carries the Matrix GUID whatever title was searched, so the score alone decides
  // the outcome. std::to_string writes six decimals: 0.84 becomes 0.840000.
  auto pin = [](double score) {
    return "[{\"guid\":\"orvo://movie/tmdb-603\",\"key\":\"k\",\"title\":\"The Matrix\",\"type\":\"movie\",\"score\":" +
           std::to_string(score) + "}]";
  };
  // The search counts show where the stage stops. An exact hit ends it after one search; a weaker
  // one goes on to the next input, so "The Matrix" with 2000 takes a second search without the
  // year. As floats, 0.85 is about 0.85000002 and still passes, while 0.95 is about 0.94999999 and
  // falls just short of an exact hit, hence two searches. When one base fails and the other finds
  // nothing, the detail is "provider error" rather than "no confident match". In the last case two
  // tvdb requests are one search and its retry; trying the title input there too would make four.
  std::vector<Case> cases = {
      {"title and year",
       "The Matrix",
       1999,
       {},
       "/m/a/The Matrix (1999).mkv",
       "",
       "",
       false,
       "",
       matrix,
       "tmdb",
       "",
       1},
      {"id tag in the name wins over the title",
       "Some Other Name",
       2001,
       {{"tmdb", "27205"}},
       "/m/b/Some Other Name {tmdb-27205}.mkv",
       "",
       "",
       false,
       "",
       "orvo://movie/tmdb-27205",
       "tmdb",
       "",
       1},
      {"year one off asks on without the year", "The Matrix", 2000, {}, "", "", "", false, "", matrix, "tmdb", "", 2},
      {"file name title when the stored title is unknown",
       "Matrix Uploaded",
       std::nullopt,
       {},
       "/m/d/The Matrix (1999).mkv",
       "",
       "",
       false,
       "",
       matrix,
       "tmdb",
       "",
       2},
      {"near miss below the threshold",
       "Near Miss",
       std::nullopt,
       {},
       "",
       "Near Miss",
       pin(0.84),
       false,
       "",
       "",
       "",
       "no confident match",
       1},
      {"a score of 0.85 passes the threshold",
       "Pinned Pass",
       std::nullopt,
       {},
       "",
       "Pinned Pass",
       pin(0.85),
       false,
       "",
       matrix,
       "tmdb",
       "",
       1},
      {"0.95 in single precision is no exact hit",
       "Almost Exact",
       1999,
       {},
       "",
       "Almost Exact",
       pin(0.95),
       false,
       "",
       matrix,
       "tmdb",
       "",
       2},
      {"nothing known",
       "Unknown Film",
       2003,
       {},
       "/m/e/Unknown Film (2003).mkv",
       "",
       "",
       false,
       "",
       "",
       "",
       "no confident match",
       2},
      {"first base failing",
       "Inception",
       2010,
       {},
       "",
       "",
       "",
       true,
       R"({"path":"/tvdb/v1/match","status":500})",
       "orvo://movie/tmdb-27205",
       "tmdb",
       "",
       1},
      {"first base below the threshold",
       "Amélie",
       2001,
       {},
       "",
       "",
       "",
       true,
       R"({"path":"/tvdb/v1/match","body":{"candidates":[{"guid":"orvo://movie/tvdb-9","key":"k","title":"Amelie","type":"movie","score":0.8}]}})",
       "orvo://movie/tmdb-194",
       "tmdb",
       "",
       1},
      {"first base failing, second knowing nothing",
       "Unknown Film",
       2003,
       {},
       "",
       "",
       "",
       true,
       R"({"path":"/tvdb/v1/match","status":500})",
       "",
       "",
       "provider error",
       2},
      {"id search failing gives the base up",
       "The Matrix",
       1999,
       {{"imdb", "tt0133093"}},
       "",
       "",
       "",
       true,
       R"({"path":"/tvdb/v1/match","status":502})",
       matrix,
       "tmdb",
       "",
       1,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases expect exact request counts and exactly one event, so nothing may carry over from
    // the case before. A tvdb fault left in place would also change the next case that asks tvdb.
    resetStandin();
    clearEvents();
    if (!c.pinTitle.empty()) {
      post("/__admin/match",
           R"({"provider":"tmdb","type":"movie","title":")" + c.pinTitle + R"(","candidates":)" + c.pinned + "}");
    }
    if (!c.tvdbFault.empty()) post("/__admin/faults", c.tvdbFault);
    // c refers into the vector, so the pointer difference is the case's index. Several cases match
    // the same film, and two films with one GUID in the same library are merged; a library per
    // case keeps them apart.
    int64_t libID = library("movie", {"/m/" + std::to_string(&c - cases.data())});
    std::string folder = "/m/" + std::to_string(&c - cases.data());
    // Without a path of its own the film gets one made from index and title: the third case is
    // stored as /m/2/The Matrix.mkv. Its file name then repeats the title and adds no year.
    int64_t id = film(libID, c.path.empty() ? folder + "/" + c.title + ".mkv" : c.path, c.title, c.year, c.ids);
    std::vector<std::string> chain =
        c.tvdbFirst ? std::vector<std::string>{tvdb(), tmdb()} : std::vector<std::string>{};
    Stats stats;
    sc_->MatchLibrary(ctx_, lib(libID, chain), stats);

    auto paths = requests();
    if (c.wantTmdbSearches >= 0) {
      EXPECT_EQ(countOf(paths, "/tmdb/v1/match"), c.wantTmdbSearches);
    }
    if (c.wantTvdbSearches >= 0) {
      EXPECT_EQ(countOf(paths, "/tvdb/v1/match"), c.wantTvdbSearches);
    }
    EXPECT_EQ(countOf(paths, "/tmdb/v1/metadata"), 0) << "matching fetches nothing";
    // An unmatched film must leave no trace but its event: no state row is written and the local
    // GUID stays.
    if (c.wantGUID.empty()) {
      EXPECT_EQ(stats.ItemsMatched, 0);
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM item_metadata_state WHERE item_id = ?", id), 0);
      EXPECT_TRUE(guidOf(id).starts_with("local://"));
      auto un = events("metadata.unmatched");
      // ASSERT leaves the whole test, not just this case, so a wrong number of events also skips
      // the cases after it. It has to come before un[0], which an empty list would not have.
      ASSERT_EQ(un.size(), 1u);
      EXPECT_EQ(un[0].Detail, c.wantDetail);
      continue;
    }
    EXPECT_EQ(stats.ItemsMatched, 1);
    // Earlier cases' libraries hold some of these GUIDs, so the match state tells.
    EXPECT_EQ(stateGUID(id), c.wantGUID);
    // The state keeps the full URL of the base that answered, which shows that the second base was
    // credited when the first one failed or scored too low.
    EXPECT_EQ(text("SELECT provider_base FROM item_metadata_state WHERE item_id = ?", id),
              standin_.url("/" + c.wantBase));
    // Matching stores only the GUID and base and leaves this flag set; fetching the metadata is
    // the work of a later refresh.
    EXPECT_EQ(scalar("SELECT refresh_pending FROM item_metadata_state WHERE item_id = ?", id), 1);
    EXPECT_EQ(text("SELECT title FROM items WHERE id = ?", id), c.title) << "matching writes no metadata";
    auto matched = events("metadata.matched");
    ASSERT_EQ(matched.size(), 1u);
    EXPECT_EQ(matched[0].ItemID, id);
    EXPECT_EQ(matched[0].Detail, "{" + c.wantGUID.substr(c.wantGUID.rfind('/') + 1) + "}");
  }
}

// Checks the list of searches built for a film before any request is sent. The order matters,
// because the stage works through it from the most exact input to the loosest.
TEST(MatchText, SearchInputs) {
  // The file name yields the same title and year as the stored fields, so it adds no input. What
  // remains is the full input with its ids, then the title alone without year or ids.
  store::MatchableItem both{1, "The Matrix", 1999, {{"imdb", "tt1"}}, "/m/The Matrix (1999).mkv"};
  auto in = movieSearchInputs("en-US", both);
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].ExternalIDs.size(), 1u);
  EXPECT_EQ(in[1].Title, "The Matrix");
  EXPECT_FALSE(in[1].Year);
  EXPECT_TRUE(in[1].ExternalIDs.empty());
  EXPECT_EQ(in[1].Language, "en-US");

  // With no year to drop and no file name to parse, a looser second input would equal the first,
  // so one is enough.
  store::MatchableItem bare{2, "Alien", std::nullopt, {}, ""};
  EXPECT_EQ(movieSearchInputs("", bare).size(), 1u);

  // The two inputs are the title with and without its year. A comparison that folded only ASCII
  // letters would see É and é as different titles and add the file name's title as well.
  store::MatchableItem cased{3, "AMÉLIE", 2001, {}, "/m/amélie (2001).mkv"};
  EXPECT_EQ(movieSearchInputs("", cased).size(), 2u) << "titles compare in Unicode lower case";
}

TEST(MatchText, LabelsAndCandidateLists) {
  EXPECT_EQ(matchTitle("Heat", 1995), "Heat (1995)");
  EXPECT_EQ(matchTitle("Heat", std::nullopt), "Heat");
  EXPECT_EQ(guidDetail("orvo://movie/tmdb-603"), "{tmdb-603}");
  // A GUID without an id after its last slash, or with the local scheme, gives an empty detail
  // rather than empty braces.
  EXPECT_EQ(guidDetail("orvo://movie/"), "");
  EXPECT_EQ(guidDetail("local://x/y"), "");
  std::vector<provider::gen::Candidate> cands(7);
  for (int i = 0; i < 7; ++i) {
    cands[i].title = "T" + std::to_string(i);
    cands[i].guid = "orvo://movie/tmdb-" + std::to_string(i);
    cands[i].score = 0.5f;
  }
  cands[0].year = 2000;
  // The limit of 2 cuts seven candidates to the first two and counts the other five. The year
  // appears only where a candidate has one, and the score is printed with two decimals.
  EXPECT_EQ(candidateList(cands, 2), "'T0 (2000)' {tmdb-0} 0.50; 'T1' {tmdb-1} 0.50; \u2026 5 more");
  EXPECT_EQ(candidateList({}, 5), "");
  // A base is named by the last segment of its path, with the trailing slash ignored. One without
  // a path has no such segment and stays a whole URL.
  EXPECT_EQ(providerIDs({"http://x/tmdb/", "http://127.0.0.1:9/"}),
            (std::vector<std::string>{"tmdb", "http://127.0.0.1:9/"}));
}

// Ten movies, three of which the stand-in knows: progress 0/0, 0/10, 1..3/10, 10/10.
TEST_F(MatchTest, ProgressCountsAppliedResultsOnly) {
  int64_t libID = library("movie", {"/p"});
  // The titles differ from one another and from everything the service knows, so these seven end
  // unmatched.
  for (int i = 0; i < 7; ++i) film(libID, "/p/x" + std::to_string(i) + ".mkv", "Nobody " + std::to_string(i), 1990);
  film(libID, "/p/a.mkv", "The Matrix", 1999);
  film(libID, "/p/b.mkv", "Inception", 2010);
  film(libID, "/p/c.mkv", "Amélie", 2001);
  Stats stats;
  sc_->MatchLibrary(ctx_, lib(libID), stats);
  EXPECT_EQ(stats.ItemsMatched, 3);
  std::vector<std::pair<int64_t, int64_t>> seen;
  for (const Progress& p : progress()) {
    EXPECT_EQ(p.Stage, "matching");
    seen.emplace_back(p.Done, p.Total);
  }
  // The films without a match send no step of their own, so the count stands at 3 until the
  // closing 10 of 10 covers them. The comparison includes the order.
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {0, 10}, {1, 10}, {2, 10}, {3, 10}, {10, 10}}));
  EXPECT_EQ(events("metadata.matching").size(), 10u);
  EXPECT_EQ(events("metadata.unmatched").size(), 7u);
  EXPECT_TRUE(log_->contains("Matcher: match stage took"));
  EXPECT_TRUE(log_->contains("3 of 10 movies matched, 0 provider failures"));
}

TEST_F(MatchTest, NothingToMatchOrMatchingOff) {
  int64_t libID = library("movie", {"/n"});
  Stats stats;
  sc_->MatchLibrary(ctx_, lib(libID), stats);
  ASSERT_EQ(progress().size(), 1u);
  // An empty library still reports a single 0 of 0, but no search is started or logged.
  EXPECT_EQ(progress()[0], (Progress{libID, "matching", 0, 0, ""}));
  EXPECT_FALSE(log_->contains("Matcher: searching"));

  clearEvents();
  // From here on there is a film that would match, so the silence checked below comes from the
  // settings and not from an empty library.
  film(libID, "/n/a.mkv", "The Matrix", 1999);
  // The library passed below names no chain either, so with the default cleared there is no base
  // left to ask.
  MetadataDeps noChain = deps(&matcher_);
  noChain.DefaultChain.clear();
  rebuild(std::move(noChain));
  sc_->MatchLibrary(ctx_, lib(libID), stats);
  // The opposite case: the library names a chain, but the deps hold no matcher.
  rebuild(deps(nullptr));
  sc_->MatchLibrary(ctx_, lib(libID, {tmdb()}), stats);
  // Matching that is off stays fully silent: not even the 0 of 0 of an empty library is sent.
  EXPECT_TRUE(progress().empty());
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(requests().empty());
}

// A duplicate of a film the library already holds is merged into it: both users' state ends
// on the survivor, the duplicate's artwork folder goes, and the event names the survivor.
TEST_F(MatchTest, MergesIntoASameLibraryTwin) {
  int64_t libID = library("movie", {"/t"});
  int64_t older = film(libID, "/t/The Matrix (1999).mkv", "The Matrix", 1999);
  // The older film holds the GUID before the stage runs, so the copy is the one still to be
  // matched and the one that gives way.
  match(older, "orvo://movie/tmdb-603");
  int64_t twin = film(libID, "/t/copy/The Matrix.mkv", "The Matrix", 1999);
  // Each user has watched a different one of the two items, so losing either side's state in the
  // merge would show.
  watchedBy("alice", older);
  watchedBy("bob", twin);
  std::filesystem::create_directories(asset(twin, ""));
  // The temporary stream is closed at the end of this statement, so the file is on disk before the
  // stage starts.
  std::ofstream(asset(twin, "poster.jpg")) << "x";

  Stats stats;
  sc_->MatchLibrary(ctx_, lib(libID), stats);
  // The merged copy counts as matched, and the older film, matched already, is not counted again.
  EXPECT_EQ(stats.ItemsMatched, 1);
  expectMerged(older, twin, 2, 2);
  EXPECT_TRUE(log_->contains("was a duplicate of it"));
}

TEST_F(MatchTest, SameGUIDInAnotherLibraryKeepsBothItems) {
  int64_t a = library("movie", {"/a"});
  int64_t b = library("movie", {"/b"});
  int64_t first = film(a, "/a/The Matrix (1999).mkv", "The Matrix", 1999);
  match(first, "orvo://movie/tmdb-603");
  int64_t second = film(b, "/b/The Matrix (1999).mkv", "The Matrix", 1999);
  Stats stats;
  sc_->MatchLibrary(ctx_, lib(b), stats);
  EXPECT_EQ(stats.ItemsMatched, 1);
  EXPECT_EQ(guidOf(first), "orvo://movie/tmdb-603");
  // The first film keeps the GUID, so the second stays on its local one and has the provider's
  // GUID only in its match state. That is enough for a later refresh to know what to fetch.
  EXPECT_TRUE(guidOf(second).starts_with("local://"));
  EXPECT_EQ(stateGUID(second), "orvo://movie/tmdb-603");
}

// A search slower than the scan: the cancel ends the stage, nothing is matched, and the
// summary line still comes.
TEST_F(MatchTest, CancelDuringTheStage) {
  int64_t libID = library("movie", {"/c"});
  for (int i = 0; i < 8; ++i) film(libID, "/c/m" + std::to_string(i) + ".mkv", "The Matrix", 1999);
  // Each search takes 400 ms and the cancel comes after about 150 ms, so it arrives while the
  // first searches are still waiting for their answers.
  post("/__admin/faults", R"({"path":"/tmdb/v1/match","delayMs":400})");
  base::Context ctx = ctx_.WithCancel();
  // The thread uses ctx by reference. Being declared after it, the jthread is joined before ctx is
  // destroyed, even if the test leaves early.
  std::jthread canceller([&] {
    ctx_.Sleep(std::chrono::milliseconds(150));
    ctx.Cancel();
  });
  Stats stats;
  sc_->MatchLibrary(ctx, lib(libID), stats);
  canceller.join();
  EXPECT_EQ(stats.ItemsMatched, 0);
  EXPECT_LT(events("metadata.matching").size(), 8u) << "the feeder stops handing items over";
  // Searches cut off by the cancel may report an event or none, so the loop accepts an empty list
  // and checks only the detail of those that came.
  for (const auto& e : events("metadata.unmatched")) EXPECT_EQ(e.Detail, "provider error");
  EXPECT_TRUE(log_->contains("Matcher: match stage took"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM item_metadata_state"), 0);
}

}  // namespace
}  // namespace orvo::scanner
