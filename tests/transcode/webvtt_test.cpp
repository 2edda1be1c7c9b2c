// WebVTT extraction with the real ffmpeg on generated files: embedded text streams, sidecars in
// UTF-16 and Windows-1252, a missing stream, single flight per output file, and the character
// set guess as a table.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "capture_log.h"
#include "eventually.h"
#include "media_fixtures.h"
#include "temp_dir.h"
#include "toolrun/process.h"
#include "transcode/errors.h"
#include "transcode/sub_charenc.h"
#include "transcode/webvtt.h"

namespace orvo::transcode {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string SRT = "1\n00:00:00,500 --> 00:00:01,500\nCaf\xc3\xa9 au lait\n\n";

void writeFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// UTF-16 little-endian with its byte-order mark, from ASCII and "é" only.
std::string utf16le(const std::string& utf8) {
  std::string out = "\xff\xfe";
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    char16_t c = static_cast<unsigned char>(utf8[i]);
    if (c == 0xC3) c = char16_t(0xC0 | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    out += char(c & 0xFF);
    out += char(c >> 8);
  }
  return out;
}

struct Extraction : ::testing::Test {
  orvo::testing::TempDir dir;
  toolrun::Spawner spawner;
  std::shared_ptr<orvo::testing::CaptureLog> log = std::make_shared<orvo::testing::CaptureLog>();
  VTTExtractor vtt{"ffmpeg", spawner, base::Logger(log)};
  base::Context ctx;
  const base::KeptFiles none{""};

  // The file opened as the subtitle route opens it, for ffmpeg to read through its descriptor.
  base::LibraryFile opened(const std::string& path) const {
    auto file = base::LibraryFile::Open(path, base::FileRule::Media(none, {}));
    EXPECT_TRUE(file) << file.error().Message();
    return std::move(*file);
  }

  // Waits until n requests have joined a conversion that was already running.
  bool joined(std::size_t n) {
    bool ok = orvo::testing::Eventually([&] { return log->starting("webvtt extraction already running").size() >= n; });
    EXPECT_TRUE(ok) << "requests that joined: " << log->starting("webvtt extraction already running").size();
    return ok;
  }

  // A Matroska file with a video stream (0), a SubRip stream (1) and an ASS stream (2).
  std::string film() {
    std::string srt = dir.file("in.srt"), out = dir.file("film.mkv");
    writeFile(srt, SRT);
    int rc = testmedia::RunCommand(
        {"ffmpeg", "-nostdin", "-loglevel", "error",  "-y",   "-f",     "lavfi", "-i", "color=s=64x36:d=2",
         "-i",     srt,        "-i",        srt,      "-map", "0",      "-map",  "1",  "-map",
         "2",      "-c:v",     "mpeg4",     "-c:s:0", "srt",  "-c:s:1", "ass",   out});
    EXPECT_EQ(rc, 0);
    return out;
  }
};

TEST_F(Extraction, EmbeddedStreamsBecomeWebVTT) {
  std::string media = film();
  for (int index : {1, 2}) {
    std::string out = dir.file("cache/7-" + std::to_string(index) + "-1.vtt");
    ASSERT_TRUE(vtt.ExtractVTT(ctx, opened(media), index, out)) << index;
    std::string text = readFile(out);
    EXPECT_TRUE(text.starts_with("WEBVTT")) << text;
    EXPECT_NE(text.find("Caf\xc3\xa9 au lait"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(out + ".tmp"));
  }
  std::string missing = dir.file("cache/7-9-1.vtt");
  auto err = vtt.ExtractVTT(ctx, opened(media), 9, missing);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().Message().starts_with("webvtt extraction: ")) << err.error().Message();
  EXPECT_GT(err.error().Message().size(), std::string("webvtt extraction: ").size());
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(missing + ".tmp"));
}

