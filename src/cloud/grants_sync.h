// The cursor-paged pull of the server's access grants into the catalogue's grants mirror.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "cloud/client.h"

namespace orvo::store {
class ServerStateStore;
}

namespace orvo::cloud {

// The cloud_state key of the grants feed's cursor; missing means the beginning.
inline constexpr std::string_view GrantsCursorKey = "grants_cursor";

struct GrantsSyncResult {
  int Applied = 0;                            // grant items received over all pages
  std::vector<std::string> WatchSyncEnabled;  // principals the store newly enabled for watch sync
  // The failure that stopped the pull; what was gathered before it (and the cursor stored) stays.
  std::optional<base::Error> Failure;
};

// Pulls the pages from the stored cursor on, mirrors each page in one store call and stores each
// next cursor, so a later pull continues where this one stopped.
GrantsSyncResult SyncGrants(const base::Context& ctx, Client& client, store::ServerStateStore& st,
                            const base::Logger& log);

}  // namespace orvo::cloud
