// What a library path may open, through the real routes over a real scan of generated films, the
// real transcode manager and the OpenSubtitles stand-in: a film is served only as the scan
// catalogued it (a swap for a link to a secret is missing until its folder is scanned again), a
// sidecar only from inside its library or beside its film's real file, a download only from its
// part's own folder; a film and its sidecars linked in from another folder still play.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "api_fixture.h"
#include "base/paths.h"
#include "clips.h"
#include "file_bytes.h"
#include "playback_parts.h"
#include "standin_server.h"

using namespace orvo;
using namespace orvo::api;
using namespace orvo::api::testing;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Sets a file's modification time (ns) without following a link.
void setMtime(const std::string& path, int64_t ns) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

int64_t mtimeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// A film library scanned from generated films, served with the transcoder and the OpenSubtitles
// stand-in; the scans the server queues are recorded, and run by the test as the queue would.
struct LibraryFiles {
  orvo::testing::StandinOpenSubtitles os;
  APIFixture f;
  orvo::testing::TempDir media, outside;
  std::string filmDir = media.file("films/Film (2001)");
  std::string filmPath = filmDir + "/Film (2001).mkv";
  // A film kept on another disk and linked into the library, with a sidecar beside its real file.
  std::string farPath = outside.file("disk2/Far (2004).mkv");
  std::string farLink = media.file("films/Far (2004)/Far (2004).mkv");
  // A secret of the test's own, outside the library and the data directory.
  std::string secretPath = outside.file("secret");
  std::string secret = "root:$6$only-for-root:19000:0:99999:7:::\n";
  PlaybackParts parts;
  std::mutex queuedMu;
  std::vector<std::pair<int64_t, std::string>> queued;  // library, folder
  std::optional<store::Library> library;
  std::string house;  // Authorization header line
  std::string error;

  LibraryFiles() {
    fs::create_directories(filmDir);
    fs::create_directories(fs::path(farPath).parent_path());
    fs::create_directories(fs::path(farLink).parent_path());
    if (orvo::testing::MakeFilm(filmPath, 4).empty() || orvo::testing::MakeFilm(farPath, 5).empty()) {
      error = "ffmpeg could not make the films";
      return;
    }
    fs::create_symlink(farPath, farLink);
    orvo::testing::WriteFileBytes(outside.file("disk2/Far (2004).en.srt"),
                                  "1\n00:00:00,500 --> 00:00:01,500\nFrom the far disk\n\n");
    fs::create_symlink(outside.file("disk2/Far (2004).en.srt"), media.file("films/Far (2004)/Far (2004).en.srt"));
    orvo::testing::WriteFileBytes(secretPath, secret);
    orvo::testing::WriteFileBytes(filmDir + "/Film (2001).en.vtt",
                                  "WEBVTT\n\n00:00.500 --> 00:01.500\nBeside the film\n");
    fs::create_symlink(secretPath, filmDir + "/Film (2001).pt.vtt");
    orvo::testing::WriteFileBytes(outside.file("elsewhere.srt"),
                                  "1\n00:00:00,500 --> 00:00:01,500\nNot of this library\n\n");
    fs::create_symlink(outside.file("elsewhere.srt"), filmDir + "/Film (2001).de.srt");

    ::setenv("ORVO_OPENSUBTITLES_BASE", os.url("/api/v1").c_str(), 1);
    f.withVerifier();
    f.cfg().openSubtitles.apiKey = "standin-key";
    parts.wire(f);
    Services& svc = f.services();
    svc.jobs.Enqueue = [this](int64_t lib, const std::string& subtree, const std::string&) -> int64_t {
      std::lock_guard lock(queuedMu);
      queued.emplace_back(lib, subtree);
      return 0;
    };
    f.serve();
    ::unsetenv("ORVO_OPENSUBTITLES_BASE");

    library = parts.scanFilms(f, media.file("films"));
    if (!library) {
      error = "the scan failed";
      return;
    }
    f.grant("u-house", "household");
    house = "Authorization: Bearer " + f.token({.userId = "u-house", .role = "household", .deviceId = "d1"}) + "\r\n";
  }

