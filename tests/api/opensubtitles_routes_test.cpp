// The OpenSubtitles routes over the real HTTP server, store and client, against the stand-in
// API on loopback: search, download into managed streams, delete, the household rule, the
// owner's account check with its stored status, and the problem of each client failure.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>

#include "api/subtitles.h"
#include "api_fixture.h"
#include "opensubtitles/errors.h"
#include "standin_server.h"
#include "store/item_rows.h"
#include "store/user_state.h"

using namespace orvo;
using namespace orvo::api;
using namespace orvo::api::testing;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

class OpenSubtitlesRoutes : public ::testing::Test {
 protected:
  // The provider's address is handed over through the environment, which is cleared as soon as
  // serve() returns, so the server must have read it by then. The verifier and the API key are
  // likewise set before serve(). The users' grants need the library id, so they come after the
  // library exists.
  OpenSubtitlesRoutes() {
    ::setenv("ORVO_OPENSUBTITLES_BASE", os.url("/api/v1").c_str(), 1);
    f.withVerifier();
    f.cfg().openSubtitles.apiKey = "standin-key";
    f.serve();
    ::unsetenv("ORVO_OPENSUBTITLES_BASE");
    fs::create_directories(media.path());
    // The bytes are not a real video. What counts is the file name, because a search without a
    // query falls back to it.
    std::ofstream(moviePath) << "not decoded here";
    lib = f.library(media.path().string());
    film = f.film(lib, moviePath);
    f.grant("u-owner", "owner");
    f.grant("u-house", "household");
    f.grant("u-shared", "shared");
    owner = bearer(f.token({.userId = "u-owner", .role = "owner"}));
    household = bearer(f.token({.userId = "u-house", .role = "household"}));
    shared = bearer(f.token({.userId = "u-shared", .role = "shared"}));
  }
  static std::string bearer(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }
  // The film's item id is filled in by the constructor, so this works from test bodies on. The
  // suffix may carry a query string as well as a path.
  std::string items(const std::string& rest = "") { return "/v1/items/" + std::to_string(film.item) + rest; }
  listener::testing::Response download(const std::string& auth, const std::string& body) {
    return f.send({"POST", items("/subtitles"), auth + "Content-Type: application/json\r\n", body});
  }
  listener::testing::Response remove(const std::string& auth, const std::string& index) {
    return f.send({"DELETE", items("/subtitles/" + index), auth, ""});
  }
  // Downloaded subtitles are told apart from other streams by index: 2000 and up are managed. The
  // lookup is dereferenced unchecked and takes the first part of the first media, so the film must
  // still exist. Indexes come back in stored order, which the tests compare exactly.
  std::vector<int64_t> managedIndexes() {
    auto item = f.st().ItemByID(base::Context(), "u-owner", film.item, std::nullopt);
    std::vector<int64_t> out;
    for (const auto& s : (*item)->Media.at(0).Parts.at(0).Streams)
      if (s.Index >= 2000) out.push_back(s.Index);
    return out;
  }
  // Spells out the server's on-disk layout: one folder per part, one file per provider file id and
  // language, for example 101.en.srt. A change to that layout must be repeated here, or the checks
  // that a file is absent would pass without proving anything.
  std::string managedFile(int64_t fileID, const std::string& lang) {
    return f.cfg().AssetsDir() + "/subtitles/" + std::to_string(film.part) + "/" + std::to_string(fileID) + "." + lang +
           ".srt";
  }
  // An empty result means the user has no subtitle choice stored for the film.
  std::optional<int64_t> selection(const std::string& user) {
    return f.st().UserState(base::Context(), user, film.item).SubtitleStreamIndex;
  }

  orvo::testing::StandinOpenSubtitles os;
  APIFixture f;
  orvo::testing::TempDir media;
  std::string moviePath = media.file("The Movie (2019).mkv");
  int64_t lib = 0;
  APIFixture::Film film;
  std::string owner, household, shared;
};

