#include "base/link_rule.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <optional>
#include <utility>

#include "base/files.h"
#include "base/paths.h"

namespace orvo::base {

namespace {

// As many links as the kernel follows in one path before it gives up.
constexpr int MaxLinks = 40;

constexpr int PathFlags = O_PATH | O_CLOEXEC;

Error stepError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + ErrnoText(err), nullptr, err);
}

// The elements of a path, empty ones and "." left out.
std::vector<std::string_view> elementsOf(std::string_view path) {
  std::vector<std::string_view> names;
  for (std::size_t from = 0; from <= path.size();) {
    std::size_t to = path.find('/', from);
    if (to == std::string_view::npos) to = path.size();
    std::string_view name = path.substr(from, to - from);
    if (!name.empty() && name != ".") names.push_back(name);
    from = to + 1;
  }
  return names;
}

// A path given to the rule that climbs with "..", refused as it stands.
std::optional<Error> climbs(std::string_view path) {
  for (std::string_view name : elementsOf(path))
    if (name == "..")
      return Error("the path " + std::string(path) + " holds \"..\", which the rule does not follow",
                   &ErrLinkNotFollowed, EXDEV);
  return std::nullopt;
}

// path opened by one openat2 that may meet no link, and (relative to the folder at) may not
// leave at either; none when it fails for whatever reason (no openat2 in this kernel, a link, a
// missing element): the walk one element at a time then says why.
Fd openPlain(int at, std::string_view path, bool followLast) {
  open_how how{};
  how.flags = PathFlags | (followLast ? 0 : O_NOFOLLOW);
  how.resolve = RESOLVE_NO_SYMLINKS;
  if (at != AT_FDCWD) {
    while (path.starts_with('/')) path.remove_prefix(1);
    how.resolve |= RESOLVE_BENEATH;
  }
  return Fd(int(::syscall(SYS_openat2, at, std::string(path).c_str(), &how, sizeof how)));
}

// One resolution: its policy and what it has left of the kernel's link budget.
class Resolver {
 public:
  explicit Resolver(LinkPolicy policy) : policy_(policy) {}

  // Follows rest from the folder from (whose path as met is shown), judging every link; tryPlain:
  // whether one openat2 is worth trying first.
  Result<Fd> follow(int from, std::string shown, std::string_view rest, bool followLast, bool tryPlain) {
    const std::vector<std::string_view> names = elementsOf(rest);
    if (names.empty()) {
      Fd same(::fcntl(from, F_DUPFD_CLOEXEC, 0));
      if (same < 0) return Fail(stepError("open", shown, errno));
      return same;
    }
    if (tryPlain) {
      if (Fd plain = openPlain(from, rest, followLast); plain >= 0) return plain;
    }
    Fd held;  // the folder reached so far, once past from
    int at = from;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const bool last = i + 1 == names.size();
      const std::string name(names[i]);
      std::string nextShown = name == ".." ? PathDir(shown) : JoinPath(shown, name);
      Fd next(::openat(at, name.c_str(), PathFlags | O_NOFOLLOW));
      if (next < 0) return Fail(stepError("open", nextShown, errno));
      struct stat st {};
      if (::fstat(next, &st) != 0) return Fail(stepError("stat", nextShown, errno));
      if (S_ISLNK(st.st_mode) && (!last || followLast)) {
        auto reached = throughLink(at, next, nextShown, st);
        if (!reached) return reached;
        next = std::move(*reached);
      }
      if (!last && !S_ISDIR(st.st_mode)) return Fail(stepError("open", nextShown, ENOTDIR));
      held = std::move(next);
      at = held;
      shown = std::move(nextShown);
    }
    return held;
  }

 private:
  // What the link (in the folder at, with its status st) leads to, when the policy lets it be
  // followed; st becomes the status of what it leads to.
  Result<Fd> throughLink(int at, int link, const std::string& shown, struct stat& st) {
    if (policy_ == LinkPolicy::NoLinks)
      return Fail(Error("the link " + shown + " is not followed here", &ErrLinkNotFollowed, ELOOP));
    if (--linksLeft_ < 0) return Fail(stepError("open", shown, ELOOP));
    std::array<char, PATH_MAX> buf{};
    ssize_t n = ::readlinkat(link, "", buf.data(), buf.size());
    if (n < 0) return Fail(stepError("readlink", shown, errno));
    if (std::size_t(n) >= buf.size()) return Fail(stepError("readlink", shown, ENAMETOOLONG));
    const std::string_view target(buf.data(), std::size_t(n));
    auto reached = target.starts_with('/') ? fromRoot(target) : follow(at, PathDir(shown), target, true, true);
    if (!reached) return reached;
    struct stat to {};
    if (::fstat(*reached, &to) != 0) return Fail(stepError("stat", shown, errno));
    if (st.st_uid != 0 && st.st_uid != to.st_uid) {
      return Fail(Error("the link " + shown + " belongs to uid " + std::to_string(st.st_uid) +
                            " but what it leads to belongs to uid " + std::to_string(to.st_uid),
                        &ErrLinkNotFollowed));
    }
    st = to;
    return reached;
  }

  // An absolute target, reached from the root folder.
  Result<Fd> fromRoot(std::string_view target) {
    if (Fd plain = openPlain(AT_FDCWD, target, true); plain >= 0) return plain;
    Fd root(::open("/", PathFlags | O_DIRECTORY));
    if (root < 0) return Fail(stepError("open", "/", errno));
    return follow(root, "/", target, true, false);
  }

  LinkPolicy policy_;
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

Result<Fd> ReachBeneath(int at, std::string_view shown, std::string_view rel, LinkPolicy policy, bool followLast) {
  if (auto climb = climbs(rel)) return Fail(*climb);
  // One element is stepped to at once: one openat tells a file from a link as well as openat2.
  return Resolver(policy).follow(at, std::string(shown), rel, followLast, elementsOf(rel).size() > 1);
}

Result<Fd> ReachUnderLinkRule(std::string_view path, const std::vector<std::string>& locations, bool followLast) {
  if (auto climb = climbs(path)) return Fail(*climb);
  const std::string clean = CleanPath(path);
  if (!clean.starts_with('/')) return Fail(stepError("open", path, EINVAL));
  // A path without a single link, the location's own path included, keeps the rule as it stands.
  if (Fd plain = openPlain(AT_FDCWD, clean, followLast); plain >= 0) return plain;
  const std::string trusted = trustedLocation(clean, locations);
  Fd at(::open(trusted.c_str(), PathFlags | O_DIRECTORY));
  if (at < 0) return Fail(stepError("open", trusted, errno));
  std::string_view rest = std::string_view(clean).substr(trusted.size());
  return Resolver(LinkPolicy::OwnerMatch).follow(at, trusted, rest, followLast, true);
}

}  // namespace orvo::base
