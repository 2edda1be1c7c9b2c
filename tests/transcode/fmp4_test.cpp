/*
 * Tests the reading of fMP4 init and media segments from two sides: against ffprobe on a generated
 * rendition, and against bytes put together box by box. In both, a track list supplies the
 * timescales and kinds that readFragmentInfo needs to turn a segment's tick counts into
 * milliseconds. The box helpers nest from the inside out, since a box's size can be written once
 * its body is finished. The hand-built bytes go through a temp file, and one assertion per row
 * compares the exact error text, with an empty text standing for success.
 */
#include "transcode/fmp4.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "media_fixtures.h"
#include "temp_dir.h"

namespace orvo::transcode {
namespace {

using testing::TempDir;
using testmedia::CommandOutput;
using testmedia::RunCommand;

// What ffprobe sees of one segment behind its init segment: the first video decode time and the
// summed packet durations per kind, in ms.
struct Probed {
  // startMs stays at -1 when the segment has no video packet, which keeps that case apart from a
  // segment starting at 0.
  double startMs = -1, videoMs = 0, audioMs = 0;
  bool hasAudio = false;
};

// Sums the durations of packets given as (decode time, duration or NaN) in s; a packet without
// a duration (ffprobe leaves it out for some first packets) lasts until the next one.
double sumMs(const std::vector<std::pair<double, double>>& packets) {
  double total = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    double d = packets[i].second;
    // Packets at 0.00 s and 0.04 s with no duration on the first give it 40 ms. A last packet
    // without a duration adds 0, as there is no later one to measure against.
    if (std::isnan(d)) d = i + 1 < packets.size() ? packets[i + 1].first - packets[i].first : 0;
    total += d * 1000;
  }
  return total;
}

// The init segment has to come first in the joined file: it holds the track descriptions without
// which a media segment cannot be demuxed alone.
Probed ffprobeSegment(const std::string& init, const std::string& segment, const std::string& joined) {
  std::ifstream a(init, std::ios::binary), b(segment, std::ios::binary);
  // The unnamed stream is destroyed at the end of this statement, so the joined file is flushed
  // and closed before ffprobe opens it.
  std::ofstream(joined, std::ios::binary) << a.rdbuf() << b.rdbuf();
  // Decode times as stored, not shifted by the edit lists.
  auto out = CommandOutput({"ffprobe", "-v", "error", "-ignore_editlist", "1", "-show_entries",
                            "packet=codec_type,dts_time,duration_time", "-of", "csv=p=0", joined});
  std::vector<std::pair<double, double>> video, audio;
  // Without output there are no lines to parse, so startMs stays -1 and both sums stay 0, and the
  // caller's comparisons show the failure.
  std::istringstream lines(out.value_or(""));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string type, dts, dur;
    std::getline(fields, type, ',');
    std::getline(fields, dts, ',');
    std::getline(fields, dur, ',');
    // std::stod would throw on "N/A", so a missing duration becomes NaN, which sumMs fills in.
    // Below, a packet of a type other than video is counted as audio.
    double duration = dur == "N/A" ? std::nan("") : std::stod(dur);
    (type == "video" ? video : audio).emplace_back(std::stod(dts), duration);
  }
  Probed p;
  if (!video.empty()) p.startMs = video.front().first * 1000;
  p.videoMs = sumMs(video);
  p.audioMs = sumMs(audio);
  p.hasAudio = !audio.empty();
  return p;
}

