// ServerStateStore: the server's own state kept in the catalogue: the cloud_state key/value rows
// (claim state, preferences as "pref:<key>") and the mirror of the cloud's grants, with the
// account names they carry.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/store_handle.h"

namespace orvo::store {

struct SyncedGrant;  // grants.h

class ServerStateStore : public virtual StoreHandle {
 public:
  // --- server key/value state (server_state.cpp) ---
  // The value of a cloud_state key; "" when missing.
  base::Result<std::string> CloudState(const base::Context& ctx, std::string_view key);
  base::Result<void> SetCloudState(const base::Context& ctx, std::string_view key, std::string_view value);

  // --- grants mirror and accounts (grants.cpp) ---
  // Mirrors one page of grants; answers the principals whose watch sync this call switched on.
  base::Result<std::vector<std::string>> UpsertGrants(const base::Context& ctx, const std::vector<SyncedGrant>& grants);
  // Revokes every live grant (unclaiming).
  base::Result<void> RevokeAllGrants(const base::Context& ctx);
  // The principal's newest grant row, revoked or not; nullopt when none.
  base::Result<std::optional<SyncedGrant>> GrantForPrincipal(const base::Context& ctx, std::string_view principalID);
  // Display names of the distinct non-empty ids that have a non-empty name.
  base::Result<std::map<std::string, std::string>> DisplayNames(const base::Context& ctx,
                                                                const std::vector<std::string>& principalIDs);
};

}  // namespace orvo::store
