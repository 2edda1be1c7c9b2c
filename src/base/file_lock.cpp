#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace orvo::base {

Result<FileLock> FileLock::Take(const std::filesystem::path& path, bool wait) {
  // Close-on-exec: a child process must not keep the lock alive after its parent ended.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error("open " + path.string() + ": " + ErrnoText(errno), nullptr, errno));
  FileLock lock(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return lock;
  if (errno == EWOULDBLOCK) return Fail(ErrLocked);
  return Fail(Error("lock " + path.string() + ": " + ErrnoText(errno), nullptr, errno));
}

}  // namespace orvo::base