// 5.12 s at 48 kHz are 245760 samples, exactly 240 frames of 1024, so no partial frame blurs the
// end of the audio.
TEST(FragmentInfo, SegmentsOfTheHLSMuxerAgreeWithFfprobe) {
  TempDir t;
  // The audio (a whole number of AAC frames) ends after 5.12 s of 9: the last segment is starved of it.
  ASSERT_EQ(
      testmedia::MakeFmp4Rendition(t.path().native(), "testsrc2=s=64x36:r=25:d=9", "sine=d=5.12:sample_rate=48000"), 0);
  auto tracks = ReadInitTracks(t.file("init.mp4"));
  ASSERT_TRUE(tracks) << tracks.error().Message();
  // An ASSERT, because the next lines index both entries. The order matters too: video first, then
  // audio.
  ASSERT_EQ(tracks->size(), 2u);
  EXPECT_TRUE((*tracks)[0].video);
  EXPECT_FALSE((*tracks)[1].video);
  EXPECT_EQ((*tracks)[1].timescale, 48000u);

  int segments = 0;
  // Counts up until a number is missing, so afterwards segments is both the count and one past the
  // last index.
  for (int i = 0; std::filesystem::exists(t.file("seg-" + std::to_string(i) + ".m4s")); ++i, ++segments) {
    SCOPED_TRACE("seg-" + std::to_string(i));
    std::string seg = t.file("seg-" + std::to_string(i) + ".m4s");
    auto info = readFragmentInfo(seg, *tracks);
    ASSERT_TRUE(info) << info.error().Message();
    Probed want = ffprobeSegment(t.file("init.mp4"), seg, t.file("joined.mp4"));
    // The readers truncate per track fragment to whole ms; ffprobe's times are exact.
    EXPECT_NEAR(double(info->startMs), want.startMs, 1.0);
    EXPECT_NEAR(double(info->videoMs), want.videoMs, 1.0);
    EXPECT_NEAR(double(info->audioMs), want.audioMs, 1.0);
    EXPECT_EQ(info->hasAudio, want.hasAudio);
    // The expected verdict is worked out from ffprobe's sums, not from the reader's own. Audio is
    // starved when absent or shorter than half the video, so exactly half still passes.
    EXPECT_EQ(info->AudioStarved(), !want.hasAudio || 2 * want.audioMs < want.videoMs);
  }
  // Without this the test would pass with no segment found, as the loop body would never run.
  EXPECT_GE(segments, 4);
  // The loop checks agreement with ffprobe, which would also hold if no segment were starved.
  // Reading the last one again makes sure the starved case really occurs.
  auto last = readFragmentInfo(t.file("seg-" + std::to_string(segments - 1) + ".m4s"), *tracks);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->AudioStarved());
}

// Big-endian, as MP4 stores its integers: 8 becomes 00 00 00 08. The braces build the string from
// four chars, so zero bytes are kept.
std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16 & 0xFF), char(v >> 8 & 0xFF), char(v & 0xFF)}; }
std::string be64(uint64_t v) { return be32(uint32_t(v >> 32)) + be32(uint32_t(v)); }

// The size includes the 8 header bytes, so a box without a body has size 8.
std::string box(std::string_view type, const std::string& body = {}) {
  return be32(uint32_t(8 + body.size())) + std::string(type) + body;
}
// A box whose size is given as a 64-bit largesize.
std::string box64(std::string_view type, const std::string& body = {}) {
  // A 32-bit size of 1 says that the real size follows the type. The header is then 16 bytes, so a
  // body of 4 gives a largesize of 20.
  return be32(1) + std::string(type) + be64(16 + body.size()) + body;
}
// The version takes the top byte and the flags the lower 24 bits: version 1 with flags 0 gives
// 0x01000000.
std::string fullBox(std::string_view type, uint8_t version, uint32_t flags, const std::string& body) {
  return box(type, be32(uint32_t(version) << 24 | flags) + body);
}

// A trak with the track ID and timescale at the offsets of the box version.
std::string trak(uint32_t id, uint32_t timescale, std::string_view handler, uint8_t version = 0) {
  // Two times of 8 bytes instead of 4 move the next field from offset 12 to offset 20 of the body,
  // version and flags included. That holds for the track ID in tkhd and the timescale in mdhd.
  std::string times = version == 1 ? be64(0) + be64(0) : be32(0) + be32(0);
  std::string tkhd = fullBox("tkhd", version, 3, times + be32(id) + std::string(60, '\0'));
  std::string mdhd = fullBox("mdhd", version, 0, times + be32(timescale) + be32(0));
  std::string hdlr = fullBox("hdlr", 0, 0, be32(0) + std::string(handler) + std::string(12, '\0'));
  return box("trak", tkhd + box("mdia", mdhd + hdlr));
}

