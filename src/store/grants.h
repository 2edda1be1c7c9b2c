// The mirrored cloud grant of a principal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvo::store {

struct SyncedGrant {
  std::string GrantID;
  std::string PrincipalID;
  std::string UserType;  // "owner", "household" or "shared"
  std::string DisplayName;
  std::string LibraryIDs = "*";     // "*" for all libraries, else a JSON array of library ids
  std::string Restrictions = "{}";  // JSON object as the cloud sent it
  bool Revoked = false;
  int64_t Version = 0;
  bool WatchSync = false;

  // nullopt = every library; otherwise exactly these (possibly none). Fails with
  // "grant <id> library_ids: <cause>" when LibraryIDs is neither "*" nor an array of integers.
  base::Result<std::optional<std::vector<int64_t>>> AllowedLibraries() const;
};

}  // namespace orvo::store
