/*
 * Checks how preview sheets are cut from a video and how a part's asset files are named, counted
 * and removed. The plain tests feed path, parsing, counting and time-limit functions with fixed
 * cases. Those on the shared fixture hand a process runner to the generator: some use real ffmpeg,
 * others a sleeping shell script in its place, so that limits, stalls and cancellation show within
 * a fraction of a second. Results are judged by the returned count or error, the files on disk,
 * the reported times and the captured log.
 */
#include "analyze/tiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "analyze/part_assets.h"
#include "capture_log.h"
#include "input_limits_text.h"
#include "media_fixtures.h"

using namespace orvo;
using namespace orvo::analyze;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

namespace fs = std::filesystem;

// Creates no folders and reports no failure, so the parent folder must exist before the call.
void touch(const std::string& path) { std::ofstream(path) << "x"; }

// Width and height from a JPEG's start-of-frame segment; {0, 0} when there is none.
std::pair<int, int> jpegSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), {});
  // Without the unsigned cast, a byte of 0xFF could come out as -1 where char is signed, and the
  // marker test and the shifts would go wrong.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  // Skips the two-byte start-of-image marker, which has no length field.
  std::size_t i = 2;
  // The furthest byte read in the loop is i + 8, so this bound keeps reads inside the data, and a
  // truncated or one-byte file ends in {0, 0}.
  while (i + 9 < b.size()) {
    if (byte(i) != 0xFF) return {0, 0};
    unsigned marker = byte(i + 1);
    std::size_t len = (byte(i + 2) << 8) | byte(i + 3);
    // The frame header stores height before width, each high byte first: 00 48 then 01 00 gives
    // {256, 72}.
    if (marker >= 0xC0 && marker <= 0xC3) return {(byte(i + 7) << 8) | byte(i + 8), (byte(i + 5) << 8) | byte(i + 6)};
    // A segment's length counts its own two bytes but not the marker's two, so a length of 16 puts
    // the next marker at i + 18.
    i += 2 + len;
  }
  return {0, 0};
}

// Members are built in the order they stand here: the runner takes the spawner and the captured
// logger, so both must stay above it.
struct TilesTest : ::testing::Test {
  toolrun::Spawner spawner;
  std::pair<std::shared_ptr<orvo::testing::CaptureLog>, base::Logger> cap = orvo::testing::CaptureLogger();
  toolrun::Runner runner{spawner, cap.second};
  orvo::testing::TempDir dir;

  // A 30 s test picture, 160x90 at 5 fps.
  std::string clip() {
    // Returns an empty path when ffmpeg fails, so a caller has to check for that before using the
    // clip.
    std::string path = dir.file("clip.mp4");
    int rc = testmedia::RunCommand({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                    "testsrc=duration=30:size=160x90:rate=5", "-c:v", "mpeg4", path});
    return rc == 0 ? path : "";
  }
};

TEST(PartAssets, FixedPlaces) {
  EXPECT_EQ(PreviewsDir("/data/assets", 42), "/data/assets/previews/42");
  EXPECT_EQ(ChaptersDir("/data/assets", 42), "/data/assets/chapters/42");
  EXPECT_EQ(FingerprintPath("/data/cache", 42, "credits"), "/data/cache/fingerprints/42-credits.fp");
}

TEST(PartAssets, RemovePartAssetsTakesEverythingOfThePartOnly) {
  orvo::testing::TempDir d;
  std::string assets = d.file("assets"), cache = d.file("cache");
  // Part 7 gets finished and ".tmp" folders, each with a file inside, so removal has to cope with
  // folders that are not empty. Part 8 is the neighbour that must survive.
  for (const auto& f : {PreviewsDir(assets, 7), PreviewsDir(assets, 7) + ".tmp", ChaptersDir(assets, 7),
                        ChaptersDir(assets, 7) + ".tmp", PreviewsDir(assets, 8)}) {
    fs::create_directories(f);
    touch(f + "/tile-0.jpg");
  }
  fs::create_directories(cache + "/fingerprints");
  for (const auto& kind : {"intro", "credits"}) touch(FingerprintPath(cache, 7, kind));
  touch(FingerprintPath(cache, 8, "intro"));

  RemovePartAssets(assets, cache, 7);
  RemovePartAssets(assets, cache, 99);  // never had assets: nothing happens, nothing reported

  EXPECT_FALSE(fs::exists(PreviewsDir(assets, 7)));
  EXPECT_FALSE(fs::exists(PreviewsDir(assets, 7) + ".tmp"));
  EXPECT_FALSE(fs::exists(ChaptersDir(assets, 7)));
  EXPECT_FALSE(fs::exists(ChaptersDir(assets, 7) + ".tmp"));
  EXPECT_FALSE(fs::exists(FingerprintPath(cache, 7, "intro")));
  EXPECT_FALSE(fs::exists(FingerprintPath(cache, 7, "credits")));
  EXPECT_TRUE(fs::exists(PreviewsDir(assets, 8) + "/tile-0.jpg"));
  EXPECT_TRUE(fs::exists(FingerprintPath(cache, 8, "intro")));
}

