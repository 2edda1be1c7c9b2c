/*
 * Judges folders for the server's own files in separate steps. ValidateServerFolder looks only at
 * where a path lies and creates nothing, while ProbeWritableDir makes the folder and tries a real
 * write, so a caller that wants both should validate first. DiskFree also answers for a folder
 * that does not exist yet.
 */
#include "base/folders.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/paths.h"

namespace orvo::base {

bool PathOverlaps(std::string_view a, std::string_view b) {
  std::string ra = ResolvePath(a);
  std::string rb = ResolvePath(b);
  return PathWithin(ra, rb) || PathWithin(rb, ra);
}

Result<void> ValidateServerFolder(std::string_view path, std::string_view dataDir,
                                  const std::vector<std::string>& libraryFolders) {
  if (path.empty()) return {};
  if (path.front() != '/') return Fail("must be an absolute path");
  std::string clean = CleanPath(path);
  // A path that is its own parent is taken for the root; DiskFree ends its climb by the same test.
  if (PathDir(clean) == clean) return Fail("cannot be the filesystem root");
  if (!dataDir.empty() && PathOverlaps(dataDir, clean)) {
    return Fail("cannot be inside, equal to, or contain the server data directory (" + std::string(dataDir) +
                ") — leave empty for the default");
  }
  for (const auto& lib : libraryFolders) {
    if (lib.empty() || !PathOverlaps(lib, clean)) continue;
    return Fail("cannot be inside, equal to, or contain the library folder " + lib + " — never a media folder");
  }
  return {};
}

Result<void> ProbeWritableDir(std::string_view path, mode_t mode) {
  if (auto made = MkdirAll(path, mode); !made) return Fail(made.error().Wrap("cannot be created"));
  std::string dir = CleanPath(path);
  std::string name = dir + "/.orvo-write-probe-XXXXXX";
  // mkostemp replaces the X's inside name itself, which is why it gets the mutable buffer and why
  // unlink below finds the file by the same string.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    return Fail(PathError("open", dir + "/.orvo-write-probe-*", errno).Wrap("is not writable"));
  }
  static constexpr char kProbe[] = {'o', 'r', 'v', 'o'};
  ssize_t n = ::write(fd, kProbe, sizeof kProbe);
  // A short write sets no errno, so it is reported as EIO. Both results are kept until the probe
  // file is unlinked, so a failed write or close does not leave it behind.
  int writeErr = n < 0 ? errno : n != ssize_t(sizeof kProbe) ? EIO : 0;
  int closeErr = ::close(fd) != 0 ? errno : 0;
  ::unlink(name.c_str());
  if (writeErr) return Fail(PathError("write", name, writeErr).Wrap("is not writable"));
  if (closeErr) return Fail(PathError("close", name, closeErr).Wrap("is not writable"));
  return {};
}

DiskUsage DiskFree(std::string_view path) {
  std::string p = CleanPath(path);
  struct stat st {};
  // When only "/srv" exists, "/srv/a/b" is tried first, then "/srv/a", then "/srv". Any stat
  // failure moves one level up, not just a missing folder.
  while (::stat(p.c_str(), &st) != 0) {
    std::string up = PathDir(p);
    if (up == p) return {};
    p = std::move(up);
  }
  struct statvfs fs {};
  if (::statvfs(p.c_str(), &fs) != 0) return {};
  return {int64_t(fs.f_bavail * fs.f_frsize), int64_t(fs.f_blocks * fs.f_frsize)};
}

}  // namespace orvo::base
