// The maintenance tasks as the runner sees them: the table entry, what a body receives and
// returns, and the narrow views of the services the bodies hand work to.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/folders.h"
#include "base/log.h"

namespace orvo::store {
class Store;
}

namespace orvo::tasks {

// Folders and files of the data directory, given by the run command.
struct Paths {
  std::string DataDir;
  std::string DBPath;       // orvo.db
  std::string StatsDBPath;  // stats.db
  std::string CacheDir;
  std::string AssetsDir;
};

// What the tasks use of the scan queue and its metadata refresher. Busy empty means the
// server has no scan queue; KickRefresher empty means the queue's scanner has no refresher.
struct ScanQueue {
  std::function<bool()> Busy;
  // Queues one full scan per library with the reason; answers how many libraries.
  std::function<base::Result<int>(const base::Context& ctx, std::string_view reason)> EnqueueAll;
  // Wakes the refresh workers without waiting.
  std::function<void()> KickRefresher;

  bool Present() const { return bool(Busy); }
};

// Counts of one analysis backlog batch.
struct AnalysisSummary {
  int64_t Done = 0;
  int64_t Failed = 0;
  int64_t Skipped = 0;
  int64_t Remaining = 0;
};

// What the analysis tasks use of the media analysis service; both empty on a server without it.
struct Analysis {
  // Whether the kind's mode preference is other than "never".
  std::function<bool(const base::Context& ctx, std::string_view kind)> KindEnabled;
  // Runs up to limit pending jobs of the kind as one batch and waits for it; when ctx ends first
  // it fails with the context's error.
  std::function<base::Result<AnalysisSummary>(const base::Context& ctx, std::string_view kind, int limit)> RunBacklog;

  bool Present() const { return bool(RunBacklog); }
};

// The wall clock and the local calendar, replaceable so tests choose the hour and the date.
struct Clock {
  std::function<int64_t()> NowMs;                // Unix ms
  std::function<std::tm(int64_t unixMs)> Local;  // the local calendar time of an instant
  // The real clock and the process's time zone (localtime_r).
  static Clock System();
};

// Free and total bytes of the file system holding a folder (zeros when unknown).
using DiskUsageFn = std::function<base::DiskUsage(std::string_view dir)>;

// What a body receives, built afresh for every run.
struct Env {
  store::Store& Store;
  const ScanQueue& Queue;
  base::Logger Log;
  std::string DataDir, DBPath, StatsDBPath, CacheDir, AssetsDir;
  std::string BackupDir;  // the effective backup folder at the start of the run
  const tasks::Analysis& Analysis;
  const tasks::Clock& Clock;
  const DiskUsageFn& DiskFree;
};

// What a successful body returns: a one-line summary, possibly empty.
struct Result {
  std::string Detail;
};

using Body = std::function<base::Result<Result>(const base::Context& ctx, const Env& env)>;

// One entry of the task table; fixed once the runner is built.
struct Task {
  std::string Name;  // the stable key of the API path, the tasks_state row and the events
  std::string Title, TitleRunning, TitleDone;
  std::string Description;
  std::chrono::hours Interval{24};
  // An on/off task: the boolean preference and its default.
  std::string PrefKey;
  bool defaultOn = false;
  // An analysis task: the mode preference and its default (exactly one of PrefKey, PrefMode).
  std::string PrefMode;
  std::string defaultMode;
  bool skipWhileScanning = false;
  Body Run;
};

// The ten maintenance tasks in list order.
std::vector<Task> registry();

}  // namespace orvo::tasks
