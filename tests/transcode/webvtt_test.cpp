// WebVTT extraction with the real ffmpeg on generated files: embedded text streams, sidecars of
// every text format in UTF-16 and Windows-1252 too, a missing stream, the size limit, single
// flight per output file, and the character set guess as a table.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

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

// A file in each text subtitle format the server reads, as people have them, each holding
// "Café au lait" in UTF-8 unless its name says otherwise.
struct TextSubtitle {
  std::string name, bytes;
};
std::vector<TextSubtitle> textSubtitles() {
  std::string latin = SRT;
  latin.replace(latin.find("\xc3\xa9"), 2, "\xe9");
  return {
      {"a.srt", SRT},
      {"utf16.srt", utf16le(SRT)},
      {"cp1252.srt", latin},
      {"a.ass",
       "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize\nStyle: "
       "Default,Arial,20\n\n"
       "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\nDialogue: "
       "0,0:00:00.50,0:00:01.50,Default,,0,0,0,,Caf\xc3\xa9 au lait\n"},
      {"a.ssa",
       "[Script Info]\nScriptType: v4.00\n\n[V4 Styles]\nFormat: Name, Fontname, Fontsize\nStyle: Default,Arial,20\n\n"
       "[Events]\nFormat: Marked, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\nDialogue: "
       "Marked=0,0:00:00.50,0:00:01.50,Default,,0000,0000,0000,,Caf\xc3\xa9 au lait\n"},
      {"a.vtt", "WEBVTT\n\n00:00.500 --> 00:01.500\nCaf\xc3\xa9 au lait\n"},
      {"microdvd.sub", "{1}{1}25.000\n{12}{37}Caf\xc3\xa9 au lait\n{40}{50}Encore\n"},
      {"a.smi",
       "<SAMI><BODY><SYNC Start=500><P Class=ENCC>Caf\xc3\xa9 au lait</P></SYNC><SYNC Start=1500><P "
       "Class=ENCC>&nbsp;</P></SYNC></BODY></SAMI>\n"},
      {"subviewer1.sub",
       "******** START SCRIPT ********\n[00:00:01]\nCaf\xc3\xa9 au "
       "lait\n[00:00:02]\n\n[00:00:03]\nEncore\n[00:00:04]\n\n"},
      {"subviewer2.sub",
       "[INFORMATION]\n[TITLE]Film\n[AUTHOR]\n[END INFORMATION]\n[SUBTITLE]\n[COLF]&HFFFFFF,[STYLE]bd,[SIZE]18,[FONT]"
       "Arial\n00:00:00.50,00:00:01.50\nCaf\xc3\xa9 au lait\n\n00:00:02.00,00:00:03.00\nEncore\n\n"},
      {"mpsub.sub", "FORMAT=TIME\n\n0.5 1\nCaf\xc3\xa9 au lait\n\n1 1\nEncore\n\n"},
      {"vplayer.txt", "00:00:00.50:Caf\xc3\xa9 au lait\n00:00:01.50:\n"},
      {"tmplayer.sub", "00:00:01:Caf\xc3\xa9 au lait\n00:00:02:\n"},
      {"mpl2.sub", "[5][15]Caf\xc3\xa9 au lait\n[20][30]Encore\n[40][50]/Italique|deux lignes\n"},
      {"a.jss", "#T100\n0:00:00.50 0:00:01.50 D Caf\xc3\xa9 au lait\n"},
      {"a.pjs", "5,15,\"Caf\xc3\xa9 au lait\"\n20,30,\"Encore\"\n"},
      {"a.rt",
       "<window type=\"generic\" duration=\"00:00:05.00\">\n<time begin=\"00:00:00.50\"/>Caf\xc3\xa9 au lait<br/>\n"
       "<time begin=\"00:00:01.50\"/><clear/>\n</window>\n"},
      {"a.stl",
       "$FontName = Arial\n00:00:00:12 , 00:00:01:12 , Caf\xc3\xa9 au lait\n00:00:02:00 , 00:00:03:00 , Encore\n"},
      {"a.aqt", "-->> 000012\nCaf\xc3\xa9 au lait\n\n-->> 000037\n\n"},
  };
}