TEST_F(Extraction, SidecarsInOtherCharacterSets) {
  std::string latin = SRT;
  latin.replace(latin.find("\xc3\xa9"), 2, "\xe9");
  struct Case {
    std::string name, bytes;
  } cases[] = {{"utf16.srt", utf16le(SRT)}, {"cp1252.srt", latin}, {"utf8.srt", SRT}};
  for (const auto& c : cases) {
    std::string in = dir.file(c.name), out = dir.file("cache/" + c.name + ".vtt");
    writeFile(in, c.bytes);
    ASSERT_TRUE(vtt.ExtractSidecarVTT(ctx, opened(in), out)) << c.name;
    EXPECT_NE(readFile(out).find("Caf\xc3\xa9 au lait"), std::string::npos) << c.name << ": " << readFile(out);
  }
}

// ffmpeg reads a sidecar as a text subtitle and a film as a media container, nothing else: a
// playlist saved as either is refused by name, and nothing it names is read.
TEST_F(Extraction, APlaylistIsNeitherASubtitleNorAFilm) {
  const std::string film = this->film();
  const std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n" + film + "\n#EXT-X-ENDLIST\n";
  const std::string sidecar = dir.file("playlist.srt"), media = dir.file("playlist.mkv");
  writeFile(sidecar, playlist);
  writeFile(media, playlist);
  auto asSubtitle = vtt.ExtractSidecarVTT(ctx, opened(sidecar), dir.file("cache/a.vtt"));
  ASSERT_FALSE(asSubtitle);
  EXPECT_TRUE(asSubtitle.error().Is(ErrInputFormat));
  EXPECT_EQ(asSubtitle.error().Message(),
            "webvtt extraction: " + fs::canonical(sidecar).string() + ": hls is not a text subtitle format");
  auto asFilm = vtt.ExtractVTT(ctx, opened(media), 1, dir.file("cache/b.vtt"));
  ASSERT_FALSE(asFilm);
  EXPECT_TRUE(asFilm.error().Is(ErrInputFormat));
  EXPECT_EQ(asFilm.error().Message(),
            "webvtt extraction: " + fs::canonical(media).string() + ": hls is not a media container");
  EXPECT_FALSE(fs::exists(dir.file("cache/a.vtt")));
  EXPECT_FALSE(fs::exists(dir.file("cache/b.vtt")));
}

// A burnt-in subtitle file of every text format the server reads becomes the ASS copy that its
// session burns in, in UTF-8 whatever its character set.
TEST_F(Extraction, EveryTextSubtitleFormatConvertsForBurningIn) {
  std::string latin = SRT;
  latin.replace(latin.find("\xc3\xa9"), 2, "\xe9");
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"a.srt", SRT},
      {"utf16.srt", utf16le(SRT)},
      {"cp1252.srt", latin},
      {"a.ass",
       "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize\nStyle: "
       "Default,Arial,20\n\n"
       "[Events]\nFormat: Layer, Start, End, Style, Text\nDialogue: 0,0:00:00.50,0:00:01.50,Default,Caf\xc3\xa9 au "
       "lait\n"},
      {"a.ssa",
       "[Script Info]\nScriptType: v4.00\n\n[V4 Styles]\nFormat: Name, Fontname, Fontsize\nStyle: Default,Arial,20\n\n"
       "[Events]\nFormat: Marked, Start, End, Style, Text\nDialogue: "
       "Marked=0,0:00:00.50,0:00:01.50,Default,Caf\xc3\xa9 "
       "au lait\n"},
      {"a.vtt", "WEBVTT\n\n00:00.500 --> 00:01.500\nCaf\xc3\xa9 au lait\n"},
      {"a.sub", "{1}{1}25.000\n{12}{37}Caf\xc3\xa9 au lait\n{40}{50}Encore\n"},
      {"a.smi",
       "<SAMI><BODY><SYNC Start=500><P Class=ENCC>Caf\xc3\xa9 au lait</P></SYNC><SYNC Start=1500><P "
       "Class=ENCC>&nbsp;</P></SYNC></BODY></SAMI>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string in = dir.file(c.name), out = dir.file("session/" + c.name + ".ass");
    writeFile(in, c.bytes);
    ASSERT_TRUE(vtt.ConvertSubtitleFile(ctx, opened(in), "ass", out));
    const std::string ass = readFile(out);
    EXPECT_TRUE(ass.starts_with("[Script Info]")) << ass;
    EXPECT_NE(ass.find("Caf\xc3\xa9 au lait"), std::string::npos) << ass;
  }
}

