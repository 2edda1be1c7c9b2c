// An exclusive advisory lock on a file: one holder at a time among processes and open files.
// The system drops it when its holder ends however it ends, so a killed process never leaves a
// stale lock behind.
#pragma once

#include <filesystem>
#include <utility>

#include "base/error.h"

namespace orvo::base {

// Another holder has the lock (only when not waiting for it).
inline constexpr Sentinel ErrLocked{"locked by another holder"};

class FileLock {
 public:
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Creates the file (0600) when missing and takes its lock; waits for another holder when wait
  // is set, else fails with ErrLocked.
  static Result<FileLock> Take(const std::filesystem::path& path, bool wait);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace orvo::base
