// Tells a part whose file is not at its path because its disk is away from one whose file is
// gone: the file was recorded on one file system, and the folder it lay in now leads to another
// (a disk unplugged, a folder made at its mount point, another disk mounted there).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "scanner/walk.h"
#include "store/probed_file.h"

namespace orvo::scanner {

class AwayDisks {
 public:
  // A disk may come back under another device number: a walked file that is the one recorded at
  // its path (inode, size and time) on another device shows that the two numbers are one disk.
  AwayDisks(const WalkResult& walked, const std::map<std::string, store::PartStat>& known);

  // Whether the part, whose file is not at its path, is out of reach rather than gone: its file
  // was recorded on a file system that the folder it lay in (or the nearest folder above it that
  // is still there) no longer leads to, not even under a new number. A part with no recorded
  // file is never out of reach.
  bool OutOfReach(const store::PartStat& part);

 private:
  // The device the folder, or the nearest folder above it, leads to now; none when that cannot
  // be told.
  std::optional<uint64_t> deviceNow(const std::string& folder);

  std::set<std::pair<uint64_t, uint64_t>> renumbered_;                // (recorded, now)
  std::unordered_map<std::string, std::optional<uint64_t>> devices_;  // by folder
};

}  // namespace orvo::scanner