TEST(InitTracks, HandBuiltInits) {
  TempDir t;
  // A trak with no mdia or with a timescale of 0 yields no track, while one with another handler,
  // such as subt, is kept with video false. When no track is left, the result is an error and not
  // an empty list.
  struct Case {
    std::string name, bytes;
    std::vector<std::tuple<uint32_t, uint32_t, bool>> want;
    std::string err;
  } cases[] = {
      {"both box versions",
       box("ftyp", "iso6") + box("moov", box("mvhd") + trak(1, 90000, "vide", 1) + trak(2, 48000, "soun")),
       {{1, 90000, true}, {2, 48000, false}},
       ""},
      {"unusable traks skipped",
       box("moov",
           box("trak", fullBox("tkhd", 0, 3, std::string(80, '\0'))) + trak(3, 0, "vide") + trak(4, 1000, "subt")),
       {{4, 1000, false}},
       ""},
      {"no usable trak", box("moov", trak(3, 0, "vide")), {}, "init: no tracks"},
      {"no moov", box("ftyp", "iso6") + box("free"), {}, "init: no moov"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(t.file("init.mp4"), std::ios::binary) << c.bytes;
    auto got = ReadInitTracks(t.file("init.mp4"));
    // Comparing the message with an empty string on success lets one check cover both outcomes. A
    // mismatch ends the test, so later rows do not run.
    ASSERT_EQ(got ? "" : got.error().Message(), c.err);
    if (!got) continue;
    ASSERT_EQ(got->size(), c.want.size());
    for (std::size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].id, std::get<0>(c.want[i]));
      EXPECT_EQ((*got)[i].timescale, std::get<1>(c.want[i]));
      EXPECT_EQ((*got)[i].video, std::get<2>(c.want[i]));
    }
  }
}

// A track fragment: tfhd with a default duration (behind a base data offset and a sample
// description index) when one is given, a version-1 tfdt, and one trun.
std::string traf(uint32_t track, uint64_t decodeTime, const std::string& trun, uint32_t defaultDuration = 0) {
  // 0x0B is 0x01 + 0x02 + 0x08: base data offset, sample description index and default duration.
  // The reader must skip 8 + 4 bytes after the track ID to reach the duration. With 0 the field is
  // left out altogether.
  std::string tfhd = defaultDuration ? fullBox("tfhd", 0, 0x0B, be32(track) + be64(0) + be32(1) + be32(defaultDuration))
                                     : fullBox("tfhd", 0, 0, be32(track));
  return box("traf", tfhd + fullBox("tfdt", 1, 0, be64(decodeTime)) + trun);
}
// A trun of count samples without per-sample durations.
std::string trunDefault(uint32_t count) { return fullBox("trun", 0, 0x001, be32(count) + be32(0)); }
// A trun with a duration and a size per sample, and first-sample flags.
std::string trunEach(const std::vector<uint32_t>& durations) {
  std::string records;
  for (uint32_t d : durations) records += be32(d) + be32(100);
  // 0x305 is 0x001 + 0x004 + 0x100 + 0x200: the two zeros after the count are the data offset and
  // the first-sample flags, and each record is a duration and a size, 8 bytes in all.
  return fullBox("trun", 0, 0x305, be32(uint32_t(durations.size())) + be32(0) + be32(0) + records);
}

