// The run command: the server process from start-up to orderly shutdown.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/log.h"

namespace orvo::cmd {

// Runs the server with the command logger; startedAtMs is the process start time (Unix ms).
base::Result<void> runCmd(const base::Logger& log, int64_t startedAtMs);

}  // namespace orvo::cmd
