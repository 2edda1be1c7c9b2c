/*
 * Checks which libraries the scheduler puts in the queue for a periodic scan. The tests write the
 * interval preference and rows of past scans, call ScheduleDue with a fixed time, and read the
 * jobs left waiting. No worker is started, so a queued scan stays put until it is cancelled. The
 * last test runs the scheduler's own loop and ends it at once.
 */
#include <gmock/gmock.h>

#include "queue_fixture.h"

namespace orvo::scanqueue {
namespace {

// Milliseconds, as Minute shows. A fixed time makes the ages exact; sixty minutes before it is
// 9'996'400'000.
constexpr int64_t Now = 10'000'000'000;
constexpr int64_t Minute = 60'000;

struct DueCase {
  std::string name;
  std::string interval;              // "scanIntervalMinutes"
  std::vector<std::string> history;  // "status@minutes-ago" rows of scan_runs for the library
  bool wantDue;
};

TEST_F(QueueTest, SchedulerDueRule) {
  // An interval of 60 is due at 60 minutes but not at 59. In milliseconds 153722867280912 minutes
  // still fits into 64 bits, giving 9223372036854720000, while one minute more does not; neither
  // may wrap round and make a freshly scanned library due.
  const std::vector<DueCase> cases{
      {"off at 0", "0", {}, false},
      {"off when negative", "-5", {}, false},
      {"off when empty", "", {}, false},
      {"off when no number", "ten", {}, false},
      {"never scanned", "60", {}, true},
      {"finished recently", "60", {"done@59"}, false},
      {"finished exactly an interval ago", "60", {"done@60"}, true},
      {"finished long ago", "60", {"done@125"}, true},
      {"only failed scans stay due", "60", {"failed@1"}, true},
      {"a cancelled scan resets the clock", "60", {"done@500", "cancelled@10"}, false},
      // Intervals too long for the clock mean practically never, not every minute.
      {"the largest interval", "9223372036854775807", {"done@1"}, false},
      {"an interval just past the clock's range", "153722867280913", {"done@100000"}, false},
      {"an interval reaching back before 1970", "153722867280912", {"done@1"}, false},
      {"never scanned, the largest interval", "9223372036854775807", {}, true},
  };
  for (const DueCase& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM scan_runs", dbs_.stats.get());
    // The case's index makes the title, and with it the media folder, differ from case to case.
    int64_t lib = library("L" + std::to_string(&c - cases.data()));
    for (const std::string& h : c.history) {
      auto at = h.find('@');
      int64_t finished = Now - std::stoll(h.substr(at + 1)) * Minute;
      exec("INSERT INTO scan_runs(library_id, started_at, finished_at, status) VALUES (" + std::to_string(lib) + ", " +
               std::to_string(finished - 1000) + ", " + std::to_string(finished) + ", '" + h.substr(0, at) + "')",
           dbs_.stats.get());
    }
    ASSERT_TRUE(store_->SetCloudState(ctx_, "pref:scanIntervalMinutes", c.interval));
    events_.clear();
    q_->ScheduleDue(ctx_, Now);
    // Earlier cases' libraries were scanned "never": keep only this library's verdict.
    bool queued = false;
    for (const QueuedScan& s : q_->State().Pending) queued |= s.LibraryID == lib && s.Reason == "scheduled";
    EXPECT_EQ(queued, c.wantDue);
    // Start each case with an idle queue and the earlier libraries marked as scanned just now.
    q_->CancelLibrary(ctx_, lib);
    for (const QueuedScan& s : q_->State().Pending) q_->CancelLibrary(ctx_, s.LibraryID);
    exec("INSERT INTO scan_runs(library_id, started_at, finished_at, status) VALUES (" + std::to_string(lib) + ", " +
             std::to_string(Now) + ", " + std::to_string(Now) + ", 'done')",
         dbs_.stats.get());
  }
}

TEST_F(QueueTest, SchedulerQueuesAllDueInIdOrderAndSkipsWhileBusy) {
  int64_t a = library("A"), b = library("B");
  ASSERT_TRUE(store_->SetCloudState(ctx_, "pref:scanIntervalMinutes", "30"));
  q_->ScheduleDue(ctx_, Now);
  EXPECT_EQ(pendingText(), std::to_string(a) + ":scheduled " + std::to_string(b) + ":scheduled ");
  EXPECT_TRUE(
      logs_->contains("Scheduler: library " + std::to_string(a) + " 'A' is due for its periodic scan (never scanned)"));
  // Two scans still wait from the first call, so the tick is left out as a whole and nothing is
  // added.
  q_->ScheduleDue(ctx_, Now);
  EXPECT_TRUE(logs_->contains("Scheduler: skipping this tick — the queue is busy"));
  EXPECT_EQ(q_->State().Pending.size(), 2u);
}

TEST_F(QueueTest, SchedulerLogsTheAge) {
  int64_t a = library("A");
  // Finished 125 minutes and 20 seconds ago; the log shows 2h5m0s, so the seconds are dropped.
  exec("INSERT INTO scan_runs(library_id, started_at, finished_at, status) VALUES (" + std::to_string(a) + ", 1, " +
           std::to_string(Now - 125 * Minute - 20'000) + ", 'done')",
       dbs_.stats.get());
  ASSERT_TRUE(store_->SetCloudState(ctx_, "pref:scanIntervalMinutes", "60"));
  q_->ScheduleDue(ctx_, Now);
  EXPECT_TRUE(logs_->contains("is due for its periodic scan (last finished 2h5m0s ago)"));
}

TEST_F(QueueTest, SchedulerEndsDuringItsStartDelay) {
  base::Context ctx = base::Context().WithCancel();
  // Cancel may come before the thread has begun. RunScheduler must log its delay even then, and
  // end without sitting it out, or join would block.
  std::jthread t([&] { q_->RunScheduler(ctx); });
  ctx.Cancel();
  t.join();
  EXPECT_TRUE(logs_->contains("Scheduler: first periodic-scan evaluation in "));
  EXPECT_FALSE(q_->Busy());
}

}  // namespace
}  // namespace orvo::scanqueue
