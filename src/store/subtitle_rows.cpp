// Subtitle rows beside the embedded streams: sidecar files (1000 and up, owned by the scanner)
// and managed downloads (2000 and up, owned by the download endpoint); movie hashes of parts.
#include "store/subtitle_rows.h"
#include "store/catalogue_writes.h"

namespace orvo::store {

// Reads the sidecar rows of a whole library in one query, grouped by part. The test for a NULL
// source keeps managed downloads out. Parts without sidecars have no entry, so a caller must treat
// a missing key as an empty list. Each list is in stream index order, which is the order
// ReplaceExternalSubtitlesTx was given.
base::Result<std::map<int64_t, std::vector<ExternalSubtitle>>> CatalogueWrites::ExternalSubtitlesByPart(
    const base::Context& ctx, int64_t libraryID) {
  auto st = DB().BulkQuery(ctx,
                           "SELECT s.part_id, s.path, s.codec, s.language, s.title, s.is_forced, s.is_default,"
                           " s.is_hearing_impaired FROM streams s JOIN parts p ON p.id = s.part_id"
                           " JOIN media m ON m.id = p.media_id JOIN items i ON i.id = m.item_id"
                           " WHERE i.library_id = ? AND s.is_external = 1 AND s.source IS NULL"
                           " ORDER BY s.part_id, s.stream_index",
                           libraryID);
  if (!st) return base::Fail(st.error());
  std::map<int64_t, std::vector<ExternalSubtitle>> out;
  auto done = st->Each([&](const db::Row& r) {
    // Filled by position: the query selects forced before default to match the field order of
    // ExternalSubtitle, so a change to either must be made in both.
    out[r.Int64(0)].push_back(
        ExternalSubtitle{r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Flag(5), r.Flag(6), r.Flag(7)});
  });
  if (!done) return base::Fail(done.error());
  return out;
}

// Replaces a part's sidecar rows as a set, leaving embedded streams and managed downloads alone;
// an empty list just removes them. It runs in the caller's transaction and does not commit. After
// a failure the old rows may already be deleted in that transaction, so the caller must not commit
// it.
base::Result<void> CatalogueWrites::ReplaceExternalSubtitlesTx(const base::Context&, db::Tx& tx, int64_t partID,
                                                               const std::vector<ExternalSubtitle>& subs) {
  auto r = tx.Exec("DELETE FROM streams WHERE part_id = ? AND is_external = 1 AND source IS NULL", partID);
  if (!r) return base::Fail(r.error());
  // Numbering restarts with each replacement: three files get 1000, 1001 and 1002, and if the
  // first is gone next time the other two become 1000 and 1001. An index therefore identifies a
  // file only until the next replacement.
  int index = 1000;
  for (const auto& s : subs) {
    r = tx.Exec(
        "INSERT INTO streams(part_id, stream_index, type, codec, language, title, is_default, is_forced,"
        " is_hearing_impaired, attached_pic, is_external, path) VALUES (?, ?, 'subtitle', ?, ?, ?, ?, ?, ?, 0, 1, ?)",
        partID, index++, s.Codec, db::NullIfEmpty(s.Language), s.Title, s.Default, s.Forced, s.HearingImpaired, s.Path);
    if (!r) return base::Fail(r.error());
  }
  return {};
}

// An empty hash is stored as NULL, which PartMovieHash turns back into an empty string. An unknown
// part matches no row and still counts as success.
base::Result<void> CatalogueWrites::SetPartMovieHashTx(const base::Context&, db::Tx& tx, int64_t partID,
                                                       std::string_view movieHash) {
  auto r = tx.Exec("UPDATE parts SET moviehash = ? WHERE id = ?", db::NullIfEmpty(movieHash), partID);
  if (!r) return base::Fail(r.error());
  return {};
}

// Adds a downloaded subtitle and returns its stream index, or updates the managed row that already
// has the same part and path and returns the index it had. The path is thus what identifies a
// download within a part.
base::Result<int64_t> CatalogueWrites::AddManagedSubtitle(const base::Context& ctx, int64_t partID,
                                                          const ManagedSubtitle& sub) {
  // The index is chosen inside the insert, so two additions at once cannot take the same one.
  std::optional<int64_t> index;
  {
    // A part's first download gets 1999 + 1 = 2000; with 2000 and 2003 present the next gets 2004,
    // so gaps are not filled. When a managed row with this path exists, the WHERE clause yields
    // nothing to insert and RETURNING gives no row, which leaves index unset.
    auto st = DB().Query(
        ctx,
        "INSERT INTO streams(part_id, stream_index, type, codec, language, title, is_default, is_forced,"
        " is_hearing_impaired, attached_pic, is_external, path, source)"
        " SELECT ?1, COALESCE((SELECT MAX(stream_index) FROM streams WHERE part_id = ?1 AND stream_index >= 2000),"
        " 1999) + 1, 'subtitle', ?2, ?3, '', 0, ?4, ?5, 0, 1, ?6, ?7"
        " WHERE NOT EXISTS (SELECT 1 FROM streams WHERE part_id = ?1 AND path = ?6 AND source IS NOT NULL)"
        " RETURNING stream_index",
        partID, sub.Codec, db::NullIfEmpty(sub.Language), sub.Forced, sub.HearingImpaired, sub.Path, sub.Source);
    if (!st) return base::Fail(st.error());
    // The insert is done by the first step, which yields the one RETURNING row; one() then
    // resets the statement, which completes it. Stepping again would run the insert anew.
    auto one = st->One([&](const db::Row& r) { index = r.Int64(0); });
    if (!one) return base::Fail(one.error());
  }
  if (index) return *index;

  // A managed row for this file exists: a re-download updates it in place under its index.
  auto r = DB().Exec(ctx,
                     "UPDATE streams SET codec = ?, language = ?, is_forced = ?, is_hearing_impaired = ?, source = ?"
                     " WHERE part_id = ? AND path = ? AND source IS NOT NULL",
                     sub.Codec, db::NullIfEmpty(sub.Language), sub.Forced, sub.HearingImpaired, sub.Source, partID,
                     sub.Path);
  if (!r) return base::Fail(r.error());
  // The update does not report which row it changed, so the index is read back by the same part
  // and path.
  auto st = DB().Query(ctx, "SELECT stream_index FROM streams WHERE part_id = ? AND path = ? AND source IS NOT NULL",
                       partID, sub.Path);
  if (!st) return base::Fail(st.error());
  int64_t existing = 0;
  auto one = st->One([&](const db::Row& r) { existing = r.Int64(0); });
  if (!one) return base::Fail(one.error());
  // The insert, the update and this read are separate statements without a common transaction, so
  // a delete can come in between. Without this test the function would return 0, which is not a
  // managed index.
  if (!*one) return base::Fail("managed subtitle of part " + std::to_string(partID) + " vanished while it was updated");
  return existing;
}

// Deletes a managed subtitle row and clears the users' selections of it in one transaction.
// Sidecar and embedded streams cannot be deleted this way, since both statements on streams
// require a source.
base::Result<DeletedSubtitle> CatalogueWrites::DeleteManagedSubtitle(const base::Context& ctx, int64_t itemID,
                                                                     int64_t partID, int64_t streamIndex) {
  // Immediate: the lookup reads before the deletes write. A deferred transaction would fail
  // with a stale snapshot when another writer (a timeline report, a scan) commits in between.
  auto tx = BeginWrite(ctx);
  if (!tx) return base::Fail(tx.error());
  std::optional<std::string> path;
  {
    // The join through media makes sure the part belongs to the given item. COALESCE turns a NULL
    // path into an empty string, so path being set means only that the row was found.
    auto st = tx->Query(
        "SELECT COALESCE(s.path, '') FROM streams s JOIN parts p ON p.id = s.part_id JOIN media m ON m.id = p.media_id"
        " WHERE s.part_id = ? AND m.item_id = ? AND s.stream_index = ? AND s.type = 'subtitle'"
        " AND s.source IS NOT NULL",
        partID, itemID, streamIndex);
    if (!st) return base::Fail(st.error());
    auto one = st->One([&](const db::Row& r) { path = r.Text(0); });
    if (!one) return base::Fail(one.error());
  }
  // Finding no such row is a normal outcome: the caller gets success with Deleted false, and
  // nothing has been changed.
  if (!path) return DeletedSubtitle{};
  auto r = tx->Exec(
      "DELETE FROM streams WHERE part_id = ? AND stream_index = ? AND type = 'subtitle' AND source IS NOT NULL", partID,
      streamIndex);
  if (!r) return base::Fail(r.error());
  // A selection left behind could later point at a different subtitle, because AddManagedSubtitle
  // continues from the highest index: once 2001 is deleted as the highest, the next download is
  // 2001 again.
  r = tx->Exec(
      "UPDATE user_item_state SET subtitle_stream_index = NULL WHERE item_id = ? AND subtitle_stream_index = ?", itemID,
      streamIndex);
  if (!r) return base::Fail(r.error());
  // The path is returned only after the commit succeeds, so a caller does not remove the file
  // while its row still exists.
  if (auto c = tx->Commit(); !c) return base::Fail(c.error());
  return DeletedSubtitle{std::move(*path), true};
}

// An unknown part and a part without a hash both give an empty string; PartExists tells them
// apart.
base::Result<std::string> CatalogueWrites::PartMovieHash(const base::Context& ctx, int64_t partID) {
  auto st = DB().Query(ctx, "SELECT COALESCE(moviehash, '') FROM parts WHERE id = ?", partID);
  if (!st) return base::Fail(st.error());
  std::string hash;
  auto one = st->One([&](const db::Row& r) { hash = r.Text(0); });
  if (!one) return base::Fail(one.error());
  return hash;
}

base::Result<bool> CatalogueWrites::PartExists(const base::Context& ctx, int64_t partID) {
  auto st = DB().Query(ctx, "SELECT 1 FROM parts WHERE id = ?", partID);
  if (!st) return base::Fail(st.error());
  // The callback has nothing to read, as the answer is whether One found a row.
  auto one = st->One([](const db::Row&) {});
  if (!one) return base::Fail(one.error());
  return *one;
}

}  // namespace orvo::store
