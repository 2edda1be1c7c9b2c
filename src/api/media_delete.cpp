/*
 * Decides whether a media file lies in one of the library's folders and unlinks it there. The
 * check compares resolved paths as text; removalTarget then splits the place into root, relative
 * folder and name, and removeTarget works from a descriptor of that root. removalTarget does not
 * look at the file itself, so fileWithinLibrary has to pass first. During a removal, a root,
 * folder or file that has vanished counts as done, not as an error.
 */
#include "api/media_delete.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "base/fd.h"
#include "base/files.h"
#include "base/link_rule.h"
#include "base/paths.h"

namespace orvo::api {

namespace {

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
  // Only a missing file goes on from here; a refused permission or a link loop, for example, makes
  // the path no candidate.
  if (err != ENOENT) return std::nullopt;
  std::string clean = base::CleanPath(path);
  // A dangling link also arrives here with ENOENT. Since only its folder is resolved, it is judged
  // by where it sits, not by where it points.
  if (auto [dir, dirErr] = realPath(base::PathDir(clean)); dir) return base::JoinPath(*dir, base::PathBase(clean));
  return clean;
}

// The roots a location stands for: as stored (cleaned), then with its links resolved.
std::vector<std::string> rootsOf(const std::string& location) {
  // The stored spelling is kept because resolvedFile falls back to a cleaned, unresolved path,
  // which may match no resolved root.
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

}  // namespace

bool underRoot(std::string_view root, std::string_view file) {
  // With root /media/tv, the file /media/tv2/a.mkv gives "../tv2/a.mkv" and is refused, where a
  // plain prefix test would accept it.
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
  // Resolving the whole path would name a link's target; the last component is left alone so that
  // the link's own name is kept.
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
      // A file directly in the library folder has *dir equal to root, which underRoot refuses,
      // hence the separate comparison.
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
  base::Fd root(::open(target.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root < 0) {
    if (errno == ENOENT) return {};
    return base::Fail(fromErrno("open", target.root, errno));
  }
  auto dir = base::ReachBeneath(root, target.root, target.relDir, base::LinkPolicy::NoLinks);
  std::string dirPath = base::JoinPath(target.root, target.relDir);
  if (!dir) {
    if (dir.error().Code() == ENOENT) return {};
    return base::Fail(fromErrno("open", dirPath, dir.error().Code()));
  }
  // Flag 0 removes no directory: Linux answers EISDIR, which fromErrno turns into
  // ErrOutsideLibrary.
  if (::unlinkat(*dir, target.name.c_str(), 0) != 0 && errno != ENOENT)
    return base::Fail(fromErrno("remove", base::JoinPath(dirPath, target.name), errno));
  return {};
}

}  // namespace orvo::api
