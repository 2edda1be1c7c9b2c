// Local assets: provenance rows of sidecar artwork and NFO files, the NFO fields written onto
// items and laid over provider records, genre replacement and the part-to-tree maps.
#include "store/local_assets.h"

#include <boost/json.hpp>

#include "base/json.h"
#include "store/metadata_store.h"
#include "store/metadata_tx.h"
#include "store/probed_rows.h"

namespace orvo::store {

namespace json = boost::json;

// --- LocalFields ---

bool LocalFields::SameIDs(const LocalFields* other) const {
  // The shared empty map stands in for a null other, so the comparison below needs no separate
  // case for it.
  static const std::map<std::string, std::string> none;
  const auto& theirs = other ? other->ExternalIDs : none;
  if (ExternalIDs.size() != theirs.size()) return false;
  for (const auto& [provider, id] : ExternalIDs) {
    auto it = theirs.find(provider);
    if ((it == theirs.end() ? std::string() : it->second) != id) return false;
  }
  return true;
}

namespace {

// The JSON keys of the single-valued fields in their stored order; "year" is the one number.
struct FieldKey {
  std::string_view key;
  // A pointer to member lets one loop read or write whichever text field the row names.
  std::optional<std::string> LocalFields::*text;  // nullptr for "year"
};
// EncodeLocalFields and DecodeLocalFields both walk this table, which keeps the written and the
// read keys the same. A new text field of LocalFields needs a row here, or it is silently lost in
// storage. Genres and external ids are handled apart from it.
constexpr FieldKey fieldKeys[] = {
    {"title", &LocalFields::Title},
    {"sortTitle", &LocalFields::SortTitle},
    {"year", nullptr},
    {"summary", &LocalFields::Summary},
    {"tagline", &LocalFields::Tagline},
    {"contentRating", &LocalFields::ContentRating},
    {"airDate", &LocalFields::AirDate},
    {"studio", &LocalFields::Studio},
    {"releaseDate", &LocalFields::ReleaseDate},
};

}  // namespace

// Presence decides what is stored, not content: an empty but set title is written as {"title":""}
// and decodes as set again, while an absent one leaves no key.
std::string EncodeLocalFields(const LocalFields& f) {
  json::object o;
  for (const auto& k : fieldKeys) {
    if (!k.text) {
      if (f.Year) o[k.key] = *f.Year;
    } else if (const auto& v = f.*k.text) {
      o[k.key] = *v;
    }
  }
  // An empty list gets no key, and decoding a missing key gives an empty list, so the round trip
  // holds.
  if (!f.Genres.empty()) {
    json::array a;
    for (const auto& g : f.Genres) a.emplace_back(g);
    o["genres"] = std::move(a);
  }
  if (!f.ExternalIDs.empty()) {
    json::object ids;
    for (const auto& [provider, id] : f.ExternalIDs) ids[provider] = id;
    o["externalIds"] = std::move(ids);
  }
  return base::WriteJSON(o);
}

// All or nothing: one known key of the wrong type rejects the whole record, so
// {"title":"A","year":"1999"} gives nullopt and not a record with just the title. Unknown keys are
// ignored.
std::optional<LocalFields> DecodeLocalFields(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  LocalFields f;
  for (const auto& k : fieldKeys) {
    const json::value* x = v.as_object().if_contains(k.key);
    // A JSON null reads the same as a missing key: the field stays absent and the record is still
    // valid.
    if (!x || x->is_null()) continue;
    // Only an integer is taken as the year. Boost.JSON parses 1999.0 as a double, which falls
    // through to the rejection below.
    if (!k.text && x->is_int64()) f.Year = x->as_int64();
    else if (k.text && x->is_string()) f.*k.text = std::string(x->as_string());
    else return std::nullopt;
  }
  if (const json::value* g = v.as_object().if_contains("genres"); g && !g->is_null()) {
    if (!g->is_array()) return std::nullopt;
    for (const auto& name : g->as_array()) {
      if (!name.is_string()) return std::nullopt;
      f.Genres.emplace_back(name.as_string());
    }
  }
  if (const json::value* ids = v.as_object().if_contains("externalIds"); ids && !ids->is_null()) {
    if (!ids->is_object()) return std::nullopt;
    for (const auto& [provider, id] : ids->as_object()) {
      if (!id.is_string()) return std::nullopt;
      f.ExternalIDs[std::string(provider)] = std::string(id.as_string());
    }
  }
  return f;
}

// --- reads ---

namespace {

// Every part of a live item, with the item's place in the tree; cond restricts the item i
// (and its parent par) by the one value ?1.
base::Result<PartTrees> partTrees(const base::Context& ctx, db::Pool& pool, std::string_view cond, int64_t id) {
  // cond is pasted into the SQL text, so it must be a fixed string and never input; the id goes in
  // as a bound value. The numbered ?1 lets a condition use that one value several times. The LEFT
  // JOIN keeps parts of items without a parent, and only the item's own deleted_at is checked, not
  // its parent's.
  auto st = pool.BulkQuery(ctx,
                           "SELECT p.path, p.id, i.id, i.metadata_type, i.idx, par.id, par.idx, par.parent_id"
                           " FROM parts p JOIN media m ON m.id = p.media_id JOIN items i ON i.id = m.item_id"
                           " LEFT JOIN items par ON par.id = i.parent_id WHERE i.deleted_at IS NULL AND " +
                               std::string(cond),
                           id);
  if (!st) return base::Fail(st.error());
  PartTrees out;
  auto done = st->Each([&](const db::Row& r) {
    // The values follow the column order of the SELECT and the member order of PartTree, so a
    // change to one must be made in all three. The path is the map key; were a path to come up
    // twice, the later row would win.
    out[r.Text(0)] = PartTree{r.Int64(1), r.Int64(2), r.Text(3), r.OptInt64(4), r.Int64(5), r.OptInt64(6), r.Int64(7)};
  });
  if (!done) return base::Fail(done.error());
  return out;
}

}  // namespace

base::Result<PartTrees> MetadataStore::PartsWithHierarchy(const base::Context& ctx, int64_t libraryID) {
  return partTrees(ctx, DB(), "i.library_id = ?1", libraryID);
}

// The three conditions cover the item itself, its children and its grandchildren. For a show, the
// episodes match through par.parent_id; for a season, through i.parent_id; for an item that owns
// its media directly, through i.id.
base::Result<PartTrees> MetadataStore::PartsByItemSubtree(const base::Context& ctx, int64_t itemID) {
  return partTrees(ctx, DB(), "(i.id = ?1 OR i.parent_id = ?1 OR par.parent_id = ?1)", itemID);
}

// Unlike the part maps, this does not filter on deleted_at, so rows of soft-deleted items are
// included.
base::Result<LocalAssetsByItem> MetadataStore::LocalAssetsByLibrary(const base::Context& ctx, int64_t libraryID) {
  auto st = DB().BulkQuery(ctx,
                           "SELECT a.item_id, a.kind, a.source_path, a.source_size, a.source_mtime_ns, a.fields"
                           " FROM item_local_assets a JOIN items i ON i.id = a.item_id WHERE i.library_id = ?",
                           libraryID);
  if (!st) return base::Fail(st.error());
  LocalAssetsByItem out;
  auto done = st->Each([&](const db::Row& r) {
    LocalAsset a{r.Int64(0), r.Text(1), r.Text(2), r.Int64(3), r.Int64(4), std::nullopt};
    // Text that does not decode leaves Fields absent but keeps the row, so its path, size and
    // modification time can still be compared.
    if (std::string fields = r.Text(5); !fields.empty()) a.Fields = DecodeLocalFields(fields);
    std::string kind = a.Kind;
    out[a.ItemID][kind] = std::move(a);
  });
  if (!done) return base::Fail(done.error());
  return out;
}

base::Result<LocalAssetKinds> MetadataStore::LocalAssetKindsOf(const base::Context& ctx, int64_t itemID) {
  auto st = DB().Query(ctx, "SELECT kind FROM item_local_assets WHERE item_id = ?", itemID);
  if (!st) return base::Fail(st.error());
  LocalAssetKinds out;
  auto done = st->Each([&](const db::Row& r) { out.insert(r.Text(0)); });
  if (!done) return base::Fail(done.error());
  return out;
}

// SELECT EXISTS yields exactly one row, true or false. Any part of any of the item's media is
// enough; media of child items is not looked at.
base::Result<bool> MetadataStore::ItemHasEmbeddedArt(const base::Context& ctx, int64_t itemID) {
  auto st = DB().Query(ctx,
                       "SELECT EXISTS (SELECT 1 FROM media m JOIN parts p ON p.media_id = m.id"
                       " JOIN streams s ON s.part_id = p.id WHERE m.item_id = ? AND s.attached_pic = 1)",
                       itemID);
  if (!st) return base::Fail(st.error());
  bool has = false;
  auto one = st->One([&](const db::Row& r) { has = r.Flag(0); });
  if (!one) return base::Fail(one.error());
  return has;
}

// --- writes on the caller's transaction ---

base::Result<void> MetadataStore::UpsertLocalAssetTx(const base::Context&, db::Tx& tx, const LocalAsset& a) {
  // Without Fields this stays empty and binds NULL, so writing the row again also clears field
  // text stored earlier.
  std::optional<std::string> fields;
  if (a.Fields) fields = EncodeLocalFields(*a.Fields);
  // The conflict target keeps one row per item and kind: a second poster overwrites the path, size
  // and time of the first.
  auto r = tx.Exec(
      "INSERT INTO item_local_assets(item_id, kind, source_path, source_size, source_mtime_ns, fields)"
      " VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(item_id, kind) DO UPDATE SET source_path = excluded.source_path,"
      " source_size = excluded.source_size, source_mtime_ns = excluded.source_mtime_ns, fields = excluded.fields",
      a.ItemID, a.Kind, a.SourcePath, a.SourceSize, a.SourceMtimeNs, fields);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<void> MetadataStore::DeleteLocalAssetTx(const base::Context&, db::Tx& tx, int64_t itemID,
                                                     std::string_view kind) {
  auto r = tx.Exec("DELETE FROM item_local_assets WHERE item_id = ? AND kind = ?", itemID, kind);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<void> MetadataStore::TouchItemTx(const base::Context&, db::Tx& tx, int64_t itemID) {
  auto r = tx.Exec("UPDATE items SET updated_at = ? WHERE id = ?", now(), itemID);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<void> MetadataStore::ResetItemMetadataStateTx(const base::Context&, db::Tx& tx, int64_t itemID) {
  auto r = tx.Exec("DELETE FROM item_metadata_state WHERE item_id = ?", itemID);
  if (!r) return base::Fail(r.error());
  return {};
}

// Writes the item row, then the external ids, then the genres, all on the caller's transaction. A
// failure midway leaves the earlier writes in it, so the caller must roll back. A field that has
// since vanished from the NFO is not undone here; its column keeps the last value.
base::Result<void> MetadataStore::ApplyLocalFieldsTx(const base::Context&, db::Tx& tx, int64_t itemID,
                                                     const std::optional<LocalFields>& fields) {
  if (!fields) return {};
  const LocalFields& f = *fields;
  // An absent field binds NULL and keeps its column; a sort title counts only with a title.
  auto r = tx.Exec(
      "UPDATE items SET title = COALESCE(?1, title),"
      " sort_title = CASE WHEN ?1 IS NOT NULL AND ?2 IS NOT NULL THEN ?2 ELSE sort_title END,"
      " year = COALESCE(?3, year), summary = COALESCE(?4, summary), tagline = COALESCE(?5, tagline),"
      " content_rating = COALESCE(?6, content_rating), air_date = COALESCE(?7, air_date),"
      " studio = COALESCE(?8, studio), release_date = COALESCE(?9, release_date), updated_at = ?10 WHERE id = ?11",
      f.Title, f.SortTitle, f.Year, f.Summary, f.Tagline, f.ContentRating, f.AirDate, f.Studio, f.ReleaseDate, now(),
      itemID);
  if (!r) return base::Fail(r.error());
  if (auto r = upsertExternalIDs(tx, itemID, f.ExternalIDs); !r) return base::Fail(r.error());
  // Listed genres replace the item's whole set; an empty list means the NFO says nothing about
  // genres, and the current ones stay.
  if (!f.Genres.empty()) return replaceGenres(tx, itemID, f.Genres);
  return {};
}

// --- helpers of the provider applies ---

base::Result<std::optional<LocalFields>> localFieldsTx(db::Tx& tx, int64_t itemID) {
  // Errors come only from the query. An empty text and one that does not decode both give nullopt,
  // so the overlays below leave the provider's values alone and do not fail the apply.
  auto st = tx.Query("SELECT fields FROM item_local_assets WHERE item_id = ? AND kind = 'nfo'", itemID);
  if (!st) return base::Fail(st.error());
  std::string text;
  auto one = st->One([&](const db::Row& r) { text = r.Text(0); });
  if (!one) return base::Fail(one.error());
  if (text.empty()) return std::optional<LocalFields>();
  return DecodeLocalFields(text);
}

// Changes only the provider record in memory, so it must run before that record is written to the
// item. Fields the NFO leaves out keep the provider's value.
base::Result<void> overlayLocalFields(db::Tx& tx, int64_t itemID, ProviderApply& rec) {
  auto local = localFieldsTx(tx, itemID);
  if (!local) return base::Fail(local.error());
  if (!*local) return {};
  const LocalFields& f = **local;
  if (f.Title) {
    rec.Title = *f.Title;
    // Nested under the title to match ApplyLocalFieldsTx: a sort title alone is ignored. With a
    // title but no sort title, the provider's sort title stays.
    if (f.SortTitle) rec.SortTitle = *f.SortTitle;
  }
  if (f.Year) rec.Year = f.Year;
  if (f.Summary) rec.Summary = *f.Summary;
  if (f.Tagline) rec.Tagline = *f.Tagline;
  if (f.ContentRating) rec.ContentRating = *f.ContentRating;
  if (f.Studio) rec.Studio = *f.Studio;
  if (f.ReleaseDate) rec.ReleaseDate = *f.ReleaseDate;
  if (!f.Genres.empty()) rec.Genres = f.Genres;
  // Ids merge per provider, whereas genres above are replaced as a whole. Provider ids {a:1, b:2}
  // with NFO ids {b:3} give {a:1, b:3}.
  for (const auto& [provider, id] : f.ExternalIDs) rec.ExternalIDs[provider] = id;
  return {};
}

// Lays over the title, summary, air date and year only; a sort title, genres or external ids in an
// episode's NFO have no effect on this record.
base::Result<void> overlayLocalEpisode(db::Tx& tx, int64_t itemID, ProviderEpisodeApply& rec) {
  auto local = localFieldsTx(tx, itemID);
  if (!local) return base::Fail(local.error());
  if (!*local) return {};
  const LocalFields& f = **local;
  if (f.Title) rec.Title = *f.Title;
  if (f.Summary) rec.Summary = *f.Summary;
  if (f.AirDate) rec.AirDate = *f.AirDate;
  if (f.Year) rec.Year = f.Year;
  return {};
}

// title and summary are passed in with the provider's values and overwritten in place where the
// NFO sets them.
base::Result<void> overlayLocalContainer(db::Tx& tx, int64_t itemID, std::string& title, std::string& summary) {
  auto local = localFieldsTx(tx, itemID);
  if (!local) return base::Fail(local.error());
  if (!*local) return {};
  if ((*local)->Title) title = *(*local)->Title;
  if ((*local)->Summary) summary = *(*local)->Summary;
  return {};
}

// Removes only the item's genre links; its tags of other types stay, and so do the tag rows
// themselves, even when no item uses them any longer. An empty list therefore clears the item's
// genres.
base::Result<void> replaceGenres(db::Tx& tx, int64_t itemID, const std::vector<std::string>& names) {
  auto del = tx.Exec("DELETE FROM taggings WHERE item_id = ? AND tag_id IN (SELECT id FROM tags WHERE type = 'genre')",
                     itemID);
  if (!del) return base::Fail(del.error());
  for (const auto& name : names) {
    if (name.empty()) continue;
    auto tag = tx.Exec("INSERT INTO tags(type, name) VALUES ('genre', ?) ON CONFLICT(type, name) DO NOTHING", name);
    if (!tag) return base::Fail(tag.error());
    // Looks the tag up by name because the insert above adds nothing when the genre already
    // exists, so there may be no new row id to use. OR IGNORE lets a name listed twice pass
    // without an error.
    auto link = tx.Exec(
        "INSERT OR IGNORE INTO taggings(tag_id, item_id) SELECT id, ? FROM tags WHERE type = 'genre' AND name = ?",
        itemID, name);
    if (!link) return base::Fail(link.error());
  }
  return {};
}

}  // namespace orvo::store
