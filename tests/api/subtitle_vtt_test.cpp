// The WebVTT route over the real HTTP server, store, verifier and ffmpeg on a generated film:
// embedded and sidecar streams, the cache and its names, the refusals, single flight, the owner's
// view of a failure, and the subtitle list with its labels.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <future>

#include "api/subtitles.h"
#include "api_fixture.h"
#include "file_bytes.h"
#include "media_fixtures.h"
#include "pref_map.h"
#include "store/probed_file.h"
#include "store/subtitle_rows.h"
#include "toolrun/process.h"
#include "toolrun/runner.h"
#include "transcode/manager.h"

using namespace orvo;
using namespace orvo::api;
using namespace orvo::api::testing;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// The accented letter is written as its two UTF-8 bytes, so the same bytes can be searched for in
// the converted body.
const std::string SRT = "1\n00:00:00,500 --> 00:00:01,500\nCaf\xc3\xa9 au lait\n\n";
const std::string VTT = "WEBVTT\n\n00:00.500 --> 00:01.500\nAs it is\n";

// Puts the byte order mark FF FE first, then follows each character with a zero high byte: "W"
// becomes 57 00. That is right only for ASCII input, because a byte of a longer UTF-8 sequence
// would be widened on its own.
std::string utf16le(const std::string& ascii) {
  std::string out = "\xff\xfe";
  for (char c : ascii) {
    out += c;
    // Appended as a char. The literal "\0" would be read as an empty C string and add nothing.
    out += '\0';
  }
  return out;
}

class SubtitleVTT : public ::testing::Test {
 protected:
  SubtitleVTT() {
    f.withVerifier();
    // The manager and the hook below are in place before serve(), so the first request already
    // finds both.
    f.services().tm = &manager;
    // A play's film identified again, as a touched file is recorded.
    f.services().jobs.ReidentifyForPlay = [this](const base::Context& ctx, int64_t, int64_t,
                                                 std::chrono::milliseconds) -> base::Result<void> {
      // Counted before anything can fail, so the counter shows how often the hook was called and
      // not how often it succeeded.
      ++rescans;
      struct stat st {};
      if (::stat(moviePath.c_str(), &st) != 0) return base::Fail("gone");
      // Only the stamp columns change: size, modification time, device and inode. The part keeps
      // its id, so URLs and tokens made earlier still fit, while the new mtime gives the next
      // conversion another cache name.
      auto r =
          f.catalogue().Exec(ctx, "UPDATE parts SET size_bytes = ?, mtime_ns = ?, dev = ?, ino = ? WHERE id = ?",
                             int64_t(st.st_size), mtimeNs(moviePath), int64_t(st.st_dev), int64_t(st.st_ino), part);
      if (!r) return base::Fail(r.error());
      return {};
    };
    f.serve();
    std::string srt = media.file("in.srt");
    orvo::testing::WriteFileBytes(srt, SRT);
    // Input 0 is a generated two-second picture and input 1 the SubRip text. Mapping them in that
    // order makes the film's stream 0 the video and stream 1 the subtitle, the indexes commitFilm
    // records. EXPECT is used because an ASSERT returns from its function, which a constructor
    // does not allow.
    EXPECT_EQ(testmedia::RunCommand(
                  {"ffmpeg", "-nostdin", "-loglevel", "error", "-y",   "-f", "lavfi", "-i",    "color=s=64x36:d=2",
                   "-i",     srt,        "-map",      "0",     "-map", "1",  "-c:v",  "mpeg4", "-c:s",
                   "srt",    moviePath}),
              0);
    orvo::testing::WriteFileBytes(vttPath, VTT);
    orvo::testing::WriteFileBytes(utf16Path, utf16le("1\n00:00:00,500 --> 00:00:01,500\nWide text\n\n"));
    lib = f.library(media.path().string());
    // Runs after the files are written and the library exists: it takes the film's size and stamp
    // from disk and stores the row under lib.
    commitFilm();
    f.grant("u-owner", "owner");
    f.grant("u-house", "household");
  }

