#include "api/media_delete.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "base/files.h"
#include "base/paths.h"

namespace orvo::api {

namespace {

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// The path with every link resolved; the errno of realpath on failure.
std::pair<std::optional<std::string>, int> realPath(std::string_view p) {
  char buf[PATH_MAX];
  if (::realpath(std::string(p).c_str(), buf)) return {std::string(buf), 0};
  return {std::nullopt, errno};
}

// The file as fileWithinLibrary compares it; none when it is not a candidate at all.
std::optional<std::string> resolvedFile(std::string_view path) {
  auto [real, err] = realPath(path);
  if (real) {
    struct stat st {};
    if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return real;
  }
  if (err != ENOENT) return std::nullopt;
  std::string clean = base::CleanPath(path);
  if (auto [dir, dirErr] = realPath(base::PathDir(clean)); dir) return base::JoinPath(*dir, base::PathBase(clean));
  return clean;
}

// The roots a location stands for: as stored (cleaned), then with its links resolved.
std::vector<std::string> rootsOf(const std::string& location) {
  std::vector<std::string> out{base::CleanPath(location)};
  if (auto [real, err] = realPath(location); real && *real != out.front()) out.push_back(*real);
  return out;
}

base::Error fromErrno(std::string_view op, const std::string& path, int err) {
  if (err == ELOOP || err == EXDEV || err == ENOTDIR || err == EISDIR)
    return base::Error(base::PathError(op, path, err).Message(), &ErrOutsideLibrary, err);
  if (err == EACCES || err == EPERM || err == EROFS)
    return base::Error(base::PathError(op, path, err).Message(), &ErrFolderReadOnly, err);
  return base::PathError(op, path, err);
}

// relDir opened beneath root, no link followed: openat2 where the kernel has it, else one
// component at a time with O_NOFOLLOW.
Fd openBeneath(int rootFd, const std::string& relDir) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, rootFd, relDir.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return Fd(int(fd));

  Fd cur(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
  std::string_view rest = relDir;
  while (cur.ok() && !rest.empty()) {
    auto slash = rest.find('/');
    std::string part(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      errno = EXDEV;
      return Fd();
    }
    cur = Fd(::openat(cur.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return cur;
}

}  // namespace

bool underRoot(std::string_view root, std::string_view file) {
  auto rel = base::RelPath(base::CleanPath(root), base::CleanPath(file));
  if (!rel) return false;
  return *rel != "." && *rel != ".." && !rel->starts_with("../") && !rel->starts_with("/");
}

bool fileWithinLibrary(std::string_view path, const std::vector<std::string>& locations) {
  auto file = resolvedFile(path);
  if (!file) return false;
  for (const auto& location : locations)
    for (const auto& root : rootsOf(location))
      if (underRoot(root, *file)) return true;
  return false;
}

base::Result<RemovalTarget> removalTarget(std::string_view path, const std::vector<std::string>& locations) {
  std::string clean = base::CleanPath(path);
  RemovalTarget t;
  t.name = std::string(base::PathBase(clean));
  auto [dir, err] = realPath(base::PathDir(clean));
  if (!dir) {
    if (err == ENOENT) {
      t.gone = true;
      return t;
    }
    return base::Fail(fromErrno("resolve", base::PathDir(clean), err));
  }
  for (const auto& location : locations) {
    for (const auto& root : rootsOf(location)) {
      if (*dir != root && !underRoot(root, *dir)) continue;
      t.root = root;
      t.relDir = *base::RelPath(root, *dir);
      return t;
    }
  }
  return base::Fail(ErrOutsideLibrary);
}

base::Result<void> removeTarget(const RemovalTarget& target) {
  if (target.gone) return {};
  Fd root(::open(target.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.ok()) {
    if (errno == ENOENT) return {};
    return base::Fail(fromErrno("open", target.root, errno));
  }
  Fd dir = openBeneath(root.get(), target.relDir);
  std::string dirPath = base::JoinPath(target.root, target.relDir);
  if (!dir.ok()) {
    if (errno == ENOENT) return {};
    return base::Fail(fromErrno("open", dirPath, errno));
  }
  if (::unlinkat(dir.get(), target.name.c_str(), 0) != 0 && errno != ENOENT)
    return base::Fail(fromErrno("remove", base::JoinPath(dirPath, target.name), errno));
  return {};
}

}  // namespace orvo::api
