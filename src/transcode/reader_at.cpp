/*
 * Opens a file, reports its size and reads byte ranges at given offsets, turning system call
 * failures into errors that carry the path.
 */
#include "transcode/reader_at.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace orvo::transcode {

base::Result<FileReaderAt> FileReaderAt::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  return FileReaderAt(fd, path);
}

base::Result<std::size_t> FileReaderAt::ReadAt(char* buf, std::size_t n, int64_t off) const {
  std::size_t done = 0;
  // pread may return less than asked or be interrupted by a signal, so the loop goes on until n
  // bytes are in or a 0 marks the end of the file.
  while (done < n) {
    ssize_t got = ::pread(fd_, buf + done, n - done, off + int64_t(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", path_, errno));
    }
    if (got == 0) break;
    done += std::size_t(got);
  }
  return done;
}

base::Result<int64_t> FileReaderAt::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return base::Fail(base::PathError("stat", path_, errno));
  return int64_t(st.st_size);
}

}  // namespace orvo::transcode
