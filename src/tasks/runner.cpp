/*
 * Puts scheduled and manual task runs through one loop, so two bodies do not overlap as long as a
 * single thread calls Run. A due pass and the manual queue both end in runOne, which marks the
 * task as running, calls its body with a cancellable context and passes the result to
 * recordOutcome for the store, the bus and the log. Other threads reach the loop through the
 * fields under mu_ and through wake_: RunNow adds a name and wakes it, Stop cancels the running
 * context or drops a queued name. Scheduled runs also get a watcher thread that cancels them when
 * the window closes.
 */
#include "tasks/runner.h"

#include <algorithm>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/folders.h"
#include "base/text.h"
#include "events/names.h"
#include "prefs/keys.h"
#include "store/prefs.h"
#include "store/store.h"
#include "store/tasks.h"
#include "tasks/backup_dir.h"
#include "tasks/library_roots.h"
#include "tasks/schedule.h"

namespace orvo::tasks {

namespace {

using namespace std::chrono_literals;

constexpr auto Tick = 60s;
// Bounds how long a scheduled run goes on after the window closes before its context is cancelled:
// about 30 seconds, plus whatever the body needs to react.
constexpr auto WindowCheck = 30s;
constexpr auto StateWriteLimit = 5s;

// Refusals a run records itself; never returned to a caller.
constexpr std::string_view errScanRunning = "a library scan is running — try again when it finishes";
constexpr std::string_view errModeOff = "turned off under Library › Media analysis";

std::string toMillis(std::chrono::nanoseconds d) {
  return base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

}  // namespace

Runner::Runner(RunnerDeps deps, std::vector<Task> table) : deps_(std::move(deps)), tasks_(std::move(table)) {}

// The pointer leads into tasks_, which is const, so it stays valid for the runner's lifetime and
// the lookup needs no lock.
const Task* Runner::taskByName(std::string_view name) const {
  auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const Task& t) { return t.Name == name; });
  return it == tasks_.end() ? nullptr : &*it;
}

// An analysis task is on for any mode text except "never"; other tasks read a plain boolean. A
// non-empty PrefMode is what tells the two kinds apart, here and throughout the runner.
bool Runner::enabled(const base::Context& ctx, const Task& t) {
  if (!t.PrefMode.empty()) return store::StorePrefs(deps_.Store).Str(ctx, t.PrefMode, t.defaultMode) != "never";
  return store::StorePrefs(deps_.Store).Bool(ctx, t.PrefKey, t.defaultOn);
}

int Runner::localHour() const { return deps_.Clock.Local(deps_.Clock.NowMs()).tm_hour; }

// Minutes play no part: with hours 2 and 5 the window opens at 02:00 and closes as the clock
// reaches 05:00. The preferences are asked on each call, so a change made during a pass or a run
// counts at the next check.
tasks::Window Runner::Window(const base::Context& ctx) {
  int start = int(store::StorePrefs(deps_.Store).Get(ctx, prefs::kMaintenanceStartHour));
  int end = int(store::StorePrefs(deps_.Store).Get(ctx, prefs::kMaintenanceEndHour));
  return {start, end, inWindow(start, end, localHour())};
}

bool Runner::windowOpen(const base::Context& ctx) { return Window(ctx).Open; }

void Runner::Run(const base::Context& ctx) {
  base::Timer& timer = *deps_.Timer;
  std::random_device random;
  int delay = std::uniform_int_distribution<int>(0, 59)(random);
  deps_.Log.Debug(fmt::format("Tasks: scheduler starts in {}s", delay));
  // Waiting on wake_ rather than sleeping lets a manual request end the start delay early. The
  // first due pass still comes a full tick after this wait ends.
  timer.Wait(ctx, &wake_, std::chrono::seconds(delay));
  if (ctx.Done()) return;
  auto next = timer.Now() + Tick;
  for (;;) {
    // Manual runs are drained before the tick is looked at, so they do not depend on the window or
    // on a pass being due.
    DrainManual(ctx);
    if (ctx.Done()) return;
    if (auto now = timer.Now(); now < next) {
      bool woke = timer.Wait(ctx, &wake_, next - now);
      if (ctx.Done()) return;
      // A wake means a manual request, so the loop goes back to drain it and then waits out the
      // rest of the same tick. Woken 20 s into a tick, it waits the remaining 40 s less the time
      // of the run; next is not moved.
      if (woke || timer.Now() < next) continue;
    }
    RunDue(ctx);
    // A tick missed while the pass ran starts the next pass right after it, and only one.
    next = std::max(next + Tick, timer.Now());
  }
}