TEST(FragmentInfo, HandBuiltSegments) {
  TempDir t;
  const std::vector<Fmp4Track> tracks = {{1, 90000, true}, {2, 48000, false}};
  const std::string mdat = box("mdat", std::string(64, 'x'));
  // 150 video samples of 40 ms by default from 10 s; audio of 1024-sample frames at 48 kHz.
  const std::string video = traf(1, 900000, trunDefault(150), 3600);
  // Changing the last frame sets the length to the millisecond: 141 full frames are 144384 samples
  // or 3008 ms, a last one of 640 gives 144000 or 3000 ms, and one of 592 gives 143952 or 2999 ms.
  auto audioOf = [](int frames, uint32_t last = 1024) {
    std::vector<uint32_t> d(std::size_t(frames), 1024);
    // back() on an empty vector is undefined, so 0 frames skips this and yields a trun that lists
    // no samples.
    if (frames) d.back() = last;
    return traf(2, 480000, trunEach(d));
  };
  auto moof = [](const std::string& trafs) { return box("moof", fullBox("mfhd", 0, 0, be32(1)) + trafs); };
  // The two 8-byte headers are taken off the padding, so the moof comes to 1 MiB + 1 byte in
  // total, the smallest size over the limit.
  const std::string oversized = box("moof", box("free", std::string((1 << 20) + 1 - 16, '\0')));
  // With its header this box is 1 MiB + 8 bytes long, so a moof placed behind it starts past the
  // first 1 MiB of the file.
  const std::string farPadding = box("free", std::string(1 << 20, '\0'));

  // In rows with an err, want and starved are not looked at. The size rows sit below the header
  // length: 4 is less than 8, and a largesize of 12 is less than 16. A size of 0, which in MP4
  // means up to the end of the file, is expected to be refused.
  struct Case {
    std::string name, bytes;
    FragInfo want;
    bool starved;
    std::string err;
  } cases[] = {
      {"trun without durations", box("styp") + moof(video + audioOf(141)) + mdat, {10000, 6000, 3008, true}, false, ""},
      {"64-bit sizes",
       box64("styp", "msdh") + box64("moof", fullBox("mfhd", 0, 0, be32(1)) + video + audioOf(141)) + mdat,
       {10000, 6000, 3008, true},
       false,
       ""},
      // 2999 ms of audio: 140 frames and 592 samples.
      {"audio under half the video", moof(video + audioOf(141, 592)) + mdat, {10000, 6000, 2999, true}, true, ""},
      {"audio of exactly half", moof(video + audioOf(141, 640)) + mdat, {10000, 6000, 3000, true}, false, ""},
      {"audio fragment without samples", moof(video + audioOf(0)) + mdat, {10000, 6000, 0, false}, true, ""},
      {"video only", moof(video) + mdat, {10000, 6000, 0, false}, true, ""},
      {"mdat first", mdat + moof(video), {}, false, "fragment: no moof before media data"},
      {"moof over 1 MiB", oversized + mdat, {}, false, "fragment: moof oversized"},
      {"moof beyond 1 MiB", farPadding + moof(video) + mdat, {}, false, "fragment: no moof before media data"},
      {"unbounded box", be32(0) + "free" + moof(video), {}, false, "fragment: unbounded box"},
      {"box smaller than its header", be32(4) + "free" + moof(video), {}, false, "fragment: malformed box"},
      {"largesize smaller than its header", be32(1) + "free" + be64(12), {}, false, "fragment: malformed box"},
      {"truncated largesize",
       be32(1) + "moof" + std::string(2, '\0'),
       {},
       false,
       "fragment: truncated largesize: unexpected EOF"},
      {"moof cut short", moof(video).substr(0, 40), {}, false, "fragment: moof read: unexpected EOF"},
      {"no moof", box("styp"), {}, false, "fragment: no moof: EOF"},
      {"empty", "", {}, false, "fragment: no moof: EOF"},
      {"track not in init", moof(traf(9, 0, trunDefault(1), 1)), {}, false, "traf track 9 not in init"},
      {"no tfdt",
       moof(box("traf", fullBox("tfhd", 0, 0, be32(1)) + trunDefault(1))),
       {},
       false,
       "traf track 1: no tfdt"},
      {"tfdt of version 2",
       moof(box("traf", fullBox("tfhd", 0, 0, be32(1)) + fullBox("tfdt", 2, 0, be64(0)))),
       {},
       false,
       "traf track 1: malformed tfdt"},
      {"short tfdt",
       moof(box("traf", fullBox("tfhd", 0, 0, be32(1)) + fullBox("tfdt", 1, 0, be32(0)))),
       {},
       false,
       "traf track 1: malformed tfdt"},
      {"no video fragment", moof(audioOf(10)), {}, false, "fragment: no video traf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening for output truncates the file, so no bytes of a longer earlier row remain, and the
    // empty row really gives an empty file.
    std::ofstream(t.file("seg.m4s"), std::ios::binary) << c.bytes;
    auto got = readFragmentInfo(t.file("seg.m4s"), tracks);
    ASSERT_EQ(got ? "" : got.error().Message(), c.err);
    if (!got) continue;
    // Exact comparison works here because the tick counts were chosen to come out as whole
    // milliseconds.
    EXPECT_EQ(got->startMs, c.want.startMs);
    EXPECT_EQ(got->videoMs, c.want.videoMs);
    EXPECT_EQ(got->audioMs, c.want.audioMs);
    EXPECT_EQ(got->hasAudio, c.want.hasAudio);
    EXPECT_EQ(got->AudioStarved(), c.starved);
  }
}

}  // namespace
}  // namespace orvo::transcode