// A sidecar of every text format the server reads becomes WebVTT, in UTF-8 whatever its
// character set.
TEST_F(Extraction, EveryTextSubtitleFormatConvertsToWebVTT) {
  for (const auto& c : textSubtitles()) {
    SCOPED_TRACE(c.name);
    std::string in = dir.file("vtt/" + c.name), out = dir.file("cache/" + c.name + ".vtt");
    writeFile(in, c.bytes);
    auto converted = vtt.ExtractSidecarVTT(ctx, opened(in), out);
    ASSERT_TRUE(converted) << converted.error().Message();
    const std::string text = readFile(out);
    EXPECT_TRUE(text.starts_with("WEBVTT")) << text;
    EXPECT_NE(text.find("Caf\xc3\xa9 au lait"), std::string::npos) << text;
  }
}

// A burnt-in subtitle file of every text format the server reads becomes the ASS copy that its
// session burns in, in UTF-8 whatever its character set.
TEST_F(Extraction, EveryTextSubtitleFormatConvertsForBurningIn) {
  for (const auto& c : textSubtitles()) {
    SCOPED_TRACE(c.name);
    std::string in = dir.file("burn/" + c.name), out = dir.file("session/" + c.name + ".ass");
    writeFile(in, c.bytes);
    auto converted = vtt.ConvertSubtitleFile(ctx, opened(in), "ass", out);
    ASSERT_TRUE(converted) << converted.error().Message();
    const std::string ass = readFile(out);
    EXPECT_TRUE(ass.starts_with("[Script Info]")) << ass;
    EXPECT_NE(ass.find("Caf\xc3\xa9 au lait"), std::string::npos) << ass;
  }
}

// Past the limit nothing is converted: a subtitle file larger than it is refused before any tool
// reads it; an embedded stream whose text comes to more is refused once that much is written,
// leaving nothing behind; a file that grows after it was measured is read only as far as it was.
TEST_F(Extraction, NoMoreSubtitleThanTheLimitIsReadOrWritten) {
  constexpr int64_t Limit = 4096;
  VTTExtractor small{"ffmpeg", spawner, base::Logger(log), Limit};
  std::string many;
  // Twice the limit: the stream's WebVTT, without SubRip's numbers, is shorter than its file.
  for (int i = 0; int64_t(many.size()) <= 2 * Limit; ++i)
    many += fmt::format("{}\n00:00:{:02},000 --> 00:00:{:02},500\nLine {} of many\n\n", i + 1, i % 60, i % 60, i);
  const std::string large = dir.file("large.srt");
  writeFile(large, many);
  for (std::string format : {"webvtt", "ass"}) {
    SCOPED_TRACE(format);
    const std::string out = dir.file("cache/large." + format);
    auto refused = format == "webvtt" ? small.ExtractSidecarVTT(ctx, opened(large), out)
                                      : small.ConvertSubtitleFile(ctx, opened(large), format, out);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(ErrSubtitleTooLarge));
    EXPECT_EQ(refused.error().Message(), fmt::format("{}: {} bytes, more than the 4096 a subtitle may hold",
                                                     fs::canonical(large).string(), many.size()));
    EXPECT_FALSE(fs::exists(out));
  }
  EXPECT_TRUE(log->starting("Jobs: running ffmpeg").empty()) << "no tool read the file";

  const std::string media = dir.file("many.mkv");
  ASSERT_EQ(testmedia::RunCommand(
                {"ffmpeg", "-nostdin", "-loglevel", "error", "-y",   "-f", "lavfi", "-i",    "color=s=64x36:d=2",
                 "-i",     large,      "-map",      "0",     "-map", "1",  "-c:v",  "mpeg4", "-c:s",
                 "srt",    media}),
            0);
  for (std::string format : {"webvtt", "ass"}) {
    SCOPED_TRACE(format);
    const std::string out = dir.file("cache/stream." + format);
    auto refused = format == "webvtt" ? small.ExtractVTT(ctx, opened(media), 1, out)
                                      : small.ConvertStream(ctx, opened(media), 1, format, out);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(ErrSubtitleTooLarge));
    EXPECT_EQ(refused.error().Message(), format + " extraction: stream 1 of " + fs::canonical(media).string() +
                                             ": more than the 4096 bytes a subtitle may hold");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".tmp"));
  }

  const std::string growing = dir.file("growing.srt");
  writeFile(growing, SRT);
  base::LibraryFile measured = opened(growing);
  std::ofstream(growing, std::ios::app) << "\n" << many;
  ASSERT_TRUE(small.ExtractSidecarVTT(ctx, measured, dir.file("cache/growing.vtt")));
  const std::string text = readFile(dir.file("cache/growing.vtt"));
  EXPECT_NE(text.find("Caf\xc3\xa9 au lait"), std::string::npos) << text;
  EXPECT_EQ(text.find("of many"), std::string::npos) << text;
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
