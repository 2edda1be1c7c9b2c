#include "base/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/encoding.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/random.h"

namespace orvo::base {

namespace {

// mkdir -p with the system's text for the first step that fails.
Result<void> makeDirs(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail("mkdir " + dir + ": not a directory");
  }
  if (std::string parent = PathDir(dir); parent != dir) {
    if (auto r = makeDirs(parent); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail("mkdir " + dir + ": " + ErrnoText(errno));
  return {};
}

}  // namespace

std::string ResolvePath(std::string_view p) {
  std::string clean = CleanPath(p);
  char buf[PATH_MAX];
  if (::realpath(clean.c_str(), buf)) return buf;
  std::string parent = PathDir(clean);
  if (parent == clean) return clean;
  return JoinPath(ResolvePath(parent), PathBase(clean));
}

bool PathInside(std::string_view child, std::string_view parent) {
  auto rel = RelPath(parent, child);
  return rel && *rel != "." && *rel != ".." && !rel->starts_with("../");
}

bool PathOverlaps(std::string_view a, std::string_view b) {
  std::string ra = ResolvePath(a), rb = ResolvePath(b);
  return ra == rb || PathInside(ra, rb) || PathInside(rb, ra);
}

bool IsFilesystemRoot(std::string_view p) {
  std::string clean = CleanPath(p);
  return PathDir(clean) == clean;
}

Result<void> ProbeWritableDir(std::string_view dir) {
  std::string d(dir);
  if (auto r = makeDirs(d); !r) return Fail(r.error().wrap("cannot be created"));
  auto suffix = RandomBytes(6);
  if (!suffix) return Fail(suffix.error().wrap("is not writable"));
  std::string probe = JoinPath(d, ".orvo-write-probe-" + Base32LowerEncode(*suffix));
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("is not writable: open " + probe + ": " + ErrnoText(errno));
  ssize_t n = ::write(fd, "orvo", 4);
  int writeErr = n < 0 ? errno : (n != 4 ? EIO : 0);
  int closeErr = ::close(fd) == 0 ? 0 : errno;
  ::unlink(probe.c_str());
  if (writeErr) return Fail("is not writable: write " + probe + ": " + ErrnoText(writeErr));
  if (closeErr) return Fail("is not writable: close " + probe + ": " + ErrnoText(closeErr));
  return {};
}

}  // namespace orvo::base
