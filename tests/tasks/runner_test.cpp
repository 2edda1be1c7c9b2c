// The runner over real database files, a manual timer for its waits and a clock the test sets:
// outcomes and their events, the manual queue and stops, the due pass and the loop.
#include "tasks/runner.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"
#include "eventually.h"
#include "manual_timer.h"
#include "store/tasks.h"
#include "tasks_fixture.h"

namespace orvo::tasks {
namespace {

using namespace std::chrono_literals;

// A task of the test's own, named "t", on/off by "prefT" unless a mode preference is given.
Task testTask(Body body, bool skipWhileScanning = false, std::string prefMode = "") {
  Task t;
  t.Name = "t";
  t.Title = "Test";
  t.TitleRunning = "Testing";
  t.TitleDone = "Tested";
  t.Interval = 72h;
  if (prefMode.empty()) {
    t.PrefKey = "prefT";
    t.defaultOn = true;
  } else {
    t.PrefMode = std::move(prefMode);
    t.defaultMode = "never";
  }
  t.skipWhileScanning = skipWhileScanning;
  t.Run = std::move(body);
  return t;
}

class RunnerTest : public TasksTest {
 public:
  Runner& runner(std::vector<Task> table) {
    runner_.emplace(RunnerDeps{*store_, scans_, &bus_, base::Logger(log_), paths_, &timer_, clock(), diskFree_},
                    std::move(table));
    return *runner_;
  }
  store::TaskState state(const std::string& name) {
    auto all = store_->TaskStates(ctx_);
    EXPECT_TRUE(all);
    auto it = all->find(name);
    return it == all->end() ? store::TaskState{} : it->second;
  }
  // The events as lines: "task <name> running <startedAt>", "task <name> <lastStatus>",
  // "activity <kind> | <title> | <detail>".
  std::vector<std::string> eventLines() {
    std::vector<std::string> out;
    for (const auto& [type, d] : takeEvents()) {
      if (type == "task") {
        std::string line = "task " + std::string(d.at("name").as_string()) + " ";
        line += d.at("running").as_bool() ? "running " + std::string(d.at("startedAt").as_string())
                                          : std::string(d.at("lastStatus").as_string());
        out.push_back(line);
      } else {
        std::string line =
            "activity " + std::string(d.at("kind").as_string()) + " | " + std::string(d.at("title").as_string());
        if (d.contains("detail")) line += " | " + std::string(d.at("detail").as_string());
        out.push_back(line);
      }
    }
    return out;
  }

