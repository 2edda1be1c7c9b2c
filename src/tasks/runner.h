// The maintenance runner: the one background worker that runs the maintenance tasks, one at a
// time. Scheduled runs happen inside the nightly window (local time) when a task is due; the
// owner queues manual runs at any hour and stops runs. Every outcome lands in tasks_state and on
// the bus as "task" and "activity" events.
//
// The run command:
//   tasks::Runner runner({st, scanQueueView, &bus, log, paths});
//   runner.SetAnalysis(analysisView);                 // before Run starts; optional
//   spawn([&](ctx) { runner.Run(ctx); });
// Request handlers call Statuses, RunNow, Stop, StopAnalysisTasks, Window and BackupDirStatus
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/folders.h"
#include "base/kept_files.h"
#include "base/log.h"
#include "base/timer.h"
#include "base/wake.h"
#include "events/bus.h"
#include "tasks/task.h"

namespace orvo::store {
class Store;
}

namespace orvo::tasks {

// Errors of RunNow and Stop, told apart by identity.
inline constexpr base::Sentinel ErrUnknownTask{"unknown task"};
inline constexpr base::Sentinel ErrTaskOff{"task is turned off"};
inline constexpr base::Sentinel ErrTaskBusy{"task is already running or queued"};

// One row of the task list.
struct Status {
  std::string Name;
  std::string Title;
  std::string Description;
  int64_t IntervalDays = 0;
  bool Enabled = false;
  std::string Mode;     // analysis tasks: the current mode; empty for on/off tasks
  std::string PrefKey;  // the preference that controls the task
  bool Running = false;
  bool Queued = false;
  int64_t StartedAt = 0;  // Unix ms; 0 when not running
  int64_t LastRunAt = 0;  // Unix ms; 0 when never recorded
  std::string LastStatus;
  std::string LastDetail;
  int64_t LastDurationMs = 0;
};

// The maintenance window preferences and whether the current local hour is inside.
struct Window {
  int StartHour = 0;
  int EndHour = 0;
  bool Open = false;
};

// What the task list shows about the backup folder ("maintenanceBackupDir").
using BackupDirStatus = base::FolderStatus;

struct RunnerDeps {
  store::Store& Store;
  ScanQueue Queue;             // empty hooks: no scan queue
  events::Bus* Bus = nullptr;  // none: nothing is published
  base::Logger Log;
  tasks::Paths Paths;
  // Waits of the scheduler (start delay, ticks, the window watcher) and run times.
  base::Timer* Timer = &base::SteadyTimer();
  tasks::Clock Clock = tasks::Clock::System();
  DiskUsageFn DiskFree = base::DiskFree;
  // The files the server keeps, which come to hold a backup folder chosen elsewhere; may be absent.
  base::KeptFiles* Kept = nullptr;
};

class Runner {
 public:
  // A runner over the task table (the ten maintenance tasks unless a test gives its own).
  explicit Runner(RunnerDeps deps, std::vector<Task> table = registry());
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // The analysis service's view; set once, before Run starts.
  void SetAnalysis(tasks::Analysis analysis) { analysis_ = std::move(analysis); }

  // The scheduler loop until ctx ends: a random start delay of up to a minute (cut short by a
  // manual run), then manual runs as they come and a due pass every minute.
  void Run(const base::Context& ctx);

  // Queues a manual run: ErrUnknownTask, ErrTaskOff (an analysis task whose mode is "never"),
  // ErrTaskBusy (already running or queued). On/off tasks are queued even when turned off.
  base::Result<void> RunNow(const base::Context& ctx, std::string_view name);
  // Cancels the named task when it runs or drops it from the manual queue; false when it did
  // neither. ErrUnknownTask for an unknown name.
  base::Result<bool> Stop(std::string_view name);
  // Stops every analysis task in table order; answers those that were running or queued.
  std::vector<std::string> StopAnalysisTasks();
  // One status per task in table order; fails only when tasks_state cannot be read.
  base::Result<std::vector<Status>> Statuses(const base::Context& ctx);
  tasks::Window Window(const base::Context& ctx);
  tasks::BackupDirStatus BackupDirStatus(const base::Context& ctx);

  // One due pass (what each tick of Run does): in table order, runs the enabled, due tasks
  // while the window stays open; tasks that skip scans wait while the queue is busy.
  void RunDue(const base::Context& ctx);
  // Runs the queued manual runs, oldest first, until the queue is empty or ctx ends.
  void DrainManual(const base::Context& ctx);

 private:
  const Task* taskByName(std::string_view name) const;
  bool enabled(const base::Context& ctx, const Task& t);
  bool windowOpen(const base::Context& ctx);
  std::string effectiveBackupDir(const base::Context& ctx);
  void runOne(const base::Context& ctx, bool manual, const Task& t);
  void watchWindow(const base::Context& runCtx, base::Wake& over);
  void recordSkip(const base::Context& ctx, std::string_view err, const Task& t);
  void recordOutcome(const base::Context& ctx, const Task& t, const base::Result<Result>& r, bool runEnded,
                     std::chrono::nanoseconds d);
  void setResult(const base::Context& ctx, const Task& t, int64_t runAtMs, std::string_view status,
                 std::chrono::nanoseconds d, std::string_view detail);
  int localHour() const;
  void publishStart(const Task& t, int64_t startedAtMs);
  void publishEnd(const Task& t, std::string_view status);
  void publishActivity(std::string_view kind, const Task& t, std::string_view title, std::string_view detail);

  RunnerDeps deps_;
  const std::vector<Task> tasks_;
  tasks::Analysis analysis_;
  base::Wake wake_;

  std::mutex mu_;  // guards the fields below; never held across a body, a store call or a pref read
  std::deque<std::string> manual_;
  std::set<std::string, std::less<>> manualSet_;
  std::string running_;
  int64_t startedAtMs_ = 0;
  std::optional<base::Context> cancel_;  // the running task's context, cancelled by Stop
  bool stopReq_ = false;
};

}  // namespace orvo::tasks
