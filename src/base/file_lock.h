// An exclusive advisory lock on a file: one holder at a time among processes and open files.
// The system drops it when its holder ends however it ends, so a killed process never leaves a
// stale lock behind.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "base/fd.h"

namespace orvo::base {

// Another holder has the lock (only when not waiting for it).
inline constexpr Sentinel ErrLocked{"locked by another holder"};

class FileLock {
 public:
  // Creates the file (0600) when missing and takes its lock; waits for another holder when wait
  // is set, else fails with ErrLocked.
  static Result<FileLock> Take(const std::filesystem::path& path, bool wait);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  Fd fd_;  // closing the only descriptor drops the lock
};

}  // namespace orvo::base