  int64_t itemID(const std::string& title) {
    auto st = f.catalogue().Query(base::Context(), "SELECT id FROM items WHERE title = ?", title);
    if (!st) return 0;
    auto more = st->Step();
    return more && *more ? st->Int64(0) : 0;
  }
  listener::testing::Response post(const std::string& target, const std::string& body) {
    return f.send({"POST", target, house + "Content-Type: application/json\r\n", body});
  }
  json::object decide(const std::string& title, const std::string& rest = R"("protocol":"http")") {
    auto r = post("/v1/playback/decisions", R"({"itemId":")" + std::to_string(itemID(title)) + R"(",)" + rest + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::parse(r.body);
    return v.is_object() ? v.as_object() : json::object{};
  }
  // The WebVTT URL of the decision's subtitle in that language.
  static std::string subtitleURL(const json::object& decision, const std::string& lang) {
    for (const auto& s : decision.at("subtitles").as_array())
      if (s.at("lang").as_string() == lang) return std::string(s.at("url").as_string());
    return "";
  }
  std::vector<std::pair<int64_t, std::string>> takeQueued() {
    std::lock_guard lock(queuedMu);
    return std::exchange(queued, {});
  }
  // Runs a queued scan as the queue's worker would.
  void runScan(const std::string& subtree) {
    auto out = parts.scan->Scan(base::Context(), *library, subtree);
    ASSERT_FALSE(out.err) << out.err->Message();
  }
};

#define REQUIRE_LIBRARY(l) \
  LibraryFiles l;          \
  ASSERT_EQ(l.error, "")

}  // namespace

// The direct-play URL stays valid for hours: a film swapped for a link to a secret (of another
// size, or of the same size) is missing rather than served, also once its folder has been scanned
// again; a film edited in place is missing until that scan has recorded it afresh; a film put
// back as it was plays at once.
TEST(LibraryFiles, AFilmIsServedOnlyAsItsScanCatalogued) {
  REQUIRE_LIBRARY(l);
  const std::string url = std::string(l.decide("Film").at("directUrl").as_string());
  const std::string original = orvo::testing::ReadFileBytes(l.filmPath);
  auto first = l.f.get(url);
  ASSERT_EQ(first.status, 200);
  EXPECT_TRUE(first.body == original);

  const std::string kept = l.outside.file("kept.mkv");
  fs::rename(l.filmPath, kept);
  // A secret of the film's own size: only its modification time tells it apart.
  const std::string sameSize = l.outside.file("same-size-secret");
  orvo::testing::WriteFileBytes(sameSize, l.secret + std::string(original.size() - l.secret.size(), '#'));
  setMtime(sameSize, 1'600'000'000'000'000'000);
  for (const std::string& target : {l.secretPath, sameSize}) {
    SCOPED_TRACE(target);
    fs::create_symlink(target, l.filmPath);
    auto r = l.f.get(url);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(ProblemTitle(r), "File missing on disk");
    EXPECT_EQ(r.body.find("only-for-root"), std::string::npos);
    auto scans = l.takeQueued();
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(scans[0], std::pair(l.library->ID, l.filmDir));
    fs::remove(l.filmPath);
  }
  EXPECT_EQ(l.f.logs().starting("Direct Play: part ").size(), 2u);

  // Put back, the catalogued film plays again without a scan.
  fs::copy_file(kept, l.filmPath);
  setMtime(l.filmPath, mtimeOf(kept));
  EXPECT_EQ(l.f.get(url).status, 200);

  // Scanned as the watcher would, the link to the secret is recorded as the part's file, yet the
  // probe never reads it as media: it is still not served.
  fs::remove(l.filmPath);
  fs::create_symlink(l.secretPath, l.filmPath);
  EXPECT_EQ(l.f.get(url).status, 404);
  auto scans = l.takeQueued();
  ASSERT_EQ(scans.size(), 1u);
  l.runScan(scans[0].second);
  auto scanned = l.f.get(url);
  EXPECT_EQ(scanned.status, 404);
  EXPECT_EQ(ProblemTitle(scanned), "File missing on disk");
  EXPECT_EQ(scanned.body.find("only-for-root"), std::string::npos);
  // The film put back plays once its folder is scanned again.
  fs::remove(l.filmPath);
  fs::rename(kept, l.filmPath);
  EXPECT_EQ(l.f.get(url).status, 404);
  scans = l.takeQueued();
  ASSERT_EQ(scans.size(), 1u);
  l.runScan(scans[0].second);
  EXPECT_EQ(l.f.get(url).status, 200);

  // Edited in place: missing until its folder is scanned again, then the new film plays.
  ASSERT_FALSE(orvo::testing::MakeFilm(l.filmPath, 6).empty());
  const std::string edited = orvo::testing::ReadFileBytes(l.filmPath);
  EXPECT_EQ(l.f.get(url).status, 404);
  scans = l.takeQueued();
  ASSERT_EQ(scans.size(), 1u);
  l.runScan(scans[0].second);
  auto again = l.f.get(url);
  ASSERT_EQ(again.status, 200);
  EXPECT_TRUE(again.body == edited);
}