void Runner::RunDue(const base::Context& ctx) {
  auto window = Window(ctx);
  if (!window.Open) {
    deps_.Log.Verbose(
        fmt::format("Tasks: outside the maintenance window ({:02}:00–{:02}:00)", window.StartHour, window.EndHour));
    return;
  }
  auto states = deps_.Store.TaskStates(ctx);
  // Without the last run times every task would look as if it had never run, so the pass is given
  // up and the next tick tries again.
  if (!states) {
    deps_.Log.Warn(fmt::format("Tasks: reading task state failed: {}", states.error().Message()));
    return;
  }
  for (const Task& t : tasks_) {
    // Asked again before each task, because the previous body or a manual run may have outlasted
    // the window.
    if (ctx.Done() || !windowOpen(ctx)) return;
    if (!enabled(ctx, t)) {
      deps_.Log.Verbose(fmt::format("Tasks: '{}' is disabled", t.Name));
      continue;
    }
    auto st = states->find(t.Name);
    // A task without a row gets 0, which due() takes as never run. The "ago" text below is
    // therefore computed from a real time, since 0 does not reach it.
    int64_t lastRunAt = st == states->end() ? 0 : st->second.LastRunAt;
    int64_t nowMs = deps_.Clock.NowMs();
    if (!due(lastRunAt, t.Interval, nowMs)) {
      auto ago = std::chrono::round<std::chrono::minutes>(std::chrono::milliseconds(nowMs - lastRunAt));
      deps_.Log.Verbose(fmt::format("Tasks: '{}' not due (last run {} ago)", t.Name, base::FormatDuration(ago)));
      continue;
    }
    // Deferring writes no state, so the task stays due and the next pass tries it again. A manual
    // run in the same situation is recorded as failed by runOne instead.
    if (t.skipWhileScanning && deps_.Queue.Present() && deps_.Queue.Busy()) {
      deps_.Log.Debug(fmt::format("Tasks: '{}' deferred — a scan is running", t.Name));
      continue;
    }
    deps_.Log.Debug(fmt::format("Tasks: '{}' is due", t.Name));
    runOne(ctx, false, t);
    // Serves requests that arrived during the body now, so they need not wait for the rest of the
    // table.
    DrainManual(ctx);
  }
}

void Runner::DrainManual(const base::Context& ctx) {
  while (!ctx.Done()) {
    std::string name;
    {
      // The lock covers just taking the name out. runOne locks mu_ itself, and std::mutex is not
      // recursive, so holding it across the call would deadlock.
      std::lock_guard lock(mu_);
      if (manual_.empty()) return;
      name = std::move(manual_.front());
      manual_.pop_front();
      // The deque gives the order and the set gives the lookup; both must change under the same
      // lock or RunNow and Statuses would see a name that is not queued.
      manualSet_.erase(name);
    }
    if (const Task* t = taskByName(name)) runOne(ctx, true, *t);
  }
}

base::Result<void> Runner::RunNow(const base::Context& ctx, std::string_view name) {
  const Task* t = taskByName(name);
  if (!t) return base::Fail(ErrUnknownTask);
  // Read before taking mu_, which must not be held across a preference read. runOne checks the
  // mode again, since it can change while the request waits.
  if (!t->PrefMode.empty() && !enabled(ctx, *t)) return base::Fail(ErrTaskOff);
  {
    std::lock_guard lock(mu_);
    if (running_ == name || manualSet_.contains(name)) return base::Fail(ErrTaskBusy);
    deps_.Log.Debug(fmt::format("Tasks: run-now requested for '{}'", name));
    manual_.emplace_back(name);
    manualSet_.emplace(name);
  }
  // Notified after the lock is released, so the woken loop can take mu_ straight away.
  wake_.Notify();
  return {};
}

