// The mounts of this process's mount table, so that a change of it touches only the locations
// at, under or above a mount that came or went.
#include <string>

#include "hostinfo/mountinfo.h"
#include "libwatch/watcher.h"

namespace orvo::libwatch {

std::set<std::pair<std::string, std::string>> MountPoints() {
  std::set<std::pair<std::string, std::string>> out;
  for (const hostinfo::MountInfoLine& m : hostinfo::ReadMountInfo())
    out.emplace(m.point, m.id + " " + std::to_string(m.major) + ":" + std::to_string(m.minor));
  return out;
}

}  // namespace orvo::libwatch
