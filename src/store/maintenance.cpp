#include "store/maintenance.h"

#include "db/open.h"
#include "store/housekeeping_store.h"

namespace orvo::store {

db::Pool& HousekeepingStore::pool(Database which) const { return which == Database::Catalogue ? DB() : Stats(); }

base::Result<void> HousekeepingStore::SnapshotInto(const base::Context& ctx, Database which, const std::string& path) {
  if (auto r = pool(which).exec(ctx, "VACUUM INTO ?", path); !r) return base::Fail(r.error());
  return {};
}

base::Result<bool> HousekeepingStore::Compact(const base::Context& ctx, Database which) {
  db::Pool& p = pool(which);
  if (which == Database::Catalogue) {
    for (const char* optimize : {"INSERT INTO items_fts(items_fts) VALUES('optimize')",
                                 "INSERT INTO top_titles_fts(top_titles_fts) VALUES('optimize')"})
      if (auto r = p.exec(ctx, optimize); !r) return base::Fail(r.error().wrap("fts optimize"));
  }
  if (auto r = p.exec(ctx, "PRAGMA optimize"); !r) return base::Fail(r.error().wrap("pragma optimize"));
  if (auto r = p.exec(ctx, "VACUUM"); !r) return base::Fail(r.error().wrap("vacuum"));
  auto busy = db::CheckpointTruncate(ctx, p);
  return !busy || *busy;
}

base::Result<void> ScrubSnapshot(const std::string& path) {
  auto pool = db::Pool::Open(path);
  if (!pool) return base::Fail(pool.error());
  auto n = (*pool)->exec(base::Context(), "UPDATE cloud_state SET value = '' WHERE key = 'pref:openSubtitlesPassword'");
  if (!n) return base::Fail(n.error());
  if (auto v = (*pool)->exec(base::Context(), "VACUUM"); !v) return base::Fail(v.error());
  return {};
}

}  // namespace orvo::store
