#include <unordered_map>

#include "store/catalogue_reads.h"
#include "store/item_query.h"
#include "store/item_rows.h"

namespace orvo::store {

namespace {

// Position of each id in a list, so that rows read by id land with their owner.
template <class T, class Id>
std::unordered_map<int64_t, std::size_t> positions(const std::vector<T>& rows, Id id) {
  std::unordered_map<int64_t, std::size_t> at;
  at.reserve(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) at.emplace(id(rows[k]), k);
  return at;
}

template <class T, class Id>
db::Values idValues(const std::vector<T*>& rows, Id id) {
  db::Values v;
  v.reserve(rows.size());
  for (const T* r : rows) v.emplace_back(id(*r));
  return v;
}

// Runs a statement with run-time values and calls fn for each row.
template <class F>
base::Result<void> eachRow(const base::Context& ctx, db::Pool& pool, const std::string& sql, const db::Values& values,
                           F&& fn) {
  auto st = pool.query(ctx, sql);
  if (!st) return base::Fail(st.error());
  st->bindAll(values);
  return st->each(std::forward<F>(fn));
}

StreamRow scanStreamRow(const db::Row& r, int c) {
  StreamRow s;
  s.Index = r.int64(c++);
  s.Type = r.text(c++);
  s.Codec = r.optText(c++);
  s.Language = r.optText(c++);
  s.Channels = r.optInt64(c++);
  s.Width = r.optInt64(c++);
  s.Height = r.optInt64(c++);
  s.Bitrate = r.optInt64(c++);
  s.FrameRate = r.optReal(c++);
  s.Profile = r.optText(c++);
  s.Level = r.optInt64(c++);
  s.BitDepth = r.optInt64(c++);
  s.ColorTransfer = r.optText(c++);
  s.ColorPrimaries = r.optText(c++);
  s.ColorSpace = r.optText(c++);
  s.ColorRange = r.optText(c++);
  s.PixFmt = r.optText(c++);
  s.CodecTag = r.optText(c++);
  s.DVProfile = r.optInt64(c++);
  s.DVLevel = r.optInt64(c++);
  s.DVBLCompatID = r.optInt64(c++);
  s.DVRPU = r.flag(c++);
  s.DVEL = r.flag(c++);
  s.DVBL = r.flag(c++);
  s.HDR10Plus = r.flag(c++);
  s.HDRMetadata = r.flag(c++);
  s.ChromaLocation = r.optText(c++);
  s.CodedWidth = r.optInt64(c++);
  s.CodedHeight = r.optInt64(c++);
  s.RefFrames = r.optInt64(c++);
  s.FieldOrder = r.optText(c++);
  s.SampleAspectRatio = r.optText(c++);
  s.SampleRate = r.optInt64(c++);
  s.ChannelLayout = r.optText(c++);
  s.Default = r.flag(c++);
  s.Forced = r.flag(c++);
  s.HearingImpaired = r.flag(c++);
  s.AttachedPic = r.flag(c++);
  s.External = r.flag(c++);
  s.Path = r.optText(c++);
  s.Source = r.optText(c++);
  s.Title = r.optText(c++);
  return s;
}

constexpr std::string_view streamColumnsSQL =
    "stream_index, type, codec, language, channels, width, height, bitrate, frame_rate, profile, level, bit_depth,"
    " color_transfer, color_primaries, color_space, color_range, pix_fmt, codec_tag, dv_profile, dv_level,"
    " dv_bl_compat_id, dv_rpu, dv_el, dv_bl, hdr10plus, hdr_metadata, chroma_location, coded_width, coded_height,"
    " ref_frames, field_order, sample_aspect_ratio, sample_rate, channel_layout, is_default, is_forced,"
    " is_hearing_impaired, attached_pic, is_external, path, source, title";

db::Values itemIDValues(const std::vector<ItemRow>& items) {
  db::Values v;
  v.reserve(items.size());
  for (const auto& it : items) v.emplace_back(it.ID);
  return v;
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
  it.ID = r.int64(0);
  it.LibraryID = r.int64(1);
  it.GUID = r.text(2);
  it.MetadataType = r.text(3);
  it.Title = r.text(4);
  it.SortTitle = r.text(5);
  it.Year = r.optInt64(6);
  it.Summary = r.text(7);
  it.Tagline = r.text(8);
  it.ContentRating = r.text(9);
  it.Studio = r.text(10);
  it.ReleaseDate = r.optText(11);
  it.RuntimeMs = r.optInt64(12);
  it.Rating = r.optReal(13);
  it.AddedAt = r.int64(14);
  it.UpdatedAt = r.int64(15);
  it.Idx = r.optInt64(16);
  it.AirDate = r.optText(17);
  it.ParentID = r.optInt64(18);
  it.ParentIndex = r.optInt64(19);
  it.GrandparentID = r.optInt64(20);
  it.GrandparentTitle = r.optText(21);
  it.ChildCount = r.int64(22);
  it.State = scanUserState(r, 23);
  return it;
}

base::Result<std::vector<ItemRow>> readItems(const base::Context& ctx, db::Pool& pool, const std::string& sql,
                                             const db::Values& values) {
  std::vector<ItemRow> items;
  if (auto r = eachRow(ctx, pool, sql, values, [&](const db::Row& row) { items.push_back(scanItemRow(row)); }); !r)
    return base::Fail(r.error());
  if (auto r = attachMedia(ctx, pool, items); !r) return base::Fail(r.error());
  if (auto r = attachGenres(ctx, pool, items); !r) return base::Fail(r.error());
  return items;
}

base::Result<void> attachMedia(const base::Context& ctx, db::Pool& pool, std::vector<ItemRow>& items) {
  if (items.empty()) return {};
  auto itemAt = positions(items, [](const ItemRow& it) { return it.ID; });
  std::vector<MediaRow*> media;
  auto ids = itemIDValues(items);
  auto r = eachRow(ctx, pool,
                   "SELECT id, item_id, container, video_codec, audio_codec, bitrate, width, height, duration_ms"
                   " FROM media WHERE item_id IN (" +
                       marks(ids.size()) + ") ORDER BY id",
                   ids, [&](const db::Row& row) {
                     auto at = itemAt.find(row.int64(1));
                     if (at == itemAt.end()) return;
                     auto& list = items[at->second].Media;
                     MediaRow m;
                     m.ID = row.int64(0);
                     m.Container = row.optText(2);
                     m.VideoCodec = row.optText(3);
                     m.AudioCodec = row.optText(4);
                     m.Bitrate = row.optInt64(5);
                     m.Width = row.optInt64(6);
                     m.Height = row.optInt64(7);
                     m.DurationMs = row.optInt64(8);
                     list.push_back(std::move(m));
                   });
  if (!r) return r;
  // Pointers are taken once every list has stopped growing.
  for (auto& it : items)
    for (auto& m : it.Media) media.push_back(&m);
  if (media.empty()) return {};

  std::unordered_map<int64_t, MediaRow*> mediaByID;
  for (MediaRow* m : media) mediaByID.emplace(m->ID, m);
  auto mediaIDs = idValues(media, [](const MediaRow& m) { return m.ID; });
  r = eachRow(ctx, pool,
              "SELECT id, media_id, path, size_bytes, duration_ms, probe_version FROM parts WHERE media_id IN (" +
                  marks(mediaIDs.size()) + ") ORDER BY id",
              mediaIDs, [&](const db::Row& row) {
                auto at = mediaByID.find(row.int64(1));
                if (at == mediaByID.end()) return;
                PartRow p;
                p.ID = row.int64(0);
                p.Path = row.text(2);
                p.SizeBytes = row.int64(3);
                p.DurationMs = row.optInt64(4);
                p.ProbeVersion = static_cast<int>(row.int64(5));
                at->second->Parts.push_back(std::move(p));
              });
  if (!r) return r;
  std::unordered_map<int64_t, PartRow*> partByID;
  for (MediaRow* m : media)
    for (auto& p : m->Parts) partByID.emplace(p.ID, &p);
  if (partByID.empty()) return {};

  db::Values partIDs;
  partIDs.reserve(partByID.size());
  for (MediaRow* m : media)
    for (auto& p : m->Parts) partIDs.emplace_back(p.ID);
  return eachRow(ctx, pool,
                 "SELECT part_id, " + std::string(streamColumnsSQL) + " FROM streams WHERE part_id IN (" +
                     marks(partIDs.size()) + ") ORDER BY part_id, stream_index",
                 partIDs, [&](const db::Row& row) {
                   auto at = partByID.find(row.int64(0));
                   if (at != partByID.end()) at->second->Streams.push_back(scanStreamRow(row, 1));
                 });
}

base::Result<void> attachGenres(const base::Context& ctx, db::Pool& pool, std::vector<ItemRow>& items) {
  if (items.empty()) return {};
  auto itemAt = positions(items, [](const ItemRow& it) { return it.ID; });
  auto ids = itemIDValues(items);
  auto r = eachRow(ctx, pool,
                   "SELECT tg.item_id, t.name FROM taggings tg JOIN tags t ON t.id = tg.tag_id"
                   " WHERE t.type = 'genre' AND tg.item_id IN (" +
                       marks(ids.size()) + ") ORDER BY t.name",
                   ids, [&](const db::Row& row) {
                     auto at = itemAt.find(row.int64(0));
                     if (at != itemAt.end()) items[at->second].Genres.push_back(row.text(1));
                   });
  if (!r) return r;
  return attachRatings(ctx, pool, items);
}

base::Result<void> attachRatings(const base::Context& ctx, db::Pool& pool, std::vector<ItemRow>& items) {
  if (items.empty()) return {};
  auto itemAt = positions(items, [](const ItemRow& it) { return it.ID; });
  auto ids = itemIDValues(items);
  return eachRow(ctx, pool,
                 "SELECT item_id, provider, value, votes FROM item_ratings WHERE item_id IN (" + marks(ids.size()) +
                     ") ORDER BY provider",
                 ids, [&](const db::Row& row) {
                   auto at = itemAt.find(row.int64(0));
                   if (at == itemAt.end()) return;
                   items[at->second].Ratings.push_back({row.text(1), row.real(2), row.optInt64(3)});
                 });
}

base::Result<std::map<std::string, std::string>> externalIDs(const base::Context& ctx, db::Pool& pool, int64_t itemID) {
  std::map<std::string, std::string> out;
  auto st = pool.query(ctx, "SELECT provider, external_id FROM item_external_ids WHERE item_id = ?", itemID);
  if (!st) return base::Fail(st.error());
  if (auto r = st->each([&](const db::Row& row) { out[row.text(0)] = row.text(1); }); !r) return base::Fail(r.error());
  return out;
}

base::Result<std::map<int64_t, ItemRow>> itemsByIDs(const base::Context& ctx, db::Pool& pool,
                                                    std::string_view principalID, const std::vector<int64_t>& ids) {
  std::map<int64_t, ItemRow> out;
  if (ids.empty()) return out;
  db::Values values{std::string(principalID)};
  for (int64_t id : ids) values.emplace_back(id);
  auto items = readItems(
      ctx, pool, itemsFromSQL() + " WHERE i.id IN (" + marks(ids.size()) + ") AND i.deleted_at IS NULL", values);
  if (!items) return base::Fail(items.error());
  for (auto& it : *items) out.emplace(it.ID, std::move(it));
  return out;
}

base::Result<std::vector<ItemRow>> readItemPage(const base::Context& ctx, db::Pool& pool, std::string_view principalID,
                                                const std::string& idSQL, const db::Values& values) {
  std::vector<int64_t> ids;
  if (auto r = eachRow(ctx, pool, idSQL, values, [&](const db::Row& row) { ids.push_back(row.int64(0)); }); !r)
    return base::Fail(r.error());
  return readItemsInOrder(ctx, pool, principalID, ids);
}

base::Result<std::vector<ItemRow>> readItemsInOrder(const base::Context& ctx, db::Pool& pool,
                                                    std::string_view principalID, const std::vector<int64_t>& ids) {
  auto byID = itemsByIDs(ctx, pool, principalID, ids);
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
  auto items = readItems(ctx, DB(), itemsFromSQL() + " WHERE i.id = ? AND i.deleted_at IS NULL" + slice.text, values);
  if (!items) return base::Fail(items.error());
  if (items->empty()) return std::optional<ItemRow>{};
  auto ext = externalIDs(ctx, DB(), itemID);
  if (!ext) return base::Fail(ext.error());
  items->front().ExternalIDs = std::move(*ext);
  return std::optional<ItemRow>(std::move(items->front()));
}

}  // namespace orvo::store
