/*
 * Reads folders and file details for the maintenance sweeps, reporting failure as an empty
 * optional and describing symbolic links themselves, never their targets.
 */
#include "tasks/dir_entries.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cstring>

namespace orvo::tasks {

std::optional<std::vector<DirEntry>> readDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<DirEntry> out;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems leave the type unknown, so fstatat has to settle it; if that fails, the
    // entry counts as no folder.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({e->d_name, isDir});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return out;
}

std::optional<FileInfo> statPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileInfo{int64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000};
}

}  // namespace orvo::tasks
