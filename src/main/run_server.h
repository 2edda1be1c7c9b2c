// What the run command builds and owns for the life of the process, in build order: each side
// of the server in a struct of its own, filled by its phases. Members are destroyed in reverse:
// the tasks end first (the run context is cancelled and every task joined), then the objects
// they used, the databases, the signal capture and the log files.
#pragma once

#include <optional>

#include "base/error.h"
#include "base/log.h"
#include "base/tasks.h"
#include "main/commands.h"
#include "main/foundation.h"
#include "main/library.h"
#include "main/listening.h"
#include "main/network.h"
#include "main/operations.h"
#include "main/playback.h"
#include "main/serving.h"
#include "tasks/runner.h"

namespace orvo::cmd {

// The run's background tasks, by the short names its wiring uses.
using base::Tasks;
using base::TaskState;

struct RunServer {
  explicit RunServer(Loaded loaded) : foundation(std::move(loaded)) {}

  // Start-up up to serving; on failure the objects built so far are torn down by destruction.
  base::Result<void> Start(const base::Logger& commandLog, int64_t startedAtMs);
  // Serves until a signal (then drains and folds the WAL in) or a serving task fails.
  base::Result<void> Serve();

  Foundation foundation;  // holds the run context, which the tasks below run under
  Library library;
  Operations ops;  // outlives the HTTP server, whose handlers feed the monitor
  std::optional<tasks::Runner> maintenance;
  Listening listening;
  Playback playback;
  Network network;
  Serving serving;
  Tasks tasks{foundation.runCtx};  // last: stopped and joined before anything above goes
};

}  // namespace orvo::cmd
