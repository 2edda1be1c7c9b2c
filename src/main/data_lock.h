// One process per data directory: run, dev-scan and claim hold an exclusive lock on a file in
// it for as long as they run. The system drops the lock when the process ends however it ends.
#pragma once

#include <string>

#include "base/error.h"
#include "base/file_lock.h"

namespace orvo::cmd {

// The lock file's name in the data directory.
inline constexpr const char* DataDirLockName = "orvo-server.lock";

// Takes the data directory's lock; fails naming the directory when another process holds it.
base::Result<base::FileLock> LockDataDir(const std::string& dataDir);

}  // namespace orvo::cmd
