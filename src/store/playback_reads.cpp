// Playback reads: a part's file for serving, and one subtitle stream of a part.
#include "store/catalogue_reads.h"
#include "store/item_query.h"
#include "store/item_rows.h"
#include "store/location_paths.h"

namespace orvo::store {

// The part's file, or empty when the id is unknown, the item is in the trash or the slice for the
// allowed libraries leaves it out; the caller sees one answer for all three. Only a failed query
// is an error.
base::Result<std::optional<PartRow>> CatalogueReads::PartForPlayback(const base::Context& ctx, int64_t partID,
                                                                     const AllowedLibs& allowed) {
  auto slice = librarySliceSQL(allowed);
  db::Values values{partID};
  appendValues(values, slice.values);
  // The slice's text ends the WHERE clause, so its values are appended after partID to keep the
  // bind order. dev, ino and real_dir are NULL when no file is recorded, as after a MovePart, and
  // read as 0, 0 and "".
  auto st = DB().Query(ctx,
                       "SELECT p.id, p.path, p.size_bytes, p.duration_ms, p.mtime_ns, i.library_id, p.probe_version,"
                       " COALESCE(p.dev, 0), COALESCE(p.ino, 0), COALESCE(p.real_dir, '') FROM parts p"
                       " JOIN media m ON m.id = p.media_id JOIN items i ON i.id = m.item_id"
                       " WHERE p.id = ? AND i.deleted_at IS NULL" +
                           slice.text);
  if (!st) return base::Fail(st.error());
  st->BindAll(values);
  std::optional<PartRow> part;
  auto r = st->One([&](const db::Row& row) {
    part.emplace();
    part->ID = row.Int64(0);
    part->Path = row.Text(1);
    part->SizeBytes = row.Int64(2);
    part->DurationMs = row.OptInt64(3);
    part->MtimeNs = row.Int64(4);
    part->LibraryID = row.Int64(5);
    part->ProbeVersion = static_cast<int>(row.Int64(6));
    // The columns are signed, so device and inode numbers were cast on writing; casting back
    // restores the same 64 bits, even from a negative value.
    part->Dev = uint64_t(row.Int64(7));
    part->Ino = uint64_t(row.Int64(8));
    part->RealDir = row.Text(9);
  });
  if (!r) return base::Fail(r.error());
  // Without a row there is no library whose locations could be read.
  if (!part) return part;
  auto locations = libraryLocations(ctx, DB(), part->LibraryID);
  if (!locations) return base::Fail(locations.error());
  part->Locations = std::move(*locations);
  return part;
}

// An index that belongs to a video or audio stream of the part gives empty, as an unknown index
// does. Embedded and external subtitles are both found.
base::Result<std::optional<StreamRow>> CatalogueReads::SubtitleStreamForPart(const base::Context& ctx, int64_t partID,
                                                                             int64_t streamIndex) {
  auto st = DB().Query(ctx,
                       "SELECT stream_index, codec, language, title, is_default, is_forced, is_hearing_impaired,"
                       " is_external, path, source FROM streams"
                       " WHERE part_id = ? AND stream_index = ? AND type = 'subtitle' LIMIT 1",
                       partID, streamIndex);
  if (!st) return base::Fail(st.error());
  std::optional<StreamRow> s;
  auto r = st->One([&](const db::Row& row) {
    s.emplace();
    s->Index = row.Int64(0);
    // Not read from the row: the query admits no other type.
    s->Type = "subtitle";
    s->Codec = row.OptText(1);
    s->Language = row.OptText(2);
    s->Title = row.OptText(3);
    s->Default = row.Flag(4);
    s->Forced = row.Flag(5);
    s->HearingImpaired = row.Flag(6);
    s->External = row.Flag(7);
    s->Path = row.OptText(8);
    s->Source = row.OptText(9);
  });
  if (!r) return base::Fail(r.error());
  return s;
}

}  // namespace orvo::store