  // The film with its probed streams and two sidecar files (1000: .VTT, 1001: UTF-16 SubRip).
  void commitFilm() {
    store::ProbedFile pf;
    pf.Path = moviePath;
    pf.SizeBytes = int64_t(fs::file_size(moviePath));
    pf.MtimeNs = mtimeNs(moviePath);
    struct stat st {};
    ASSERT_EQ(::stat(moviePath.c_str(), &st), 0);
    // The same four values the re-identify hook writes. They match the file on disk, so the film
    // counts as untouched until a test changes it.
    pf.Found.Stamp = {pf.SizeBytes, pf.MtimeNs, uint64_t(st.st_dev), uint64_t(st.st_ino)};
    pf.ProbeVersion = 3;
    pf.ContentHash = "hash-film";
    pf.Title = pf.SortTitle = "Film";
    auto stream = [](int index, std::string type, std::string codec) {
      mediafacts::ProbedStream s;
      s.Index = index;
      s.Type = std::move(type);
      s.Codec = std::move(codec);
      return s;
    };
    // The generated film holds only streams 0 and 1; the others exist in the catalogue alone.
    // Stream 2 has an image codec and stream 3 has none, for the 415 answers. Stream 4 claims to
    // be SubRip, so it passes the codec check and fails in ffmpeg.
    pf.Streams = {stream(0, "video", "mpeg4"), stream(1, "subtitle", "subrip"),
                  stream(2, "subtitle", "hdmv_pgs_subtitle"), stream(3, "subtitle", ""),
                  stream(4, "subtitle", "subrip")};
    base::Context ctx;
    auto tx = f.st().BeginWrite(ctx);
    ASSERT_TRUE(tx);
    auto r = f.st().UpsertProbedFile(ctx, *tx, lib, f.id().serverID, pf);
    ASSERT_TRUE(r) << r.error().Message();
    // Kept for the sidecar rows below and for url(), which puts it in both the path and the
    // token's scope.
    part = r->PartID;
    ASSERT_TRUE(f.st().ReplaceExternalSubtitlesTx(
        ctx, *tx, part,
        {{vttPath, "webvtt", "en", "", false, false, false}, {utf16Path, "subrip", "fr", "", false, false, false}}));
    ASSERT_TRUE(tx->Commit());
  }
  // The index is a string so that a test can also ask for one that is no number. Minting does not
  // ask whether the user has been granted access: a token for "u-nobody" is made here and refused
  // only when it is used.
  std::string url(const std::string& index, const std::string& user = "u-house") {
    auto t = f.verifier().MintAssetToken(user, "part:" + std::to_string(part));
    EXPECT_TRUE(t);
    return "/v1/parts/" + std::to_string(part) + "/subtitles/" + index + ".vtt?token=" + (t ? t->token : "");
  }
  std::vector<std::string> cacheFiles() {
    std::vector<std::string> out;
    // With an error code, a directory that does not exist yet gives an empty list instead of an
    // exception; tests that expect no conversion rely on this. The names are sorted because
    // directory order is unspecified.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(f.cfg().CacheDir() + "/subtitles", ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  int64_t mtimeNs(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Whole nanoseconds in 64 bits: 1700000000 s and 5 ns give 1700000000000000005, the number
    // that appears in a cache file's name.
    return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  // Counts ffmpeg starts from the log, so a conversion that fails counts as well. The fixture's
  // own ffmpeg run, which builds the film, is not among them.
  std::size_t conversions() {
    std::size_t n = 0;
    for (const auto& r : f.logs().starting("Jobs: running ffmpeg"))
      if (r.message.find("webvtt") != std::string::npos) ++n;
    return n;
  }

  // Members are built in this order, before the constructor's body runs. The manager needs f for
  // its log, work for its directory, and prefs and tools, which in turn needs spawner; the paths
  // need media. Moving one above what it uses would read an unbuilt object.
  APIFixture f;
  orvo::testing::TempDir media, work;
  toolrun::Spawner spawner;
  toolrun::Runner tools{spawner, std::nullopt};
  orvo::testing::PrefMap prefs;
  transcode::Manager manager{{.Ffmpeg = "ffmpeg",
                              .TempDir = work.file("transcode"),
                              .Prefs = prefs,
                              .Log = *f.services().log,
                              .Tools = tools}};
  std::string moviePath = media.file("Film (2003).mkv");
  std::string vttPath = media.file("Film (2003).EN.VTT");
  std::string utf16Path = media.file("Film (2003).fr.srt");
  int64_t lib = 0, part = 0;
  // Atomic because the hook that raises it runs as part of a served request, while the test's
  // thread reads it.
  std::atomic<int> rescans{0};
};

TEST_F(SubtitleVTT, EmbeddedStreamsAreConvertedOncePerSourceVersion) {
  auto r = f.get(url("1"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.body.starts_with("WEBVTT")) << r.body;
  EXPECT_NE(r.body.find("Caf\xc3\xa9 au lait"), std::string::npos);
  EXPECT_EQ(r.header("Content-Type"), "text/vtt; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "private, max-age=86400");
  // The name is part id, stream index and source mtime. A changed file therefore never meets the
  // old text under its own name.
  std::string first = std::to_string(part) + "-1-" + std::to_string(mtimeNs(moviePath)) + ".vtt";
  EXPECT_EQ(cacheFiles(), std::vector<std::string>{first});
  EXPECT_EQ(f.get(url("1")).status, 200);
  EXPECT_EQ(conversions(), 1u) << "the cache answers the second request";

  // A touched media file is identified again within its first request, and is then a new source
  // version: a new cache file.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, moviePath.c_str(), times, 0), 0);
  EXPECT_EQ(f.get(url("1")).status, 200);
  EXPECT_EQ(rescans.load(), 1);
  // The file of the earlier version is still there beside the new one.
  EXPECT_EQ(cacheFiles().size(), 2u);
  EXPECT_EQ(conversions(), 2u);
  EXPECT_TRUE(fs::exists(f.cfg().CacheDir() + "/subtitles/" + std::to_string(part) + "-1-1700000000000000005.vtt"));
}

TEST_F(SubtitleVTT, SidecarsServedAsTheyAreOrConverted) {
  auto vtt = f.get(url("1000"));
  ASSERT_EQ(vtt.status, 200) << vtt.body;
  EXPECT_EQ(vtt.body, VTT);
  EXPECT_EQ(vtt.header("Content-Type"), "text/vtt; charset=utf-8");
  auto head = f.send({"HEAD", url("1000"), "", ""});
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_TRUE(cacheFiles().empty()) << "a sidecar .vtt is never converted";

  auto wide = f.get(url("1001"));
  ASSERT_EQ(wide.status, 200) << wide.body;
  // The plain search also proves the decoding: in UTF-16 a zero byte would stand between the
  // letters.
  EXPECT_NE(wide.body.find("Wide text"), std::string::npos) << wide.body;
  EXPECT_EQ(cacheFiles().size(), 1u);
}

TEST_F(SubtitleVTT, Refusals) {
  struct Case {
    std::string target;
    int status;
    std::string title;
  } cases[] = {
      {url("2"), 415, "Not a text subtitle stream"},
      {url("3"), 415, "Not a text subtitle stream"},
      {url("0"), 404, "No such subtitle stream"},
      {url("99"), 404, "No such subtitle stream"},
      {url("abc"), 404, "No such stream"},
      {"/v1/parts/x/subtitles/1.vtt?token=t", 404, "No such part"},
      {"/v1/parts/" + std::to_string(part) + "/subtitles/1.vtt", 401, "Invalid token"},
      {url("1", "u-nobody"), 403, "Access revoked"},
  };
  // Stream 0 exists but is video, so it answers as the absent 99 does; 2 and 3 are subtitles
  // without a text codec and get 415. The part "x" gives 404 although its token is no real one, so
  // the part number is judged before the token.
  for (const auto& c : cases) {
    auto r = f.get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    EXPECT_EQ(ProblemTitle(r), c.title) << c.target;
  }
  // The row of sidecar 1001 stays in the catalogue, so this 404 comes from the disk and has
  // another title than an unknown stream.
  fs::remove(utf16Path);
  auto gone = f.get(url("1001"));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(ProblemTitle(gone), "File missing on disk");
  EXPECT_TRUE(cacheFiles().empty());
}

// Whoever can write into a library can plant links to the server's key, its asset secret and its
// catalogue: neither served as a sidecar ".vtt", nor converted as another sidecar, nor as the
// media file of an embedded stream; each refusal is one WARN line and ffmpeg never runs.
TEST_F(SubtitleVTT, LinksIntoTheDataDirectoryAreRefused) {
  const std::string identity = f.cfg().IdentityDir();
  const std::string db = f.cfg().DBPath();
  // Without real targets the links would dangle, and the 404s below would prove nothing about
  // where they lead.
  ASSERT_TRUE(fs::exists(identity + "/server.key") && fs::exists(identity + "/asset.secret") && fs::exists(db));
  // The call below replaces the whole list and indexes follow its order from 1000, so the two
  // usual sidecars are repeated to keep 1000 and 1001. The links then start at 1002.
  std::vector<store::ExternalSubtitle> subs = {{vttPath, "webvtt", "en", "", false, false, false},
                                               {utf16Path, "subrip", "fr", "", false, false, false}};
  struct Link {
    std::string path, target, codec;
  } links[] = {
      {media.file("Film (2003).key.vtt"), identity + "/server.key", "webvtt"},
      {media.file("Film (2003).secret.vtt"), identity + "/asset.secret", "webvtt"},
      {media.file("Film (2003).db.vtt"), db, "webvtt"},
      {media.file("Film (2003).key.srt"), identity + "/server.key", "subrip"},
      {media.file("Film (2003).db.srt"), db, "subrip"},
  };
  for (const auto& l : links) {
    fs::create_symlink(l.target, l.path);
    subs.push_back({l.path, l.codec, "en", "", false, false, false});
  }
  base::Context ctx;
  auto tx = f.st().BeginWrite(ctx);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(f.st().ReplaceExternalSubtitlesTx(ctx, *tx, part, subs));
  ASSERT_TRUE(tx->Commit());
  const std::string key = orvo::testing::ReadFileBytes(identity + "/server.key");

  for (std::size_t i = 0; i < std::size(links); ++i) {
    SCOPED_TRACE(links[i].path);
    const int index = 1002 + int(i);
    auto r = f.get(url(std::to_string(index)));
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(ProblemTitle(r), "File missing on disk");
    EXPECT_EQ(r.body.find(key), std::string::npos);
    // The words after the number close it off, so only lines for exactly this index match.
    auto warned = f.logs().starting("Subtitles: refused stream " + std::to_string(index) + " of part ");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, base::level::Warn);
  }

  // An embedded stream of a film whose file is such a link.
  for (const std::string& target : {identity + "/server.key", identity + "/asset.secret", db}) {
    SCOPED_TRACE(target);
    const std::string link = media.file("Linked " + fs::path(target).filename().string() + ".mkv");
    fs::create_symlink(target, link);
    store::ProbedFile pf;
    pf.Path = link;
    pf.Title = "Linked";
    mediafacts::ProbedStream sub;
    sub.Index = 0;
    sub.Type = "subtitle";
    sub.Codec = "subrip";
    pf.Streams = {sub};
    auto linked = f.film(lib, pf);
    // url() speaks only for the fixture's film, so this part needs a token of its own scope.
    auto t = f.verifier().MintAssetToken("u-house", "part:" + std::to_string(linked.part));
    ASSERT_TRUE(t);
    auto r = f.get("/v1/parts/" + std::to_string(linked.part) + "/subtitles/0.vtt?token=" + t->token);
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(ProblemTitle(r), "File missing on disk");
  }
  // One line for each request: five sidecar links and three linked films make eight.
  EXPECT_EQ(f.logs().starting("Subtitles: refused stream").size(), std::size(links) + 3);
  EXPECT_EQ(conversions(), 0u);
  EXPECT_TRUE(cacheFiles().empty());
  // The sidecars beside them are served as before.
  EXPECT_EQ(f.get(url("1000")).status, 200);
}

// A sidecar the server does not read answers as its burn-in does: a playlist saved as SubRip is
// no subtitle file the server reads, and a file larger than 64 MiB, a ".vtt" served as it is
// included, is refused before anything reads it; each refusal is one WARN line naming the file.
TEST_F(SubtitleVTT, ASidecarTheServerDoesNotReadAnswersAsAtBurnIn) {
  const std::string listed = media.file("Film (2003).de.srt"), hugeVTT = media.file("Film (2003).it.vtt"),
                    hugeSRT = media.file("Film (2003).es.srt"), lone = media.file("Film (2003).nl.sub");
  orvo::testing::WriteFileBytes(listed, "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n" + moviePath + "\n");
  // One MicroDVD line with a font tag: no format ffmpeg knows takes it.
  orvo::testing::WriteFileBytes(lone, "{0}{25}{f:Arial}Beside the film\n");
  for (const std::string& huge : {hugeVTT, hugeSRT}) {
    orvo::testing::WriteFileBytes(huge, huge == hugeVTT ? VTT : SRT);
    // Grows the file to 67108865 bytes, one more than 64 MiB. Its beginning remains a valid
    // subtitle, so size is the only ground for refusal.
    fs::resize_file(huge, (64 << 20) + 1);
  }
  base::Context ctx;
  auto tx = f.st().BeginWrite(ctx);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(f.st().ReplaceExternalSubtitlesTx(ctx, *tx, part,
                                                {{vttPath, "webvtt", "en", "", false, false, false},
                                                 {utf16Path, "subrip", "fr", "", false, false, false},
                                                 {listed, "subrip", "de", "", false, false, false},
                                                 {hugeVTT, "webvtt", "it", "", false, false, false},
                                                 {hugeSRT, "subrip", "es", "", false, false, false},
                                                 {lone, "microdvd", "nl", "", false, false, false}}));
  ASSERT_TRUE(tx->Commit());

  struct Case {
    int index;
    std::string path, title;
  } cases[] = {
      {1002, listed, "Not a subtitle file the server reads"},
      {1003, hugeVTT, "Subtitle larger than the server reads (64 MiB)"},
      {1004, hugeSRT, "Subtitle larger than the server reads (64 MiB)"},
      {1005, lone, "Not a subtitle file the server reads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = f.get(url(std::to_string(c.index)));
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(ProblemTitle(r), c.title);
    auto warned = f.logs().starting("Subtitles: refused stream " + std::to_string(c.index) + " of part ");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, base::level::Warn);
    // The log names the resolved path, so the expected one is made canonical too; a temporary
    // directory reached through a link would otherwise not match.
    EXPECT_NE(warned[0].message.find(fs::canonical(c.path).string()), std::string::npos) << warned[0].message;
  }
  EXPECT_EQ(conversions(), 2u) << "only the playlist and the MicroDVD line reached ffmpeg, which refused both";
  EXPECT_TRUE(cacheFiles().empty());
}

TEST_F(SubtitleVTT, FfmpegsWordsAreForTheOwner) {
  // Stream 4 is in the catalogue but not in the film, so ffmpeg itself fails. The owner's title
  // carries the detail after the colon, the household user's stops before it.
  auto owner = f.get(url("4", "u-owner"));
  EXPECT_EQ(owner.status, 502);
  EXPECT_TRUE(ProblemTitle(owner).starts_with("Subtitle extraction failed: webvtt extraction: ")) << owner.body;
  auto house = f.get(url("4"));
  EXPECT_EQ(house.status, 502);
  EXPECT_EQ(ProblemTitle(house), "Subtitle extraction failed");
  EXPECT_TRUE(cacheFiles().empty()) << "a failed conversion leaves no file";
}

TEST_F(SubtitleVTT, TwoFirstRequestsRunFfmpegOnce) {
  std::string target = url("1");
  // The async policy forces two threads; a deferred call would run only at get(), one after the
  // other. Should one request still finish first, the other finds the cache file, and the count is
  // 1 either way.
  auto a = std::async(std::launch::async, [&] { return f.get(target); });
  auto b = std::async(std::launch::async, [&] { return f.get(target); });
  auto ra = a.get(), rb = b.get();
  EXPECT_EQ(ra.status, 200);
  EXPECT_EQ(rb.status, 200);
  EXPECT_EQ(ra.body, rb.body);
  EXPECT_EQ(conversions(), 1u);
}

TEST(SubtitleList, TextStreamsWithLabelsAndURLs) {
  auto stream = [](int64_t index, std::string codec, std::string title, std::string lang, bool forced, bool hi) {
    store::StreamRow s;
    s.Index = index;
    s.Type = "subtitle";
    // An empty argument leaves the field unset, which stands for a stream that does not carry that
    // fact.
    if (!codec.empty()) s.Codec = codec;
    if (!title.empty()) s.Title = title;
    if (!lang.empty()) s.Language = lang;
    s.Forced = forced;
    s.HearingImpaired = hi;
    return s;
  };
  struct Case {
    store::StreamRow s;
    std::string label;
  } cases[] = {
      {stream(2, "subrip", "  English  ", "eng", false, false), "English"},
      {stream(3, "ass", "", "fre", true, false), "fre (forced)"},
      {stream(4, "ass", "Signs FORCED", "eng", true, false), "Signs FORCED"},
      {stream(5, "subrip", "English", "eng", false, true), "English (SDH)"},
      {stream(6, "subrip", "English CC", "eng", false, true), "English CC"},
      {stream(7, "subrip", "", "eng", false, true), "eng"},
      {stream(8, "subrip", "", "", false, false), "Track 8"},
  };
  // The trimmed title comes first, then the language, then "Track" with the index. A forced mark
  // is added unless the title already says so in either case: "Signs FORCED" stays, "fre" becomes
  // "fre (forced)". The SDH mark goes to "English" but not to "English CC", nor to a bare
  // language.
  for (const auto& c : cases) EXPECT_EQ(subtitleLabel(c.s), c.label);

  store::PartRow part;
  part.ID = 9;
  store::StreamRow video;
  video.Index = 0;
  video.Type = "video";
  video.Codec = "h264";
  // Of these four, only the last is listed: the others are a video, an image subtitle and a
  // subtitle without a codec.
  part.Streams = {video, stream(1, "hdmv_pgs_subtitle", "", "eng", false, false), stream(3, "", "", "", false, false),
                  stream(2000, "subrip", "", "en", false, false)};
  part.Streams.back().External = true;
  part.Streams.back().Source = "opensubtitles";
  // Compared as text, so the order of the keys counts too. The label is "en" because the stream
  // has no title.
  EXPECT_EQ(json::serialize(sidecarSubtitles(part, "tok")),
            R"([{"codec":"subrip","external":true,"forced":false,"hearingImpaired":false,"index":2000,"label":"en",)"
            R"("lang":"en","source":"opensubtitles","url":"/v1/parts/9/subtitles/2000.vtt?token=tok"}])");
  EXPECT_EQ(json::serialize(sidecarSubtitles(store::PartRow{}, "tok")), "[]");
}

}  // namespace
