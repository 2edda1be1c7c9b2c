#include "scanner/away_disks.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/paths.h"

namespace orvo::scanner {

AwayDisks::AwayDisks(const WalkResult& walked, const std::map<std::string, store::PartStat>& known,
                     hostinfo::Disks& disks)
    : disks_(disks) {
  for (const FoundFile& f : walked.found) {
    auto it = known.find(f.path);
    if (it == known.end()) continue;
    const store::PartStat& p = it->second;
    // A file written at the same path on another file system has another inode (or size or
    // time): it shows nothing of the disk the part was on.
    if (p.Dev != 0 && p.Dev != f.dev && p.Ino == f.ino && p.SizeBytes == f.size && p.MtimeNs == f.mtimeNs)
      renumbered_.emplace(p.Dev, f.dev);
  }
}

bool AwayDisks::OutOfReach(const store::PartStat& part) {
  if (part.Disk.empty()) return awayByNumber(part);
  // Where the disk is mounted now, its file would lie at the same place on it: there it is out
  // of reach at its path but not lost (a disk's root also bound elsewhere, which stays). At its
  // own place the disk is there without the file (or the link that led to it).
  std::vector<std::string> points = disks_.MountedAt(part.Disk);
  for (const std::string& point : points) {
    std::string folder = base::JoinPath(point, part.DiskDir);
    if (folder == part.RealDir) continue;
    std::string there = base::JoinPath(folder, base::PathBase(part.Path));
    struct stat st;
    if (::stat(there.c_str(), &st) == 0) return true;
  }
  return points.empty();
}

bool AwayDisks::awayByNumber(const store::PartStat& part) {
  if (part.Dev == 0) return false;
  // Where the file lay, links resolved: for a film that is a link, the folder on the disk it
  // leads to, so that removing the link removes the film while its disk is there.
  std::optional<uint64_t> now = deviceNow(part.RealDir.empty() ? base::PathDir(part.Path) : part.RealDir);
  if (!now) return true;
  return *now != part.Dev && !renumbered_.contains({part.Dev, *now});
}

std::optional<uint64_t> AwayDisks::deviceNow(const std::string& folder) {
  if (auto it = devices_.find(folder); it != devices_.end()) return it->second;
  std::optional<uint64_t> dev;
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) {
    dev = uint64_t(st.st_dev);
  } else if (int err = errno; (err == ENOENT || err == ENOTDIR) && base::PathDir(folder) != folder) {
    // A folder gone with the file: the folder above it tells where the file would be.
    dev = deviceNow(base::PathDir(folder));
  }
  devices_.emplace(folder, dev);
  return dev;
}

}  // namespace orvo::scanner
