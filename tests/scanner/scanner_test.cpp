/*
 * Checks how a scanner core reports progress and item events, and how coalesceProgress and
 * drainBatches pace what passes through them. The progress tests build the core with a logger that
 * appends to a local string, then compare what reached the hook or the log. The coalescing test
 * moves its own clock by hand, so its outcome does not depend on real time. The batching tests
 * give drainBatches an add callback that returns the batch size and a flush callback, and only the
 * lone-element test has to wait for a real delay.
 */
#include "scanner/scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "bare_scanner.h"
#include "scanner/batches.h"
#include "scanner/coalesce.h"

using namespace orvo;
using namespace orvo::scanner;
using namespace std::chrono_literals;

namespace {

// The handler keeps a reference to logs, so the string must still exist whenever the logger
// writes. The Verbose minimum lets low-level lines through as well.
base::Logger Capture(std::string& logs) {
  base::TextHandlerOptions opts;
  opts.minLevel = base::level::Verbose;
  return base::Logger(base::NewTextHandler([&logs](std::string_view l) { logs += l; }, opts));
}

// The default time is the clock's epoch, which stands for "no time given" in the stamping test.
ItemEvent Event(std::string kind, std::chrono::system_clock::time_point at = {}) {
  ItemEvent e;
  e.Kind = std::move(kind);
  e.LibraryID = 3;
  e.At = at;
  return e;
}

}  // namespace

TEST(ScannerProgress, QuietProgressDropsEverything) {
  BareScanner bare;
  std::string logs;
  Deps d = bare.deps();
  d.Log = Capture(logs);
  Core& s = bare.build(std::move(d));
  std::vector<Progress> got;
  s.hooks.OnProgress = [&](const Progress& p) { got.push_back(p); };
  s.quietProgress = 1;
  s.ReportProgress(1, "scanning", 1, 2, "x");
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(logs.empty());
  // Repeating the same call with the flag cleared shows the hook was connected, so the earlier
  // silence came from the flag alone.
  s.quietProgress = 0;
  s.ReportProgress(1, "scanning", 1, 2, "x");
  EXPECT_EQ(got, (std::vector<Progress>{{1, "scanning", 1, 2, "x"}}));
}

TEST(ScannerProgress, LogsStageStartsAndThrottlesActivity) {
  BareScanner bare;
  std::string logs;
  Deps d = bare.deps();
  d.Log = Capture(logs);
  Core& s = bare.build(std::move(d));
  s.ReportProgress(1, "walking", 0, 0, "");
  s.ReportProgress(1, "walking", 5, 0, "");  // within the second of the stage start: no line
  s.ReportProgress(2, "scanning", 0, 40, "");
  s.ReportProgress(2, "scanning", 1, 40, "A (1999)");
  EXPECT_NE(logs.find("Scanner: walking stage started for library 1"), std::string::npos);
  EXPECT_NE(logs.find("Scanner: scanning stage started for library 2 (40 items)"), std::string::npos);
  // Holds as long as the calls above finish within a second of their stage starts.
  EXPECT_EQ(logs.find("Activity:"), std::string::npos);

  BareScanner other;
  Core& noLog = other.build();  // tolerates the absence of a logger
  noLog.ReportProgress(1, "walking", 0, 0, "");
}

TEST(ScannerItemEvent, StampsOnlyMissingTimes) {
  BareScanner bare;
  Core& s = bare.build();
  s.ReportItemEvent(Event("scan.item"));  // no hook: dropped
  std::vector<ItemEvent> got;
  s.hooks.OnItemEvent = [&](const ItemEvent& e) { got.push_back(e); };
  auto fixed = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  // The stamped time cannot be known exactly, so this gives a lower bound; an event left at the
  // epoch would fail it.
  auto before = std::chrono::system_clock::now();
  s.ReportItemEvent(Event("item.added", fixed));
  s.ReportItemEvent(Event("scan.item"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].At, fixed);
  EXPECT_GE(got[1].At, before);
}

