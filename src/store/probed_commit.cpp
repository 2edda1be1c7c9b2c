// Probed-file commit: the item a file belongs to, its media version, part, streams and chapters.
#include <map>
#include <string>

#include <fmt/format.h>

#include "store/catalogue_writes.h"
#include "store/part_refresh.h"
#include "store/probed_file.h"
#include "store/probed_rows.h"

namespace orvo::store {

namespace {

// Which file a part is: the one the scan hashed, recorded with the facts it read, so that nothing
// opens the part by its size and time alone. 0 (no file recorded) is stored as NULL.
std::optional<int64_t> recorded(uint64_t v) {
  if (v == 0) return std::nullopt;
  // The cast keeps all 64 bits, and PartsByLibrary casts them back.
  return int64_t(v);
}

// The folder on the disk, recorded only with the disk (the mount point itself is "").
std::optional<std::string> diskDir(const PartFile& f) {
  // NULL and "" differ here: without a disk the folder is NULL whatever DiskDir holds, while a
  // known disk with an empty DiskDir stores "".
  if (f.Disk.empty()) return std::nullopt;
  return f.DiskDir;
}

// For numbers where zero or less means "not told", so that they are stored as NULL; it also turns
// a ParentID of 0 into no parent.
std::optional<int64_t> positive(int64_t v) {
  if (v > 0) return v;
  return std::nullopt;
}

struct FoundItem {
  int64_t id = 0;
  int64_t libraryID = 0;
  bool deleted = false;
};

// Looks at items in the trash too and reports them as deleted, which is what lets UpsertProbedFile
// bring one back instead of inserting a second item with the same GUID.
base::Result<std::optional<FoundItem>> itemByGUID(db::Tx& tx, const std::string& guid) {
  auto st = tx.Query("SELECT id, deleted_at, library_id FROM items WHERE guid = ?", guid);
  if (!st) return base::Fail(st.error());
  std::optional<FoundItem> out;
  auto one = st->One([&](const db::Row& r) { out = FoundItem{r.Int64(0), r.Int64(2), !r.IsNull(1)}; });
  if (!one) return base::Fail(one.error());
  return out;
}

}  // namespace

// An item holds one id per provider: a new id replaces the old one, and providers absent from the
// map keep theirs.
base::Result<void> upsertExternalIDs(db::Tx& tx, int64_t itemID, const std::map<std::string, std::string>& ids) {
  for (const auto& [provider, id] : ids) {
    auto r = tx.Exec(
        "INSERT INTO item_external_ids(item_id, provider, external_id) VALUES (?, ?, ?)"
        " ON CONFLICT(item_id, provider) DO UPDATE SET external_id = excluded.external_id",
        itemID, provider, id);
    if (!r) return base::Fail(r.error());
  }
  return {};
}

// Columns, placeholders and values are matched by position, 40 of each, so a new column needs all
// three. Texts and numbers the probe did not tell go in as NULL, not as "" or 0. There is no
// conflict clause: ReplacePartStreamsTx deletes the old embedded rows first, and UpsertProbedFile
// calls this for a part it has just inserted.
base::Result<void> insertStreamTx(db::Tx& tx, int64_t partID, const mediafacts::ProbedStream& s) {
  auto r = tx.Exec(
      "INSERT INTO streams(part_id, stream_index, type, codec, language, channels, width, height, bitrate,"
      " frame_rate, profile, level, bit_depth, color_transfer, color_primaries, color_space, color_range,"
      " pix_fmt, codec_tag, dv_profile, dv_level, dv_bl_compat_id, dv_rpu, dv_el, dv_bl, hdr10plus,"
      " hdr_metadata, chroma_location, coded_width, coded_height, ref_frames, field_order,"
      " sample_aspect_ratio, sample_rate, channel_layout, is_default, is_forced, is_hearing_impaired,"
      " attached_pic, title)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?,"
      " ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      partID, s.Index, s.Type, s.Codec, s.Language, s.Channels, s.Width, s.Height, s.Bitrate, s.FrameRate, s.Profile,
      s.Level, s.BitDepth, db::NullIfEmpty(s.ColorTransfer), db::NullIfEmpty(s.ColorPrimaries),
      db::NullIfEmpty(s.ColorSpace), db::NullIfEmpty(s.ColorRange), db::NullIfEmpty(s.PixFmt),
      db::NullIfEmpty(s.CodecTag), positive(s.DVProfile), positive(s.DVLevel),
      // A compatibility id of 0 is a real value, but only for a Dolby Vision stream.
      s.DVProfile > 0 ? std::optional<int64_t>(s.DVBLCompatID) : std::nullopt, s.DVRPU, s.DVEL, s.DVBL, s.HDR10Plus,
      s.HDRMetadata, db::NullIfEmpty(s.ChromaLocation), positive(s.CodedWidth), positive(s.CodedHeight),
      positive(s.RefFrames), db::NullIfEmpty(s.FieldOrder), db::NullIfEmpty(s.SampleAspectRatio),
      positive(s.SampleRate), db::NullIfEmpty(s.ChannelLayout), s.Default, s.Forced, s.HearingImpaired, s.AttachedPic,
      s.Title);
  if (!r) return base::Fail(r.error());
  return {};
}

// Should two chapters carry the same index, the later one wins. Rows at other indexes are
// untouched, so a caller that replaces a list deletes the old one first.
base::Result<void> insertChaptersTx(db::Tx& tx, int64_t partID,
                                    const std::vector<mediafacts::ProbedChapter>& chapters) {
  for (const auto& c : chapters) {
    auto r = tx.Exec(
        "INSERT INTO chapters(part_id, idx, start_ms, end_ms, title) VALUES (?, ?, ?, ?, ?)"
        " ON CONFLICT(part_id, idx) DO UPDATE SET start_ms = excluded.start_ms, end_ms = excluded.end_ms,"
        " title = excluded.title",
        partID, c.Idx, c.StartMs, c.EndMs, c.Title);
    if (!r) return base::Fail(r.error());
  }
  return {};
}

base::Result<std::vector<int64_t>> partIDsOfMedia(db::Tx& tx, int64_t mediaID) {
  auto st = tx.Query("SELECT id FROM parts WHERE media_id = ?", mediaID);
  if (!st) return base::Fail(st.error());
  std::vector<int64_t> ids;
  auto done = st->Each([&](const db::Row& r) { ids.push_back(r.Int64(0)); });
  if (!done) return base::Fail(done.error());
  return ids;
}

// Files one probed file on the caller's transaction: it finds or creates the item for the content,
// removes the media version that held the path, then inserts a fresh media row, part, streams and
// chapters. Parts get new ids here, unlike in RefreshPartTx, and the ids that went are handed back
// in the result.
base::Result<UpsertResult> CatalogueWrites::UpsertProbedFile(const base::Context&, db::Tx& tx, int64_t libraryID,
                                                             std::string_view serverID, const ProbedFile& f) {
  UpsertResult res;
  int64_t t = now();

  // A content hash names one item per library: the plain GUID belongs to the first library
  // that saw the content, a copy in another library gets a GUID that carries its library id,
  // so a commit never joins (or revives) an item of another library.
  std::string plainGUID = fmt::format("local://{}/{}", serverID, f.ContentHash);
  std::string scopedGUID = fmt::format("local://{}/{}/{}", serverID, libraryID, f.ContentHash);
  std::string guid = scopedGUID;
  // The scoped GUID is tried first: if it exists, this library already has its own item for the
  // content, and who holds the plain one no longer matters.
  auto found = itemByGUID(tx, scopedGUID);
  if (!found) return base::Fail(found.error());
  if (!*found) {
    // If the plain GUID is free as well, guid stays plain and the new item takes it.
    guid = plainGUID;
    found = itemByGUID(tx, plainGUID);
    if (!found) return base::Fail(found.error());
    // The content is known, but in another library. Dropping the find sends the code to the insert
    // below, now with the scoped GUID.
    if (*found && (*found)->libraryID != libraryID) {
      guid = scopedGUID;
      found->reset();
    }
  }

  // Only a new item takes title, year and external ids from the file; an existing one keeps its
  // own, so a match made earlier survives another copy being added.
  if (!*found) {
    auto id = tx.Insert(
        "INSERT INTO items(library_id, metadata_type, parent_id, idx, guid, title, sort_title, year,"
        " added_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        libraryID, f.MetadataType.empty() ? std::string_view("movie") : std::string_view(f.MetadataType),
        positive(f.ParentID), f.Idx, guid, f.Title, f.SortTitle, f.Year, t, t);
    if (!id) return base::Fail(id.error());
    res.ItemID = *id;
    res.Created = true;
    if (auto r = upsertExternalIDs(tx, res.ItemID, f.ExternalIDs); !r) return base::Fail(r.error());
  } else {
    res.ItemID = (*found)->id;
    // Content that returns revives its old item, and the users' state attached to that id comes
    // back with it.
    if ((*found)->deleted) {
      auto r = tx.Exec("UPDATE items SET deleted_at = NULL, updated_at = ? WHERE id = ?", t, res.ItemID);
      if (!r) return base::Fail(r.error());
    }
    // A file without a parent leaves the item where it is; one with a parent moves it there, so a
    // renumbered episode follows its new place.
    if (f.ParentID > 0) {
      auto r = tx.Exec("UPDATE items SET parent_id = ?, idx = ?, updated_at = ? WHERE id = ?", f.ParentID, f.Idx, t,
                       res.ItemID);
      if (!r) return base::Fail(r.error());
    }
  }

  // The media version that sat at this path goes, with every row hanging off its parts.
  std::optional<int64_t> oldMedia;
  {
    auto st = tx.Query("SELECT media_id FROM parts WHERE path = ?", f.Path);
    if (!st) return base::Fail(st.error());
    auto one = st->One([&](const db::Row& r) { oldMedia = r.Int64(0); });
    if (!one) return base::Fail(one.error());
  }
  // The whole media version goes, including any other parts it has, not just the part at this
  // path. Its item may be a different one from res.ItemID and may now have no media;
  // TrashMedialessItemsTx sweeps up such films and episodes.
  if (oldMedia) {
    // The ids are read before the delete, since afterwards no row is left to tell them.
    auto ids = partIDsOfMedia(tx, *oldMedia);
    if (!ids) return base::Fail(ids.error());
    if (auto r = tx.Exec("DELETE FROM media WHERE id = ?", *oldMedia); !r) return base::Fail(r.error());
    res.ReplacedPartIDs = std::move(*ids);
  }

  // Always a new media row, so the same content at two paths of a library becomes one item with
  // two versions. It can be inserted only now, once the item id is known.
  auto mediaID = tx.Insert(
      "INSERT INTO media(item_id, container, video_codec, audio_codec, bitrate, width, height, duration_ms)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      res.ItemID, f.Container, f.VideoCodec, f.AudioCodec, f.Bitrate, f.Width, f.Height, f.DurationMs);
  if (!mediaID) return base::Fail(mediaID.error());
  auto partID = tx.Insert(
      "INSERT INTO parts(media_id, path, size_bytes, mtime_ns, duration_ms, content_hash, moviehash, probe_version,"
      " dev, ino, real_dir, disk, disk_dir) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      *mediaID, f.Path, f.SizeBytes, f.MtimeNs, f.DurationMs, f.ContentHash, db::NullIfEmpty(f.MovieHash),
      f.ProbeVersion, recorded(f.Found.Stamp.Dev), recorded(f.Found.Stamp.Ino), db::NullIfEmpty(f.Found.RealDir),
      db::NullIfEmpty(f.Found.Disk), diskDir(f.Found));
  if (!partID) return base::Fail(partID.error());
  res.PartID = *partID;
  for (const auto& s : f.Streams) {
    if (auto r = insertStreamTx(tx, res.PartID, s); !r) return base::Fail(r.error());
  }
  if (auto r = insertChaptersTx(tx, res.PartID, f.Chapters); !r) return base::Fail(r.error());
  return res;
}

// Every part of the library by path, those of items in the trash included, since deleted_at is not
// tested. Missing device and inode read as 0 and missing folder or disk texts as "".
base::Result<std::map<std::string, PartStat>> CatalogueWrites::PartsByLibrary(const base::Context& ctx,
                                                                              int64_t libraryID) {
  auto st =
      DB().BulkQuery(ctx,
                     "SELECT p.id, m.item_id, p.media_id, p.path, p.size_bytes, p.mtime_ns, p.content_hash,"
                     " p.moviehash, p.probe_version, COALESCE(p.dev, 0), COALESCE(p.ino, 0), COALESCE(p.real_dir, ''),"
                     " COALESCE(p.disk, ''), COALESCE(p.disk_dir, '')"
                     " FROM parts p JOIN media m ON m.id = p.media_id"
                     " JOIN items i ON i.id = m.item_id WHERE i.library_id = ?",
                     libraryID);
  if (!st) return base::Fail(st.error());
  std::map<std::string, PartStat> out;
  auto done = st->Each([&](const db::Row& r) {
    // Filled by position, so the SELECT list and the fields of PartStat must keep the same order.
    PartStat p{r.Int64(0),
               r.Int64(1),
               r.Int64(2),
               r.Text(3),
               r.Int64(4),
               r.Int64(5),
               r.Text(6),
               r.Text(7),
               static_cast<int>(r.Int64(8)),
               uint64_t(r.Int64(9)),
               uint64_t(r.Int64(10)),
               r.Text(11),
               r.Text(12),
               r.Text(13)};
    // The key is copied out first because p itself is moved into the map in the same call. Were
    // two rows to share a path, emplace would keep the first.
    std::string path = p.Path;
    out.emplace(std::move(path), std::move(p));
  });
  if (!done) return base::Fail(done.error());
  return out;
}

// All updates share one transaction with a single commit after the last. An empty list returns
// before a write transaction is opened.
base::Result<void> CatalogueWrites::SetPartDisks(const base::Context& ctx, const std::vector<PartDisk>& disks) {
  if (disks.empty()) return {};
  auto tx = BeginWrite(ctx);
  if (!tx) return base::Fail(tx.error());
  for (const PartDisk& d : disks) {
    // An empty disk clears both columns, so no folder is left without the disk it is relative to.
    auto r = tx->Exec("UPDATE parts SET disk = ?, disk_dir = ? WHERE id = ?", db::NullIfEmpty(d.Disk),
                      d.Disk.empty() ? std::nullopt : std::optional<std::string>(d.DiskDir), d.PartID);
    if (!r) return base::Fail(r.error());
  }
  if (auto r = tx->Commit(); !r) return base::Fail(r.error());
  return {};
}

// The disks recorded for the library's parts below the folder, each once. Parts without a recorded
// disk add nothing, and parts of items in the trash count too.
base::Result<std::set<std::string>> CatalogueWrites::DisksUnder(const base::Context& ctx, int64_t libraryID,
                                                                std::string_view folder) {
  // The closing slash keeps /media/tv-old out when the folder is /media/tv.
  std::string prefix = std::string(folder) + "/";
  auto st = DB().Query(ctx,
                       "SELECT DISTINCT p.disk FROM parts p JOIN media m ON m.id = p.media_id"
                       " JOIN items i ON i.id = m.item_id WHERE i.library_id = ? AND p.disk IS NOT NULL"
                       " AND substr(p.path, 1, ?) = ?",
                       libraryID, int64_t(prefix.size()), prefix);
  if (!st) return base::Fail(st.error());
  std::set<std::string> out;
  auto done = st->Each([&](const db::Row& r) { out.insert(r.Text(0)); });
  if (!done) return base::Fail(done.error());
  return out;
}

// The caller knows only path, size and time, so everything that identified the old file is
// cleared. The probe version stays, yet the NULL ino makes the part due at the next probe query.
base::Result<void> CatalogueWrites::MovePart(const base::Context& ctx, int64_t partID, std::string_view path,
                                             int64_t sizeBytes, int64_t mtimeNs) {
  auto r = DB().Exec(
      ctx,
      "UPDATE parts SET path = ?, size_bytes = ?, mtime_ns = ?, dev = NULL, ino = NULL, real_dir = NULL, disk = NULL,"
      " disk_dir = NULL WHERE id = ?",
      path, sizeBytes, mtimeNs, partID);
  if (!r) return base::Fail(r.error());
  return {};
}

// The CASE sees the row as it was before the update, so it compares the old device and inode with
// the new: 8/100 against 8/100 keeps the version, 8/100 against 8/101 sets it to 0. IS also treats
// two NULLs as equal, which = would not. An empty movie hash keeps the stored one. Device and
// inode are bound twice, once for the comparison and once for the new values.
base::Result<void> CatalogueWrites::MovePartTx(const base::Context&, db::Tx& tx, int64_t partID, const ProbedFile& f) {
  // A rename is the same file and keeps what its probe found; content that arrived as another
  // file (a copy) is probed again before it plays.
  auto r = tx.Exec(
      "UPDATE parts SET path = ?, size_bytes = ?, mtime_ns = ?, moviehash = COALESCE(NULLIF(?, ''), moviehash),"
      " probe_version = CASE WHEN dev IS ? AND ino IS ? THEN probe_version ELSE 0 END,"
      " dev = ?, ino = ?, real_dir = ?, disk = ?, disk_dir = ? WHERE id = ?",
      f.Path, f.SizeBytes, f.MtimeNs, f.MovieHash, recorded(f.Found.Stamp.Dev), recorded(f.Found.Stamp.Ino),
      recorded(f.Found.Stamp.Dev), recorded(f.Found.Stamp.Ino), db::NullIfEmpty(f.Found.RealDir),
      db::NullIfEmpty(f.Found.Disk), diskDir(f.Found), partID);
  if (!r) return base::Fail(r.error());
  return {};
}

// An empty movie hash becomes NULL here, whereas MovePartTx keeps the old one: this file may hold
// other content, which an old hash would misdescribe. Version 0 puts the part below any positive
// probe version. The stream and chapter rows are left in place; ApplyProbeTx is what replaces
// them.
base::Result<void> RefreshPartTx(db::Tx& tx, int64_t partID, int64_t itemID, const ProbedFile& f, bool contentChanged,
                                 int64_t nowMs) {
  auto r = tx.Exec(
      "UPDATE parts SET size_bytes = ?, mtime_ns = ?, content_hash = ?, moviehash = ?, probe_version = 0, dev = ?,"
      " ino = ?, real_dir = ?, disk = ?, disk_dir = ? WHERE id = ?",
      f.SizeBytes, f.MtimeNs, f.ContentHash, db::NullIfEmpty(f.MovieHash), recorded(f.Found.Stamp.Dev),
      recorded(f.Found.Stamp.Ino), db::NullIfEmpty(f.Found.RealDir), db::NullIfEmpty(f.Found.Disk), diskDir(f.Found),
      partID);
  if (!r) return base::Fail(r.error());
  // With the same content, a file merely rewritten or touched, the analysis still fits and is
  // kept.
  if (contentChanged) {
    // Each statement takes the part id as its single value, which lets one loop run all three.
    for (const char* sql : {"DELETE FROM markers WHERE part_id = ? AND source <> 'manual'",
                            "DELETE FROM previews WHERE part_id = ?", "DELETE FROM part_analysis WHERE part_id = ?"}) {
      if (auto d = tx.Exec(sql, partID); !d) return base::Fail(d.error());
    }
  }
  // Runs whether or not the content changed: the file is there, so its item is live again.
  r = tx.Exec("UPDATE items SET deleted_at = NULL, updated_at = ? WHERE id = ?", nowMs, itemID);
  if (!r) return base::Fail(r.error());
  return {};
}

// The stamp's device and inode are not compared. A NULL hash counts as "", the same way
// kProbeJobSelect reads it, so a job for a part without a hash still matches its row.
base::Result<bool> PartAsReadTx(db::Tx& tx, int64_t partID, std::string_view path, const base::FileStamp& stamp,
                                std::string_view contentHash) {
  auto st = tx.Query(
      "SELECT EXISTS (SELECT 1 FROM parts p JOIN media m ON m.id = p.media_id JOIN items i ON i.id = m.item_id"
      " WHERE p.id = ? AND i.deleted_at IS NULL AND p.path = ? AND p.size_bytes = ? AND p.mtime_ns = ?"
      " AND COALESCE(p.content_hash, '') = ?)",
      partID, path, stamp.SizeBytes, stamp.MtimeNs, contentHash);
  if (!st) return base::Fail(st.error());
  // EXISTS yields one row holding 0 or 1, so a missing part is an ordinary false and not an error.
  bool same = false;
  if (auto r = st->One([&](const db::Row& row) { same = row.Flag(0); }); !r) return base::Fail(r.error());
  return same;
}

// Looks across all libraries and at items in the trash too, since any such row holds the path.
base::Result<bool> PathOfAnotherPartTx(db::Tx& tx, std::string_view path, int64_t partID) {
  auto st = tx.Query("SELECT EXISTS (SELECT 1 FROM parts WHERE path = ? AND id <> ?)", path, partID);
  if (!st) return base::Fail(st.error());
  bool held = false;
  if (auto r = st->One([&](const db::Row& row) { held = row.Flag(0); }); !r) return base::Fail(r.error());
  return held;
}

// Parts of items in the trash are included, and the paths come in no set order. Copies in other
// libraries are left out.
base::Result<std::vector<std::string>> PathsOfContentTx(db::Tx& tx, int64_t libraryID, std::string_view contentHash,
                                                        int64_t partID) {
  auto st = tx.Query(
      "SELECT p.path FROM parts p JOIN media m ON m.id = p.media_id JOIN items i ON i.id = m.item_id"
      " WHERE p.content_hash = ? AND p.id <> ? AND i.library_id = ?",
      contentHash, partID, libraryID);
  if (!st) return base::Fail(st.error());
  std::vector<std::string> paths;
  if (auto r = st->Each([&](const db::Row& row) { paths.push_back(row.Text(0)); }); !r) return base::Fail(r.error());
  return paths;
}

// Deletes the part's media version, not the part alone. If the part is already gone the subquery
// gives NULL, nothing matches and the call succeeds. The item stays live until
// TrashMedialessItemsTx finds it without media.
base::Result<void> CatalogueWrites::DeletePartMediaTx(const base::Context&, db::Tx& tx, int64_t partID) {
  auto r = tx.Exec("DELETE FROM media WHERE id = (SELECT media_id FROM parts WHERE id = ?)", partID);
  if (!r) return base::Fail(r.error());
  return {};
}

// Sets the item's parent and index and takes it out of the trash in one update. Both are
// overwritten, so without an idx the old number does not survive the move.
base::Result<void> CatalogueWrites::PlaceItemTx(const base::Context&, db::Tx& tx, int64_t itemID, int64_t parentID,
                                                std::optional<int> idx) {
  auto r = tx.Exec("UPDATE items SET parent_id = ?, idx = ?, deleted_at = NULL, updated_at = ? WHERE id = ?", parentID,
                   idx, now(), itemID);
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace orvo::store