// Sidecars: one beside the film plays; links to a secret of the test's own and to a subtitle
// outside the library do not, and nothing of them is sent; a film folder linked in from another
// disk keeps its film and the sidecar beside the film's real file.
TEST(LibraryFiles, ASidecarOpensOnlyInsideItsLibraryOrBesideItsFilm) {
  REQUIRE_LIBRARY(l);
  auto decision = l.decide("Film");
  struct Case {
    std::string lang;
    int status;
    std::string text;
  } cases[] = {
      {"en", 200, "Beside the film"},
      {"pt", 404, "only-for-root"},
      {"de", 404, "Not of this library"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    const std::string url = LibraryFiles::subtitleURL(decision, c.lang);
    ASSERT_FALSE(url.empty()) << json::serialize(decision);
    auto r = l.f.get(url);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body.find(c.text) != std::string::npos, c.status == 200) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(ProblemTitle(r), "File missing on disk");
    }
  }
  EXPECT_EQ(l.f.logs().starting("Subtitles: refused stream ").size(), 2u);

  auto far = l.decide("Far");
  auto film = l.f.get(std::string(far.at("directUrl").as_string()));
  EXPECT_EQ(film.status, 200);
  EXPECT_TRUE(film.body == orvo::testing::ReadFileBytes(l.farPath));
  auto sidecar = l.f.get(LibraryFiles::subtitleURL(far, "en"));
  EXPECT_EQ(sidecar.status, 200) << sidecar.body;
  EXPECT_NE(sidecar.body.find("From the far disk"), std::string::npos) << sidecar.body;
}

// A downloaded subtitle is preselected for its user, so players ask for it at once: its WebVTT
// answers with its cues, and burning it in starts a session. Swapped for a link, it is refused.
TEST(LibraryFiles, ADownloadedSubtitlePlaysAndBurnsIn) {
  REQUIRE_LIBRARY(l);
  const int64_t item = l.itemID("Film");
  auto dl = l.post("/v1/items/" + std::to_string(item) + "/subtitles", R"({"fileId": 101, "language": "en"})");
  ASSERT_EQ(dl.status, 201) << dl.body;
  ASSERT_EQ(json::parse(dl.body).at("stream").at("index"), 2000);

  auto decision = l.decide("Film");
  std::string url;
  for (const auto& s : decision.at("subtitles").as_array())
    if (s.at("index") == 2000) url = std::string(s.at("url").as_string());
  ASSERT_FALSE(url.empty()) << json::serialize(decision);
  auto vtt = l.f.get(url);
  ASSERT_EQ(vtt.status, 200) << vtt.body;
  EXPECT_TRUE(vtt.body.starts_with("WEBVTT")) << vtt.body;
  EXPECT_NE(vtt.body.find("Hello from file 101"), std::string::npos) << vtt.body;

  auto burn = l.decide("Film", R"("protocol":"hls","constraints":{"subtitleStreamIndex":2000,"subtitleMode":"burn"})");
  ASSERT_TRUE(burn.contains("decisionId")) << json::serialize(burn);
  auto start = l.post("/v1/playback/sessions",
                      R"({"decisionId":")" + std::string(burn.at("decisionId").as_string()) + R"(","startMs":0})");
  ASSERT_EQ(start.status, 200) << start.body;
  const std::string session = std::string(json::parse(start.body).at("sessionId").as_string());
  EXPECT_EQ(l.f.send({"DELETE", "/v1/playback/sessions/" + session, l.house, ""}).status, 204);

  // The download swapped for a link to the secret is refused, and nothing of it is sent.
  const std::string part = url.substr(std::string("/v1/parts/").size(), url.find("/subtitles/") - 10);
  const std::string managed = l.f.cfg().AssetsDir() + "/subtitles/" + part + "/101.en.srt";
  ASSERT_TRUE(fs::remove(managed));
  fs::create_symlink(l.secretPath, managed);
  auto swapped = l.f.get(url);
  EXPECT_EQ(swapped.status, 404);
  EXPECT_EQ(ProblemTitle(swapped), "File missing on disk");
  EXPECT_EQ(swapped.body.find("only-for-root"), std::string::npos);
}