  orvo::testing::ManualTimer timer_;
  std::optional<Runner> runner_;
};

TEST_F(RunnerTest, OutcomesAndEvents) {
  const int64_t start = nowMs_.load();
  const int64_t previous = start - std::chrono::milliseconds(100h).count();
  const std::string startedAt = base::FormatRFC3339Millis(start);
  struct Case {
    std::string name;
    std::function<base::Result<Result>(RunnerTest&, const base::Context&)> body;
    bool skipWhileScanning = false;
    std::string prefMode;
    bool scheduled = false;  // a due pass, else a manual run
    std::function<void(RunnerTest&)> beforeDrain;
    // The row afterwards.
    std::string status, detail;
    int64_t lastRunAt = 0;
    int64_t durationMs = 0;
    std::vector<std::string> events;
    std::string logLine;
  };
  auto end = [&](std::string s) { return "task t " + s; };
  std::vector<Case> cases = {
      {"success",
       [](RunnerTest& f, const base::Context&) -> base::Result<Result> {
         f.timer_.advance(2300ms);
         return Result{"Nothing to clean"};
       },
       false,
       "",
       false,
       {},
       "ok",
       "Nothing to clean",
       start,
       2300,
       {"task t running " + startedAt, "activity task.started | Testing",
        "activity task.finished | Tested | Nothing to clean — took 2.3s", end("ok")},
       "Task 't' finished in 2.3s — Nothing to clean"},
      {"success without detail",
       [](RunnerTest& f, const base::Context&) -> base::Result<Result> {
         f.timer_.advance(2300ms);
         return Result{};
       },
       false,
       "",
       false,
       {},
       "ok",
       "",
       start,
       2300,
       {"task t running " + startedAt, "activity task.started | Testing", "activity task.finished | Tested | took 2.3s",
        end("ok")},
       "Task 't' finished in 2.3s"},
      {"failure",
       [](RunnerTest& f, const base::Context&) -> base::Result<Result> {
         f.timer_.advance(1500ms);
         return base::Fail("disk on fire");
       },
       false,
       "",
       false,
       {},
       "failed: disk on fire",
       "",
       start,
       1500,
       {"task t running " + startedAt, "activity task.started | Testing",
        "activity task.failed | Test failed | disk on fire", end("failed: disk on fire")},
       "Task 't' failed after 1.5s: disk on fire"},
      {"stopped by the owner",
       [](RunnerTest& f, const base::Context& ctx) -> base::Result<Result> {
         f.timer_.advance(4s);
         EXPECT_EQ(f.runner_->Stop("t").value(), true);
         EXPECT_TRUE(ctx.Done());
         return base::Fail(ctx.Err());
       },
       false,
       "",
       false,
       {},
       "cancelled",
       "stopped by request",
       start,
       4000,
       {"task t running " + startedAt, "activity task.started | Testing",
        "activity task.cancelled | Test cancelled | stopped by request", end("cancelled")},
       "Task 't' stopped by request after 4s"},
      {"window closes mid-run",
       [](RunnerTest& f, const base::Context& ctx) -> base::Result<Result> {
         f.setPref("maintenanceEndHour", "4");  // the window is now 03:00–04:00 and it is 04:00
         // The watcher looks again after 30 s.
         EXPECT_TRUE(f.timer_.awaitWaiters(1));
         f.timer_.advance(30s);
         EXPECT_TRUE(orvo::testing::Eventually([&] { return ctx.Done(); }));
         return base::Fail(ctx.Err().Wrap("backing up orvo.db"));
       },
       false,
       "",
       true,
       {},
       "cancelled",
       "old detail",
       previous,
       1234,
       {"task t running " + startedAt, "activity task.started | Testing",
        "activity task.cancelled | Test cancelled | maintenance window closed — resumes next night", end("cancelled")},
       "Task 't' cancelled after 30s — the maintenance window closed (resumes next night)"},
      {"refused while a scan is busy",
       [](RunnerTest&, const base::Context&) -> base::Result<Result> {
         ADD_FAILURE() << "the body ran";
         return Result{};
       },
       true,
       "",
       false,
       {},
       "failed: a library scan is running — try again when it finishes",
       "",
       start,
       0,
       {"activity task.failed | Test failed | a library scan is running — try again when it finishes",
        end("failed: a library scan is running — try again when it finishes")},
       "Task 't' refused: a library scan is running — try again when it finishes"},
      {"mode switched to never while queued",
       [](RunnerTest&, const base::Context&) -> base::Result<Result> {
         ADD_FAILURE() << "the body ran";
         return Result{};
       },
       false,
       "modeT",
       false,
       [](RunnerTest& f) { f.setPref("modeT", "never"); },
       "failed: turned off under Library › Media analysis",
       "",
       start,
       0,
       {"activity task.failed | Test failed | turned off under Library › Media analysis",
        end("failed: turned off under Library › Media analysis")},
       "Task 't' refused: turned off under Library › Media analysis"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(dbs_.catalogue->Exec(ctx_, "DELETE FROM cloud_state"));
    ASSERT_TRUE(store_->SetTaskResult(ctx_, "t", previous, "ok", "old detail", 1234));
    bool busy = c.skipWhileScanning;
    scans_.Busy = [busy] { return busy; };
    takeEvents();
    Runner& r = runner({testTask([&](const base::Context& ctx, const Env&) { return c.body(*this, ctx); },
                                 c.skipWhileScanning, c.prefMode)});
    if (!c.prefMode.empty()) setPref(c.prefMode, "always");
    if (c.scheduled) {
      r.RunDue(ctx_);
    } else {
      ASSERT_TRUE(r.RunNow(ctx_, "t"));
      if (c.beforeDrain) c.beforeDrain(*this);
      r.DrainManual(ctx_);
    }
    auto row = state("t");
    EXPECT_EQ(row.LastStatus, c.status);
    EXPECT_EQ(row.LastDetail, c.detail);
    EXPECT_EQ(row.LastRunAt, c.lastRunAt);
    EXPECT_EQ(row.LastDurationMs, c.durationMs);
    EXPECT_EQ(eventLines(), c.events);
    EXPECT_TRUE(log_->contains(c.logLine)) << c.logLine;
    auto list = r.Statuses(ctx_);
    ASSERT_TRUE(list);
    EXPECT_FALSE(list->at(0).Running);
    EXPECT_FALSE(list->at(0).Queued);
  }
}

TEST_F(RunnerTest, RunNowRefusals) {
  int runs = 0;
  Body count = [&](const base::Context&, const Env&) -> base::Result<Result> {
    ++runs;
    return Result{};
  };
  Task analysis = testTask(count, false, "modeA");
  analysis.Name = "a";
  Runner& r = runner({testTask(count), analysis});
  setPref("prefT", "0");
  setPref("maintenanceStartHour", "1");
  setPref("maintenanceEndHour", "2");  // closed: manual runs ignore the window

  EXPECT_TRUE(r.RunNow(ctx_, "nope").error().Is(ErrUnknownTask));
  EXPECT_TRUE(r.RunNow(ctx_, "a").error().Is(ErrTaskOff));
  ASSERT_TRUE(r.RunNow(ctx_, "t")) << "an on/off task is queued even when turned off";
  EXPECT_TRUE(r.RunNow(ctx_, "t").error().Is(ErrTaskBusy));
  r.DrainManual(ctx_);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(state("t").LastStatus, "ok");
  EXPECT_TRUE(r.Stop("nope").error().Is(ErrUnknownTask));
  EXPECT_FALSE(*r.Stop("t")) << "neither running nor queued";
}

TEST_F(RunnerTest, BusyWhileRunningAndStopAnalysisTasks) {
  Task previews =
      testTask([](const base::Context&, const Env&) -> base::Result<Result> { return Result{}; }, false, "modeP");
  previews.Name = "previews";
  std::vector<std::string> stopped;
  std::optional<Status> whileRunning;
  Task backup = testTask([&](const base::Context& ctx, const Env&) -> base::Result<Result> {
    EXPECT_TRUE(runner_->RunNow(ctx_, "t").error().Is(ErrTaskBusy));
    EXPECT_TRUE(runner_->RunNow(ctx_, "previews"));
    whileRunning = runner_->Statuses(ctx_)->at(0);
    EXPECT_TRUE(runner_->Statuses(ctx_)->at(1).Queued);
    stopped = runner_->StopAnalysisTasks();
    EXPECT_FALSE(ctx.Done()) << "the running on/off task goes on";
    return Result{};
  });
  Runner& r = runner({backup, previews});
  setPref("modeP", "sometimes");
  ASSERT_TRUE(r.RunNow(ctx_, "t"));
  r.DrainManual(ctx_);
  EXPECT_EQ(stopped, std::vector<std::string>{"previews"});
  ASSERT_TRUE(whileRunning);
  EXPECT_TRUE(whileRunning->Running);
  EXPECT_EQ(whileRunning->StartedAt, nowMs_.load());
  EXPECT_EQ(state("previews").LastStatus, "") << "dropped from the queue, never run";
  EXPECT_EQ(state("t").LastStatus, "ok");
}

TEST_F(RunnerTest, StatusesOfTheTaskTable) {
  Runner& r = runner(registry());
  ASSERT_TRUE(store_->SetTaskResult(ctx_, "clean-bundles", 77, "failed: boom", "", 12));
  setPref("maintenanceRefreshLibraries", "true");
  setPref("generateIntroMarkers", "always");
  auto list = r.Statuses(ctx_);
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  std::vector<int64_t> days;
  for (const auto& s : *list) {
    names.push_back(s.Name);
    days.push_back(s.IntervalDays);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"backup-database", "optimize-database", "clean-image-cache", "clean-bundles",
                                      "periodic-metadata-refresh", "refresh-local-media", "generate-chapter-thumbnails",
                                      "generate-intro-markers", "generate-credits-markers", "generate-previews"}));
  EXPECT_EQ(days, (std::vector<int64_t>{3, 7, 7, 7, 3, 3, 1, 1, 1, 1}));
  const Status& bundles = list->at(3);
  EXPECT_EQ(bundles.Title, "Clean bundles");
  EXPECT_EQ(bundles.PrefKey, "maintenanceCleanBundles");
  EXPECT_TRUE(bundles.Enabled);
  EXPECT_EQ(bundles.Mode, "");
  EXPECT_EQ(bundles.LastRunAt, 77);
  EXPECT_EQ(bundles.LastStatus, "failed: boom");
  EXPECT_EQ(bundles.LastDurationMs, 12);
  EXPECT_TRUE(list->at(5).Enabled) << "refresh-local-media turned on";
  EXPECT_FALSE(list->at(6).Enabled);
  EXPECT_EQ(list->at(6).Mode, "never");
  EXPECT_EQ(list->at(6).PrefKey, "generateChapterThumbnails");
  EXPECT_TRUE(list->at(7).Enabled);
  EXPECT_EQ(list->at(7).Mode, "always");
}

TEST_F(RunnerTest, DuePassRunsInTableOrder) {
  std::vector<std::string> ran;
  auto task = [&](std::string name, bool skip) {
    Task t = testTask(
        [&ran, name](const base::Context&, const Env&) -> base::Result<Result> {
          ran.push_back(name);
          return Result{};
        },
        skip);
    t.Name = name;
    t.PrefKey = "pref-" + name;
    return t;
  };
  scans_.Busy = [] { return true; };
  Runner& r = runner(
      {task("off", false), task("recent", false), task("scan-shy", true), task("one", false), task("two", false)});
  setPref("pref-off", "false");
  ASSERT_TRUE(store_->SetTaskResult(ctx_, "recent", nowMs_ - std::chrono::milliseconds(68h).count(), "ok", "", 1));
  ASSERT_TRUE(store_->SetTaskResult(ctx_, "one", nowMs_ - std::chrono::milliseconds(69h).count(), "ok", "", 1));

  // 04:00 lies inside the default window 03:00–06:00.
  r.RunDue(ctx_);
  EXPECT_EQ(ran, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(log_->contains("Tasks: 'off' is disabled"));
  EXPECT_TRUE(log_->contains("Tasks: 'recent' not due (last run 68h0m0s ago)"));
  EXPECT_TRUE(log_->contains("Tasks: 'scan-shy' deferred — a scan is running"));
  EXPECT_EQ(state("scan-shy").LastStatus, "") << "put off without a state change";

  // Outside the window nothing runs, however due.
  ran.clear();
  scans_.Busy = [] { return false; };
  runner_.reset();
  Runner& again = runner({task("scan-shy", true)});
  setPref("maintenanceStartHour", "22");
  setPref("maintenanceEndHour", "2");
  again.RunDue(ctx_);
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(log_->contains("Tasks: outside the maintenance window (22:00–02:00)"));
  nowMs_ = at(2026, 3, 5, 23, 59);
  again.RunDue(ctx_);
  EXPECT_EQ(ran, std::vector<std::string>{"scan-shy"});
}

TEST_F(RunnerTest, LoopStartsManualRunsAtOnceAndChecksEveryMinute) {
  std::atomic<int> runs{0};
  Runner& r = runner({testTask([&](const base::Context&, const Env&) -> base::Result<Result> {
    ++runs;
    return Result{};
  })});
  base::Context loopCtx = ctx_.WithCancel();
  std::jthread loop([&] { r.Run(loopCtx); });

  // A manual run ends the start delay.
  ASSERT_TRUE(timer_.awaitWaiters(1));
  ASSERT_TRUE(r.RunNow(ctx_, "t"));
  ASSERT_TRUE(orvo::testing::Eventually([&] { return runs == 1; }));

  // The first tick comes a minute after the delay; the task ran a moment ago, so it is not due.
  ASSERT_TRUE(timer_.awaitWaiters(1));
  timer_.advance(60s);
  ASSERT_TRUE(orvo::testing::Eventually([&] { return log_->contains("Tasks: 't' not due"); }));
  EXPECT_EQ(runs, 1);

  // Three days later the next tick runs it.
  nowMs_ += std::chrono::milliseconds(72h).count();
  ASSERT_TRUE(timer_.awaitWaiters(1));
  timer_.advance(60s);
  ASSERT_TRUE(orvo::testing::Eventually([&] { return runs == 2; }));
  loopCtx.Cancel();
}

}  // namespace
}  // namespace orvo::tasks
