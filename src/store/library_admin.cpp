// Library administration: updates, folders, pruning of empty containers, the trash and deletion.
#include "base/paths.h"
#include "base/text.h"
#include "store/catalogue_writes.h"
#include "store/library.h"
#include "store/location_paths.h"

namespace orvo::store {

namespace {

// The first column of every row as ids, in the order the database returns them.
base::Result<std::vector<int64_t>> scanIDs(base::Result<db::Stmt> st) {
  if (!st) return base::Fail(st.error());
  std::vector<int64_t> ids;
  auto done = st->Each([&](const db::Row& r) { ids.push_back(r.Int64(0)); });
  if (!done) return base::Fail(done.error());
  return ids;
}

base::Result<std::vector<int64_t>> trashedIDs(db::Tx& tx, int64_t libraryID) {
  return scanIDs(tx.Query("SELECT id FROM items WHERE library_id = ? AND deleted_at IS NOT NULL", libraryID));
}

base::Result<std::vector<int64_t>> libraryItemIDs(db::Tx& tx, int64_t libraryID) {
  return scanIDs(tx.Query("SELECT id FROM items WHERE library_id = ?", libraryID));
}

// Removes the items for good, children before parents; the schema cascades the rest.
base::Result<void> deleteItems(db::Tx& tx, const std::vector<int64_t>& ids) {
  // user_item_views has no foreign key, so nothing else removes an item's views.
  for (int64_t id : ids) {
    if (auto r = tx.Exec("DELETE FROM user_item_views WHERE item_id = ?", id); !r) return base::Fail(r.error());
  }
  for (std::string_view type : {"episode", "season", "show", "movie"}) {
    for (int64_t id : ids) {
      auto r = tx.Exec("DELETE FROM items WHERE id = ? AND metadata_type = ?", id, type);
      if (!r) return base::Fail(r.error());
    }
  }
  return {};
}

}  // namespace

base::Result<void> CatalogueWrites::UpdateLibrary(const base::Context& ctx, int64_t libraryID, const LibraryUpdate& u) {
  // An absent field binds NULL and keeps its column (none of them may hold NULL).
  std::optional<std::string> chain, settings;
  if (u.ProviderChain) chain = encodeChain(*u.ProviderChain);
  if (u.Settings) settings = encodeSettings(*u.Settings);
  auto r = DB().Exec(ctx,
                     "UPDATE libraries SET updated_at = ?, title = COALESCE(?, title),"
                     " language = COALESCE(?, language), provider_chain = COALESCE(?, provider_chain),"
                     " settings = COALESCE(?, settings) WHERE id = ?",
                     now(), u.Title, u.Language, chain, settings, libraryID);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<void> CatalogueWrites::AddLocation(const base::Context& ctx, int64_t libraryID, std::string_view path) {
  auto loc = cleanLocation(path);
  if (!loc) return base::Fail(loc.error());
  // Immediate: the overlap check reads the other libraries' folders before the insert.
  auto tx = BeginWrite(ctx);
  if (!tx) return base::Fail(tx.error());
  if (auto ok = checkLocationFree(*tx, *loc, libraryID); !ok) {
    return base::Fail(ok.error().Wrap("location " + base::Quote(*loc)));
  }
  auto ins = tx->Insert("INSERT INTO library_locations(library_id, path) VALUES (?, ?)", libraryID, *loc);
  if (!ins) return base::Fail(locationErr(ins.error()));
  return tx->Commit();
}

base::Result<void> CatalogueWrites::DeleteLocation(const base::Context& ctx, int64_t libraryID, std::string_view path) {
  // Stored locations are clean; a caller's "/m/film/" names the same folder.
  std::string clean = path.empty() ? std::string() : base::CleanPath(path);
  auto r = DB().Exec(ctx, "DELETE FROM library_locations WHERE library_id = ? AND path = ?", libraryID, clean);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<std::vector<int64_t>> CatalogueWrites::PartsUnderPrefix(const base::Context& ctx, int64_t libraryID,
                                                                     std::string_view folder) {
  FolderRange fr = folderRange(folder);
  return scanIDs(DB().Query(ctx,
                            "SELECT p.id FROM parts p JOIN media m ON m.id = p.media_id"
                            " JOIN items i ON i.id = m.item_id WHERE i.library_id = ? AND " +
                                std::string(kUnderFolderSQL),
                            libraryID, fr.folder, fr.lower, fr.upper));
}

namespace {

// The condition on a live item without live children.
constexpr std::string_view childless =
    " AND deleted_at IS NULL AND NOT EXISTS (SELECT 1 FROM items c WHERE c.parent_id = items.id AND c.deleted_at IS "
    "NULL)";

}  // namespace

base::Result<bool> CatalogueWrites::HasEmptyAncestors(const base::Context& ctx, int64_t libraryID) {
  auto st = DB().BulkQuery(ctx,
                           "SELECT EXISTS (SELECT 1 FROM items WHERE library_id = ?"
                           " AND metadata_type IN ('season', 'show')" +
                               std::string(childless) + ")",
                           libraryID);
  if (!st) return base::Fail(st.error());
  bool any = false;
  auto one = st->One([&](const db::Row& r) { any = r.Flag(0); });
  if (!one) return base::Fail(one.error());
  return any;
}

base::Result<int64_t> CatalogueWrites::PruneEmptyAncestors(const base::Context& ctx, int64_t libraryID) {
  // Most scans leave nothing empty: looked for first, so that they neither take the write lock
  // nor move the write generation (which every cache of the catalogue reads).
  auto any = HasEmptyAncestors(ctx, libraryID);
  if (!any) return base::Fail(any.error());
  if (!*any) return 0;

  auto tx = BeginWrite(ctx);
  if (!tx) return base::Fail(tx.error());
  int64_t t = now();
  int64_t total = 0;
  // Seasons first, so a show whose last season goes now is pruned in the same call.
  for (std::string_view type : {"season", "show"}) {
    auto r = tx->Exec("UPDATE items SET deleted_at = ?, updated_at = ? WHERE library_id = ? AND metadata_type = ?" +
                          std::string(childless),
                      t, t, libraryID, type);
    if (!r) return base::Fail(r.error());
    total += *r;
  }
  if (auto c = tx->Commit(); !c) return base::Fail(c.error());
  return total;
}

base::Result<std::vector<int64_t>> CatalogueWrites::EmptyTrash(const base::Context& ctx, int64_t libraryID) {
  auto tx = BeginWrite(ctx);
  if (!tx) return base::Fail(tx.error());
  auto ids = trashedIDs(*tx, libraryID);
  if (!ids) return base::Fail(ids.error());
  if (ids->empty()) return std::vector<int64_t>{};
  if (auto r = deleteItems(*tx, *ids); !r) return base::Fail(r.error());
  if (auto c = tx->Commit(); !c) return base::Fail(c.error());
  return ids;
}

base::Result<DeletedLibrary> CatalogueWrites::DeleteLibrary(const base::Context& ctx, int64_t libraryID) {
  auto tx = BeginWrite(ctx);
  if (!tx) return base::Fail(tx.error());
  int64_t count = 0;
  {
    auto st = tx->Query("SELECT COUNT(*) FROM libraries WHERE id = ?", libraryID);
    if (!st) return base::Fail(st.error());
    auto one = st->One([&](const db::Row& r) { count = r.Int64(0); });
    if (!one) return base::Fail(one.error());
  }
  if (count == 0) return DeletedLibrary{};
  auto ids = libraryItemIDs(*tx, libraryID);
  if (!ids) return base::Fail(ids.error());
  if (auto r = deleteItems(*tx, *ids); !r) return base::Fail(r.error());
  if (auto r = tx->Exec("DELETE FROM library_locations WHERE library_id = ?", libraryID); !r) {
    return base::Fail(r.error());
  }
  if (auto r = tx->Exec("DELETE FROM libraries WHERE id = ?", libraryID); !r) return base::Fail(r.error());
  if (auto c = tx->Commit(); !c) return base::Fail(c.error());
  return DeletedLibrary{std::move(*ids), true};
}

base::Result<int64_t> CatalogueWrites::ResetMetadataState(const base::Context& ctx, int64_t libraryID) {
  return DB().Exec(ctx, "DELETE FROM item_metadata_state WHERE item_id IN (SELECT id FROM items WHERE library_id = ?)",
                   libraryID);
}

base::Result<int64_t> CatalogueWrites::LastFinishedScan(const base::Context& ctx, int64_t libraryID) {
  auto st = Stats().Query(ctx,
                          "SELECT COALESCE(MAX(finished_at), 0) FROM scan_runs"
                          " WHERE library_id = ? AND status IN ('done', 'cancelled')",
                          libraryID);
  if (!st) return base::Fail(st.error());
  int64_t at = 0;
  auto one = st->One([&](const db::Row& r) { at = r.Int64(0); });
  if (!one) return base::Fail(one.error());
  return at;
}

}  // namespace orvo::store
