// The part analysis routes over the real HTTP server, store, verifier and analysis service: the
// data reply, preview sheets and chapter stills behind part and "assets" tokens, and the owner's
// analyze and cancel commands.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>

#include "analysis/service.h"
#include "analyze/part_assets.h"
#include "api_fixture.h"
#include "store/analysis_rows.h"
#include "store/prefs.h"
#include "store/probed_file.h"
#include "toolrun/process.h"
#include "toolrun/runner.h"
#include "transcode/manager.h"

using namespace orvo;
using namespace orvo::api;
using namespace orvo::api::testing;
namespace fs = std::filesystem;

namespace {

// Creates the missing parent folders first, because a stream does not. The stream is a temporary
// and closes at the end of the statement, so the bytes are in the file when this returns.
void writeFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A film with chapters, markers and sheets, another in a library a shared user cannot see, an
// analysis service without a worker (so queued jobs stay queued), and the users.
struct Analysis {
  APIFixture f{"data 100% it's: here"};
  orvo::testing::TempDir media, otherMedia;
  // The members from here to svc are handed to the ones after them: the runner takes the spawner,
  // and the manager takes the preferences and the runner. Their order of declaration must follow
  // that.
  toolrun::Spawner spawner;
  toolrun::Runner tools{spawner, std::nullopt};
  store::StorePrefs prefs{f.st()};
  transcode::Manager tm{{.Ffmpeg = "ffmpeg",
                         .TempDir = media.file("transcode"),
                         .Prefs = prefs,
                         .Log = base::DefaultLogger(),
                         .Tools = tools}};
  // Stays empty when the fixture is made without the service. It keeps pointers to the runner and
  // the preferences, which are declared before it and so outlive it.
  std::optional<analysis::Service> svc;
  APIFixture::Film film, bare;
  std::string owner, household;