TEST_F(OpenSubtitlesRoutes, SearchKeepsTheClientOrderAndChecksItsInput) {
  auto r = f.get(items("/subtitles/search?language=en&query=The%20Movie"), shared);
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = json::parse(r.body).as_object();
  EXPECT_EQ(body.at("query"), "The Movie");
  // The part id travels as a JSON string, while fileId below is a number.
  EXPECT_EQ(body.at("partId"), json::value(std::to_string(film.part)));
  const auto& results = body.at("results").as_array();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].at("fileId"), 102);
  // An entry without an upload date leaves the key out instead of sending null or an empty text.
  EXPECT_FALSE(results[0].as_object().contains("uploadedAt"));
  EXPECT_EQ(results[1].at("fileId"), 101);
  EXPECT_EQ(results[1].at("uploadedAt"), "2024-05-01T10:00:00Z");
  EXPECT_EQ(results[1].at("uploader"), "alice");

  // Without a query the part's file name is the query, and the stand-in finds its entries by
  // that name's words.
  auto byName = f.get(items("/subtitles/search?language=en"), household);
  ASSERT_EQ(byName.status, 200) << byName.body;
  auto named = json::parse(byName.body).as_object();
  EXPECT_EQ(named.at("query"), "The Movie (2019).mkv");
  std::vector<int64_t> found;
  for (const auto& e : named.at("results").as_array()) found.push_back(e.at("fileId").as_int64());
  EXPECT_EQ(found, (std::vector<int64_t>{102, 101}));

  // Upper case, a full word, an empty value and a missing parameter all get the same 400, while
  // two-letter, three-letter and regional codes pass. A part or item id that is not a number gives
  // 404, the same as an unknown item. The empty title goes with a 200.
  struct Case {
    std::string target;
    int status;
    std::string title;
  } cases[] = {
      {items("/subtitles/search?language=EN"), 400, "language must be an OpenSubtitles code like en or pt-br"},
      {items("/subtitles/search?language=english"), 400, "language must be an OpenSubtitles code like en or pt-br"},
      {items("/subtitles/search?language="), 400, "language must be an OpenSubtitles code like en or pt-br"},
      {items("/subtitles/search"), 400, "language must be an OpenSubtitles code like en or pt-br"},
      {items("/subtitles/search?query=The%20Movie"), 400, "language must be an OpenSubtitles code like en or pt-br"},
      {items("/subtitles/search?language=pt-br"), 200, ""},
      {items("/subtitles/search?language=ell"), 200, ""},
      {items("/subtitles/search?language=en&partId=abc"), 404, "No such part"},
      {items("/subtitles/search?language=en&partId=" + std::to_string(film.part)), 200, ""},
      {"/v1/items/x/subtitles/search?language=en", 404, "No such item"},
      {"/v1/items/999999/subtitles/search?language=en", 404, "No such item"},
  };
  for (const auto& c : cases) {
    auto got = f.get(c.target, household);
    EXPECT_EQ(got.status, c.status) << c.target << " " << got.body;
    EXPECT_EQ(ProblemTitle(got), c.title) << c.target;
  }
}

