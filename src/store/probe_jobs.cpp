// Probe jobs: parts due for probing, re-probe in place, and the scan-run records of stats.db.
#include <map>

#include "mediafacts/media_facts.h"
#include "store/catalogue_writes.h"
#include "store/location_paths.h"
#include "store/probe_job.h"
#include "store/probed_rows.h"

namespace orvo::store {

namespace {

// The probe version is the first bind, and callers append further conditions with their values
// after it. A missing ino makes a part due whatever its version: MovePart clears ino but leaves
// the version alone. The outer joins keep items without a parent, so a film comes out with show
// title "" and season id 0. probeJobs reads these columns by position, so the two change together.
constexpr std::string_view kProbeJobSelect =
    "SELECT p.id, p.media_id, i.id, p.path, i.metadata_type, i.title, i.year, COALESCE(g.title, ''),"
    " COALESCE(par.id, 0), COALESCE(par.idx, 0), COALESCE(i.idx, 0), p.probe_version,"
    " EXISTS (SELECT 1 FROM streams s WHERE s.part_id = p.id AND s.is_external = 0), p.size_bytes, p.mtime_ns,"
    " COALESCE(p.dev, 0), COALESCE(p.ino, 0), i.library_id, COALESCE(p.content_hash, '')"
    " FROM parts p JOIN media m ON m.id = p.media_id JOIN items i ON i.id = m.item_id"
    " LEFT JOIN items par ON par.id = i.parent_id LEFT JOIN items g ON g.id = par.parent_id"
    " WHERE i.deleted_at IS NULL AND (p.probe_version < ? OR p.ino IS NULL)";

// Collects the jobs of one probe-job query (kProbeJobSelect plus its own conditions).
base::Result<std::vector<ProbeJob>> probeJobs(base::Result<db::Stmt> st) {
  // The statement comes in as a result, so callers can pass a query straight in and a failed one
  // surfaces here.
  if (!st) return base::Fail(st.error());
  std::vector<ProbeJob> out;
  auto done = st->Each([&](const db::Row& r) {
    ProbeJob j;
    j.PartID = r.Int64(0);
    j.MediaID = r.Int64(1);
    j.ItemID = r.Int64(2);
    j.Path = r.Text(3);
    j.MetadataType = r.Text(4);
    j.Title = r.Text(5);
    // A NULL year stays unset and does not become 0.
    if (auto y = r.OptInt64(6)) j.Year = static_cast<int>(*y);
    j.ShowTitle = r.Text(7);
    j.SeasonID = r.Int64(8);
    j.SeasonIdx = static_cast<int>(r.Int64(9));
    j.EpisodeIdx = static_cast<int>(r.Int64(10));
    j.ProbeVersion = static_cast<int>(r.Int64(11));
    j.HasStreams = r.Flag(12);
    // The braces fill FileStamp by position: size, modification time, device, inode.
    j.Catalogued = {r.Int64(13), r.Int64(14), uint64_t(r.Int64(15)), uint64_t(r.Int64(16))};
    j.LibraryID = r.Int64(17);
    j.ContentHash = r.Text(18);
    out.push_back(std::move(j));
  });
  if (!done) return base::Fail(done.error());
  return out;
}

// The jobs, each given its library's locations.
base::Result<std::vector<ProbeJob>> withLocations(const base::Context& ctx, db::Pool& pool,
                                                  base::Result<std::vector<ProbeJob>> jobs) {
  if (!jobs) return jobs;
  // Locations are read once per library: 500 jobs of one library cost one query. Each job still
  // gets its own copy.
  std::map<int64_t, std::vector<std::string>> byLibrary;
  for (ProbeJob& j : *jobs) {
    auto known = byLibrary.find(j.LibraryID);
    if (known == byLibrary.end()) {
      auto read = libraryLocations(ctx, pool, j.LibraryID);
      if (!read) return base::Fail(read.error());
      known = byLibrary.emplace(j.LibraryID, std::move(*read)).first;
    }
    j.Locations = known->second;
  }
  return jobs;
}

// What a probe can tell only from a decoded frame; ReplacePartStreamsTx carries it from the stored
// rows over to the new ones.
struct FrameFacts {
  bool plus = false;
  bool meta = false;
};

// The one-frame facts of the part's stored embedded video streams, by stream index.
base::Result<std::map<int64_t, FrameFacts>> videoFrameFactsTx(db::Tx& tx, int64_t partID) {
  auto st = tx.Query(
      "SELECT stream_index, hdr10plus, hdr_metadata FROM streams"
      " WHERE part_id = ? AND type = 'video' AND is_external = 0",
      partID);
  if (!st) return base::Fail(st.error());
  std::map<int64_t, FrameFacts> out;
  auto done = st->Each([&](const db::Row& r) { out[r.Int64(0)] = FrameFacts{r.Flag(1), r.Flag(2)}; });
  if (!done) return base::Fail(done.error());
  return out;
}

}  // namespace

// The parts of one library that are due, in id order; a prefix narrows them to one folder.
base::Result<std::vector<ProbeJob>> CatalogueWrites::PartsNeedingProbe(const base::Context& ctx, int64_t libraryID,
                                                                       int probeVersion, std::string_view prefix) {
  std::string sql = std::string(kProbeJobSelect) + " AND i.library_id = ?";
  // A library's parts are looked at in full: every part's version is compared.
  if (prefix.empty())
    return withLocations(ctx, DB(), probeJobs(DB().BulkQuery(ctx, sql + " ORDER BY p.id", probeVersion, libraryID)));
  // Whole folder names, compared case-sensitively: /media/tv never selects /media/tv-old or /media/TV.
  FolderRange fr = folderRange(prefix);
  // The folder condition takes three values, bound after the version and the library id, in the
  // order folder, lower, upper.
  sql += " AND " + std::string(kUnderFolderSQL) + " ORDER BY p.id";
  return withLocations(ctx, DB(),
                       probeJobs(DB().Query(ctx, sql, probeVersion, libraryID, fr.folder, fr.lower, fr.upper)));
}

// Empty when the part is not due as well as when it is gone or its item is in the trash: a part
// already at probeVersion with an ino recorded gives no job.
base::Result<std::optional<ProbeJob>> CatalogueWrites::ProbeJobByPart(const base::Context& ctx, int64_t partID,
                                                                      int probeVersion) {
  auto jobs = withLocations(
      ctx, DB(), probeJobs(DB().Query(ctx, std::string(kProbeJobSelect) + " AND p.id = ?", probeVersion, partID)));
  if (!jobs) return base::Fail(jobs.error());
  if (jobs->empty()) return std::optional<ProbeJob>{};
  return std::optional<ProbeJob>(std::move(jobs->front()));
}

// Writes one probe's result over the part's media, part, stream and chapter rows on the caller's
// transaction, which the caller commits; an error can come after some of the writes. The probe is
// taken by mutable reference because the stored frame facts may be merged into its streams.
base::Result<void> CatalogueWrites::ApplyProbeTx(const base::Context& ctx, db::Tx& tx, const ProbeJob& job,
                                                 const PartFile& file, mediafacts::MediaFacts& probe,
                                                 bool keepFrameFacts, bool replaceChapters) {
  auto r = tx.Exec(
      "UPDATE media SET container = ?, video_codec = ?, audio_codec = ?, bitrate = ?, width = ?, height = ?,"
      " duration_ms = ? WHERE id = ?",
      probe.Container, probe.VideoCodec, probe.AudioCodec, probe.Bitrate, probe.Width, probe.Height, probe.DurationMs,
      job.MediaID);
  if (!r) return base::Fail(r.error());
  // Recording ino ends the missing-inode reason for being due; the version reason ends in
  // ReplacePartStreamsTx, which writes probe_version.
  r = tx.Exec("UPDATE parts SET duration_ms = ?, dev = ?, ino = ?, real_dir = ? WHERE id = ?", probe.DurationMs,
              int64_t(file.Stamp.Dev), int64_t(file.Stamp.Ino), file.RealDir, job.PartID);
  if (!r) return base::Fail(r.error());
  if (auto s = ReplacePartStreamsTx(ctx, tx, job.PartID, probe.Streams, probe.ProbeVersion, keepFrameFacts); !s) {
    return base::Fail(s.error());
  }
  // Without the flag the stored chapters stay as they are. With it they are deleted first, because
  // insertChaptersTx only overwrites equal indexes: 12 stored chapters and 8 new ones at the first
  // 8 indexes would leave 4 old ones behind.
  if (replaceChapters) {
    r = tx.Exec("DELETE FROM chapters WHERE part_id = ?", job.PartID);
    if (!r) return base::Fail(r.error());
    if (auto c = insertChaptersTx(tx, job.PartID, probe.Chapters); !c) return base::Fail(c.error());
  }
  r = tx.Exec("UPDATE items SET updated_at = ? WHERE id = ?", now(), job.ItemID);
  if (!r) return base::Fail(r.error());
  return {};
}

// Swaps the part's embedded streams for the probed ones and records the version they were probed
// at. External streams are neither read nor deleted.
base::Result<void> CatalogueWrites::ReplacePartStreamsTx(const base::Context&, db::Tx& tx, int64_t partID,
                                                         std::vector<mediafacts::ProbedStream>& streams,
                                                         int probeVersion, bool keepFrameFacts) {
  // This has to run before the delete below, which removes the rows the facts are read from.
  if (keepFrameFacts) {
    // Not every probe decodes a frame: a fact once seen survives a probe that did not look.
    auto stored = videoFrameFactsTx(tx, partID);
    if (!stored) return base::Fail(stored.error());
    for (auto& s : streams) {
      if (s.Type != "video") continue;
      auto it = stored->find(s.Index);
      // Streams are matched by index; one that was not stored before keeps just what this probe
      // found.
      if (it == stored->end()) continue;
      // Facts are only ever added here: stored true and probed false gives true. A caller whose
      // probe may clear a fact passes keepFrameFacts as false.
      s.HDR10Plus = s.HDR10Plus || it->second.plus;
      s.HDRMetadata = s.HDRMetadata || it->second.meta;
    }
  }
  if (auto r = tx.Exec("DELETE FROM streams WHERE part_id = ? AND is_external = 0", partID); !r) {
    return base::Fail(r.error());
  }
  for (const auto& s : streams) {
    if (auto r = insertStreamTx(tx, partID, s); !r) return base::Fail(r.error());
  }
  if (auto r = tx.Exec("UPDATE parts SET probe_version = ? WHERE id = ?", probeVersion, partID); !r) {
    return base::Fail(r.error());
  }
  return {};
}

// Opens a run in the statistics database; FinishScanRun and NoteScanRun take the id of its row.
base::Result<int64_t> CatalogueWrites::StartScanRun(const base::Context& ctx, int64_t libraryID) {
  return Stats().Insert(ctx, "INSERT INTO scan_runs(library_id, started_at) VALUES (?, ?)", libraryID, now());
}

base::Result<void> CatalogueWrites::FinishScanRun(const base::Context& ctx, int64_t runID, int64_t filesSeen,
                                                  int64_t filesProbed, int64_t itemsAdded, int64_t itemsUpdated,
                                                  int64_t itemsRemoved, const std::optional<base::Error>& outcome) {
  // No outcome means the scan succeeded: the status is "done" and the error column becomes NULL.
  std::string_view status = "done";
  std::string text;
  if (outcome) {
    // Running out of time counts as cancelled, not as failed; the message is kept either way.
    bool cancelled = outcome->Is(base::ErrCanceled) || outcome->Is(base::ErrDeadlineExceeded);
    status = cancelled ? "cancelled" : "failed";
    text = outcome->Message();
  }
  auto r = Stats().Exec(ctx,
                        "UPDATE scan_runs SET finished_at = ?, files_seen = ?, files_probed = ?, items_added = ?,"
                        " items_updated = ?, items_removed = ?, status = ?, error = ? WHERE id = ?",
                        now(), filesSeen, filesProbed, itemsAdded, itemsUpdated, itemsRemoved, status,
                        db::NullIfEmpty(text), runID);
  if (!r) return base::Fail(r.error());
  return {};
}

// Adds a note only where no error stands, so a failure's own message is not replaced.
// FinishScanRun overwrites the column, with NULL after a success, so a note lasts only when it is
// written after the run is finished.
base::Result<void> CatalogueWrites::NoteScanRun(const base::Context& ctx, int64_t runID, std::string_view note) {
  auto r = Stats().Exec(ctx, "UPDATE scan_runs SET error = ? WHERE id = ? AND error IS NULL", note, runID);
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace orvo::store