  // Sets the services before serve() and fills the store after it. Without the service, the
  // analysis pointer is left as it was, which is the state the 503 test needs.
  explicit Analysis(bool withService = true) {
    f.withVerifier();
    if (withService) {
      analysis::Deps d;
      d.Store = &f.st();
      d.Tools = &tools;
      d.AssetsDir = f.cfg().AssetsDir();
      d.CacheDir = f.cfg().CacheDir();
      d.Prefs = &prefs;
      f.services().analysis = &svc.emplace(std::move(d));
    }
    f.services().tm = &tm;
    f.serve();
    writeFile(media.file("Film (2003).mkv"), "film");
    writeFile(otherMedia.file("Other (2004).mkv"), "other");
    int64_t lib = f.library(media.path().string());
    int64_t otherLib = f.library(otherMedia.path().string());
    film = f.film(lib, media.file("Film (2003).mkv"));
    bare = f.film(otherLib, otherMedia.file("Other (2004).mkv"));
    f.grant("u-owner", "owner");
    f.grant("u1", "household");
    // The last argument is a JSON list of the libraries this user may see; it names the first
    // library alone, so the bare film is hidden from the user.
    f.grant("u-narrow", "shared", false, "[" + std::to_string(lib) + "]");
    owner = "Authorization: Bearer " + f.token({.userId = "u-owner", .role = "owner"}) + "\r\n";
    household = "Authorization: Bearer " + f.token({.userId = "u1", .role = "household"}) + "\r\n";

    base::Context ctx;
    EXPECT_TRUE(f.st().ReplaceChapters(ctx, film.part, {{0, 0, 40000, "One"}, {1, 40000, 90000, ""}}));
    // Its final flag is not set, and the reply is expected to show it as false.
    store::MarkerRow m;
    m.StartMs = 0;
    m.EndMs = 21000;
    m.Source = "chromaprint";
    m.Version = 1;
    EXPECT_TRUE(f.st().ReplaceMarkers(ctx, film.part, "intro", {m}));
    // Nine pictures at 10000 ms cover the 90 seconds at which the second chapter ends. A sheet
    // holds 10 by 10 of them, so a single sheet, number 0, is enough.
    EXPECT_TRUE(f.st().SetPreviews(ctx, store::PreviewsRow{film.part, 10000, 320, 180, 10, 10, 9, 1}));
    // Only the still of chapter 0 and sheet 0 exist on disk. Chapter 1 therefore reports no thumb,
    // and requests for its still or for another sheet find no file. The short texts stand for
    // images, so a test can tell which file was served.
    writeFile(analyze::ChaptersDir(f.cfg().AssetsDir(), film.part) + "/0.jpg", "still-0");
    writeFile(analyze::PreviewsDir(f.cfg().AssetsDir(), film.part) + "/tile-0.jpg", "sheet-0");
  }
  // A token that could not be minted comes back empty, and a request with an empty token is
  // answered with 401, so the failure shows in the status check of the calling test.
  std::string mint(const std::string& user, const std::string& scope) {
    auto t = f.verifier().MintAssetToken(user, scope);
    return t ? t->token : "";
  }
  std::string part(int64_t id) { return "/v1/parts/" + std::to_string(id); }
  // Appends a header line to auth, so auth must be empty or end with its own line break.
  listener::testing::Response post(const std::string& target, const std::string& body, const std::string& auth) {
    return f.send({"POST", target, auth + "Content-Type: application/json\r\n", body});
  }
};

// Comparing parsed values ignores the order of keys and the spacing, which lets the tests lay out
// the expected JSON freely. A body that is not JSON throws and fails the test.
boost::json::value json(const listener::testing::Response& r) { return boost::json::parse(r.body); }

TEST(AnalysisRoutes, DataReply) {
  Analysis a;
  auto r = a.f.get(a.part(a.film.part) + "/analysis", a.household);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(json(r), boost::json::parse(R"({
    "chapters": [{"endMs": 40000, "index": 0, "startMs": 0, "thumb": true, "title": "One"},
                 {"endMs": 90000, "index": 1, "startMs": 40000, "thumb": false, "title": ""}],
    "markers": [{"endMs": 21000, "final": false, "source": "chromaprint", "startMs": 0, "type": "intro", "version": 1}],
    "previews": {"count": 9, "height": 180, "intervalMs": 10000, "tileCols": 10, "tileRows": 10, "width": 320}})"));

  // A part without any analysis still has all three keys: two empty lists and a null, not a 404.
  r = a.f.get(a.part(a.bare.part) + "/analysis", a.owner);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json(r), boost::json::parse(R"({"chapters": [], "markers": [], "previews": null})"));

  std::string narrow = "Authorization: Bearer " + a.f.token({.userId = "u-narrow", .role = "shared"}) + "\r\n";
  // A part in a hidden library, an id that is no number and the id 0 get the same answer, so the
  // reply does not tell a user that a hidden part exists.
  for (auto [target, auth] :
       {std::pair{a.part(a.bare.part) + "/analysis", narrow}, std::pair{std::string("/v1/parts/abc/analysis"), a.owner},
        std::pair{std::string("/v1/parts/0/analysis"), a.owner}}) {
    r = a.f.get(target, auth);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(ProblemTitle(r), "No such part") << target;
  }
  EXPECT_EQ(a.f.get(a.part(a.film.part) + "/analysis").status, 401);
}