// Returns without waiting for the body: true for a running task means its context was cancelled,
// and the outcome is recorded later by the loop's thread. A queued task is dropped with no state
// written and no event published.
base::Result<bool> Runner::Stop(std::string_view name) {
  if (!taskByName(name)) return base::Fail(ErrUnknownTask);
  std::lock_guard lock(mu_);
  if (running_ == name && cancel_) {
    deps_.Log.Debug(fmt::format("Tasks: stop requested for the running '{}'", name));
    // Set before Cancel and under the lock, so that once the body ends because of this cancel,
    // recordOutcome finds the flag and does not take it for a closed window.
    stopReq_ = true;
    cancel_->Cancel();
    return true;
  }
  if (auto it = manualSet_.find(name); it != manualSet_.end()) {
    manualSet_.erase(it);
    std::erase(manual_, name);
    return true;
  }
  return false;
}

std::vector<std::string> Runner::StopAnalysisTasks() {
  std::vector<std::string> stopped;
  for (const Task& t : tasks_) {
    // On/off tasks have no PrefMode and are left alone. Stop takes the lock anew for each name, so
    // the loop can move on between two of them.
    if (t.PrefMode.empty()) continue;
    if (auto r = Stop(t.Name); r && *r) stopped.push_back(t.Name);
  }
  return stopped;
}

