// The walk of a watched location: every directory below it, without hidden and "@" folders.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "libwatch/watcher.h"

namespace orvo::libwatch {

namespace {

bool skipped(std::string_view name) { return name.starts_with('.') || name.starts_with('@'); }

// Lists a directory before those below it, even one that cannot be opened, which is logged and
// ends only its own branch.
void walk(const std::string& dir, std::vector<std::string>& out, const base::Logger& log) {
  out.push_back(dir);
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    log.Debug("library watcher: walk error", {{"path", dir}, {"err", std::string(std::strerror(errno))}});
    return;
  }
  // Names are gathered and the stream closed before descending, so one directory is open at a time
  // however deep the tree.
  std::vector<std::string> subdirs;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (skipped(name)) continue;  // also "." and ".."
    bool isDir = e->d_type == DT_DIR;
    // Some filesystems give no type here; a symbolic link counts as no directory, so links cannot
    // lead the walk in circles.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDir) subdirs.emplace_back(name);
  }
  ::closedir(d);
  std::sort(subdirs.begin(), subdirs.end());
  std::string prefix = dir == "/" ? dir : dir + "/";
  for (const std::string& name : subdirs) walk(prefix + name, out, log);
}

}  // namespace

// The root itself is listed whatever its name, as skipped is asked only about entries.
std::vector<std::string> CollectDirs(const std::string& root, const base::Logger& log) {
  std::vector<std::string> out;
  walk(root, out, log);
  return out;
}

}  // namespace orvo::libwatch
