// What a library path may open, through the real routes over a real scan of generated films, the
// real transcode manager and the OpenSubtitles stand-in: a film is served only as the scan
// catalogued it (one changed since is identified again within the request, and a swap for a link
// to a secret is still not served then), a sidecar only from inside its library or beside its
// film's real file, a download only from its part's own folder; a film and its sidecars linked in
// from another folder still play.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

// A modification time long past.
constexpr int64_t StillMtimeNs = 1'650'000'000'000'000'000;

int64_t mtimeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// A film library scanned from generated films, served with the transcoder and the OpenSubtitles
// stand-in; the parts that plays have identified again are recorded.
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
  std::vector<int64_t> queued;  // parts
  std::optional<store::Library> library;
  std::atomic<bool> holdScans{false};   // as many files are being identified again as may be
  std::vector<std::string> scansAsked;  // "library subtree" of the scans plays asked for
  std::string house;                    // Authorization header line
  std::string error;

  LibraryFiles() {
    fs::create_directories(filmDir);
    fs::create_directories(fs::path(farPath).parent_path());
    fs::create_directories(fs::path(farLink).parent_path());
    if (orvo::testing::MakeFilm(filmPath, 4).empty() || orvo::testing::MakeFilm(farPath, 5).empty()) {
      error = "ffmpeg could not make the films";
      return;
    }
    // Still for long: a film written to lately is taken as still on its way.
    setMtime(filmPath, StillMtimeNs);
    fs::create_symlink(farPath, farLink);
    orvo::testing::WriteFileBytes(outside.file("disk2/Far (2004).en.srt"),
                                  "1\n00:00:00,500 --> 00:00:01,500\nFrom the far disk\n\n");
    fs::create_symlink(outside.file("disk2/Far (2004).en.srt"), media.file("films/Far (2004)/Far (2004).en.srt"));
    orvo::testing::WriteFileBytes(secretPath, secret);
    setMtime(secretPath, StillMtimeNs);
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
    svc.jobs.ReidentifyForPlay = [this, real = svc.jobs.ReidentifyForPlay](
                                     const base::Context& ctx, int64_t part, int64_t lib,
                                     std::chrono::milliseconds limit) -> base::Result<void> {
      {
        std::lock_guard lock(queuedMu);
        queued.push_back(part);
      }
      if (holdScans) return base::Fail(base::Error("busy", &scanner::ErrPartUnsettled));
      return real(ctx, part, lib, limit);
    };
    svc.jobs.ScanForPlay = [this](int64_t lib, const std::string& subtree) {
      std::lock_guard lock(queuedMu);
      scansAsked.push_back(std::to_string(lib) + " " + subtree);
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
  std::vector<int64_t> takeQueued() {
    std::lock_guard lock(queuedMu);
    return std::exchange(queued, {});
  }
  std::vector<std::string> takeScansAsked() {
    std::lock_guard lock(queuedMu);
    return std::exchange(scansAsked, {});
  }
  // The scan of the library's location, as a play asks for it.
  std::vector<std::string> locationScan() const {
    return {std::to_string(library->ID) + " " + base::CleanPath(media.file("films"))};
  }
  // Runs a scan as the queue's worker would.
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
// size, or of the same size) is not served when it is identified again, nor once a scan has
// recorded the link: the secret is no media; a film put back as it was plays at once, or as
// identified again when a scan recorded something else meanwhile; a film edited in place waits
// while it was written to lately, and then plays as identified afresh. Never a 404: the file is
// there.
TEST(LibraryFiles, AFilmIsServedOnlyAsItsScanCatalogued) {
  REQUIRE_LIBRARY(l);
  const std::string url = std::string(l.decide("Film").at("directUrl").as_string());
  const std::string original = orvo::testing::ReadFileBytes(l.filmPath);
  auto first = l.f.get(url);
  ASSERT_EQ(first.status, 200);
  EXPECT_TRUE(first.body == original);
  const std::string noMedia = "Media analysis failed — the file could not be probed";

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
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(ProblemTitle(r), noMedia);
    EXPECT_EQ(r.body.find("only-for-root"), std::string::npos);
    EXPECT_EQ(l.takeQueued().size(), 1u);
    fs::remove(l.filmPath);
  }
  EXPECT_EQ(l.f.logs().starting("Direct Play: part ").size(), 2u);
  // No media is no file to wait for: no scan is asked for.
  EXPECT_TRUE(l.takeScansAsked().empty());

  // Put back (the very file, here linked back in), the film plays again at once: it is the file
  // catalogued.
  fs::create_hard_link(kept, l.filmPath);
  auto back = l.f.get(url);
  EXPECT_EQ(back.status, 200);
  EXPECT_TRUE(back.body == original);
  EXPECT_TRUE(l.takeQueued().empty());

  // Scanned again, the link to the secret is recorded as the part's file, yet the probe never
  // reads it as media: it is still not served.
  fs::remove(l.filmPath);
  fs::create_symlink(l.secretPath, l.filmPath);
  l.runScan(l.filmDir);
  auto scanned = l.f.get(url);
  EXPECT_EQ(scanned.status, 503);
  EXPECT_EQ(ProblemTitle(scanned), noMedia);
  EXPECT_EQ(scanned.body.find("only-for-root"), std::string::npos);
  EXPECT_EQ(l.takeQueued().size(), 1u);
  // The film put back plays at the first request, identified again.
  fs::remove(l.filmPath);
  fs::rename(kept, l.filmPath);
  auto putBack = l.f.get(url);
  EXPECT_EQ(putBack.status, 200);
  EXPECT_TRUE(putBack.body == original);
  EXPECT_EQ(l.takeQueued().size(), 1u);

  // Edited in place: written to a moment ago, it may still be on its way and waits; still, it
  // plays as edited.
  ASSERT_FALSE(orvo::testing::MakeFilm(l.filmPath, 6).empty());
  auto writing = l.f.get(url);
  EXPECT_EQ(writing.status, 503);
  EXPECT_EQ(ProblemTitle(writing), "File changed on disk — scanning it again");
  EXPECT_EQ(writing.header("Retry-After"), "2");
  EXPECT_EQ(l.takeQueued().size(), 1u);
  // "Scanning it again": a scan of its location is asked for, whatever the folder watcher sees.
  EXPECT_EQ(l.takeScansAsked(), l.locationScan());
  setMtime(l.filmPath, StillMtimeNs);
  const std::string edited = orvo::testing::ReadFileBytes(l.filmPath);
  auto again = l.f.get(url);
  ASSERT_EQ(again.status, 200);
  EXPECT_TRUE(again.body == edited);
  EXPECT_EQ(l.takeQueued().size(), 1u);
  EXPECT_TRUE(l.takeScansAsked().empty());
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

// A film or a sidecar the server may not read (here a loop of links in its place) is no file gone
// from its folder: answered 500 with what is wrong, logged as an error, and its folder is not
// scanned again.
TEST(LibraryFiles, AFileTheServerMayNotReadIsNotMissing) {
  REQUIRE_LIBRARY(l);
  auto decision = l.decide("Film");
  struct Case {
    std::string path, url, logged;
  } cases[] = {
      {l.filmPath, std::string(decision.at("directUrl").as_string()), "Direct Play: cannot read part "},
      {l.filmDir + "/Film (2001).en.vtt", LibraryFiles::subtitleURL(decision, "en"), "Subtitles: cannot read stream "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fs::rename(c.path, c.path + ".kept");
    fs::create_symlink(c.path, c.path);
    auto r = l.f.get(c.url);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(ProblemTitle(r), "File path loops through links");
    EXPECT_TRUE(l.takeQueued().empty());
    EXPECT_EQ(l.f.logs().starting(c.logged).size(), 1u);
    fs::remove(c.path);
    fs::rename(c.path + ".kept", c.path);
    EXPECT_EQ(l.f.get(c.url).status, 200);
  }
}

namespace {

// A file's bytes padded with zeros to size.
void padTo(const std::string& path, int64_t size) {
  std::string bytes = orvo::testing::ReadFileBytes(path);
  bytes.resize(std::size_t(size), '\0');
  orvo::testing::WriteFileBytes(path, bytes);
}

// A part file URL with a fresh "part:" token of the household user, as a decision hands it out.
std::string partURL(LibraryFiles& l, int64_t partID) {
  auto token = l.f.verifier().MintAssetToken("u-house", "part:" + std::to_string(partID));
  EXPECT_TRUE(token) << token.error().Message();
  return "/v1/parts/" + std::to_string(partID) + "/file?token=" + (token ? token->token : "");
}

int64_t partAt(LibraryFiles& l, const std::string& path) {
  auto st = l.f.catalogue().Query(base::Context(), "SELECT id FROM parts WHERE path = ?", path);
  if (!st) return 0;
  auto more = st->Step();
  return more && *more ? st->Int64(0) : 0;
}

}  // namespace

// A film re-pointed after its decision does not widen where its sidecars may lie: the real folder
// of the film is the one its probe recorded, not where the link leads at request time. Its
// sidecar re-pointed at a secret beside the film's new target is refused on the earlier
// decision's URL and on a new decision's.
TEST(LibraryFiles, AFilmRepointedAfterItsDecisionDoesNotWidenItsSidecars) {
  REQUIRE_LIBRARY(l);
  const std::string vtt = l.filmDir + "/Film (2001).en.vtt";
  const std::string earlier = LibraryFiles::subtitleURL(l.decide("Film"), "en");
  ASSERT_FALSE(earlier.empty());
  ASSERT_EQ(l.f.get(earlier).status, 200);

  fs::create_directories(l.outside.file("private"));
  orvo::testing::WriteFileBytes(l.outside.file("private/hostname"), "host\n");
  orvo::testing::WriteFileBytes(l.outside.file("private/shadow"), l.secret);
  fs::rename(l.filmPath, l.outside.file("kept.mkv"));
  fs::create_symlink(l.outside.file("private/hostname"), l.filmPath);
  fs::remove(vtt);
  fs::create_symlink(l.outside.file("private/shadow"), vtt);

  const std::string later = LibraryFiles::subtitleURL(l.decide("Film"), "en");
  for (const std::string& url : {earlier, later}) {
    SCOPED_TRACE(url);
    auto r = l.f.get(url);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(ProblemTitle(r), "File missing on disk");
    EXPECT_EQ(r.body.find("only-for-root"), std::string::npos);
  }
}

// Size and modification time are no identity: a small film padded to a secret's size and given
// its time, probed, then swapped for a link to the secret is not served while it waits to be
// identified again, nor then under the scan's rules for links; also on a decision taken after
// the swap.
TEST(LibraryFiles, AFilmSwappedForALinkToAFileOfItsSizeAndTimeIsMissing) {
  REQUIRE_LIBRARY(l);
  const std::string target = l.outside.file("target");
  std::string secretBytes;
  while (secretBytes.size() < 2'000'000) secretBytes += l.secret;
  orvo::testing::WriteFileBytes(target, secretBytes);
  const std::string padDir = l.media.file("films/Pad (2005)");
  const std::string pad = padDir + "/Pad (2005).mkv";
  fs::create_directories(padDir);
  ASSERT_FALSE(orvo::testing::MakeFilm(pad, 1).empty());
  ASSERT_LT(fs::file_size(pad), secretBytes.size());
  padTo(pad, int64_t(secretBytes.size()));
  setMtime(pad, mtimeOf(target));
  l.runScan(padDir);
  const int64_t part = partAt(l, pad);
  ASSERT_GT(part, 0);
  const std::string url = std::string(l.decide("Pad").at("directUrl").as_string());
  ASSERT_EQ(l.f.get(url).status, 200);
  l.takeQueued();

  fs::remove(pad);
  fs::create_symlink(target, pad);
  l.holdScans = true;
  for (const std::string& u : {url, std::string(l.decide("Pad").at("directUrl").as_string())}) {
    SCOPED_TRACE(u);
    auto r = l.f.get(u);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(ProblemTitle(r), "File changed on disk — scanning it again");
    EXPECT_EQ(r.header("Retry-After"), "2");
    EXPECT_EQ(r.body.find("only-for-root"), std::string::npos);
    EXPECT_EQ(l.takeQueued(), std::vector<int64_t>{part});
    EXPECT_EQ(l.takeScansAsked(), l.locationScan());
  }
  // Identified under the scan's rules, a link that another user planted to root's file is not
  // followed, and the film's part refuses it: nothing of the target is sent. Only root can make a
  // link another user's.
  if (::geteuid() != 0) return;
  ASSERT_EQ(::lchown(pad.c_str(), 65534, 65534), 0);
  l.holdScans = false;
  auto r = l.f.get(url);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body.find("only-for-root"), std::string::npos);
}

// Hard links to the server's own key: as a sidecar subtitle it is refused (and nothing of it is
// sent); a 45-byte WAV given the key's time, probed as a film, then replaced by a hard link to the
// key is refused as a film, also after a scan.
TEST(LibraryFiles, AHardLinkToTheServersKeyIsNeverServed) {
  REQUIRE_LIBRARY(l);
  const std::string key = l.f.cfg().IdentityDir() + "/server.key";
  const std::string keyText = orvo::testing::ReadFileBytes(key);
  ASSERT_EQ(keyText.size(), 45u);
  const std::string keyBody = keyText.substr(0, 40);

  fs::create_hard_link(key, l.filmDir + "/Film (2001).fr.vtt");
  const std::string wavDir = l.media.file("films/Key (2003)");
  const std::string wav = wavDir + "/Key (2003).mkv";
  fs::create_directories(wavDir);
  std::string header = std::string("RIFF") + std::string("\x25\0\0\0", 4) + "WAVEfmt " + std::string("\x10\0\0\0", 4) +
                       std::string("\x01\0\x01\0", 4) + std::string("\x40\x1f\0\0", 4) +
                       std::string("\x40\x1f\0\0", 4) + std::string("\x01\0\x08\0", 4) + "data" +
                       std::string("\x01\0\0\0", 4) + "\x80";
  ASSERT_EQ(header.size(), 45u);
  orvo::testing::WriteFileBytes(wav, header);
  setMtime(wav, mtimeOf(key));
  l.runScan("");
  const int64_t wavPart = partAt(l, wav);
  ASSERT_GT(wavPart, 0);
  ASSERT_EQ(l.f.get(partURL(l, wavPart)).status, 200);

  auto sidecar = l.f.get(LibraryFiles::subtitleURL(l.decide("Film"), "fr"));
  EXPECT_EQ(sidecar.status, 404);
  EXPECT_EQ(ProblemTitle(sidecar), "File missing on disk");
  EXPECT_EQ(sidecar.body.find(keyBody), std::string::npos);

  fs::remove(wav);
  fs::create_hard_link(key, wav);
  auto film = l.f.get(partURL(l, wavPart));
  EXPECT_EQ(film.status, 404);
  EXPECT_EQ(film.body.find(keyBody), std::string::npos);
  // Scanned again, the link is not catalogued afresh, and the part is still refused.
  l.runScan(wavDir);
  auto scanned = l.f.get(partURL(l, wavPart));
  EXPECT_EQ(scanned.status, 404);
  EXPECT_EQ(scanned.body.find(keyBody), std::string::npos);
}

// What users do with their files keeps working: a film hard-linked from a download folder plays,
// also after a scan; a film replaced by a copy renamed over it (another inode, the same size and
// time) plays at the first request, which identifies it again; a part recorded before the scan
// knew which file it read is never served by its size and time alone: its first request
// identifies it again, which records its file.
TEST(LibraryFiles, HardLinkedAndRenamedOverFilmsKeepPlaying) {
  REQUIRE_LIBRARY(l);
  const std::string download = l.outside.file("downloads/Linked (2007).mkv");
  fs::create_directories(fs::path(download).parent_path());
  ASSERT_FALSE(orvo::testing::MakeFilm(download, 2).empty());
  const std::string linkedDir = l.media.file("films/Linked (2007)");
  fs::create_directories(linkedDir);
  fs::create_hard_link(download, linkedDir + "/Linked (2007).mkv");
  l.runScan(linkedDir);
  const std::string linkedURL = std::string(l.decide("Linked").at("directUrl").as_string());
  auto linked = l.f.get(linkedURL);
  ASSERT_EQ(linked.status, 200);
  EXPECT_TRUE(linked.body == orvo::testing::ReadFileBytes(download));
  l.runScan("");
  EXPECT_EQ(l.f.get(linkedURL).status, 200);

  const std::string url = std::string(l.decide("Film").at("directUrl").as_string());
  const std::string original = orvo::testing::ReadFileBytes(l.filmPath);
  const std::string copy = l.filmDir + "/.copy.mkv";
  fs::copy_file(l.filmPath, copy);
  setMtime(copy, mtimeOf(l.filmPath));
  fs::rename(copy, l.filmPath);
  auto again = l.f.get(url);
  ASSERT_EQ(again.status, 200);
  EXPECT_TRUE(again.body == original);
  EXPECT_EQ(l.takeQueued().size(), 1u);

  ASSERT_TRUE(l.f.catalogue().Exec(base::Context(), "UPDATE parts SET dev = NULL, ino = NULL, real_dir = NULL"));
  EXPECT_EQ(l.f.get(url).status, 200);
  EXPECT_EQ(l.takeQueued().size(), 1u);
  l.runScan("");
  auto recorded = l.f.catalogue().Query(base::Context(), "SELECT COUNT(*) FROM parts WHERE ino IS NULL");
  ASSERT_TRUE(recorded);
  ASSERT_TRUE(*recorded->Step());
  EXPECT_EQ(recorded->Int64(0), 0);
  EXPECT_EQ(l.f.get(url).status, 200);
  EXPECT_TRUE(l.takeQueued().empty());
}