TEST(Tiles, ParseShowinfoTime) {
  struct Case {
    std::string line;
    std::optional<double> want;
  };
  // The wanted values pin the edges: a negative time and a missing pts still parse, while a second
  // decimal point, a leading space or another component's prefix gives nullopt, not 0.
  const Case cases[] = {
      {"[Parsed_showinfo_1 @ 0x55d0c8] n:   3 pts:  30720 pts_time:2.5 duration: 512 fmt:yuv420p", 2.5},
      {"[Parsed_showinfo_12 @ 0xabc] n:0 pts:0 pts_time:0", 0.0},
      {"[Parsed_showinfo_1 @ 0x1] n:1 pts:-512 pts_time:-0.04 pos:1", -0.04},
      {"[Parsed_showinfo_1 @ 0x1] n:1 pts:NOPTS pts_time:12", 12.0},
      {"[Parsed_showinfo_1 @ 0x1] config in time_base: 1/12800, frame_rate: 25/1", std::nullopt},
      {"[Parsed_showinfo_1 @ 0x1] n:1 pts:5 pts_time:1.2.3", std::nullopt},
      {" [Parsed_showinfo_1 @ 0x1] n:1 pts:5 pts_time:1", std::nullopt},
      {"[mjpeg @ 0x1] n:1 pts:5 pts_time:1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseShowinfoTime(c.line), c.want) << c.line;
}

TEST(Tiles, CountTilesStopsAtTheFirstGap) {
  struct Case {
    std::vector<std::string> files;
    int want;
  };
  // Counting goes by number from 0: with 0, 1, 2 and 10 present, tile 3 is missing and the answer
  // is 3. Names without a plain number or with another extension do not count.
  const Case cases[] = {
      {{"tile-0.jpg", "tile-1.jpg", "tile-3.jpg"}, 2},
      {{"tile-1.jpg"}, 0},
      {{"tile-0.jpg", "notes.txt"}, 1},
      {{"tile-0.jpg", "tile-x.jpg", "tile-.jpg", "tile--1.jpg", "tile-1.png"}, 1},
      {{"tile-2.jpg", "tile-10.jpg", "tile-0.jpg", "tile-1.jpg"}, 3},
      {{}, 0},
  };
  for (const auto& c : cases) {
    orvo::testing::TempDir d;
    for (const auto& f : c.files) touch(d.file(f));
    auto n = CountTiles(d.path().native());
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, c.want) << ::testing::PrintToString(c.files);
  }
  // A folder that cannot be read is an error, unlike an empty one, which counts as 0.
  EXPECT_FALSE(CountTiles("/nonexistent/orvo-tiles"));
}

// The expected values fit ten minutes plus three times the duration: one minute gives 10 + 3 = 13
// min, two hours give 6 h 10 min. An unknown duration, zero or negative, gets a flat 4 h.
TEST(Tiles, TimeLimitFollowsTheDuration) {
  EXPECT_EQ(TilesTimeLimit(0), 4h);
  EXPECT_EQ(TilesTimeLimit(-5), 4h);
  EXPECT_EQ(TilesTimeLimit(60'000), 13min);
  EXPECT_EQ(TilesTimeLimit(2 * 3'600'000), 6h + 10min);
}

TEST_F(TilesTest, BadSpecFailsBeforeAnyFolderIsMade) {
  std::string out = dir.file("out");
  // The input does not exist either, so getting the spec's message shows that the zero column
  // count is noticed first.
  auto r = GenerateTiles(runner, base::Context(), "ffmpeg", "/none.mkv", 0, out, std::nullopt,
                         TileSpec{10000, 320, 0, 10, 5}, false, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid tile spec {IntervalMs:10000 Width:320 Cols:0 Rows:10 Quality:5}");
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(TilesTest, SheetsOfAThirtySecondClip) {
  std::string input = clip();
  ASSERT_FALSE(input.empty()) << "ffmpeg could not make the test clip";
  // A data folder holding "%" must not be read as a number pattern.
  std::string out = dir.file("data%d 100%/previews/3.tmp");
  std::vector<double> times;
  // The spec reads interval in ms, thumbnail width, columns, rows and quality. Height follows the
  // picture's shape: 64 * 90 / 160 = 36.
  auto n = GenerateTiles(runner, base::Context(), "ffmpeg", input, 30'000, out, std::nullopt,
                         TileSpec{2000, 64, 4, 2, 5}, false, [&](double t) { times.push_back(t); });
  ASSERT_TRUE(n) << n.error().Message();
  // One thumbnail every 2 s of 30 s: 15, eight to a sheet.
  EXPECT_EQ(*n, 2);
  ASSERT_GE(times.size(), 15u);
  EXPECT_LE(times.size(), 16u);
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  EXPECT_NEAR(times.front(), 0.0, 1.0);
  // Thumbnail 15 belongs at 14 * 2 = 28 s; the tolerance of one interval leaves room for one more
  // or one fewer.
  EXPECT_NEAR(times.back(), 28.0, 2.0);

  // Each sheet is 4 thumbnails of 64x36 wide and 2 high; the last one is padded to the grid.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(jpegSize(out + "/tile-" + std::to_string(i) + ".jpg"), std::make_pair(256, 72));
  EXPECT_FALSE(fs::exists(out + "/tile-2.jpg"));
  // Has to come before the second run below, since the captured log covers the whole test.
  EXPECT_TRUE(cap.first->starting("Jobs: running ffmpeg").size() == 1);

  // Without a progress callback the same sheets come out.
  std::string plain = dir.file("plain");
  auto again = GenerateTiles(runner, base::Context(), "ffmpeg", input, 30'000, plain, std::nullopt,
                             TileSpec{2000, 64, 4, 2, 5}, false, nullptr);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, 2);
}

TEST_F(TilesTest, FailingRunQuotesTheToolOutput) {
  std::string input = dir.file("not-media.mkv");
  touch(input);
  auto r = GenerateTiles(runner, base::Context(), "ffmpeg", input, 0, dir.file("out"), std::nullopt,
                         TileSpec{10000, 64, 2, 2, 5}, false, nullptr);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("ffmpeg tiles " + input + ": exit status "));
  EXPECT_THAT(r.error().Message(), HasSubstr("(")) << "the tool's output is quoted";
}

// A stand-in ffmpeg that never ends.
std::string hangingTool(const orvo::testing::TempDir& d) {
  std::string path = d.file("ffmpeg-hangs");
  // The exec turns the shell into the sleep itself, so ending the started process leaves no child
  // behind. The temporary stream closes at the end of this statement; Linux refuses to run a file
  // still open for writing.
  std::ofstream(path) << "#!/bin/sh\nexec sleep 600\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST_F(TilesTest, HungToolEndsAtTheTimeLimitAsAFailure) {
  auto start = std::chrono::steady_clock::now();
  auto r = GenerateTilesWithin(runner, base::Context(), hangingTool(dir), "/in.mkv", 300ms, dir.file("out"),
                               std::nullopt, TileSpec{10000, 64, 2, 2, 5}, false, nullptr);
  ASSERT_FALSE(r);
  // Far above the 300 ms limit to allow for a slow machine, yet far below the script's 600 s, so
  // passing means the tool was cut off.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_THAT(r.error().Message(), StartsWith("ffmpeg tiles /in.mkv: no end within the time limit of 300ms"));
  // A failure, not a stop: the job must not read it as its own cancellation.
  EXPECT_FALSE(r.error().Is(base::ErrDeadlineExceeded));
  EXPECT_FALSE(r.error().Is(base::ErrCanceled));
}

TEST_F(TilesTest, NoThumbnailForTheStallLimitEndsTheRunAsAFailure) {
  // A stand-in that records its arguments and then takes no thumbnail at all.
  std::string tool = dir.file("ffmpeg-stalls");
  std::ofstream(tool) << "#!/bin/sh\necho \"$@\" > \"$0.args\"\nexec sleep 600\n";
  fs::permissions(tool, fs::perms::owner_all);
  // With an hour as the overall limit, only the last argument, the 300 ms stall limit, can end
  // this run in time.
  auto r = GenerateTilesWithin(
      runner, base::Context(), tool, "/in.mkv", std::chrono::hours(1), dir.file("out"), std::nullopt,
      TileSpec{10000, 64, 2, 2, 5}, false, [](double) {}, 300ms);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("ffmpeg tiles /in.mkv: no thumbnail for 300ms"));
  EXPECT_FALSE(r.error().Is(base::ErrCanceled));
  std::ifstream in(tool + ".args");
  std::string args((std::istreambuf_iterator<char>(in)), {});
  // The script joined its arguments with spaces, so their order is checked too: options that apply
  // to the input must stand before -i. In ffmpeg, capital V leaves out attached pictures such as
  // cover art.
  EXPECT_THAT(args, HasSubstr("-skip_frame nokey " + orvo::testing::InputLimitsText(toolrun::InputKind::Media) +
                              " -i /in.mkv -map 0:V:0"))
      << "key frames only, of the file read as a media container alone";
}

TEST_F(TilesTest, CallerCancellationComesBackAsTheContextError) {
  // Here the deadline belongs to the caller's context, so the error must keep its identity,
  // whereas the generator's own limit above must not look like one.
  base::Context ctx = base::Context().WithTimeout(300ms);
  auto r = GenerateTiles(runner, ctx, hangingTool(dir), "/in.mkv", 30'000, dir.file("out"), std::nullopt,
                         TileSpec{10000, 64, 2, 2, 5}, false, [](double) {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded)) << r.error().Message();
}

}  // namespace
