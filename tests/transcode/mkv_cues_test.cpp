#include "transcode/mkv_cues.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <sstream>

#include "ebml_builder.h"
#include "media_fixtures.h"
#include "temp_dir.h"

namespace orvo::transcode {
namespace {

using namespace testing::ebml;
using testing::TempDir;
using testing::ebml::Info;  // not the session snapshot of the same name
using testmedia::CommandOutput;
using testmedia::RunCommand;

std::string errorOf(const base::Result<std::vector<int64_t>>& r) { return r ? "" : r.error().Message(); }

// Keyframe times of the first video stream as ffprobe lists them, in ms.
std::vector<int64_t> ffprobeKeyframes(const std::string& path) {
  auto out = CommandOutput({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "packet=pts_time,flags", "-of", "csv=p=0", path});
  std::vector<int64_t> times;
  if (!out) return times;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    auto comma = line.find(',');
    if (comma == std::string::npos || line.compare(comma + 1, 1, "K") != 0) continue;
    times.push_back(std::llround(std::stod(line.substr(0, comma)) * 1000));
  }
  return times;
}

int ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y"});
  return RunCommand(args);
}

TEST(ReadMKVCues, KeyframesOfGeneratedFilesEqualFfprobes) {
  TempDir t;
  const std::vector<std::string> video = {"-f", "lavfi", "-i", "testsrc2=s=64x36:r=25:d=12"};
  const std::vector<std::string> x264 = {
      "-c:v", "libx264",       "-preset", "ultrafast",         "-g",
      "1000", "-sc_threshold", "0",       "-force_key_frames", "0,1.5,2.2,5,7.72,9,11.96"};
  auto args = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  ASSERT_EQ(ffmpeg(args({video, x264, {t.file("video.mkv")}})), 0);
  ASSERT_EQ(
      ffmpeg(args({video, {"-f", "lavfi", "-i", "sine=d=12"}, x264, {"-c:a", "aac", "-shortest", t.file("av.mkv")}})),
      0);
  // Room reserved up front puts the Cues before the first Cluster.
  ASSERT_EQ(ffmpeg({"-i", t.file("av.mkv"), "-c", "copy", "-reserve_index_space", "8192", t.file("front.mkv")}), 0);

  for (std::string name : {"video.mkv", "av.mkv", "front.mkv"}) {
    SCOPED_TRACE(name);
    auto want = ffprobeKeyframes(t.file(name));
    ASSERT_EQ(want.size(), 7u);
    auto got = ReadMKVCues(t.file(name), 0);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want);
  }
}

TEST(ReadMKVCues, CuesBeforeClustersAreReadInTheScan) {
  TempDir t;
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x36:r=25:d=4", "-c:v", "libx264", "-preset", "ultrafast",
                    "-force_key_frames", "0,2", "-reserve_index_space", "4096", t.file("front.mkv")}),
            0);
  // Met before the first Cluster, the Cues are read in the scan and the SeekHead's entry for
  // them stays unused.
  auto file = FileReaderAt::Open(t.file("front.mkv"));
  ASSERT_TRUE(file);
  auto meta = parseMKVMeta(*file, *file->size());
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_TRUE(meta->haveCues);
  EXPECT_EQ(meta->cues.size(), 2u);
  EXPECT_TRUE(meta->seeks.contains(Cues));
}

TEST(ReadMKVCues, NonMatroskaFilesAreRefused) {
  TempDir t;
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x36:r=25:d=1", "-c:v", "libx264", "-preset", "ultrafast",
                    t.file("a.mp4")}),
            0);
  ASSERT_EQ(ffmpeg({"-i", t.file("a.mp4"), "-c", "copy", "-f", "mpegts", t.file("a.ts")}), 0);
  writeFile(t.file("empty"), "");
  writeFile(t.file("text"), "hello, world\n");
  for (std::string name : {"a.mp4", "a.ts", "empty", "text"})
    EXPECT_EQ(errorOf(ReadMKVCues(t.file(name), 0)), std::string(errNotMatroska.text)) << name;
  EXPECT_EQ(errorOf(ReadMKVCues(t.file("missing.mkv"), 0)),
            "mkv cues: open " + t.file("missing.mkv") + ": No such file or directory");
}

