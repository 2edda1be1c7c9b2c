// Poster stills, chapter stills and black-frame measurements on generated media.
#include "analyze/frames.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "media_fixtures.h"
#include "toolrun/process.h"

namespace orvo::analyze {
namespace {

namespace fs = std::filesystem;

// Runs the extraction functions on one generated media set. The set is made by the first suite
// set-up and kept until the process ends, so tests must not change its files; the directory,
// context and runner are new for each test.
class Frames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!media_) media_ = new testmedia::MediaSet();
  }
  // The error text is checked before each test, so a failed generation is reported with its own
  // message and not as a puzzling ffmpeg failure on an empty path.
  void SetUp() override { ASSERT_TRUE(media_->error().empty()) << media_->error(); }

  static inline testmedia::MediaSet* media_ = nullptr;
  orvo::testing::TempDir dir_;
  base::Context ctx_;
  toolrun::Spawner spawner_;
  toolrun::Runner runner_{spawner_, std::nullopt};
};

// A data folder holding "%" and "%d" must reach ffmpeg's image writer as a plain name.
TEST_F(Frames, PostersFromCoverArtAndFromAFrameLandUnderPercentNames) {
  std::string dir = dir_.file("data %d 100%/items/7");
  std::string cover = dir + "/poster.jpg", frame = dir + "/frame.jpg";
  // Stream 3 is the cover picture inside movie.mp4. The -1 in the next call says there is no
  // cover, so a frame of the film is used.
  ASSERT_TRUE(ExtractPoster(runner_, ctx_, "ffmpeg", media_->mp4, 3, 3000, false, cover));
  ASSERT_TRUE(ExtractPoster(runner_, ctx_, "ffmpeg", media_->mp4, -1, 3000, true, frame));
  EXPECT_GT(fs::file_size(cover), 0u);
  EXPECT_GT(fs::file_size(frame), 0u);
  // Only the two images may be there: a leftover temporary file, or a "%d" expanded into a number,
  // would change the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);

  auto bad = ExtractPoster(runner_, ctx_, "ffmpeg", dir_.file("missing.mkv"), -1, 0, false, dir + "/x.jpg");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("ffmpeg poster " + dir_.file("missing.mkv") + ": "), std::string::npos)
      << bad.error().Message();
  EXPECT_FALSE(fs::exists(dir + "/x.jpg"));
}

TEST_F(Frames, ChapterFramesAndTheirFailures) {
  std::string out = dir_.file("chapters/1/0.jpg");
  // A position of -300 lies before the start of the film and must still give an image.
  ASSERT_TRUE(ExtractChapterFrame(runner_, ctx_, "ffmpeg", media_->mp4, -300, 160, false, out));
  EXPECT_GT(fs::file_size(out), 0u);

  std::string beyond = dir_.file("chapters/1/9.jpg");
  // The film lasts 3000 ms, so a seek to 60000 finds no frame. The message names the position and
  // the target must not exist afterwards.
  auto r = ExtractChapterFrame(runner_, ctx_, "ffmpeg", media_->mp4, 60000, 160, false, beyond);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("@60000: no image written"), std::string::npos) << r.error().Message();
  EXPECT_FALSE(fs::exists(beyond));

  base::Context cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  r = ExtractChapterFrame(runner_, cancelled, "ffmpeg", media_->mp4, 0, 160, false, beyond);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled)) << r.error().Message();
  // A cancellation comes back bare, without the tool and file that prefix the other failures.
  EXPECT_EQ(r.error().Message(), "context canceled");
}

TEST_F(Frames, BlackFramesOfAWindow) {
  // One second from 1000 ms at 25 frames a second holds about 25 frames, so 20 is a loose floor.
  // Times are seconds on the film's own clock, hence a first frame at 1.0 or later.
  auto frames = BlackFrames(runner_, ctx_, "ffmpeg", media_->mp4, 1000, 1000, false, false);
  ASSERT_TRUE(frames) << frames.error().Message();
  ASSERT_GE(frames->size(), 20u);
  EXPECT_GE(frames->front().T, 1.0);
  EXPECT_LT(frames->back().T, 2.1);
  EXPECT_LT(frames->front().PBlack, 50);  // a test pattern is not black
  EXPECT_NEAR(MedianGap(*frames), 0.04, 0.001);

  auto keys = BlackFrames(runner_, ctx_, "ffmpeg", media_->mp4, 0, 3000, true, false);
  ASSERT_TRUE(keys) << keys.error().Message();
  ASSERT_FALSE(keys->empty());
  EXPECT_TRUE(keys->front().Keyframe);

  auto missing = BlackFrames(runner_, ctx_, "ffmpeg", dir_.file("none.mkv"), 0, 1000, false, false);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("ffmpeg blackframe "), std::string::npos);
}

TEST(ParseBlackFrames, LinesTimesAndOrder) {
  // The lines are out of order on purpose: the result is sorted by time. A line without a type
  // counts as no key frame, while the unreadable time 1.2.3 and the line without the filter's
  // bracketed prefix are dropped.
  std::string out =
      "[Parsed_blackframe_0 @ 0x55d1] frame:2 pblack:97 pts:2048 t:0.080000 type:P last_keyframe:0\n"
      "[Parsed_blackframe_0 @ 0x55d1] frame:1 pblack:100 pts:1024 t:0.040000 type:I last_keyframe:0\n"
      "[Parsed_blackframe_0 @ 0x55d1] frame:3 pblack:12 pts:-5 t:0.120000\n"
      "[Parsed_blackframe_0 @ 0x55d1] frame:4 pblack:12 pts:3 t:1.2.3\n"
      "frame:5 pblack:1 pts:3 t:0.5\n";
  // The offset is in seconds and is added to each time, so 0.04 becomes 3000.04.
  std::vector<BlackFrame> got = parseBlackFrames(out, 3000);
  std::vector<BlackFrame> want{{3000.04, 100, true}, {3000.08, 97, false}, {3000.12, 12, false}};
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(got[i].T, want[i].T, 1e-9) << i;
    EXPECT_EQ(got[i].PBlack, want[i].PBlack) << i;
    EXPECT_EQ(got[i].Keyframe, want[i].Keyframe) << i;
  }
}

TEST(MedianGap, UpperMiddleOfTheSortedGaps) {
  auto at = [](std::vector<double> ts) {
    std::vector<BlackFrame> f;
    for (double t : ts) f.push_back({t, 0, false});
    return f;
  };
  // The times 0, 1, 3, 6 have the gaps 1, 2, 3 with 2 in the middle. The times 0, 1, 3 have only 1
  // and 2, and the upper one is taken. A single frame has no gap and gives 0.
  EXPECT_EQ(MedianGap(at({0, 1, 3, 6})), 2);
  EXPECT_EQ(MedianGap(at({0, 1, 3})), 2);
  EXPECT_EQ(MedianGap(at({5})), 0);
  // The milliseconds are padded to three digits: 61005 is 61 seconds and 5 ms, which without
  // padding would read as 61.5.
  EXPECT_EQ(SecondsText(61005), "61.005");
  EXPECT_EQ(SecondsText(0), "0.000");
  EXPECT_EQ(SecondsText(1500), "1.500");
}

}  // namespace
}  // namespace orvo::analyze