base::Result<std::vector<Status>> Runner::Statuses(const base::Context& ctx) {
  auto states = deps_.Store.TaskStates(ctx);
  if (!states) return base::Fail(states.error());
  std::string running;
  int64_t startedAt = 0;
  std::set<std::string, std::less<>> queued;
  {
    // Copies the running and queued state in one go, so the rows agree with each other, and frees
    // the lock before the preference reads below.
    std::lock_guard lock(mu_);
    running = running_;
    startedAt = startedAtMs_;
    queued = manualSet_;
  }
  std::vector<Status> out;
  out.reserve(tasks_.size());
  for (const Task& t : tasks_) {
    Status s;
    s.Name = t.Name;
    s.Title = t.Title;
    s.Description = t.Description;
    // Whole days by integer division: 168 h gives 7, and 36 h would give 1.
    s.IntervalDays = t.Interval / 24h;
    s.Enabled = enabled(ctx, t);
    if (!t.PrefMode.empty()) {
      s.Mode = store::StorePrefs(deps_.Store).Str(ctx, t.PrefMode, t.defaultMode);
      s.PrefKey = t.PrefMode;
    } else {
      s.PrefKey = t.PrefKey;
    }
    s.Running = running == t.Name;
    s.Queued = queued.contains(t.Name);
    s.StartedAt = s.Running ? startedAt : 0;
    if (auto st = states->find(t.Name); st != states->end()) {
      s.LastRunAt = st->second.LastRunAt;
      s.LastStatus = st->second.LastStatus;
      s.LastDetail = st->second.LastDetail;
      s.LastDurationMs = st->second.LastDurationMs;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Falls back to the default folder when the preference cannot be used, so a run gets a folder
// either way. The library roots are looked up just when a preference is set, as they matter only
// for judging it.
std::string Runner::effectiveBackupDir(const base::Context& ctx) {
  std::string def = deps_.Paths.DataDir + "/backups";
  std::string pref = store::StorePrefs(deps_.Store).Get(ctx, prefs::kMaintenanceBackupDir);
  auto chosen = chooseBackupDir(pref, def, pref.empty() ? std::vector<std::string>{} : libraryRoots(deps_.Store, ctx));
  if (!chosen.Error.empty()) {
    deps_.Log.Warn("backup dir pref unusable — using the default",
                   {{"pref", pref}, {"default", def}, {"err", chosen.Error}});
  }
  // Its backups are databases: no library path may open them.
  if (deps_.Kept) deps_.Kept->KeepFolder(chosen.Effective);
  return chosen.Effective;
}

// Makes the same choice as effectiveBackupDir but only reports it: the error goes into the status
// instead of the log, and the folder is not registered with Kept.
tasks::BackupDirStatus Runner::BackupDirStatus(const base::Context& ctx) {
  tasks::BackupDirStatus s;
  s.Default = deps_.Paths.DataDir + "/backups";
  s.Pref = store::StorePrefs(deps_.Store).Get(ctx, prefs::kMaintenanceBackupDir);
  auto chosen =
      chooseBackupDir(s.Pref, s.Default, s.Pref.empty() ? std::vector<std::string>{} : libraryRoots(deps_.Store, ctx));
  s.Effective = chosen.Effective;
  s.Error = chosen.Error;
  auto usage = deps_.DiskFree(s.Effective);
  s.FreeBytes = usage.freeBytes;
  s.TotalBytes = usage.totalBytes;
  return s;
}

void Runner::runOne(const base::Context& ctx, bool manual, const Task& t) {
  // Scheduled runs were checked for a busy queue in RunDue, where they are put off; a manual run
  // has no later pass to wait for, so it is refused with a recorded reason.
  if (manual && t.skipWhileScanning && deps_.Queue.Present() && deps_.Queue.Busy()) {
    recordSkip(ctx, errScanRunning, t);
    return;
  }
  if (!t.PrefMode.empty() && !enabled(ctx, t)) {
    recordSkip(ctx, errModeOff, t);
    return;
  }

  // A child context, so that Stop or the watcher ends this run without ending the loop's ctx.
  base::Context runCtx = ctx.WithCancel();
  int64_t startedAt = deps_.Clock.NowMs();
  {
    std::lock_guard lock(mu_);
    running_ = t.Name;
    cancel_ = runCtx;
    // Cleared for each run; a stop left over from the previous one would label this run as stopped
    // by request.
    stopReq_ = false;
    startedAtMs_ = startedAt;
  }
  // A scheduled run ends with the window; manual runs are never cut short by it.
  base::Wake over;
  std::jthread watcher;
  // The watcher uses runCtx and over by reference, so it must be joined before they go out of
  // scope. Both are declared ahead of it for that reason.
  if (!manual) watcher = std::jthread([&] { watchWindow(runCtx, over); });

  deps_.Log.Info(fmt::format("Task '{}' started ({})", t.Name, manual ? "manual" : "scheduled"));
  publishStart(t, startedAt);
  publishActivity("task.started", t, t.TitleRunning, "");

  auto t0 = deps_.Timer->Now();
  Env env{deps_.Store,
          deps_.Queue,
          deps_.Log,
          deps_.Paths.DataDir,
          deps_.Paths.DBPath,
          deps_.Paths.StatsDBPath,
          deps_.Paths.CacheDir,
          deps_.Paths.AssetsDir,
          effectiveBackupDir(runCtx),
          analysis_,
          deps_.Clock,
          deps_.DiskFree};
  auto result = t.Run(runCtx, env);
  auto d = deps_.Timer->Now() - t0;

  // Done is read before runCtx is cancelled at the end of this method; read after that, it would
  // be true for every run and turn plain failures into cancellations.
  recordOutcome(ctx, t, result, runCtx.Done(), d);

  // Wakes the watcher at once; otherwise the join could wait up to WindowCheck for its next look
  // at the window.
  over.Notify();
  if (watcher.joinable()) watcher.join();
  {
    // Cleared after the outcome is recorded, so RunNow answers ErrTaskBusy for this task until
    // then.
    std::lock_guard lock(mu_);
    running_.clear();
    cancel_.reset();
    startedAtMs_ = 0;
  }
  runCtx.Cancel();
}

// Sorts a run into four outcomes. Success is judged by the result alone, so a body that finishes
// despite a cancel still counts as "ok"; an error counts as a cancellation if the run's context
// had ended, and stopReq_ then tells a request from other causes.
void Runner::recordOutcome(const base::Context& ctx, const Task& t, const base::Result<Result>& r, bool runEnded,
                           std::chrono::nanoseconds d) {
  bool stopped;
  {
    std::lock_guard lock(mu_);
    stopped = stopReq_;
  }
  // The outcome is written even while the process shuts down, within its own limit.
  base::Context sctx = ctx.WithoutCancel().WithTimeout(StateWriteLimit);
  // The stored time is the end of the run, and the next due time counts from it.
  int64_t runAt = deps_.Clock.NowMs();
  std::string status;
  if (!r && runEnded && stopped) {
    status = "cancelled";
    // Unlike the branch below, this stores a new run time, so a task stopped by request is not due
    // again until its interval has nearly passed.
    setResult(sctx, t, runAt, status, d, "stopped by request");
    publishActivity("task.cancelled", t, t.Title + " cancelled", "stopped by request");
    deps_.Log.Info(fmt::format("Task '{}' stopped by request after {}", t.Name, toMillis(d)));
  } else if (!r && runEnded) {
    // Only the status: the last run's time stays, so the task is due again the next night.
    status = "cancelled";
    if (auto w = deps_.Store.SetTaskStatus(sctx, t.Name, status); !w)
      deps_.Log.Warn(fmt::format("Recording task '{}' state failed: {}", t.Name, w.error().Message()));
    publishActivity("task.cancelled", t, t.Title + " cancelled", "maintenance window closed — resumes next night");
    deps_.Log.Info(fmt::format("Task '{}' cancelled after {} — the maintenance window closed (resumes next night)",
                               t.Name, toMillis(d)));
  } else if (!r) {
    status = "failed: " + r.error().Message();
    setResult(sctx, t, runAt, status, d, "");
    publishActivity("task.failed", t, t.Title + " failed", r.error().Message());
    deps_.Log.Warn(fmt::format("Task '{}' failed after {}: {}", t.Name, toMillis(d), r.error().Message()));
  } else {
    status = "ok";
    setResult(sctx, t, runAt, status, d, r->Detail);
    publishActivity("task.finished", t, t.TitleDone, joinDetail(r->Detail, "took " + fmtDuration(d)));
    if (r->Detail.empty()) deps_.Log.Info(fmt::format("Task '{}' finished in {}", t.Name, toMillis(d)));
    else deps_.Log.Info(fmt::format("Task '{}' finished in {} — {}", t.Name, toMillis(d), r->Detail));
  }
  publishEnd(t, status);
}

void Runner::watchWindow(const base::Context& runCtx, base::Wake& over) {
  for (;;) {
    // A true result means the run is over; a timeout gives false and leads to the window check.
    // Cancelling here leaves stopReq_ unset, which is how recordOutcome knows that nobody asked
    // for the stop.
    if (deps_.Timer->Wait(runCtx, &over, WindowCheck) || runCtx.Done()) return;
    if (!windowOpen(runCtx)) {
      runCtx.Cancel();
      return;
    }
  }
}

// Records a refused run with a zero duration and the current time as its run time. No start event
// precedes the end event, since the body was not called.
void Runner::recordSkip(const base::Context& ctx, std::string_view err, const Task& t) {
  base::Context sctx = ctx.WithoutCancel().WithTimeout(StateWriteLimit);
  std::string status = "failed: " + std::string(err);
  setResult(sctx, t, deps_.Clock.NowMs(), status, {}, "");
  publishActivity("task.failed", t, t.Title + " failed", err);
  publishEnd(t, status);
  deps_.Log.Warn(fmt::format("Task '{}' refused: {}", t.Name, err));
}

void Runner::setResult(const base::Context& ctx, const Task& t, int64_t runAtMs, std::string_view status,
                       std::chrono::nanoseconds d, std::string_view detail) {
  // The stored duration is cut to whole milliseconds while the log text is rounded: 1.7 ms is
  // stored as 1 and logged as 2 ms.
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (auto w = deps_.Store.SetTaskResult(ctx, t.Name, runAtMs, status, detail, ms); !w)
    deps_.Log.Warn("task state write failed", {{"task", t.Name}, base::Err(w.error())});
}

void Runner::publishStart(const Task& t, int64_t startedAtMs) {
  if (!deps_.Bus) return;
  deps_.Bus->Publish(events::kTask,
                     events::MakeData(boost::json::object{
                         {"name", t.Name}, {"running", true}, {"startedAt", base::FormatRFC3339Millis(startedAtMs)}}));
}

void Runner::publishEnd(const Task& t, std::string_view status) {
  if (!deps_.Bus) return;
  deps_.Bus->Publish(events::kTask, events::MakeData(boost::json::object{
                                        {"name", t.Name}, {"running", false}, {"lastStatus", status}}));
}

void Runner::publishActivity(std::string_view kind, const Task& t, std::string_view title, std::string_view detail) {
  if (!deps_.Bus) return;
  boost::json::object data{{"kind", kind}, {"task", t.Name}, {"title", title}};
  // With no detail the key is left out altogether, so subscribers must not count on it.
  if (!detail.empty()) data["detail"] = detail;
  deps_.Bus->Publish(events::kActivity, events::MakeData(std::move(data)));
}

}  // namespace orvo::tasks
