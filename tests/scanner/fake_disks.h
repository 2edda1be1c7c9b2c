// A mount table made up by a test: disks told by the identities it gives them, mounted at the
// folders it names, with no mount of the machine's involved.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/paths.h"
#include "hostinfo/disks.h"

namespace orvo::testing {

class FakeDisks : public hostinfo::Disks {
 public:
  // Mount point -> the identity of the disk mounted there.
  explicit FakeDisks(std::map<std::string, std::string> mounts) : mounts_(std::move(mounts)) {}

  hostinfo::DiskPlace Of(const std::string& folder) override {
    const std::pair<const std::string, std::string>* holder = nullptr;
    for (const auto& m : mounts_)
      if (base::PathWithin(m.first, folder) && (!holder || m.first.size() > holder->first.size())) holder = &m;
    if (!holder) return {};
    std::string dir = base::RelPath(holder->first, folder).value_or("");
    return {holder->second, dir == "." ? "" : dir};
  }
  std::vector<std::string> MountedAt(const std::string& disk) override {
    std::vector<std::string> out;
    for (const auto& [point, d] : mounts_)
      if (d == disk) out.push_back(point);
    return out;
  }

 private:
  std::map<std::string, std::string> mounts_;
};

}  // namespace orvo::testing
