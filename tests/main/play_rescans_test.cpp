// The scans that plays ask for, on a clock the test moves.
#include "main/play_rescans.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "capture_log.h"
#include "context_task.h"
#include "eventually.h"
#include "manual_timer.h"

namespace orvo::cmd {
namespace {

using namespace std::chrono_literals;

// Records the scans queued, as "library subtree (reason)".
class RecordingQueue : public libwatch::Enqueuer {
 public:
  int Enqueue(int64_t libraryID, std::string_view subtree, std::string_view reason) override {
    std::lock_guard lock(mu_);
    calls_.push_back(std::to_string(libraryID) + " " + std::string(subtree) + " (" + std::string(reason) + ")");
    return 0;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Presses of one folder share one scan, queued the quiet time after the first of them however
// many follow; every folder of every library has its own; a press after its scan was queued asks
// for the next one.
TEST(PlayRescans, PressesOfAFolderShareOneScanQueuedTheQuietTimeAfterTheFirst) {
  RecordingQueue queue;
  orvo::testing::ManualTimer timer;
  auto [capture, log] = orvo::testing::CaptureLogger();
  PlayRescans rescans(queue, log, 30s, timer);
  orvo::testing::ContextTask run([&](const base::Context& ctx) { rescans.Run(ctx); });
  auto nextIn = [&](auto d) { return orvo::testing::Eventually([&] { return timer.nextDeadline() == d; }); };
  auto queued = [&](std::size_t n) { return orvo::testing::Eventually([&] { return queue.calls().size() >= n; }); };

  rescans.Ask(1, "/m/Films");
  ASSERT_TRUE(nextIn(30s));
  timer.advance(10s);
  for (int i = 0; i < 5; ++i) rescans.Ask(1, "/m/Films");
  rescans.Ask(2, "/m/Films");
  rescans.Ask(1, "/m/Shows");
  ASSERT_TRUE(nextIn(20s));
  timer.advance(19s);
  EXPECT_TRUE(queue.calls().empty());
  timer.advance(1s);
  ASSERT_TRUE(queued(1));
  ASSERT_TRUE(nextIn(10s));
  rescans.Ask(1, "/m/Films");
  timer.advance(10s);
  ASSERT_TRUE(queued(3));
  ASSERT_TRUE(nextIn(20s));
  timer.advance(20s);
  ASSERT_TRUE(queued(4));
  EXPECT_EQ(queue.calls(), (std::vector<std::string>{"1 /m/Films (playback)", "1 /m/Shows (playback)",
                                                     "2 /m/Films (playback)", "1 /m/Films (playback)"}));
  EXPECT_EQ(capture->starting("Scanner: a play found a file under").size(), 4u);
  EXPECT_TRUE(capture->contains(
      "Scanner: a play found a file under '/m/Shows' of library 1 changed on disk — scanning it in 30s"));

  // Nothing more is asked for: the loop sleeps until a press wakes it, and ends with its context.
  ASSERT_TRUE(timer.awaitWaiters());
  EXPECT_EQ(queue.calls().size(), 4u);
  run.Stop();
}

}  // namespace
}  // namespace orvo::cmd
