#include <algorithm>
#include <bit>
#include <unordered_map>

#include "store/catalogue_reads.h"
#include "store/item_query.h"
#include "store/item_rows.h"
#include "store/item_trees.h"

namespace orvo::store {

namespace {

// Ids bound to an IN list longer than this keep their own count of marks.
constexpr std::size_t kMaxPaddedIDs = 1024;

// " IN (...)" over ids, their values appended to values. The list is padded with NULL (which no
// row matches) to the next power of two, so that pages of nearby sizes share one statement text
// and with it one cached prepared statement, instead of filling the cache with a text per length.
std::string inList(const std::vector<int64_t>& ids, db::Values& values) {
  const std::size_t n = ids.size() > kMaxPaddedIDs ? ids.size() : std::bit_ceil(ids.size());
  values.reserve(values.size() + n);
  for (int64_t id : ids) values.emplace_back(id);
  values.resize(values.size() + (n - ids.size()), nullptr);
  return " IN (" + marks(n) + ")";
}

// Runs a statement with run-time values and calls fn for each row.
template <class F>
base::Result<void> eachRow(const base::Context& ctx, db::Pool& pool, const std::string& sql, const db::Values& values,
                           F&& fn) {
  auto st = pool.Query(ctx, sql);
  if (!st) return base::Fail(st.error());
  st->BindAll(values);
  return st->Each(std::forward<F>(fn));
}

// Runs head + " IN (the items' ids)" + tail and calls fn(item, row) for each row, with the item
// that the row's column itemColumn names; rows of no item of the list are passed over.
template <class F>
base::Result<void> eachItemRow(const base::Context& ctx, db::Pool& pool, std::vector<ItemRow>& items,
                               std::string_view head, std::string_view tail, int itemColumn, F&& fn) {
  std::unordered_map<int64_t, ItemRow*> byID;
  std::vector<int64_t> ids;
  byID.reserve(items.size());
  ids.reserve(items.size());
  for (auto& it : items) {
    byID.emplace(it.ID, &it);
    ids.push_back(it.ID);
  }
  db::Values values;
  return eachRow(ctx, pool, std::string(head) + inList(ids, values) + std::string(tail), values,
                 [&](const db::Row& row) {
                   if (auto at = byID.find(row.Int64(itemColumn)); at != byID.end()) fn(*at->second, row);
                 });
}

// Reads the stream columns from column c on into s.
void scanStreamRow(const db::Row& r, int c, StreamRow& s) {
  s.Index = r.Int64(c++);
  s.Type = r.Text(c++);
  s.Codec = r.OptText(c++);
  s.Language = r.OptText(c++);
  s.Channels = r.OptInt64(c++);
  s.Width = r.OptInt64(c++);
  s.Height = r.OptInt64(c++);
  s.Bitrate = r.OptInt64(c++);
  s.FrameRate = r.OptReal(c++);
  s.Profile = r.OptText(c++);
  s.Level = r.OptInt64(c++);
  s.BitDepth = r.OptInt64(c++);
  s.ColorTransfer = r.OptText(c++);
  s.ColorPrimaries = r.OptText(c++);
  s.ColorSpace = r.OptText(c++);
  s.ColorRange = r.OptText(c++);
  s.PixFmt = r.OptText(c++);
  s.CodecTag = r.OptText(c++);
  s.DVProfile = r.OptInt64(c++);
  s.DVLevel = r.OptInt64(c++);
  s.DVBLCompatID = r.OptInt64(c++);
  s.DVRPU = r.Flag(c++);
  s.DVEL = r.Flag(c++);
  s.DVBL = r.Flag(c++);
  s.HDR10Plus = r.Flag(c++);
  s.HDRMetadata = r.Flag(c++);
  s.ChromaLocation = r.OptText(c++);
  s.CodedWidth = r.OptInt64(c++);
  s.CodedHeight = r.OptInt64(c++);
  s.RefFrames = r.OptInt64(c++);
  s.FieldOrder = r.OptText(c++);
  s.SampleAspectRatio = r.OptText(c++);
  s.SampleRate = r.OptInt64(c++);
  s.ChannelLayout = r.OptText(c++);
  s.Default = r.Flag(c++);
  s.Forced = r.Flag(c++);
  s.HearingImpaired = r.Flag(c++);
  s.AttachedPic = r.Flag(c++);
  s.External = r.Flag(c++);
  s.Path = r.OptText(c++);
  s.Source = r.OptText(c++);
  s.Title = r.OptText(c++);
}

constexpr std::string_view streamColumnsSQL =
    "stream_index, type, codec, language, channels, width, height, bitrate, frame_rate, profile, level, bit_depth,"
    " color_transfer, color_primaries, color_space, color_range, pix_fmt, codec_tag, dv_profile, dv_level,"
    " dv_bl_compat_id, dv_rpu, dv_el, dv_bl, hdr10plus, hdr_metadata, chroma_location, coded_width, coded_height,"
    " ref_frames, field_order, sample_aspect_ratio, sample_rate, channel_layout, is_default, is_forced,"
    " is_hearing_impaired, attached_pic, is_external, path, source, title";

// A part's streams are listed by stream index: embedded streams, then sidecar subtitles (from
// 1000), then managed ones (from 2000). They are nearly always stored in that order already.
void sortByStreamIndex(std::vector<StreamRow>& streams) {
  auto byIndex = [](const StreamRow& a, const StreamRow& b) { return a.Index < b.Index; };
  if (!std::is_sorted(streams.begin(), streams.end(), byIndex))
    std::stable_sort(streams.begin(), streams.end(), byIndex);
}

// The statements below order their rows by owner first, as the owner's index holds them, so the
// database sorts nothing; each owner's list keeps the statement's order within the owner, or is
// sorted here where the order within an owner is not the index's.

// Completes items with their media versions, parts and streams, one statement per table.
base::Result<void> attachMedia(const base::Context& ctx, db::Pool& pool, std::vector<ItemRow>& items) {
  if (items.empty()) return {};
  auto r = eachItemRow(ctx, pool, items,
                       "SELECT id, item_id, container, video_codec, audio_codec, bitrate, width, height, duration_ms"
                       " FROM media WHERE item_id",
                       " ORDER BY item_id, id", 1, [](ItemRow& it, const db::Row& row) {
                         MediaRow& m = it.Media.emplace_back();
                         m.ID = row.Int64(0);
                         m.Container = row.OptText(2);
                         m.VideoCodec = row.OptText(3);
                         m.AudioCodec = row.OptText(4);
                         m.Bitrate = row.OptInt64(5);
                         m.Width = row.OptInt64(6);
                         m.Height = row.OptInt64(7);
                         m.DurationMs = row.OptInt64(8);
                       });
  if (!r) return r;

  // Pointers are taken once every list has stopped growing.
  std::unordered_map<int64_t, MediaRow*> mediaByID;
  std::vector<int64_t> mediaIDs;
  for (auto& it : items)
    for (auto& m : it.Media) {
      mediaByID.emplace(m.ID, &m);
      mediaIDs.push_back(m.ID);
    }
  if (mediaIDs.empty()) return {};
  db::Values values;
  r = eachRow(ctx, pool,
              "SELECT id, media_id, path, size_bytes, duration_ms, probe_version, mtime_ns FROM parts WHERE media_id" +
                  inList(mediaIDs, values) + " ORDER BY media_id, id",
              values, [&](const db::Row& row) {
                auto at = mediaByID.find(row.Int64(1));
                if (at == mediaByID.end()) return;
                PartRow& p = at->second->Parts.emplace_back();
                p.ID = row.Int64(0);
                p.Path = row.Text(2);
                p.SizeBytes = row.Int64(3);
                p.DurationMs = row.OptInt64(4);
                p.ProbeVersion = static_cast<int>(row.Int64(5));
                p.MtimeNs = row.Int64(6);
              });
  if (!r) return r;

  std::unordered_map<int64_t, PartRow*> partByID;
  std::vector<int64_t> partIDs;
  for (auto& it : items)
    for (auto& m : it.Media)
      for (auto& p : m.Parts) {
        p.LibraryID = it.LibraryID;
        partByID.emplace(p.ID, &p);
        partIDs.push_back(p.ID);
      }
  if (partIDs.empty()) return {};
  values.clear();
  r = eachRow(ctx, pool,
              "SELECT part_id, " + std::string(streamColumnsSQL) + " FROM streams WHERE part_id" +
                  inList(partIDs, values) + " ORDER BY part_id, id",
              values, [&](const db::Row& row) {
                auto at = partByID.find(row.Int64(0));
                if (at != partByID.end()) scanStreamRow(row, 1, at->second->Streams.emplace_back());
              });
  if (!r) return r;
  for (auto& [id, part] : partByID) sortByStreamIndex(part->Streams);
  return {};
}

// Completes items with their provider ratings.
base::Result<void> attachRatings(const base::Context& ctx, db::Pool& pool, std::vector<ItemRow>& items) {
  if (items.empty()) return {};
  return eachItemRow(ctx, pool, items, "SELECT item_id, provider, value, votes FROM item_ratings WHERE item_id",
                     " ORDER BY item_id, provider", 0, [](ItemRow& it, const db::Row& row) {
                       it.Ratings.push_back({row.Text(1), row.Real(2), row.OptInt64(3)});
                     });
}

// Completes items with their genre names, then with their provider ratings.
base::Result<void> attachGenres(const base::Context& ctx, db::Pool& pool, std::vector<ItemRow>& items) {
  if (items.empty()) return {};
  // Taggings by item first: the few genre tags each hold a large share of the items, so starting
  // from the tags would probe every tag for every item of the page.
  auto r =
      eachItemRow(ctx, pool, items,
                  "SELECT tg.item_id, t.name FROM taggings tg CROSS JOIN tags t ON t.id = tg.tag_id"
                  " WHERE t.type = 'genre' AND tg.item_id",
                  " ORDER BY tg.item_id", 0, [](ItemRow& it, const db::Row& row) { it.Genres.push_back(row.Text(1)); });
  if (!r) return r;
  // By name in byte order, as the database's binary collation orders them; a sort of each item's
  // few names here costs less than the database's sorter over the page.
  for (auto& it : items) std::sort(it.Genres.begin(), it.Genres.end());
  return attachRatings(ctx, pool, items);
}

// Completes items with their trees: the kept ones, then the others read and kept.
base::Result<void> attachTrees(const base::Context& ctx, const ItemSource& src, std::vector<ItemRow>& items) {
  // Taken before the reads, so trees read across a commit are not kept as the new state's.
  const uint64_t generation = ItemTrees::Generation(src.pool);
  auto missing = src.trees.Fill(items, generation);
  if (missing.empty()) return {};
  std::vector<ItemRow> rest;
  rest.reserve(missing.size());
  for (std::size_t k : missing) rest.push_back(std::move(items[k]));
  if (auto r = attachMedia(ctx, src.pool, rest); !r) return r;
  if (auto r = attachGenres(ctx, src.pool, rest); !r) return r;
  src.trees.AfterReads();
  src.trees.Keep(rest, generation, ItemTrees::Generation(src.pool));
  for (std::size_t k = 0; k < missing.size(); ++k) items[missing[k]] = std::move(rest[k]);
  return {};
}

}  // namespace

std::string itemsFromSQL() { return std::string(itemColumnsSQL) + " FROM items i" + std::string(itemJoinsSQL); }

std::string marks(std::size_t n) {
  std::string s;
  s.reserve(n * 2);
  for (std::size_t k = 0; k < n; ++k) s += k ? ",?" : "?";
  return s;
}

SqlPart librarySliceSQL(const AllowedLibs& allowed, std::string_view alias) {
  SqlPart p;
  if (!allowed) return p;
  if (allowed->empty()) {
    p.text = " AND 1 = 0";
    return p;
  }
  p.text = " AND " + std::string(alias) + ".library_id IN (" + marks(allowed->size()) + ")";
  for (int64_t id : *allowed) p.values.emplace_back(id);
  return p;
}

void appendValues(db::Values& to, const db::Values& from) { to.insert(to.end(), from.begin(), from.end()); }

ItemRow scanItemRow(const db::Row& r) {
  ItemRow it;
  it.ID = r.Int64(0);
  it.LibraryID = r.Int64(1);
  it.GUID = r.Text(2);
  it.MetadataType = r.Text(3);
  it.Title = r.Text(4);
  it.SortTitle = r.Text(5);
  it.Year = r.OptInt64(6);
  it.Summary = r.Text(7);
  it.Tagline = r.Text(8);
  it.ContentRating = r.Text(9);
  it.Studio = r.Text(10);
  it.ReleaseDate = r.OptText(11);
  it.RuntimeMs = r.OptInt64(12);
  it.Rating = r.OptReal(13);
  it.AddedAt = r.Int64(14);
  it.UpdatedAt = r.Int64(15);
  it.Idx = r.OptInt64(16);
  it.AirDate = r.OptText(17);
  it.ParentID = r.OptInt64(18);
  it.ParentIndex = r.OptInt64(19);
  it.GrandparentID = r.OptInt64(20);
  it.GrandparentTitle = r.OptText(21);
  it.ChildCount = r.Int64(22);
  it.State = scanUserState(r, 23);
  return it;
}

base::Result<std::vector<ItemRow>> readItems(const base::Context& ctx, const ItemSource& src, const std::string& sql,
                                             const db::Values& values) {
  std::vector<ItemRow> items;
  if (auto r = eachRow(ctx, src.pool, sql, values, [&](const db::Row& row) { items.push_back(scanItemRow(row)); }); !r)
    return base::Fail(r.error());
  if (auto r = attachTrees(ctx, src, items); !r) return base::Fail(r.error());
  return items;
}

base::Result<std::map<std::string, std::string>> externalIDs(const base::Context& ctx, db::Pool& pool, int64_t itemID) {
  std::map<std::string, std::string> out;
  auto st = pool.Query(ctx, "SELECT provider, external_id FROM item_external_ids WHERE item_id = ?", itemID);
  if (!st) return base::Fail(st.error());
  if (auto r = st->Each([&](const db::Row& row) { out[row.Text(0)] = row.Text(1); }); !r) return base::Fail(r.error());
  return out;
}

base::Result<std::map<int64_t, ItemRow>> itemsByIDs(const base::Context& ctx, const ItemSource& src,
                                                    std::string_view principalID, const std::vector<int64_t>& ids) {
  std::map<int64_t, ItemRow> out;
  if (ids.empty()) return out;
  db::Values values{std::string(principalID)};
  auto items =
      readItems(ctx, src, itemsFromSQL() + " WHERE i.id" + inList(ids, values) + " AND i.deleted_at IS NULL", values);
  if (!items) return base::Fail(items.error());
  for (auto& it : *items) out.emplace(it.ID, std::move(it));
  return out;
}

base::Result<std::vector<ItemRow>> readItemPage(const base::Context& ctx, const ItemSource& src,
                                                std::string_view principalID, const std::string& idSQL,
                                                const db::Values& values) {
  std::vector<int64_t> ids;
  if (auto r = eachRow(ctx, src.pool, idSQL, values, [&](const db::Row& row) { ids.push_back(row.Int64(0)); }); !r)
    return base::Fail(r.error());
  return readItemsInOrder(ctx, src, principalID, ids);
}

base::Result<std::vector<ItemRow>> readItemsInOrder(const base::Context& ctx, const ItemSource& src,
                                                    std::string_view principalID, const std::vector<int64_t>& ids) {
  auto byID = itemsByIDs(ctx, src, principalID, ids);
  if (!byID) return base::Fail(byID.error());
  std::vector<ItemRow> out;
  out.reserve(ids.size());
  for (int64_t id : ids) {
    auto it = byID->find(id);
    if (it != byID->end()) out.push_back(std::move(it->second));
  }
  return out;
}

base::Result<std::optional<ItemRow>> CatalogueReads::ItemByID(const base::Context& ctx, std::string_view principalID,
                                                              int64_t itemID, const AllowedLibs& allowed) {
  auto slice = librarySliceSQL(allowed);
  db::Values values{std::string(principalID), itemID};
  appendValues(values, slice.values);
  auto items =
      readItems(ctx, Items(), itemsFromSQL() + " WHERE i.id = ? AND i.deleted_at IS NULL" + slice.text, values);
  if (!items) return base::Fail(items.error());
  if (items->empty()) return std::optional<ItemRow>{};
  auto ext = externalIDs(ctx, DB(), itemID);
  if (!ext) return base::Fail(ext.error());
  items->front().ExternalIDs = std::move(*ext);
  return std::optional<ItemRow>(std::move(items->front()));
}

}  // namespace orvo::store