TEST(AnalysisRoutes, SheetsAndStillsBehindPartAndAssetsTokens) {
  Analysis a;
  // Ends in an empty token parameter: the tests append a token, and the "no token" case sends it
  // as it stands.
  std::string tile = a.part(a.film.part) + "/previews/0.jpg?token=";
  std::string still = a.part(a.film.part) + "/chapters/0/thumb?token=";
  std::string partToken = a.mint("u1", "part:" + std::to_string(a.film.part));
  std::string assets = a.mint("u1", "assets");
  // Both scopes open the same files: the one bound to this part and the general one for assets.
  for (const auto& token : {partToken, assets}) {
    auto r = a.f.get(tile + token);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "sheet-0");
    EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
    EXPECT_EQ(r.header("Cache-Control"), "private, max-age=86400");
    r = a.f.get(still + token);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "still-0");
  }
  // HEAD must give the status of the GET without the picture's bytes.
  auto head = a.f.send({"HEAD", tile + assets, "", ""});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  struct Case {
    std::string name, target;
    int status;
    std::string title;  // "" for a bare 404
  };
  // Valid and from a user who may see both films, but bound to the other part, so the refusal is a
  // 403 and not a 401.
  std::string otherPart = a.mint("u1", "part:" + std::to_string(a.bare.part));
  // The assets scope does not widen what its user may see: for the hidden library this token gets
  // the 404 of a missing part.
  std::string narrowAssets = a.mint("u-narrow", "assets");
  for (const auto& c : std::vector<Case>{
           {"missing sheet", a.part(a.film.part) + "/previews/5.jpg?token=" + assets, 404, ""},
           {"missing still", a.part(a.film.part) + "/chapters/1/thumb?token=" + assets, 404, ""},
           {"negative tile", a.part(a.film.part) + "/previews/-1.jpg?token=" + assets, 404, "No such tile"},
           {"word tile", a.part(a.film.part) + "/previews/abc.jpg?token=" + assets, 404, "No such tile"},
           {"word chapter", a.part(a.film.part) + "/chapters/x/thumb?token=" + assets, 404, "No such chapter"},
           {"another part's token", tile + otherPart, 403, "Access revoked"},
           {"no token", tile, 401, "Invalid token"},
           {"a library the user may not see", a.part(a.bare.part) + "/previews/0.jpg?token=" + narrowAssets, 404,
            "No such part"},
       }) {
    auto r = a.f.get(c.target);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(ProblemTitle(r), c.title) << c.name;
    // A well-formed request whose file is missing gets a 404 with no body at all, while a tile or
    // chapter that is no valid number gets a problem with a title.
    if (c.title.empty()) {
      EXPECT_EQ(r.body, "") << c.name;
    }
  }
}

// Follows one queue from filling to cancelling. No worker takes jobs out, so the counts add up:
// one job for previews, one for chapters, and nothing from the repeated or refused requests.
TEST(AnalysisRoutes, AnalyzeAndCancel) {
  Analysis a;
  std::string analyze = "/v1/items/" + std::to_string(a.film.item) + "/analyze";
  // A film has no intro: only its sheets are queued; the same again queues nothing.
  auto r = a.post(analyze, R"({"kinds": ["intro", "previews"]})", a.owner);
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(json(r), boost::json::parse(R"({"queued": 1, "status": "queued"})"));
  EXPECT_EQ(json(a.post(analyze, R"({"kinds": ["previews"]})", a.owner)).at("queued"), 0);
  // Without kinds the enabled ones: none while every preference is "never".
  r = a.post(analyze, "", a.owner);
  ASSERT_EQ(r.status, 202);
  EXPECT_EQ(json(r).at("queued"), 0);
  // Turning one preference on is enough for an empty body to queue that kind, here the chapter
  // stills.
  ASSERT_TRUE(a.f.st().SetCloudState(base::Context(), "pref:generateChapterThumbnails", "scheduled"));
  EXPECT_EQ(json(a.post(analyze, "", a.owner)).at("queued"), 1);
  EXPECT_TRUE(a.f.logs().contains("analysis requested"));

  struct Case {
    std::string name, target, body, auth;
    int status;
    std::string title;
  };
  // The kinds are checked before the item is looked up, so a bad kind wins over a missing item.
  // They are case-sensitive, and one unknown kind refuses the whole request although "intro"
  // beside it is valid.
  for (const auto& c : std::vector<Case>{
           {"unknown kind, even for a missing item", "/v1/items/999999/analyze", R"({"kinds": ["intro", "Intro"]})",
            a.owner, 400, "Unknown analysis kind"},
           {"not JSON", analyze, "{", a.owner, 400, "Invalid body"},
           {"kinds not a list", analyze, R"({"kinds": "intro"})", a.owner, 400, "Invalid body"},
           {"missing item", "/v1/items/999999/analyze", "", a.owner, 404, "No such item"},
           {"bad id", "/v1/items/abc/analyze", "", a.owner, 404, "No such item"},
           {"not the owner", analyze, "", a.household, 403, ""},
       }) {
    r = a.post(c.target, c.body, c.auth);
    EXPECT_EQ(r.status, c.status) << c.name;
    // The household case has an empty title, which here means that the title is not compared.
    if (!c.title.empty()) {
      EXPECT_EQ(ProblemTitle(r), c.title) << c.name;
    }
  }
  r = a.post("/v1/items/999999/analyze", R"({"kinds": ["bogus"]})", a.owner);
  auto problem = json(r).as_object();
  // The problem names the field and the offending value, so a client can point at what was wrong.
  EXPECT_EQ(problem.at("field"), "kinds");
  EXPECT_EQ(problem.at("detail"), "bogus");

  // The second half of the snapshot is the waiting jobs: the previews and the chapter job from
  // above. None of the refused requests has added one.
  ASSERT_EQ(a.svc->Snapshot().second.size(), 2u);
  r = a.f.send({"DELETE", "/v1/analysis/queue", a.owner, ""});
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(a.svc->Snapshot().second.empty());
  EXPECT_TRUE(a.f.logs().contains("analysis cancel requested"));
  EXPECT_EQ(a.f.send({"DELETE", "/v1/analysis/queue", a.household, ""}).status, 403);
}