// A Segment of known size holding the given top-level elements.
std::string file(const std::string& segmentBody) { return header() + element(Segment, segmentBody); }

const std::string kInfo = element(Info, uintElement(TimestampScale, 1'000'000));
const std::string kTracks = element(Tracks, track(1, 2) + track(2, 1));  // audio 1, video 2
const std::string kCluster = element(Cluster, uintElement(0xE7, 0) + std::string(64, '\0'));

TEST(ReadMKVCues, HandBuiltFiles) {
  TempDir t;
  const std::string cues = element(
      Cues, cuePoint(0, {2}) + cuePoint(1001, {1, 2}) + cuePoint(1001, {2}) + cuePoint(500, {1}) + cuePoint(3000, {2}));
  const std::string hundredMicro = element(Info, uintElement(TimestampScale, 100'000));
  // Offsets of elements after a SeekHead of n entries at the Segment's start.
  auto afterSeek = [](std::size_t n, const std::string& before) {
    return seekHead(std::vector<std::pair<uint64_t, uint64_t>>(n, {Cues, 0})).size() + before.size();
  };

  // Cues after the Clusters, found through the SeekHead.
  std::string prefix = kInfo + kTracks + kCluster;
  std::string cuesAfter = file(seekHead({{Cues, afterSeek(1, prefix)}}) + prefix + cues);
  // Tracks and Info after the Clusters too.
  std::string lateMeta = file(seekHead({{Cues, afterSeek(3, kCluster)},
                                        {Tracks, afterSeek(3, kCluster + cues)},
                                        {Info, afterSeek(3, kCluster + cues + kTracks)}}) +
                              kCluster + cues + kTracks + hundredMicro);
  // A SeekHead pointing at a second SeekHead after the Clusters, which holds the Cues entry.
  std::string second = kInfo + kTracks + kCluster;
  std::string chained = file(seekHead({{SeekHead, afterSeek(1, second)}}) + second +
                             seekHead({{Cues, afterSeek(1, second) + seekHead({{Cues, 0}}).size()}}) + cues);
  // The Segment and a Cluster of unknown size: the scan stops at the Cluster, the SeekHead
  // reaches to the end of the file.
  std::string unknownPrefix = kInfo + kTracks + elementSized(Cluster, kUnknown, uintElement(0xE7, 0));
  std::string unknownSegment =
      header() +
      elementSized(Segment, kUnknown, seekHead({{Cues, afterSeek(1, unknownPrefix)}}) + unknownPrefix + cues);
  // The SeekHead's Cues entry aims at the Tracks.
  std::string wrongSeek = file(seekHead({{Cues, afterSeek(1, kInfo)}}) + kInfo + kTracks + kCluster + cues);
  // The third cue point's track positions break after its time; the second's time is missing.
  std::string damagedPoint = element(
      Cues, cuePoint(0, {2}) + element(CuePoint, element(CueTrackPositions, uintElement(CueTrack, 2))) +
                element(CuePoint, uintElement(CueTime, 2000) + element(CueTrackPositions, uintElement(CueTrack, 2)) +
                                      elementSized(CueTrackPositions, 40, uintElement(CueTrack, 1))));
  // A cue point that runs past the end of the Cues.
  std::string brokenCues =
      elementSized(Cues, cuePoint(0, {2}).size() + 6, cuePoint(0, {2}) + idBytes(CuePoint) + "\x85\x01\x02\x03\x04");

  // An empty EBML header, a Segment of unknown size and a SeekHead whose Cues entry lies at
  // 2^63 - 1: the offset from the Segment's start would not fit 64 bits.
  const std::string farSeek(
      "\x1a\x45\xdf\xa3\x80\x18\x53\x80\x67\xff\x11\x4d\x9b\x74\x95\x4d\xbb\x92\x53\xab\x84\x1c\x53\xbb\x6b"
      "\x53\xac\x88\x7f\xff\xff\xff\xff\xff\xff\xff",
      36);

  struct Case {
    std::string name, bytes;
    int videoIndex;
    std::vector<int64_t> want;
    std::string err;
  } cases[] = {
      {"cues before clusters", file(kInfo + kTracks + cues + kCluster), 1, {0, 1001, 3000}, ""},
      {"cues after clusters", cuesAfter, 1, {0, 1001, 3000}, ""},
      {"tracks and info after clusters", lateMeta, 1, {0, 100, 300}, ""},
      {"chained seek heads", chained, 1, {0, 1001, 3000}, ""},
      {"unknown sizes", unknownSegment, 1, {0, 1001, 3000}, ""},
      {"index on an audio track", file(kInfo + kTracks + cues), 0, {0, 1001, 3000}, ""},
      {"index past the tracks", file(kInfo + kTracks + cues), 7, {0, 1001, 3000}, ""},
      {"scale 100000: 15 ticks round to 2 ms",
       file(hundredMicro + kTracks + element(Cues, cuePoint(15, {2}) + cuePoint(14, {2}))),
       1,
       {1, 2},
       ""},
      {"damaged cue point", file(kTracks + damagedPoint), 1, {0, 2000}, ""},
      {"damaged cues", file(kTracks + brokenCues), 1, {}, "mkv cues damaged: mkv child 0xBB truncated"},
      {"wrong seek target", wrongSeek, 1, {}, "mkv cues: mkv seek target 0x1654AE6B is not 0x1C53BB6B"},
      {"unbounded cues",
       file(kTracks + elementSized(Cues, kUnknown, cuePoint(0, {2}))),
       1,
       {},
       "mkv cues: mkv element 0x1C53BB6B oversized/unbounded (72057594037927935)"},
      // A Cues entry that points past the file is no index at all.
      {"seek entry near 2^63", farSeek, 1, {}, std::string(errNoVideoTrack.text)},
      {"seek entry near 2^63 with tracks",
       file(kTracks + seekHead({{Cues, uint64_t(INT64_MAX)}})),
       1,
       {},
       std::string(errNoCues.text)},
      {"seek entry past the end",
       file(kTracks + seekHead({{Cues, uint64_t(1) << 40}})),
       1,
       {},
       std::string(errNoCues.text)},
      {"audio cues only", file(kTracks + element(Cues, cuePoint(0, {1}))), 1, {}, std::string(errNoCues.text)},
      {"empty cues", file(kTracks + element(Cues)), 1, {}, std::string(errNoCues.text)},
      {"no cues", file(kInfo + kTracks + kCluster), 1, {}, std::string(errNoCues.text)},
      {"audio tracks only", file(element(Tracks, track(1, 2)) + cues), 0, {}, std::string(errNoVideoTrack.text)},
      {"segment past the end",
       header() + elementSized(Segment, 4096, kTracks + cues),
       1,
       {},
       std::string(errNotMatroska.text)},
      {"segment missing", header() + kTracks, 1, {}, std::string(errNotMatroska.text)},
      {"header of unknown size",
       elementSized(EBML, kUnknown) + element(Segment, kTracks + cues),
       1,
       {},
       std::string(errNotMatroska.text)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(t.file("x.mkv"), c.bytes);
    auto got = ReadMKVCues(t.file("x.mkv"), c.videoIndex);
    EXPECT_EQ(errorOf(got), c.err);
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ReadMKVCues, OversizedElementsAreNotRead) {
  TempDir t;
  // Sparse files: the declared sizes fit the file, but no body is ever read.
  struct Case {
    std::string name, bytes;
    int64_t fileSize;
    std::string err;
  } cases[] = {
      {"header over 1 MiB", elementSized(EBML, (1 << 20) + 1), (1 << 20) + 64, std::string(errNotMatroska.text)},
      {"cues over 64 MiB", header() + elementSized(Segment, kUnknown, kTracks + elementSized(Cues, (64 << 20) + 1)),
       (64 << 20) + 4096, "mkv cues: mkv element 0x1C53BB6B oversized/unbounded (67108865)"},
      // An oversized Tracks element is skipped; the Cues after it still need a video track.
      {"tracks over 8 MiB", header() + elementSized(Segment, kUnknown, elementSized(Tracks, (8 << 20) + 1)),
       (8 << 20) + 4096, std::string(errNoVideoTrack.text)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(t.file("big.mkv"), c.bytes);
    ASSERT_EQ(::truncate(t.file("big.mkv").c_str(), c.fileSize), 0);
    EXPECT_EQ(errorOf(ReadMKVCues(t.file("big.mkv"), 0)), c.err);
  }
}

}  // namespace
}  // namespace orvo::transcode
