#include "base/link_rule.h"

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

PathFd::PathFd(PathFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

PathFd& PathFd::operator=(PathFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

PathFd::~PathFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// As many links as the kernel follows in one path before it gives up.
constexpr int MaxLinks = 40;

constexpr int PathFlags = O_PATH | O_CLOEXEC;

Error stepError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + ErrnoText(err), nullptr, err);
}

// One resolution: what it has left of the kernel's link budget.
class Resolver {
 public:
  // Follows rest from the folder at (whose path as met is shown), judging every link.
  Result<PathFd> follow(PathFd at, std::string shown, std::string_view rest, bool followLast) {
    std::vector<std::string_view> names;
    for (std::size_t from = 0; from <= rest.size();) {
      std::size_t to = rest.find('/', from);
      if (to == std::string_view::npos) to = rest.size();
      std::string_view name = rest.substr(from, to - from);
      if (!name.empty() && name != ".") names.push_back(name);
      from = to + 1;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      const bool last = i + 1 == names.size();
      const std::string name(names[i]);
      std::string nextShown = name == ".." ? PathDir(shown) : JoinPath(shown, name);
      PathFd next(::openat(at.get(), name.c_str(), PathFlags | O_NOFOLLOW));
      if (next.get() < 0) return Fail(stepError("open", nextShown, errno));
      struct stat st {};
      if (::fstat(next.get(), &st) != 0) return Fail(stepError("stat", nextShown, errno));
      if (S_ISLNK(st.st_mode) && (!last || followLast)) {
        auto reached = throughLink(at, next, nextShown, st);
        if (!reached) return reached;
        next = std::move(*reached);
        if (::fstat(next.get(), &st) != 0) return Fail(stepError("stat", nextShown, errno));
      }
      if (!last && !S_ISDIR(st.st_mode)) return Fail(stepError("open", nextShown, ENOTDIR));
      at = std::move(next);
      shown = std::move(nextShown);
    }
    return at;
  }

 private:
  // What the link (in the folder at, with its status) leads to, when the rule lets it be followed.
  Result<PathFd> throughLink(const PathFd& at, const PathFd& link, const std::string& shown, const struct stat& st) {
    if (--linksLeft_ < 0) return Fail(stepError("open", shown, ELOOP));
    std::array<char, PATH_MAX> buf{};
    ssize_t n = ::readlinkat(link.get(), "", buf.data(), buf.size());
    if (n < 0) return Fail(stepError("readlink", shown, errno));
    if (std::size_t(n) >= buf.size()) return Fail(stepError("readlink", shown, ENAMETOOLONG));
    const std::string_view target(buf.data(), std::size_t(n));
    const bool absolute = target.starts_with('/');
    PathFd from(absolute ? ::open("/", PathFlags | O_DIRECTORY) : ::fcntl(at.get(), F_DUPFD_CLOEXEC, 0));
    if (from.get() < 0) return Fail(stepError("open", absolute ? "/" : PathDir(shown), errno));
    auto reached = follow(std::move(from), absolute ? "/" : PathDir(shown), target, true);
    if (!reached) return reached;
    struct stat to {};
    if (::fstat(reached->get(), &to) != 0) return Fail(stepError("stat", shown, errno));
    if (st.st_uid != 0 && st.st_uid != to.st_uid) {
      return Fail(Error("the link " + shown + " belongs to uid " + std::to_string(st.st_uid) +
                            " but what it leads to belongs to uid " + std::to_string(to.st_uid),
                        &ErrLinkNotFollowed));
    }
    return reached;
  }

  int linksLeft_ = MaxLinks;
};

// The longest of locations that holds path, cleaned; "/" when none does.
std::string trustedLocation(const std::string& path, const std::vector<std::string>& locations) {
  std::string best;
  for (const std::string& location : locations) {
    if (location.empty()) continue;
    std::string clean = CleanPath(location);
    if (clean.size() > best.size() && PathWithin(clean, path)) best = std::move(clean);
  }
  return best.empty() ? "/" : best;
}

}  // namespace

Result<PathFd> ReachUnderLinkRule(std::string_view path, const std::vector<std::string>& locations, bool followLast) {
  const std::string clean = CleanPath(path);
  if (!clean.starts_with('/')) return Fail(stepError("open", path, EINVAL));
  const std::string trusted = trustedLocation(clean, locations);
  PathFd at(::open(trusted.c_str(), PathFlags | O_DIRECTORY));
  if (at.get() < 0) return Fail(stepError("open", trusted, errno));
  std::string_view rest = std::string_view(clean).substr(trusted.size());
  return Resolver().follow(std::move(at), trusted, rest, followLast);
}

Result<void> CheckLinkRule(std::string_view path, const std::vector<std::string>& locations) {
  auto reached = ReachUnderLinkRule(path, locations);
  if (!reached) return std::unexpected(reached.error());
  return {};
}

}  // namespace orvo::base
