/*
 * Runs the devtool binary as a child process and checks its cues and frag commands against the
 * library functions linked into the test. An answer that succeeds is parsed as JSON and compared
 * with what ReadMKVCues, BuildCopyGrid or readFragmentInfo returns for the same file, so agreement
 * between tool and library is pinned rather than fixed times. The media is generated in a
 * temporary folder first. Exit status 1 goes with input that cannot be read, 2 with a wrong
 * command line.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "media_fixtures.h"
#include "temp_dir.h"
#include "transcode/fmp4.h"
#include "transcode/mkv_cues.h"
#include "transcode/segment_grid.h"

namespace {

using orvo::testing::TempDir;
using orvo::testmedia::CaptureCommand;
using orvo::testmedia::Captured;
using orvo::testmedia::RunCommand;
namespace transcode = orvo::transcode;

Captured devtool(std::vector<std::string> args) {
  args.insert(args.begin(), ORVO_DEVTOOL);
  return CaptureCommand(args);
}

// With -nostdin and -y ffmpeg neither reads the terminal nor asks before overwriting, so a run
// cannot stall at a prompt.
int ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y"});
  return RunCommand(args);
}

TEST(DevtoolCues, KeyframesAndGridOfAGeneratedFilm) {
  TempDir t;
  std::string mkv = t.file("film.mkv");
  // The film has 200 frames (8 s at 25 fps), fewer than the -g of 1000, and scene cut detection is
  // off. Key frames after the first therefore come from -force_key_frames alone, here at uneven
  // distances.
  ASSERT_EQ(ffmpeg({"-f",
                    "lavfi",
                    "-i",
                    "testsrc2=s=64x36:r=25:d=8",
                    "-f",
                    "lavfi",
                    "-i",
                    "sine=d=8",
                    "-c:v",
                    "libx264",
                    "-preset",
                    "ultrafast",
                    "-g",
                    "1000",
                    "-sc_threshold",
                    "0",
                    "-force_key_frames",
                    "0,2,4.4,6",
                    "-c:a",
                    "aac",
                    "-shortest",
                    mkv}),
            0);
  auto keyframes = transcode::ReadMKVCues(mkv, 0);
  ASSERT_TRUE(keyframes) << keyframes.error().Message();
  boost::json::array want(keyframes->begin(), keyframes->end());

  // Without --duration-ms the answer still has the grid member, as null.
  Captured plain = devtool({"cues", mkv});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(boost::json::parse(plain.out), (boost::json::object{{"keyframesMs", want}, {"grid", nullptr}}));

  // The wanted key frames stay those read with index 0, although this call passes 1.
  Captured grid = devtool({"cues", mkv, "--video-index", "1", "--duration-ms", "8000"});
  ASSERT_EQ(grid.status, 0) << grid.err;
  auto g = transcode::BuildCopyGrid(*keyframes, 8000);
  ASSERT_TRUE(g);
  boost::json::object wantGrid{{"boundsMs", boost::json::array(g->BoundsMs.begin(), g->BoundsMs.end())},
                               {"durationMs", 8000}};
  EXPECT_EQ(boost::json::parse(grid.out), (boost::json::object{{"keyframesMs", want}, {"grid", wantGrid}}));

  // A duration the keyframes cannot cover gives no grid.
  Captured none = devtool({"cues", mkv, "--duration-ms", "90000"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_TRUE(boost::json::parse(none.out).at("grid").is_null());
}

TEST(DevtoolCues, ReaderErrorsAndBadArguments) {
  TempDir t;
  std::ofstream(t.file("notes.txt")) << "not a film";
  // A reader error leaves stdout empty and puts the message on stderr.
  Captured bad = devtool({"cues", t.file("notes.txt")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "not an EBML/matroska file\n");

  // The test creates no a.mkv, so status 2 instead of 1 shows that the arguments are judged before
  // the file is read.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"cues"},
                                             {"cues", "a.mkv", "--duration-ms"},
                                             {"cues", "a.mkv", "--duration-ms", "6s"},
                                             {"frag", "init.mp4"},
                                             {"nope"}}) {
    Captured c = devtool(args);
    EXPECT_EQ(c.status, 2) << args[0];
    EXPECT_TRUE(c.err.starts_with("usage: orvo-devtool ")) << c.err;
  }
}

TEST(DevtoolFrag, FactsOfHLSSegments) {
  TempDir t;
  ASSERT_EQ(orvo::testmedia::MakeFmp4Rendition(t.path().native(), "testsrc2=s=64x36:r=25:d=5", "sine=d=2"), 0);
  auto tracks = transcode::ReadInitTracks(t.file("init.mp4"));
  ASSERT_TRUE(tracks);
  // Segments are numbered from 0 without gaps, so the first number that has no file ends the loop.
  for (int i = 0; std::filesystem::exists(t.file("seg-" + std::to_string(i) + ".m4s")); ++i) {
    std::string seg = t.file("seg-" + std::to_string(i) + ".m4s");
    auto info = transcode::readFragmentInfo(seg, *tracks);
    ASSERT_TRUE(info);
    Captured c = devtool({"frag", t.file("init.mp4"), seg});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(boost::json::parse(c.out), (boost::json::object{{"startMs", info->startMs},
                                                              {"videoMs", info->videoMs},
                                                              {"audioMs", info->audioMs},
                                                              {"hasAudio", info->hasAudio},
                                                              {"audioStarved", info->AudioStarved()}}))
        << seg;
  }
  // A media segment stands where the init file belongs. The "init: " prefix tells which of the two
  // arguments was refused.
  Captured bad = devtool({"frag", t.file("seg-0.m4s"), t.file("seg-0.m4s")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "init: no moov\n");
}

}  // namespace
