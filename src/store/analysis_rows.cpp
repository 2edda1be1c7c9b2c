/*
 * Stores and reads the results of media analysis for a part: chapters, markers, the preview
 * manifest and the ledger of outcomes. Chapters and markers are sets, replaced by a delete and
 * inserts in one transaction, while the manifest and a ledger entry are single rows written by
 * upsert. Reads of a single row give nullopt when it is absent, and reads of a list give an empty
 * vector. The ledger rows written here decide which parts the planning queries of the same class
 * pick up.
 */
#include "store/analysis_rows.h"

#include "store/analysis_store.h"
#include "store/probed_rows.h"

namespace orvo::store {

namespace {

// scanMarkers reads these columns by position, so a change of order here must be made there too.
// The mk prefix obliges a query using the list to alias markers as mk.
constexpr const char* kMarkerColumns =
    "mk.id, mk.part_id, mk.type, mk.start_ms, mk.end_ms, mk.final, mk.source, mk.version, mk.created_at";

// Reads MarkerRow values from a result whose columns are kMarkerColumns.
base::Result<std::vector<MarkerRow>> scanMarkers(db::Stmt& st) {
  std::vector<MarkerRow> out;
  auto done = st.Each([&](const db::Row& r) {
    out.push_back(MarkerRow{r.Int64(0), r.Int64(1), r.Text(2), r.Int64(3), r.Int64(4), r.Flag(5), r.Text(6),
                            static_cast<int>(r.Int64(7)), r.Int64(8)});
  });
  // An error part way drops the rows already collected, so a caller never gets a partial list.
  if (!done) return base::Fail(done.error());
  return out;
}

}  // namespace

base::Result<void> AnalysisStore::ReplaceChapters(const base::Context& ctx, int64_t partID,
                                                  const std::vector<mediafacts::ProbedChapter>& chapters) {
  // Delete and insert share the transaction, so a failed insert returns before the commit and the
  // new set is not published half written. An empty list leaves the part without chapters.
  auto tx = DB().begin(ctx);
  if (!tx) return base::Fail(tx.error());
  if (auto r = tx->Exec("DELETE FROM chapters WHERE part_id = ?", partID); !r) return base::Fail(r.error());
  if (auto r = insertChaptersTx(*tx, partID, chapters); !r) return base::Fail(r.error());
  if (auto r = tx->Commit(); !r) return base::Fail(r.error());
  return {};
}

base::Result<std::vector<ChapterRow>> AnalysisStore::ChaptersForPart(const base::Context& ctx, int64_t partID) {
  auto st = DB().Query(ctx, "SELECT idx, start_ms, end_ms, title FROM chapters WHERE part_id = ? ORDER BY idx", partID);
  if (!st) return base::Fail(st.error());
  std::vector<ChapterRow> out;
  auto done = st->Each([&](const db::Row& r) {
    out.push_back(ChapterRow{static_cast<int>(r.Int64(0)), r.Int64(1), r.Int64(2), r.Text(3)});
  });
  if (!done) return base::Fail(done.error());
  return out;
}

base::Result<void> AnalysisStore::ReplaceMarkers(const base::Context& ctx, int64_t partID, std::string_view type,
                                                 const std::vector<MarkerRow>& markers) {
  auto tx = DB().begin(ctx);
  if (!tx) return base::Fail(tx.error());
  // A person's markers outlive every detector run.
  auto del = tx->Exec("DELETE FROM markers WHERE part_id = ? AND type = ? AND source <> 'manual'", partID, type);
  if (!del) return base::Fail(del.error());
  // One creation time for the whole batch, whatever CreatedAt the markers carry.
  int64_t at = now();
  auto ins = tx->Prepare(
      "INSERT INTO markers(part_id, type, start_ms, end_ms, final, source, version, created_at)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  if (!ins) return base::Fail(ins.error());
  for (const auto& m : markers) {
    // Part and type come from the arguments, so the new rows match what the delete above covered.
    // Source is stored as given: a row inserted as "manual" is passed over by later replacements.
    auto r = ins->Bind(partID, type, m.StartMs, m.EndMs, m.Final, m.Source, m.Version, at).Exec();
    if (!r) return base::Fail(r.error());
  }
  if (auto r = tx->Commit(); !r) return base::Fail(r.error());
  return {};
}

base::Result<std::vector<MarkerRow>> AnalysisStore::MarkersForPart(const base::Context& ctx, int64_t partID) {
  static const std::string sql =
      std::string("SELECT ") + kMarkerColumns + " FROM markers mk WHERE mk.part_id = ? ORDER BY mk.start_ms, mk.id";
  auto st = DB().Query(ctx, sql, partID);
  if (!st) return base::Fail(st.error());
  return scanMarkers(*st);
}

base::Result<CreditsMarkers> AnalysisStore::CreditsMarkersForItem(const base::Context& ctx, int64_t itemID,
                                                                  int64_t preferredPartID) {
  // The preferred part's rows first, then the other parts in id order.
  static const std::string sql =
      std::string("SELECT ") + kMarkerColumns +
      " FROM markers mk JOIN parts p ON p.id = mk.part_id JOIN media m ON m.id = p.media_id"
      " WHERE m.item_id = ? AND mk.type = 'credits' ORDER BY mk.part_id = ? DESC, mk.part_id, mk.start_ms, mk.id";
  // The comparison with the preferred part yields 1 or 0, and DESC puts the 1 first. For parts 3,
  // 5 and 8 with 5 preferred, the order is 5, 3, 8. When the preferred part has no credits rows,
  // every row compares as 0 and the lowest part id leads.
  auto st = DB().Query(ctx, sql, itemID, preferredPartID);
  if (!st) return base::Fail(st.error());
  auto rows = scanMarkers(*st);
  if (!rows) return base::Fail(rows.error());
  CreditsMarkers out;
  if (rows->empty()) return out;
  int64_t chosen = rows->front().PartID;
  // Rows of a part are sorted by start, so the front one is its earliest span.
  out.First = rows->front();
  for (const auto& m : *rows) {
    if (m.PartID != chosen) break;  // the chosen part's rows come first and together
    const auto& cand = out.Final;
    // A flagged span beats an unflagged one, and among flagged spans the last read wins. Without a
    // flag the latest start wins, and equal starts keep the lower id. Spans starting at 10, 20
    // (flagged) and 30 give 20; with no flag they give 30. A lone span becomes both First and
    // Final.
    if (!cand || (!cand->Final && (m.Final || m.StartMs > cand->StartMs)) || (cand->Final && m.Final)) {
      out.Final = m;
    }
  }
  return out;
}

base::Result<void> AnalysisStore::SetPreviews(const base::Context& ctx, const PreviewsRow& p) {
  // The part id is the conflict key, so a part has at most one manifest and a second write
  // overwrites every other column. GeneratedAt is the caller's value, unlike the marker and ledger
  // writes, which take the store's clock.
  auto r = DB().Exec(ctx,
                     "INSERT INTO previews(part_id, interval_ms, width, height, tile_cols, tile_rows, count,"
                     " generated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"
                     " ON CONFLICT(part_id) DO UPDATE SET interval_ms = excluded.interval_ms,"
                     " width = excluded.width, height = excluded.height, tile_cols = excluded.tile_cols,"
                     " tile_rows = excluded.tile_rows, count = excluded.count, generated_at = excluded.generated_at",
                     p.PartID, p.IntervalMs, p.Width, p.Height, p.TileCols, p.TileRows, p.Count, p.GeneratedAt);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<std::optional<PreviewsRow>> AnalysisStore::PreviewsForPart(const base::Context& ctx, int64_t partID) {
  auto st = DB().Query(ctx,
                       "SELECT part_id, interval_ms, width, height, tile_cols, tile_rows, count, generated_at"
                       " FROM previews WHERE part_id = ?",
                       partID);
  if (!st) return base::Fail(st.error());
  std::optional<PreviewsRow> out;
  auto found = st->One([&](const db::Row& r) {
    out = PreviewsRow{r.Int64(0),
                      static_cast<int>(r.Int64(1)),
                      static_cast<int>(r.Int64(2)),
                      static_cast<int>(r.Int64(3)),
                      static_cast<int>(r.Int64(4)),
                      static_cast<int>(r.Int64(5)),
                      static_cast<int>(r.Int64(6)),
                      r.Int64(7)};
  });
  // This tests for a failed read, not for a missing row; with no row the lambda does not run and
  // out stays nullopt.
  if (!found) return base::Fail(found.error());
  return out;
}

base::Result<void> AnalysisStore::DeletePreviews(const base::Context& ctx, int64_t partID) {
  // The number of deleted rows is not checked, so deleting a manifest that does not exist
  // succeeds.
  auto r = DB().Exec(ctx, "DELETE FROM previews WHERE part_id = ?", partID);
  if (!r) return base::Fail(r.error());
  return {};
}

// Upserts the one ledger row of a part and kind. Outcomes failed, failed, ok, failed leave
// attempts at 1, 2, 0, 1. The conflict key leaves out version and parameters hash, so a failure
// under a new version overwrites the row and continues the old count. The planner compares
// attempts with its bound and done_at with its retry time, so both must be written with the
// status.
base::Result<void> AnalysisStore::SetPartAnalysis(const base::Context& ctx, int64_t partID, std::string_view kind,
                                                  int version, std::string_view paramsHash, std::string_view status,
                                                  std::string_view detail) {
  // attempts counts consecutive failures: one more on "failed", back to 0 on any other outcome.
  auto r = DB().Exec(ctx,
                     "INSERT INTO part_analysis(part_id, kind, version, params_hash, status, detail, attempts, done_at)"
                     " VALUES (?1, ?2, ?3, ?4, ?5, ?6, CASE WHEN ?5 = 'failed' THEN 1 ELSE 0 END, ?7)"
                     " ON CONFLICT(part_id, kind) DO UPDATE SET version = excluded.version,"
                     " params_hash = excluded.params_hash, status = excluded.status, detail = excluded.detail,"
                     " attempts = CASE WHEN excluded.status = 'failed' THEN part_analysis.attempts + 1 ELSE 0 END,"
                     " done_at = excluded.done_at",
                     partID, kind, version, paramsHash, status, detail, now());
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<std::optional<PartAnalysisRow>> AnalysisStore::PartAnalysis(const base::Context& ctx, int64_t partID,
                                                                         std::string_view kind) {
  // A nullopt result means no outcome is on record, which differs from a row whose status is
  // "skipped".
  auto st = DB().Query(ctx,
                       "SELECT part_id, kind, version, params_hash, status, detail, attempts, done_at"
                       " FROM part_analysis WHERE part_id = ? AND kind = ?",
                       partID, kind);
  if (!st) return base::Fail(st.error());
  std::optional<PartAnalysisRow> out;
  auto found = st->One([&](const db::Row& r) {
    out = PartAnalysisRow{r.Int64(0), r.Text(1), static_cast<int>(r.Int64(2)), r.Text(3),
                          r.Text(4),  r.Text(5), static_cast<int>(r.Int64(6)), r.Int64(7)};
  });
  if (!found) return base::Fail(found.error());
  return out;
}

base::Result<void> AnalysisStore::ClearPartAnalysis(const base::Context& ctx, int64_t partID,
                                                    const std::vector<std::string>& kinds) {
  // The deletes run without a shared transaction, so after an error the kinds earlier in the list
  // stay cleared. Removing a row also discards its failure count, and the planner then treats the
  // part as never analysed for that kind. An empty list succeeds and changes nothing.
  for (const auto& kind : kinds) {
    auto r = DB().Exec(ctx, "DELETE FROM part_analysis WHERE part_id = ? AND kind = ?", partID, kind);
    if (!r) return base::Fail(r.error());
  }
  return {};
}

}  // namespace orvo::store
