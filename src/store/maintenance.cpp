/*
 * Copies and compacts the store's two databases and strips a stored password from a copy.
 * SnapshotInto writes the file that ScrubSnapshot can then open as a database of its own, leaving
 * the live one untouched.
 */
#include "store/maintenance.h"

#include "db/open.h"
#include "store/housekeeping_store.h"

namespace orvo::store {

db::Pool& HousekeepingStore::pool(Database which) const { return which == Database::Catalogue ? DB() : Stats(); }

base::Result<void> HousekeepingStore::SnapshotInto(const base::Context& ctx, Database which, const std::string& path) {
  // SQLite refuses VACUUM INTO when the target file already exists and is not empty.
  if (auto r = pool(which).Exec(ctx, "VACUUM INTO ?", path); !r) return base::Fail(r.error());
  return {};
}

base::Result<bool> HousekeepingStore::Compact(const base::Context& ctx, Database which) {
  db::Pool& p = pool(which);
  // Only the catalogue holds the full-text tables. They are merged before VACUUM so that it packs
  // the merged index.
  if (which == Database::Catalogue) {
    for (const char* optimize : {"INSERT INTO items_fts(items_fts) VALUES('optimize')",
                                 "INSERT INTO top_titles_fts(top_titles_fts) VALUES('optimize')"})
      if (auto r = p.Exec(ctx, optimize); !r) return base::Fail(r.error().Wrap("fts optimize"));
  }
  if (auto r = p.Exec(ctx, "PRAGMA optimize"); !r) return base::Fail(r.error().Wrap("pragma optimize"));
  if (auto r = p.Exec(ctx, "VACUUM"); !r) return base::Fail(r.error().Wrap("vacuum"));
  auto busy = db::CheckpointTruncate(ctx, p);
  // True means the log may not be truncated: a failed checkpoint counts as busy, not as an error.
  return !busy || *busy;
}

base::Result<void> ScrubSnapshot(const std::string& path) {
  auto pool = db::Pool::Open(path);
  if (!pool) return base::Fail(pool.error());
  auto n = (*pool)->Exec(base::Context(), "UPDATE cloud_state SET value = '' WHERE key = 'pref:openSubtitlesPassword'");
  if (!n) return base::Fail(n.error());
  if (auto v = (*pool)->Exec(base::Context(), "VACUUM"); !v) return base::Fail(v.error());
  return {};
}

}  // namespace orvo::store
