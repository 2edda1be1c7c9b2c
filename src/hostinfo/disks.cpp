#include "hostinfo/disks.h"

#include <blkid/blkid.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <type_traits>

#include <fmt/format.h>

#include "base/paths.h"
#include "hostinfo/mountinfo.h"

namespace orvo::hostinfo {

namespace {

// The file system's own UUID as libblkid reads it from the device; empty when it has none or
// the device cannot be read (the server may run as a user of its own).
std::string probedUUID(const std::string& device) {
  std::unique_ptr<std::remove_pointer_t<blkid_probe>, void (*)(blkid_probe)> probe(
      ::blkid_new_probe_from_filename(device.c_str()), ::blkid_free_probe);
  if (!probe) return "";
  ::blkid_probe_enable_superblocks(probe.get(), 1);
  ::blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_UUID);
  if (::blkid_do_safeprobe(probe.get()) != 0) return "";
  const char* value = nullptr;
  if (::blkid_probe_lookup_value(probe.get(), "UUID", &value, nullptr) != 0 || !value) return "";
  return value;
}

// The UUID that udev's links name the device by, for a device this process may not read.
std::string linkedUUID(const std::string& device) {
  struct stat dev {};
  if (::stat(device.c_str(), &dev) != 0 || !S_ISBLK(dev.st_mode)) return "";
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/dev/disk/by-uuid"), ::closedir);
  if (!d) return "";
  while (dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (name.front() == '.') continue;
    struct stat st {};
    if (::stat(("/dev/disk/by-uuid/" + name).c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev.st_rdev)
      return name;
  }
  return "";
}

// A f_fsid that some file systems (XFS among them) make from the device number, or leave 0
// (FUSE): it then tells nothing the number does not.
bool fsidOfItsOwn(uint64_t fsid, unsigned major, unsigned minor) {
  const uint64_t encoded = (minor & 0xffu) | (uint64_t(major) << 8) | (uint64_t(minor & ~0xffu) << 12);
  return fsid != 0 && fsid != encoded && fsid != uint64_t(::makedev(major, minor)) && fsid != (encoded << 32);
}

// File systems whose source names them where they live (a share, a remote folder).
bool namedBySource(std::string_view type) {
  return type == "nfs" || type == "nfs4" || type == "cifs" || type == "smb3" || type == "9p" || type == "ceph" ||
         type.starts_with("fuse.");
}

}  // namespace

bool SameDisk(std::string_view recorded, std::string_view now) { return !recorded.empty() && recorded == now; }

MountTable::MountTable() : MountTable(ReadMountInfo()) {}

MountTable::MountTable(std::string_view mountinfo) : MountTable(ParseMountInfo(mountinfo)) {}

MountTable::MountTable(const std::vector<MountInfoLine>& lines) {
  for (const MountInfoLine& l : lines) {
    Mount m;
    m.root = l.root;
    m.point = l.point;
    m.type = l.type;
    m.source = l.source;
    m.superOptions = l.superOptions;
    m.major = l.major;
    m.minor = l.minor;
    mounts_.push_back(std::move(m));
  }
}

const std::string& MountTable::diskOfLocked(Mount& m) {
  if (m.told) return m.disk;
  m.told = true;
  std::string kind;
  if (m.source.starts_with("/dev/")) {
    std::string uuid = probedUUID(m.source);
    if (uuid.empty()) uuid = linkedUUID(m.source);
    if (!uuid.empty()) kind = "uuid:" + uuid;
  }
  if (kind.empty() && m.type == "overlay") {
    // Its layers are what it is.
    kind = "src:overlay:" + m.superOptions;
  } else if (kind.empty() && !namedBySource(m.type)) {
    struct statfs fs {};
    if (::statfs(m.point.c_str(), &fs) == 0) {
      uint64_t fsid = uint64_t(uint32_t(fs.f_fsid.__val[0])) | (uint64_t(uint32_t(fs.f_fsid.__val[1])) << 32);
      if (fsidOfItsOwn(fsid, m.major, m.minor)) kind = fmt::format("fsid:{}:{:016x}", m.type, fsid);
    }
  }
  if (kind.empty() && !m.source.empty() && m.source != "none") kind = "src:" + m.type + ":" + m.source;
  if (!kind.empty()) m.disk = kind + "|" + m.root;
  return m.disk;
}

DiskPlace MountTable::Of(const std::string& folder) {
  std::lock_guard lock(mu_);
  Mount* holder = nullptr;
  for (Mount& m : mounts_) {
    if (!base::PathWithin(m.point, folder)) continue;
    if (!holder || m.point.size() >= holder->point.size()) holder = &m;
  }
  if (!holder) return {};
  std::string dir = folder.size() > holder->point.size() ? folder.substr(holder->point.size()) : "";
  while (dir.starts_with('/')) dir.erase(0, 1);
  return {diskOfLocked(*holder), std::move(dir)};
}

std::vector<std::string> MountTable::MountedAt(const std::string& disk) {
  std::vector<std::string> out;
  // Only mounts that could be it are asked: a UUID lives on a device, any other identity names
  // its type.
  std::string_view kind = std::string_view(disk).substr(0, disk.find('|'));
  const bool uuid = kind.starts_with("uuid:");
  std::string_view type = kind.substr(kind.find(':') + 1);
  type = type.substr(0, type.find(':'));
  if (!uuid && !kind.starts_with("fsid:") && !kind.starts_with("src:")) return out;
  std::lock_guard lock(mu_);
  for (Mount& m : mounts_) {
    if (uuid ? !m.source.starts_with("/dev/") : m.type != type) continue;
    if (diskOfLocked(m) == disk) out.push_back(m.point);
  }
  return out;
}

}  // namespace orvo::hostinfo
