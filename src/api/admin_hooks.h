// What the owner's transcoder, task and diagnostics administration needs of the transcode
// manager, the maintenance runner and the disks, as functions the run command fills. A service
// whose functions are absent is not there: its routes are not registered.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "transcode/capabilities.h"
#include "transcode/records.h"
#include "transcode/temp_dir.h"

namespace orvo::api {

struct TranscoderAdmin {
  // The capability report (reads the hardware preferences).
  std::function<transcode::Capabilities(const base::Context& ctx)> Capabilities;
  // A snapshot of every live session, in no fixed order.
  std::function<std::vector<transcode::Info>()> List;
  // Stops the session with the reason and message; whether it existed.
  std::function<bool(const std::string& sessionID, const std::string& reason, const std::string& message)> Stop;
};

// The runner's errors as the task routes tell them apart; the run command maps the runner's own.
inline constexpr base::Sentinel ErrUnknownTask{"unknown task"};
inline constexpr base::Sentinel ErrTaskTurnedOff{"task is turned off"};
inline constexpr base::Sentinel ErrTaskBusy{"task is already running or queued"};

// One maintenance task as the runner reports it; times in Unix ms (0: none).
struct TaskStatus {
  std::string Name, Title, Description;
  int64_t IntervalDays = 0;
  bool Enabled = false;
  std::string Mode, PrefKey;
  bool Running = false, Queued = false;
  int64_t StartedAt = 0, LastRunAt = 0;
  std::string LastStatus, LastDetail;
  int64_t LastDurationMs = 0;
};

// The maintenance window in local hours.
struct TaskWindow {
  int StartHour = 0, EndHour = 0;
  bool Open = false;
};

struct TaskAdmin {
  // One status per task in table order; the stored task states' read error.
  std::function<base::Result<std::vector<TaskStatus>>(const base::Context& ctx)> Statuses;
  std::function<TaskWindow(const base::Context& ctx)> Window;
  // The backup folder: default, preference, effective, free space, error.
  std::function<transcode::TempDirStatus(const base::Context& ctx)> BackupDirStatus;
  // Queues the task: ErrUnknownTask, ErrTaskTurnedOff, ErrTaskBusy or another error.
  std::function<base::Result<void>(const base::Context& ctx, const std::string& name)> RunNow;
  // Stops or dequeues it; whether it ran or waited. ErrUnknownTask.
  std::function<base::Result<bool>(const std::string& name)> Stop;
};

// Free and total bytes of the file system holding a path (zeros when unknown). It may block on
// a hung mount: callers bound the wait.
using DiskQuery = std::function<transcode::DiskUsage(const std::string& path)>;

}  // namespace orvo::api
