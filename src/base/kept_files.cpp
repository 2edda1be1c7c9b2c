#include "base/kept_files.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "base/paths.h"

namespace orvo::base {

namespace {

// A folder's times are taken from a coarse clock: two changes within one tick may leave the
// same time behind. A listing made within this long of a change is not trusted to be the last.
constexpr int64_t SettleNs = 1'000'000'000;

int64_t nsOf(const struct timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

int64_t nowNs() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nsOf(t);
}

// Adds the regular files of the folder, and of its folders down to depth more levels, whose
// paths join watched.
void listFolder(const std::string& dir, int depth, std::set<std::pair<uint64_t, uint64_t>>& out,
                std::vector<std::string>& watched) {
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
  for (const std::string& sub : below) {
    watched.push_back(sub);
    listFolder(sub, depth - 1, out, watched);
  }
}

}  // namespace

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

void KeptFiles::KeepFolder(std::string_view folder) {
  std::lock_guard lock(mu_);
  std::string path = CleanPath(folder);
  if (std::any_of(folders_.begin(), folders_.end(), [&](const Folder& f) { return f.path == path; })) return;
  folders_.push_back({std::move(path), 1});
  settled_ = false;
}

std::vector<KeptFiles::Mark> KeptFiles::marksLocked() const {
  std::vector<Mark> marks;
  marks.reserve(watched_.size());
  for (const std::string& path : watched_) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      marks.push_back({});
      continue;
    }
    marks.push_back({uint64_t(st.st_dev), uint64_t(st.st_ino), nsOf(st.st_mtim), nsOf(st.st_ctim)});
  }
  return marks;
}

void KeptFiles::listLocked() const {
  files_.clear();
  watched_.clear();
  for (const Folder& f : folders_) {
    watched_.push_back(f.path);
    listFolder(f.path, f.depth, files_, watched_);
  }
  // Marked after listing: a change made meanwhile differs from them at the next look, or falls
  // within the settling time.
  std::vector<Mark> marks = marksLocked();
  const int64_t listedAt = nowNs();
  settled_ = std::all_of(marks.begin(), marks.end(),
                         [&](const Mark& m) { return std::max(m.mtimeNs, m.ctimeNs) < listedAt - SettleNs; });
  marks_ = std::move(marks);
}

bool KeptFiles::Holds(uint64_t dev, uint64_t ino) const {
  std::lock_guard lock(mu_);
  if (folders_.empty()) return false;
  if (!settled_ || marksLocked() != marks_) listLocked();
  return files_.contains({dev, ino});
}

}  // namespace orvo::base