TEST_F(OpenSubtitlesRoutes, DownloadsNumberFrom2000AndDeleteClearsEveryChoice) {
  // Subscribed before the download so the event cannot be missed. TryPop does not wait, so the
  // event has to be queued by the time the response arrives.
  auto events = f.bus().SubscribeFunc([](const events::Event& e) { return e.type == "item.streams.changed"; });
  auto first = download(household, R"({"fileId": 101, "language": "en"})");
  ASSERT_EQ(first.status, 201) << first.body;
  auto reply = json::parse(first.body).as_object();
  EXPECT_EQ(reply.at("partId"), json::value(std::to_string(film.part)));
  EXPECT_EQ(json::serialize(reply.at("stream")),
            R"({"bitrate":0,"channels":0,"codec":"subrip","default":false,"external":true,"forced":false,)"
            R"("frameRate":0,"hearingImpaired":false,"height":0,"index":2000,"language":"en","source":"opensubtitles",)"
            R"("title":"","type":"subtitle","width":0})");
  EXPECT_TRUE(fs::exists(managedFile(101, "en")));
  auto ev = events.Queue().TryPop();
  ASSERT_TRUE(ev);
  EXPECT_EQ(json::serialize(*ev->data), R"({"itemId":)" + std::to_string(film.item) + "}");
  // A download also selects the new stream for the user who asked for it.
  EXPECT_EQ(selection("u-house"), 2000);

  auto second = download(owner, R"({"fileId": 102, "language": "en", "hearingImpaired": true})");
  ASSERT_EQ(second.status, 201) << second.body;
  EXPECT_EQ(json::parse(second.body).at("stream").at("index"), 2001);
  EXPECT_EQ(json::parse(second.body).at("stream").at("hearingImpaired"), true);
  // File 101 already has a stream, so the owner gets 2000 back instead of a new 2002. The status
  // is still 201, and the owner's choice becomes 2000, which the delete below relies on.
  auto again = download(owner, R"({"fileId": 101, "language": "en"})");
  ASSERT_EQ(again.status, 201);
  EXPECT_EQ(json::parse(again.body).at("stream").at("index"), 2000);
  EXPECT_EQ(managedIndexes(), (std::vector<int64_t>{2000, 2001}));

  // Both users chose 2000; deleting it clears both choices and the file.
  EXPECT_EQ(selection("u-owner"), 2000);
  auto gone = remove(household, "2000");
  EXPECT_EQ(gone.status, 204) << gone.body;
  // The remaining stream keeps 2001; indexes are not closed up after a delete, so other users'
  // stored choices stay valid.
  EXPECT_EQ(managedIndexes(), (std::vector<int64_t>{2001}));
  EXPECT_EQ(selection("u-owner"), std::nullopt);
  EXPECT_EQ(selection("u-house"), std::nullopt);
  EXPECT_FALSE(fs::exists(managedFile(101, "en")));
  EXPECT_TRUE(fs::exists(managedFile(102, "en")));

  // The two titles separate the stages: 2000 and 0 are readable indexes with no downloaded stream
  // behind them, while abc and -1 are refused as indexes.
  struct Case {
    std::string index;
    std::string title;
  } cases[] = {{"2000", "No such downloaded subtitle"},
               {"0", "No such downloaded subtitle"},
               {"abc", "No such subtitle"},
               {"-1", "No such subtitle"}};
  for (const auto& c : cases) {
    auto r = remove(owner, c.index);
    EXPECT_EQ(r.status, 404) << c.index;
    EXPECT_EQ(ProblemTitle(r), c.title) << c.index;
  }
  // The bad part id must stop the request before anything is removed, since the next line still
  // expects to delete 2001.
  EXPECT_EQ(ProblemTitle(f.send({"DELETE", items("/subtitles/2001?partId=abc"), owner, ""})), "No such part");
  EXPECT_EQ(remove(owner, "2001").status, 204);
  EXPECT_FALSE(fs::exists(fs::path(managedFile(102, "en")).parent_path())) << "the emptied folder goes too";
}

TEST_F(OpenSubtitlesRoutes, SharedUsersSearchButNeitherDownloadNorDelete) {
  // Stream 2000 exists before the shared user tries, so the 403 on delete comes from the role and
  // not from a missing stream.
  ASSERT_EQ(download(owner, R"({"fileId": 101, "language": "en"})").status, 201);
  // Both requests run while the list is built, before the first check. The download asks for file
  // 102, so had it gone through, 2001 would show up in the indexes below.
  for (const auto& r : {download(shared, R"({"fileId": 102, "language": "en"})"), remove(shared, "2000")}) {
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(ProblemTitle(r), "Subtitle downloads are for the owner's household");
  }
  EXPECT_EQ(managedIndexes(), (std::vector<int64_t>{2000}));
  EXPECT_EQ(f.get(items("/subtitles/search?language=en"), shared).status, 200);
}

