#include "watchsync/uploader.h"

#include <thread>

#include "capture_log.h"
#include "eventually.h"
#include "manual_timer.h"
#include "watch_fixture.h"

namespace orvo::watchsync {
namespace {

class UploaderTest : public WatchTest {
 protected:
  // The uploader is tied to the fixture's wake_, which a case can notify to cut its idle wait
  // short. The post callback uses the fixture's client, so the uploader must not outlive the test.
  Uploader uploader(const base::Logger& log, base::Timer& timer = base::SteadyTimer()) {
    return Uploader(
        *st_,
        [this](const base::Context& ctx, const std::vector<cloud::WatchEvent>& ev) {
          return cloud::PostWatchEvents(ctx, *client_, ev);
        },
        log, wake_, timer);
  }
  void watchAll(int n) {
    for (int i = 1; i <= n; ++i) ASSERT_TRUE(st_->SetWatched(ctx_, "u1", i, true));
  }
  std::size_t posts() const { return cloud_.requests("/v1/servers/" + id_.serverID + "/watch-events").size(); }
  int64_t stillPending() { return scalar("SELECT count(*) FROM user_item_state WHERE sync_pending != 0"); }

  base::Wake wake_;
};

TEST_F(UploaderTest, UploadsPendingRowsAndClearsWhatTheCloudTook) {
  films(3);
  watchAll(2);
  ASSERT_TRUE(st_->SetRating(ctx_, "u1", 3, 8.0));
  auto up = uploader(base::DefaultLogger());
  ASSERT_TRUE(up.Drain(ctx_));
  auto taken = cloud_.watchEvents(id_.serverID);
  ASSERT_EQ(taken.size(), 3u);
  // Only the kinds and their number matter here; a multiset leaves the order of the rows open.
  std::multiset<std::string> kinds;
  for (const auto& e : taken) kinds.insert(std::string(e.at("event").as_string()));
  EXPECT_EQ(kinds, (std::multiset<std::string>{"rate", "scrobble", "scrobble"}));
  EXPECT_EQ(stillPending(), 0);
  EXPECT_EQ(posts(), 1u);
  // Nothing left: no further post.
  ASSERT_TRUE(up.Drain(ctx_));
  EXPECT_EQ(posts(), 1u);
}

TEST_F(UploaderTest, AFullFetchIsFollowedByAnother) {
  films(201);
  watchAll(201);
  ASSERT_TRUE(uploader(base::DefaultLogger()).Drain(ctx_));
  EXPECT_EQ(posts(), 2u);  // 200 rows, then the one left
  EXPECT_EQ(cloud_.watchEvents(id_.serverID).size(), 201u);
  EXPECT_EQ(stillPending(), 0);
}

TEST_F(UploaderTest, FailuresKeepRowsPendingAndBackOff) {
  struct Case {
    int status;
    int level;
    const char* message;
  } cases[] = {{422, base::level::Error, "watch-state upload rejected — contract mismatch"},
               {429, base::level::Warn, "watch-state upload failed"}};
  films(1);
  watchAll(1);
  for (const Case& c : cases) {
    // The fault must be in place before the thread starts, because Run makes its first attempt
    // without waiting.
    cloud_.fault({.path = "/v1/servers/" + id_.serverID + "/watch-events", .status = c.status});
    auto [capture, log] = testing::CaptureLogger();
    testing::ManualTimer timer;
    auto up = uploader(log, timer);
    base::Context ctx = base::Context().WithCancel();
    std::thread run([&] { up.Run(ctx); });
    // The first failure leads to a wait of 30 seconds and the second to one of 60. Passing both
    // deadlines triggers the second and third attempts.
    EXPECT_EQ(timer.advanceToNextDeadline(), std::chrono::seconds(30)) << c.status;
    EXPECT_EQ(timer.advanceToNextDeadline(), std::chrono::seconds(60)) << c.status;
    // Waits until Run is asleep again, so the third attempt has ended and its log record can be
    // counted.
    EXPECT_TRUE(timer.awaitWaiters());
    auto failed = capture->starting(c.message);
    ASSERT_EQ(failed.size(), 3u) << c.status;
    EXPECT_EQ(failed[0].level, c.level);
    EXPECT_EQ(stillPending(), 1);

    cloud_.clearFaults();
    timer.advanceToNextDeadline();
    EXPECT_TRUE(timer.awaitWaiters());
    EXPECT_TRUE(capture->contains("watch-state upload recovered"));
    EXPECT_EQ(stillPending(), 0);
    ctx.Cancel();
    run.join();
    // The upload above cleared the row, so the next round needs a new change. The film is already
    // watched after the 422 round, hence it's set to unwatched to make it pending again.
    ASSERT_TRUE(st_->SetWatched(ctx_, "u1", 1, c.status == 422 ? false : true));
  }
}

TEST_F(UploaderTest, AWakeUploadsTwoSecondsLater) {
  films(1);
  // Connects the store to the uploader: a watch change calls this, and the notification wakes Run
  // from its idle wait.
  st_->SetWatchDirty([this] { wake_.Notify(); });
  testing::ManualTimer timer;
  auto up = uploader(base::DefaultLogger(), timer);
  base::Context ctx = base::Context().WithCancel();
  std::thread run([&] { up.Run(ctx); });
  EXPECT_TRUE(timer.awaitWaiters());
  EXPECT_EQ(timer.nextDeadline(), std::chrono::seconds(60));
  watchAll(1);
  // The uploader's thread handles the wake on its own time, so the shorter deadline has to be
  // polled for.
  EXPECT_TRUE(testing::Eventually([&] { return timer.nextDeadline() == std::chrono::seconds(2); }));
  timer.advance(std::chrono::seconds(2));
  EXPECT_TRUE(testing::Eventually([&] { return stillPending() == 0; }));
  EXPECT_EQ(posts(), 1u);
  // Cancel before joining: Run waits on a timer that nobody advances any more, so the join would
  // otherwise hang.
  ctx.Cancel();
  run.join();
}

}  // namespace
}  // namespace orvo::watchsync
