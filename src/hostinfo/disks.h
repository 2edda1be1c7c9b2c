// Which disk a folder lies on, told by what its file system says of itself rather than by the
// device number the kernel lends the slot it is plugged into (a second disk in the same slot,
// or a tmpfs mounted after another, gets the same number).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hostinfo/mountinfo.h"

namespace orvo::hostinfo {

// A folder's disk and where on it the folder lies.
struct DiskPlace {
  // The identity of the mount that holds the folder: the file system's UUID, else its f_fsid
  // (when not made from the device number), else the mount table's type and source; followed by
  // the mount's root inside its file system, so that a bind mount of a folder is a disk of its
  // own. Empty when it cannot be told.
  std::string Disk;
  std::string Dir;  // the folder relative to that mount's mount point ("" for the mount point)
};

// Whether a disk recorded earlier is the one seen now; an identity that could not be told is
// never the same as any.
bool SameDisk(std::string_view recorded, std::string_view now);

// The disks of the mount table as one look saw them.
class Disks {
 public:
  virtual ~Disks() = default;
  // The disk that holds a folder (a path with its links resolved).
  virtual DiskPlace Of(const std::string& folder) = 0;
  // The mount points where the disk is mounted now; none when it is mounted nowhere.
  virtual std::vector<std::string> MountedAt(const std::string& disk) = 0;
};

// One reading of this process's mount table; each mount's identity is told once, when first
// asked for. Safe to use from several tasks at once.
class MountTable : public Disks {
 public:
  // Reads /proc/self/mountinfo; an unreadable table gives no disk at all.
  MountTable();
  // A table in the form of /proc/self/mountinfo.
  explicit MountTable(std::string_view mountinfo);
  explicit MountTable(const std::vector<MountInfoLine>& lines);

  DiskPlace Of(const std::string& folder) override;
  std::vector<std::string> MountedAt(const std::string& disk) override;

 private:
  struct Mount {
    std::string root, point, type, source, superOptions;
    unsigned major = 0, minor = 0;
    bool told = false;
    std::string disk;
  };
  const std::string& diskOfLocked(Mount& m);

  std::mutex mu_;
  std::vector<Mount> mounts_;  // in table order: a later mount at a point covers an earlier one
};

}  // namespace orvo::hostinfo
