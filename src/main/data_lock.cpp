/*
 * Takes the lock without letting callers see the lock file: a lock held elsewhere becomes a
 * message for the user, while other failures keep their cause.
 */
#include "main/data_lock.h"

#include "base/paths.h"

namespace orvo::cmd {

base::Result<base::FileLock> LockDataDir(const std::string& dataDir) {
  auto lock = base::FileLock::Take(base::JoinPath(dataDir, DataDirLockName), false);
  if (lock) return lock;
  if (lock.error().Is(base::ErrLocked))
    return base::Fail("data directory " + dataDir + " is in use by another orvo-server process");
  return base::Fail(lock.error().Wrap("lock data directory " + dataDir));
}

}  // namespace orvo::cmd
