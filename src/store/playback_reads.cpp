// Playback reads: a part's file for serving, and one subtitle stream of a part.
#include "store/catalogue_reads.h"
#include "store/item_query.h"
#include "store/item_rows.h"

namespace orvo::store {

base::Result<std::optional<PartRow>> CatalogueReads::PartForPlayback(const base::Context& ctx, int64_t partID,
                                                                     const AllowedLibs& allowed) {
  auto slice = librarySliceSQL(allowed);
  db::Values values{partID};
  appendValues(values, slice.values);
  auto st = DB().query(ctx,
                       "SELECT p.id, p.path, p.size_bytes, p.duration_ms FROM parts p"
                       " JOIN media m ON m.id = p.media_id JOIN items i ON i.id = m.item_id"
                       " WHERE p.id = ? AND i.deleted_at IS NULL" +
                           slice.text);
  if (!st) return base::Fail(st.error());
  st->bindAll(values);
  std::optional<PartRow> part;
  auto r = st->one([&](const db::Row& row) {
    part.emplace();
    part->ID = row.int64(0);
    part->Path = row.text(1);
    part->SizeBytes = row.int64(2);
    part->DurationMs = row.optInt64(3);
  });
  if (!r) return base::Fail(r.error());
  return part;
}

base::Result<std::optional<StreamRow>> CatalogueReads::SubtitleStreamForPart(const base::Context& ctx, int64_t partID,
                                                                             int64_t streamIndex) {
  auto st = DB().query(ctx,
                       "SELECT stream_index, codec, language, title, is_default, is_forced, is_hearing_impaired,"
                       " is_external, path, source FROM streams"
                       " WHERE part_id = ? AND stream_index = ? AND type = 'subtitle' LIMIT 1",
                       partID, streamIndex);
  if (!st) return base::Fail(st.error());
  std::optional<StreamRow> s;
  auto r = st->one([&](const db::Row& row) {
    s.emplace();
    s->Index = row.int64(0);
    s->Type = "subtitle";
    s->Codec = row.optText(1);
    s->Language = row.optText(2);
    s->Title = row.optText(3);
    s->Default = row.flag(4);
    s->Forced = row.flag(5);
    s->HearingImpaired = row.flag(6);
    s->External = row.flag(7);
    s->Path = row.optText(8);
    s->Source = row.optText(9);
  });
  if (!r) return base::Fail(r.error());
  return s;
}

}  // namespace orvo::store
