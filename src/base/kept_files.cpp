#include "base/kept_files.h"

#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>
#include <utility>

#include "base/fd.h"
#include "base/paths.h"

namespace orvo::base {

namespace {

// What changes a folder's entries or the folder itself: a file made, linked, renamed or removed
// in it, the folder removed or renamed. Writes inside a file change no entry.
constexpr uint32_t ChangeMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder itself when it exists, else the nearest one above it that does.
std::string nearestExisting(std::string path) {
  while (!isDir(path)) {
    std::string up = PathDir(path);
    if (up == path) break;
    path = std::move(up);
  }
  return path;
}

using Files = std::set<std::pair<uint64_t, uint64_t>>;  // device, inode
using Watch = std::function<void(const std::string&)>;

// Adds the regular files of the folder, and of its folders down to depth more levels; each
// folder is watched before it is read, so that a change made while it is read is noticed.
void listFolder(const std::string& dir, int depth, Files& out, const Watch& watch) {
  watch(dir);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> below;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) != 0) continue;
    if (S_ISREG(st.st_mode)) out.emplace(uint64_t(st.st_dev), uint64_t(st.st_ino));
    if (S_ISDIR(st.st_mode) && depth > 0) below.push_back(JoinPath(dir, name));
  }
  ::closedir(d);
  for (const std::string& sub : below) listFolder(sub, depth - 1, out, watch);
}

}  // namespace

// One listing of the kept files, with the inotify instance that has watched their folders since
// before each was read: while it has nothing to read, no folder changed since the listing, since
// the kernel queues a change's event before the change's call returns.
struct KeptFiles::Listing {
  Files files;
  std::string dataDir;  // resolved
  Fd inotify;           // -1: the folders could not all be watched, so the listing is never trusted
  bool none = false;    // no folder is kept: nothing ever changes
  bool Current() const {
    if (none) return true;
    if (inotify < 0) return false;
    struct pollfd p {
      inotify, POLLIN, 0
    };
    return ::poll(&p, 1, 0) == 0;
  }
};

KeptFiles::KeptFiles(std::string dataDir) : dataDir_(std::move(dataDir)) {
  if (dataDir_.empty()) return;
  // The data directory's own files (configuration, databases and their journals), the identity
  // folder with its TLS material and secrets, the backups and the database snapshots of the
  // diagnostics downloads.
  folders_ = {{dataDir_, 0},
              {JoinPath(dataDir_, "identity"), 2},
              {JoinPath(dataDir_, "backups"), 1},
              {JoinPath(JoinPath(dataDir_, "cache"), "diag"), 2}};
}

KeptFiles::~KeptFiles() = default;

void KeptFiles::KeepFolder(std::string_view folder) {
  std::lock_guard lock(mu_);
  std::string path = CleanPath(folder);
  for (const Folder& f : folders_)
    if (f.path == path) return;
  folders_.push_back({std::move(path), 1});
  listing_.Store(nullptr);
}

std::shared_ptr<const KeptFiles::Listing> KeptFiles::listLocked() const {
  auto l = std::make_shared<Listing>();
  if (folders_.empty()) {
    l->none = true;
    return l;
  }
  l->inotify = Fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  bool watched = l->inotify >= 0;
  const Watch watch = [&](const std::string& dir) {
    // A folder gone before it could be watched was seen going by the folder above it.
    if (watched && ::inotify_add_watch(l->inotify, dir.c_str(), ChangeMask) < 0 && errno != ENOENT && errno != ENOTDIR)
      watched = false;
  };
  for (const Folder& f : folders_) {
    // The folder above notices the folder made, removed or replaced; above a missing folder, the
    // nearest one that exists notices the way to it being made.
    watch(nearestExisting(PathDir(f.path)));
    listFolder(f.path, f.depth, l->files, watch);
  }
  // Resolved once its folder above is watched, so that a link re-pointed since is noticed.
  if (!dataDir_.empty()) l->dataDir = ResolvePath(dataDir_);
  if (!watched) l->inotify = Fd();
  return l;
}

std::shared_ptr<const KeptFiles::Listing> KeptFiles::current() const {
  std::shared_ptr<const Listing> l = listing_.Load();
  if (l && l->Current()) return l;
  std::lock_guard lock(mu_);
  // Another asker may have listed them meanwhile.
  l = listing_.Load();
  if (l && l->Current()) return l;
  l = listLocked();
  listing_.Store(l);
  return l;
}

std::string KeptFiles::ResolvedDataDir() const { return current()->dataDir; }

bool KeptFiles::Holds(uint64_t dev, uint64_t ino) const { return current()->files.contains({dev, ino}); }

}  // namespace orvo::base