TEST(CoalesceProgress, PassesStageChangesCompletionsBackwardStepsAndOnePerInterval) {
  // The clock lambda reads this variable by reference, so time passes for the coalescer only when
  // the test advances it.
  auto now = std::chrono::steady_clock::time_point(1h);
  std::vector<Progress> passed;
  ProgressFunc f = coalesceProgress(
      250ms, [&](const Progress& p) { passed.push_back(p); }, [&] { return now; });
  auto send = [&](int64_t lib, const char* stage, int64_t done, int64_t total) {
    f(Progress{lib, stage, done, total, ""});
  };
  send(1, "walking", 0, 0);  // first of its stage: passes
  // Steps of 50 ms put i = 5 at 250 ms and i = 10 at 500 ms, so Done 5 and 10 pass and the rest
  // drop. Reaching the interval exactly is enough.
  for (int i = 1; i <= 10; ++i) {
    now += 50ms;
    send(1, "walking", i, 0);  // passes at 250 ms and 500 ms after the last passed
  }
  send(1, "analyzing", 0, 120);  // new stage
  send(1, "analyzing", 1, 120);  // dropped
  now += 300ms;
  send(1, "analyzing", 5, 120);    // interval passed
  // The clock stands still from here on, so this call and the two after it pass only by their own
  // rule, not by the interval.
  send(1, "analyzing", 2, 120);    // went backwards
  send(1, "analyzing", 120, 120);  // completes
  send(2, "analyzing", 1, 120);    // other library
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& p : passed) got.emplace_back(p.Stage + "/" + std::to_string(p.LibraryID), p.Done);
  const std::vector<std::pair<std::string, int64_t>> want = {
      {"walking/1", 0},   {"walking/1", 5},   {"walking/1", 10},    {"analyzing/1", 0},
      {"analyzing/1", 5}, {"analyzing/1", 2}, {"analyzing/1", 120}, {"analyzing/2", 1},
  };
  EXPECT_EQ(got, want);
}

TEST(DrainBatches, FlushesBySizeAndOnClose) {
  // Room for 200 keeps the 120 pushes from waiting on a consumer, which starts only afterwards on
  // this same thread.
  base::BoundedQueue<int> in(200);
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(in.Push(base::Context(), i));
  in.Close();
  std::vector<int> batch;
  std::vector<std::size_t> sizes;
  int next = 0;
  auto r = drainBatches(
      in, 250ms, 50,
      [&](int v) {
        EXPECT_EQ(v, next++);
        batch.push_back(v);
        return batch.size();
      },
      [&]() -> base::Result<void> {
        // A flush may find nothing collected; the guard keeps such a call from recording a zero.
        if (!batch.empty()) sizes.push_back(batch.size());
        batch.clear();
        return {};
      });
  ASSERT_TRUE(r);
  // Two flushes come from reaching 50, and the last 20 elements go out because the queue is
  // closed.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
}

TEST(DrainBatches, FlushesALoneElementAfterTheDelay) {
  base::BoundedQueue<int> in(50);
  std::vector<int> batch;
  std::vector<std::size_t> sizes;
  std::atomic<bool> flushedBeforeClose = false;
  std::atomic<bool> closed = false;
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration waited{};
  std::thread producer([&] {
    in.Push(base::Context(), 1);
    // Waits at most 500 × 10 ms, about 5 s, so a delay flush that never comes fails the test
    // instead of hanging it.
    for (int i = 0; i < 500 && !flushedBeforeClose; ++i) std::this_thread::sleep_for(10ms);
    // Set before Close, so a flush caused by the closing sees it and is not mistaken for one
    // caused by the delay.
    closed = true;
    in.Close();
  });
  auto r = drainBatches(
      in, 100ms, 50,
      [&](int v) {
        batch.push_back(v);
        return batch.size();
      },
      [&]() -> base::Result<void> {
        if (!batch.empty()) {
          sizes.push_back(batch.size());
          if (!closed) {
            waited = std::chrono::steady_clock::now() - start;
            flushedBeforeClose = true;
          }
        }
        batch.clear();
        return {};
      });
  // Must come before the ASSERT, which may return early: destroying a joinable thread ends the
  // process.
  producer.join();
  ASSERT_TRUE(r);
  EXPECT_TRUE(flushedBeforeClose);
  EXPECT_GE(waited, 100ms);
  EXPECT_EQ(sizes, std::vector<std::size_t>{1});
}

TEST(DrainBatches, StopsAtTheFirstFailingFlush) {
  base::BoundedQueue<int> in(10);
  for (int i = 0; i < 4; ++i) in.Push(base::Context(), i);
  in.Close();
  int adds = 0, flushes = 0;
  // The add callback returns 1, then 2, so the second element reaches the limit of 2 and triggers
  // the flush that fails.
  auto r = drainBatches(
      in, 1s, 2, [&](int) { return static_cast<std::size_t>(++adds % 2 == 0 ? 2 : 1); },
      [&]() -> base::Result<void> {
        ++flushes;
        return base::Fail("disk full");
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "disk full");
  // Two of the four queued elements are never added, and no final flush follows the failed one.
  EXPECT_EQ(adds, 2);
  EXPECT_EQ(flushes, 1);
}
