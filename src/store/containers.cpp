// Show and season containers: found by the scan pipeline's stable key, made or revived on need.
#include <fmt/format.h>

#include "store/catalogue_writes.h"
#include "store/probed_rows.h"
#include "store/show_path.h"

namespace orvo::store {

namespace {

// Resolves a show and one of its seasons to item rows inside the caller's transaction. The show
// goes first because its id becomes the season's parent. Both pass through one lookup-or-insert
// step that reports the row's id and whether it was newly inserted, and the first database error
// ends the work and is returned.
struct Container {
  int64_t id = 0;
  bool created = false;
};

// Finds the library's container with this key, reviving it when soft-deleted, or inserts it.
// A found row keeps its title, sort title, year, GUID, parent and index.
base::Result<Container> upsertContainer(db::Tx& tx, int64_t libraryID, std::string_view type, std::string_view key,
                                        std::string_view guid, std::string_view title, std::string_view sortTitle,
                                        std::optional<int> year, int64_t parentID, std::optional<int> idx, int64_t t) {
  std::optional<int64_t> id;
  bool deleted = false;
  {
    // Soft-deleted rows match too, which is what lets them be revived. The type is not compared,
    // so within a library the key alone decides the match.
    auto st = tx.Query("SELECT id, deleted_at FROM items WHERE library_id = ? AND local_key = ?", libraryID, key);
    if (!st) return base::Fail(st.error());
    auto one = st->One([&](const db::Row& r) {
      id = r.Int64(0);
      deleted = !r.IsNull(1);
    });
    if (!one) return base::Fail(one.error());
  }
  if (!id) {
    // A parentID of 0, as passed for a show, is stored as NULL; a season stores its show's id.
    auto ins = tx.Insert(
        "INSERT INTO items(library_id, metadata_type, parent_id, idx, local_key, guid, title, sort_title, year,"
        " added_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        libraryID, type, parentID > 0 ? std::optional<int64_t>(parentID) : std::nullopt, idx, key, guid, title,
        sortTitle, year, t, t);
    if (!ins) return base::Fail(ins.error());
    return Container{*ins, true};
  }
  // A live row is not written at all, so its updated_at stays put.
  if (deleted) {
    auto r = tx.Exec("UPDATE items SET deleted_at = NULL, updated_at = ? WHERE id = ?", t, *id);
    if (!r) return base::Fail(r.error());
  }
  return Container{*id, false};
}

}  // namespace

base::Result<ShowPathIDs> CatalogueWrites::EnsureShowPath(const base::Context&, db::Tx& tx, int64_t libraryID,
                                                          const ShowPath& p) {
  int64_t t = now();
  auto show = upsertContainer(tx, libraryID, "show", p.ShowKey, p.ShowGUID, p.ShowTitle, p.ShowSortTitle, p.ShowYear, 0,
                              std::nullopt, t);
  if (!show) return base::Fail(show.error());
  // A revived show counts as not created, so its external IDs are not written again.
  if (show->created) {
    if (auto r = upsertExternalIDs(tx, show->id, p.ShowIDs); !r) return base::Fail(r.error());
  }
  // Season 0 becomes "Specials" with sort title "season 0000"; season 3 becomes "Season 3" with
  // "season 0003". The padding keeps season 10 after season 2 in text order.
  std::string title = p.Season == 0 ? std::string("Specials") : fmt::format("Season {}", p.Season);
  auto season = upsertContainer(tx, libraryID, "season", p.SeasonKey, p.SeasonGUID, title,
                                fmt::format("season {:04d}", p.Season), std::nullopt, show->id, p.Season, t);
  if (!season) return base::Fail(season.error());
  return ShowPathIDs{show->id, season->id, show->created};
}

}  // namespace orvo::store