// Deleting a library takes its analysis jobs with it, and only its own.
TEST(AnalysisRoutes, DeletingALibraryDropsItsJobs) {
  Analysis a;
  // Two kinds for each of two films in different libraries make the four jobs that are expected
  // below.
  for (int64_t item : {a.film.item, a.bare.item}) {
    auto r =
        a.post("/v1/items/" + std::to_string(item) + "/analyze", R"({"kinds": ["chapters", "previews"]})", a.owner);
    ASSERT_EQ(r.status, 202) << r.body;
  }
  ASSERT_EQ(a.svc->Snapshot().second.size(), 4u);
  // The fixture does not keep the library's id, so it is read back through the film's item.
  auto lib = a.f.catalogue().Query(base::Context(), "SELECT library_id FROM items WHERE id = ?", a.film.item);
  int64_t libraryID = 0;
  ASSERT_TRUE(lib && lib->One([&](const db::Row& row) { libraryID = row.Int64(0); }));
  ASSERT_EQ(a.f.send({"DELETE", "/v1/libraries/" + std::to_string(libraryID), a.owner, ""}).status, 204);
  auto waiting = a.svc->Snapshot().second;
  // Counting alone would also pass if the wrong library's jobs had gone, so the loop below checks
  // that the two left belong to the other film.
  ASSERT_EQ(waiting.size(), 2u);
  for (const auto& j : waiting) EXPECT_EQ(j.PartID, a.bare.part) << j.Key;
  EXPECT_FALSE(a.f.logs().contains("Analysis: cancel")) << "a library's removal is no cancel of the owner's";
}

// Shows the order of the checks: a bad id in the path gives 404 even without the service, and then
// the missing service gives 503 before the body is looked at, so the unknown kind "bogus" does not
// lead to a 400.
TEST(AnalysisRoutes, WithoutAnAnalysisServiceTheCommandsAnswer503First) {
  Analysis a(false);
  auto r = a.post("/v1/items/abc/analyze", "", a.owner);
  EXPECT_EQ(r.status, 404) << "the path is checked first";
  r = a.post("/v1/items/" + std::to_string(a.film.item) + "/analyze", R"({"kinds": ["bogus"]})", a.owner);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(ProblemTitle(r), "Media analysis is not available on this server");
  EXPECT_EQ(a.f.send({"DELETE", "/v1/analysis/queue", a.owner, ""}).status, 503);
}

}  // namespace
