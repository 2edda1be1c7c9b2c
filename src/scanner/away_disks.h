// Tells a part whose file is not at its path because its disk is away from one whose file is
// gone. A part recorded with its disk's identity is out of reach only while that disk is mounted
// nowhere (or its file lies where the disk is mounted now); a disk that is there, at its place
// or elsewhere, without the file, has lost it. A part recorded before disks were told by their
// identity keeps the device-number rule: the folder it lay in now leads to another file system.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "hostinfo/disks.h"
#include "scanner/walk.h"
#include "store/probed_file.h"

namespace orvo::scanner {

class AwayDisks {
 public:
  // A disk may come back under another device number: a walked file that is the one recorded at
  // its path (inode, size and time) on another device shows that the two numbers are one disk.
  AwayDisks(const WalkResult& walked, const std::map<std::string, store::PartStat>& known, hostinfo::Disks& disks);

  // Whether the part, whose file is not at its path, is out of reach rather than gone. A part
  // with no recorded file is never out of reach.
  bool OutOfReach(const store::PartStat& part);

 private:
  // The rule for a part recorded without its disk's identity: its file was recorded on a file
  // system that the folder it lay in (or the nearest folder above it that is still there) no
  // longer leads to, not even under a new number.
  bool awayByNumber(const store::PartStat& part);
  // The device the folder, or the nearest folder above it, leads to now; none when that cannot
  // be told.
  std::optional<uint64_t> deviceNow(const std::string& folder);

  hostinfo::Disks& disks_;
  std::set<std::pair<uint64_t, uint64_t>> renumbered_;                // (recorded, now)
  std::unordered_map<std::string, std::optional<uint64_t>> devices_;  // by folder
};

}  // namespace orvo::scanner