TEST_F(OpenSubtitlesRoutes, BadDownloadsLeaveNoRowAndNoFile) {
  // The first five bodies are refused by the server's own checks, a fileId of 0 counting as
  // absent. The last three are well formed and fail at the provider, which gives 502.
  struct Case {
    std::string body;
    int status;
    std::string title;
  } cases[] = {
      {R"({"fileId": 0, "language": "en"})", 400, "Body must carry fileId and language"},
      {R"({"language": "en"})", 400, "Body must carry fileId and language"},
      {R"(not json)", 400, "Body must carry fileId and language"},
      {R"({"fileId": 101, "language": ""})", 400, "language must be an OpenSubtitles code like en or pt-br"},
      {R"({"fileId": 101, "language": "en", "partId": "abc"})", 404, "No such part"},
      {R"({"fileId": 105, "language": "en"})", 502, "OpenSubtitles request failed"},
      {R"({"fileId": 104, "language": "en"})", 502, "OpenSubtitles request failed"},
      {R"({"fileId": 999, "language": "en"})", 502, "OpenSubtitles request failed"},
  };
  for (const auto& c : cases) {
    auto r = download(household, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(ProblemTitle(r), c.title) << c.body;
  }
  EXPECT_TRUE(managedIndexes().empty());
  EXPECT_FALSE(fs::exists(f.cfg().AssetsDir() + "/subtitles/" + std::to_string(film.part) + "/105.en.srt"));
  // The client sees just the general title; the upstream failure is recorded in the log.
  EXPECT_TRUE(f.logs().contains("opensubtitles upstream error"));

  // A spent quota is the provider's word: 429 with the reset time.
  ASSERT_EQ(os.post("/__admin/config", R"({"remaining": 0})").status, 204);
  // The same body succeeds in the download test, so the spent quota is the sole reason for the
  // refusal here.
  auto spent = download(household, R"({"fileId": 101, "language": "en"})");
  EXPECT_EQ(spent.status, 429);
  EXPECT_EQ(ProblemTitle(spent), "Daily subtitle download limit reached — resets 15:04 UTC");
  EXPECT_TRUE(managedIndexes().empty());
}

TEST_F(OpenSubtitlesRoutes, AccountCheckStoresTheStatusThatPrefsShow) {
  auto events = f.bus().SubscribeFunc([](const events::Event& e) { return e.type == "prefs.changed"; });
  auto check = [&] { return f.send({"POST", "/v1/opensubtitles/check", owner, ""}); };
  // A missing or empty row becomes an empty object, so contains() is safe to ask, while at()
  // throws if nothing was stored.
  auto stored = [&] {
    auto row = f.st().CloudState(base::Context(), "opensubtitles:account");
    return row && !row->empty() ? json::parse(*row).as_object() : json::object{};
  };
  // Must run before the PATCH below, while no credentials are stored.
  auto none = check();
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(ProblemTitle(none), "No OpenSubtitles account stored — fill in username and password first");
  EXPECT_EQ(f.send({"POST", "/v1/opensubtitles/check", household, ""}).status, 403);

  auto prefs = f.send({"PATCH", "/v1/prefs", owner + "Content-Type: application/json\r\n",
                       R"({"openSubtitlesUsername": "owner", "openSubtitlesPassword": "secret"})"});
  ASSERT_EQ(prefs.status, 200) << prefs.body;
  // Saving the credentials may publish prefs.changed too. Emptying the queue makes the next event
  // popped the one from the check.
  while (events.Queue().TryPop()) {
  }

  auto ok = check();
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"allowedDownloads":20,"level":"Sub leecher","ok":true,"username":"owner","vip":false})"
                     "\n");
  auto status = stored();
  EXPECT_EQ(status.at("state"), "ok");
  EXPECT_EQ(status.at("plan"), "free");
  auto ev = events.Queue().TryPop();
  ASSERT_TRUE(ev);
  EXPECT_EQ(json::serialize(*ev->data), R"({"keys":["openSubtitlesAccount"]})");
  auto shown = json::parse(f.get("/v1/prefs", owner).body).as_object();
  ASSERT_TRUE(shown.contains("openSubtitlesAccount"));
  EXPECT_EQ(shown.at("openSubtitlesAccount").at("state"), "ok");

  // An account that allows no downloads stores no count.
  ASSERT_EQ(os.post("/__admin/config", R"({"account": {"allowed_downloads": 0, "level": ""}})").status, 204);
  ASSERT_EQ(check().status, 200);
  EXPECT_FALSE(stored().contains("allowedDownloads"));
  EXPECT_FALSE(stored().contains("level"));

  ASSERT_EQ(os.post("/__admin/config", R"({"account": {"password": "changed"}})").status, 204);
  auto refused = check();
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(ProblemTitle(refused), "OpenSubtitles rejected the credentials: opensubtitles: invalid credentials");
  status = stored();
  EXPECT_EQ(status.at("state"), "rejected");
  EXPECT_EQ(status.at("username"), "owner");
  EXPECT_TRUE(status.contains("checkedAt"));
  // The plan written by the successful check must be gone: a refusal replaces the stored status
  // instead of merging into it.
  EXPECT_FALSE(status.contains("plan"));
  EXPECT_FALSE(status.contains("allowedDownloads"));
  // Downloads with a refused account are "not set up".
  auto dl = download(owner, R"({"fileId": 101, "language": "en"})");
  // The same refused login is a 400 when the owner checks the account but a 503 on a download,
  // where the request itself is not at fault.
  EXPECT_EQ(dl.status, 503);
  EXPECT_EQ(ProblemTitle(dl), "OpenSubtitles is not set up on this server");
}

