/*
 * Reads and writes the cloud_state table one key at a time, each call being a single statement on
 * the catalogue pool with no transaction around it.
 */
#include "store/server_state_store.h"

namespace orvo::store {

base::Result<std::string> ServerStateStore::CloudState(const base::Context& ctx, std::string_view key) {
  auto st = DB().Query(ctx, "SELECT value FROM cloud_state WHERE key = ?", key);
  if (!st) return base::Fail(st.error());
  std::string value;
  // A missing key is not a failure: the callback does not run and value stays empty, so callers
  // cannot tell it from a stored empty string.
  if (auto r = st->One([&](const db::Row& row) { value = row.Text(0); }); !r) return base::Fail(r.error());
  return value;
}

base::Result<void> ServerStateStore::SetCloudState(const base::Context& ctx, std::string_view key,
                                                   std::string_view value) {
  auto r = DB().Exec(ctx,
                     "INSERT INTO cloud_state(key, value, updated_at) VALUES (?, ?, ?) "
                     "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                     key, value, now());
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace orvo::store