TEST_F(Extraction, AnExistingOutputRunsNothing) {
  std::string out = dir.file("cache/stale.vtt");
  writeFile(out, "WEBVTT\n\nstale");
  int runs = 0;
  ASSERT_TRUE(vtt.Extract(ctx, out, [&](const base::Context&) -> base::Result<void> {
    ++runs;
    return {};
  }));
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(readFile(out), "WEBVTT\n\nstale");
}

// The first conversion waits at a gate, which opens once the second request has joined it: the
// conversion runs once.
TEST_F(Extraction, TwoRequestsForOneFileConvertOnce) {
  std::string out = dir.file("cache/once.vtt");
  std::atomic<int> runs{0};
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::promise<void> entered;
  auto convert = [&](const base::Context&) -> base::Result<void> {
    if (runs++ == 0) entered.set_value();
    // Bounded, so that a request that converts on its own instead of joining ends too.
    if (open.wait_for(std::chrono::seconds(90)) != std::future_status::ready) return base::Fail("the gate stayed shut");
    writeFile(out, "WEBVTT\n");
    return {};
  };
  auto first = std::async(std::launch::async, [&] { return vtt.Extract(ctx, out, convert); });
  entered.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return vtt.Extract(ctx, out, convert); });
  // A request whose own context has ended leaves at once while the conversion goes on.
  base::Context gone = ctx.WithCancel();
  gone.Cancel();
  auto left = vtt.Extract(gone, out, convert);
  ASSERT_FALSE(left);
  EXPECT_TRUE(left.error().Is(base::ErrCanceled));
  bool both = joined(2);  // the request that left, and the second
  gate.set_value();
  ASSERT_TRUE(both);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(runs.load(), 1);
}

// The first request goes away mid-conversion; the one that joined it converts again for itself.
TEST_F(Extraction, AJoinedRequestOutlivesTheFirstClient) {
  std::string out = dir.file("cache/again.vtt");
  std::atomic<int> runs{0};
  std::promise<void> entered;
  base::Context firstCtx = ctx.WithCancel();
  auto convert = [&](const base::Context& c) -> base::Result<void> {
    if (runs++ == 0) {
      entered.set_value();
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      c.Wait(lock, cv, [] { return false; });
      return base::Fail(c.Err());
    }
    writeFile(out, "WEBVTT\n");
    return {};
  };
  auto first = std::async(std::launch::async, [&] { return vtt.Extract(firstCtx, out, convert); });
  entered.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return vtt.Extract(ctx, out, convert); });
  bool secondJoined = joined(1);
  firstCtx.Cancel();
  ASSERT_TRUE(secondJoined);
  auto got = first.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrCanceled));
  EXPECT_TRUE(second.get());
  EXPECT_EQ(runs.load(), 2);
  EXPECT_TRUE(fs::exists(out));
}

TEST(SubCharenc, GuessesFromMarksAndValidity) {
  orvo::testing::TempDir dir;
  std::string big(524288 - 1, 'a');
  big += "\xc3\xa9";  // the 524,288th byte starts a two-byte character
  struct Case {
    std::string name, bytes, want;
  } cases[] = {
      {"le.srt",
       "\xff\xfe"
       "1\0"s,
       "UTF-16LE"},
      {"be.srt",
       "\xfe\xff\0"
       "1"s,
       "UTF-16BE"},
      {"bom.srt",
       "\xef\xbb\xbf"
       "caf\xc3\xa9",
       ""},
      {"latin1.srt", "caf\xe9", "cp1252"},
      {"utf8.srt", "caf\xc3\xa9", ""},
      {"empty.srt", "", ""},
      {"big.srt", big, ""},
  };
  for (const auto& c : cases) {
    writeFile(dir.file(c.name), c.bytes);
    EXPECT_EQ(DetectSubCharenc(dir.file(c.name)), c.want) << c.name;
  }
  EXPECT_EQ(DetectSubCharenc(dir.file("missing.srt")), "");
}

}  // namespace
}  // namespace orvo::transcode