TEST(OSProblem, EachClientFailureHasItsAnswer) {
  namespace os = opensubtitles;
  // The quota reset is in milliseconds since the epoch: 1925132645000 falls at 15:04:05 UTC, shown
  // as 15:04 with the seconds dropped, and 0 leaves the reset text out. The wrapped login error
  // must still be recognised beneath its added text. A plain error of no known kind is reported as
  // unreachable, as is a timeout.
  struct Case {
    base::Error err;
    int status;
    std::string code, title;
  } cases[] = {
      {base::Error::Of(os::ErrNoAPIKey), 503, "upstream_failed", "OpenSubtitles is not set up on this server"},
      {base::Error::Of(os::ErrNoAccountCredentials), 503, "upstream_failed",
       "OpenSubtitles is not set up on this server"},
      {base::Error::Of(os::ErrInvalidCredentials).Wrap("login"), 503, "upstream_failed",
       "OpenSubtitles is not set up on this server"},
      {os::NewQuotaError(0, 1925132645000), 429, "rate_limited",
       "Daily subtitle download limit reached — resets 15:04 UTC"},
      {os::NewQuotaError(0, 0), 429, "rate_limited", "Daily subtitle download limit reached"},
      {base::Error::Of(os::ErrRateLimited), 429, "rate_limited",
       "OpenSubtitles is rate limiting this server — try again in a moment"},
      {os::NewUpstreamError(500, "boom"), 502, "upstream_failed", "OpenSubtitles request failed"},
      {base::Error("dial tcp 127.0.0.1:1: connection refused"), 502, "upstream_failed", "OpenSubtitles is unreachable"},
      {base::Error::Of(base::ErrDeadlineExceeded), 502, "upstream_failed", "OpenSubtitles is unreachable"},
  };
  for (const auto& c : cases) {
    auto p = osProblem(c.err);
    EXPECT_EQ(p.status, c.status) << c.err.Message();
    EXPECT_EQ(p.code, c.code) << c.err.Message();
    EXPECT_EQ(p.title, c.title) << c.err.Message();
  }
}

}  // namespace
