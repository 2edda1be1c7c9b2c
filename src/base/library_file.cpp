#include "base/library_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <utility>

#include "base/files.h"
#include "base/paths.h"

namespace orvo::base {

namespace {

// The path an open descriptor reached, as the kernel tells it; empty when it does not.
std::string descriptorPath(int fd) {
  std::array<char, PATH_MAX> buf{};
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return std::string(buf.data(), std::size_t(n));
}

bool insideDataDir(std::string_view realPath, std::string_view dataDir) {
  return !dataDir.empty() && PathWithin(ResolvePath(dataDir), realPath);
}

}  // namespace

Result<std::string> ReadCapped(int fd, std::string_view path, int64_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("read " + std::string(path) + ": " + ErrnoText(errno));
    if (n == 0) break;
    if (int64_t(out.size()) + n > limit) return Fail("file is larger than " + std::to_string(limit) + " bytes");
    out.append(buf, std::size_t(n));
  }
  return out;
}

bool ResolvesIntoDataDir(std::string_view path, std::string_view dataDir) {
  return insideDataDir(ResolvePath(path), dataDir);
}

Result<LibraryFile> LibraryFile::Open(const std::string& path, std::string_view dataDir) {
  LibraryFile f;
  f.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (f.fd_ < 0) {
    int err = errno;
    return Fail(Error(PathError("open", path, err).Message(), &ErrLibraryFileMissing, err));
  }
  struct stat st {};
  if (::fstat(f.fd_, &st) != 0) return Fail(PathError("stat", path, errno));
  f.realPath_ = descriptorPath(f.fd_);
  if (!S_ISREG(st.st_mode) || f.realPath_.empty() || insideDataDir(f.realPath_, dataDir)) {
    return Fail(Error("open " + path + ": " + std::string(ErrLibraryFileRefused.text), &ErrLibraryFileRefused));
  }
  f.size_ = int64_t(st.st_size);
  f.modTimeNs_ = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return f;
}

LibraryFile::LibraryFile(LibraryFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), size_(o.size_), modTimeNs_(o.modTimeNs_), realPath_(std::move(o.realPath_)) {}

LibraryFile& LibraryFile::operator=(LibraryFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = o.size_;
    modTimeNs_ = o.modTimeNs_;
    realPath_ = std::move(o.realPath_);
  }
  return *this;
}

LibraryFile::~LibraryFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> LibraryFile::ReadAll(int64_t limit) const {
  if (::lseek(fd_, 0, SEEK_SET) != 0) return Fail(PathError("seek", realPath_, errno));
  return ReadCapped(fd_, realPath_, limit);
}

Result<std::string> CheckLibraryFile(const std::string& path, std::string_view dataDir) {
  auto f = LibraryFile::Open(path, dataDir);
  if (f) return f->RealPath();
  if (f.error().Is(ErrLibraryFileRefused)) return Fail(f.error());
  return path;
}

}  // namespace orvo::base
