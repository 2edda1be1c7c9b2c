// The analysis planner's reads: which parts need a kind of analysis, season siblings, the parts
// under an item, and one part's facts for a job.
#include "store/analysis_planning.h"

#include <fmt/format.h>

#include "store/analysis_store.h"
#include "store/location_paths.h"

namespace orvo::store {

namespace {

// A part with its item and the item's parent (the season of an episode).
#define ORVO_PART_JOINS                                                              \
  " FROM parts p JOIN media m ON m.id = p.media_id JOIN items i ON i.id = m.item_id" \
  " LEFT JOIN items par ON par.id = i.parent_id"
// The ten columns scanPartRef reads; the grandparent is the show of an episode.
#define ORVO_PART_REF_SELECT                                                                \
  "SELECT p.id, i.id, i.library_id, i.metadata_type, i.title, i.year, COALESCE(par.id, 0)," \
  " COALESCE(par.idx, 0), COALESCE(i.idx, 0), COALESCE(gp.title, '')" ORVO_PART_JOINS       \
  " LEFT JOIN items gp ON gp.id = par.parent_id"
// ?1 kind, ?2 version, ?3 parameters hash, ?4 episodes only, ?5 retry before, ?6 attempt bound.
// A part needs the kind when it has no ledger row, the row is of another version or parameters,
// or it failed fewer times than the bound and its back-off has run out; "ok" and "skipped" at
// the current version and parameters are final.
#define ORVO_NEEDS_ANALYSIS                                                 \
  " LEFT JOIN part_analysis pa ON pa.part_id = p.id AND pa.kind = ?1"       \
  " WHERE i.deleted_at IS NULL AND i.metadata_type IN ('movie', 'episode')" \
  " AND (pa.part_id IS NULL OR pa.version <> ?2 OR pa.params_hash <> ?3"    \
  " OR (pa.status = 'failed' AND pa.attempts < ?6 AND pa.done_at < ?5))"    \
  " AND (?4 = 0 OR (i.metadata_type = 'episode' AND par.idx >= 1 AND i.idx IS NOT NULL))"

constexpr const char* kPartsNeedingAnalysis =
    ORVO_PART_REF_SELECT ORVO_NEEDS_ANALYSIS " ORDER BY i.added_at DESC, p.id LIMIT ?7";
constexpr const char* kCountPartsNeedingAnalysis = "SELECT COUNT(*)" ORVO_PART_JOINS ORVO_NEEDS_ANALYSIS;
constexpr const char* kSeasonPartRefs = ORVO_PART_REF_SELECT
    " WHERE i.parent_id = ?1 AND i.deleted_at IS NULL AND i.metadata_type = 'episode' AND i.idx IS NOT NULL"
    " AND p.id = (SELECT MIN(p2.id) FROM parts p2 JOIN media m2 ON m2.id = p2.media_id WHERE m2.item_id = i.id)"
    " ORDER BY i.idx, p.id";
// Soft-deleted containers are walked through; only live films and episodes give parts.
constexpr const char* kPartsUnderItem =
    "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION SELECT c.id FROM items c JOIN tree t ON c.parent_id = "
    "t.id) " ORVO_PART_REF_SELECT
    " WHERE i.id IN (SELECT id FROM tree) AND i.deleted_at IS NULL AND i.metadata_type IN ('movie', 'episode')"
    " ORDER BY COALESCE(par.idx, 0), COALESCE(i.idx, 0), i.id, p.id";
constexpr const char* kPartRefByID = ORVO_PART_REF_SELECT " WHERE p.id = ?1 AND i.deleted_at IS NULL";
#undef ORVO_NEEDS_ANALYSIS
#undef ORVO_PART_REF_SELECT
#undef ORVO_PART_JOINS

// Builds a PartRef from the ten columns of the part-reference row.
PartRef scanPartRef(const db::Row& r) {
  PartRef p;
  p.PartID = r.Int64(0);
  p.ItemID = r.Int64(1);
  p.LibraryID = r.Int64(2);
  p.Episode = r.Text(3) == "episode";
  if (p.Episode) {
    p.SeasonID = r.Int64(6);
    p.SeasonIdx = static_cast<int>(r.Int64(7));
    p.EpisodeIdx = static_cast<int>(r.Int64(8));
    p.Title = fmt::format("{} S{:02}E{:02}", r.Text(9), p.SeasonIdx, p.EpisodeIdx);
  } else if (auto year = r.OptInt64(5)) {
    p.Title = fmt::format("{} ({})", r.Text(4), *year);
  } else {
    p.Title = r.Text(4);
  }
  return p;
}

// Reads every row of the statement; the first error ends the read.
base::Result<std::vector<PartRef>> scanPartRefs(db::Stmt& st) {
  std::vector<PartRef> out;
  auto done = st.Each([&](const db::Row& r) { out.push_back(scanPartRef(r)); });
  if (!done) return base::Fail(done.error());
  return out;
}

}  // namespace

base::Result<std::vector<PartRef>> AnalysisStore::PartsNeedingAnalysis(const base::Context& ctx, std::string_view kind,
                                                                       int version, std::string_view paramsHash,
                                                                       bool episodesOnly, int64_t retryBefore,
                                                                       int attemptBound, int limit) {
  if (limit <= 0) return std::vector<PartRef>{};  // SQLite would read a negative limit as none
  auto st =
      DB().Query(ctx, kPartsNeedingAnalysis, kind, version, paramsHash, episodesOnly, retryBefore, attemptBound, limit);
  if (!st) return base::Fail(st.error());
  return scanPartRefs(*st);
}

base::Result<int64_t> AnalysisStore::CountPartsNeedingAnalysis(const base::Context& ctx, std::string_view kind,
                                                               int version, std::string_view paramsHash,
                                                               bool episodesOnly, int64_t retryBefore,
                                                               int attemptBound) {
  auto st =
      DB().Query(ctx, kCountPartsNeedingAnalysis, kind, version, paramsHash, episodesOnly, retryBefore, attemptBound);
  if (!st) return base::Fail(st.error());
  int64_t n = 0;
  if (auto r = st->One([&](const db::Row& row) { n = row.Int64(0); }); !r) return base::Fail(r.error());
  return n;
}

base::Result<std::vector<PartRef>> AnalysisStore::SeasonPartRefs(const base::Context& ctx, int64_t seasonID) {
  auto st = DB().Query(ctx, kSeasonPartRefs, seasonID);
  if (!st) return base::Fail(st.error());
  return scanPartRefs(*st);
}

base::Result<std::vector<PartRef>> AnalysisStore::PartsUnderItem(const base::Context& ctx, int64_t itemID) {
  auto st = DB().Query(ctx, kPartsUnderItem, itemID);
  if (!st) return base::Fail(st.error());
  return scanPartRefs(*st);
}

base::Result<std::optional<PartRef>> AnalysisStore::PartRefByID(const base::Context& ctx, int64_t partID) {
  auto st = DB().Query(ctx, kPartRefByID, partID);
  if (!st) return base::Fail(st.error());
  std::optional<PartRef> out;
  if (auto r = st->One([&](const db::Row& row) { out = scanPartRef(row); }); !r) return base::Fail(r.error());
  return out;
}

base::Result<std::optional<AnalysisPart>> AnalysisStore::AnalysisPartByID(const base::Context& ctx, int64_t partID) {
  auto ref = PartRefByID(ctx, partID);
  if (!ref) return base::Fail(ref.error());
  if (!*ref) return std::optional<AnalysisPart>{};
  AnalysisPart a;
  static_cast<PartRef&>(a) = **ref;

  auto st = DB().Query(ctx,
                       "SELECT path, COALESCE(duration_ms, 0), content_hash, size_bytes, mtime_ns, COALESCE(dev, 0), "
                       "COALESCE(ino, 0) FROM parts WHERE id = ?",
                       partID);
  if (!st) return base::Fail(st.error());
  auto found = st->One([&](const db::Row& r) {
    a.Path = r.Text(0);
    a.DurationMs = r.Int64(1);
    a.ContentHash = r.Text(2);
    a.Catalogued = {r.Int64(3), r.Int64(4), uint64_t(r.Int64(5)), uint64_t(r.Int64(6))};
  });
  if (!found) return base::Fail(found.error());
  if (!*found) return std::optional<AnalysisPart>{};  // the part went between the reads
  auto locations = libraryLocations(ctx, DB(), a.LibraryID);
  if (!locations) return base::Fail(locations.error());
  a.Locations = std::move(*locations);

  auto streams = DB().Query(ctx,
                            "SELECT type, codec, profile, bit_depth, color_transfer, is_default, attached_pic"
                            " FROM streams WHERE part_id = ? AND is_external = 0 ORDER BY stream_index",
                            partID);
  if (!streams) return base::Fail(streams.error());
  int audioSeen = 0;
  bool audioDefault = false;  // whether the audio stream chosen so far is flagged default
  bool videoSeen = false;
  auto done = streams->Each([&](const db::Row& r) {
    std::string type = r.Text(0);
    if (type == "audio") {
      bool isDefault = r.Flag(5);
      if (a.AudioRelIndex < 0 || (isDefault && !audioDefault)) {
        a.AudioRelIndex = audioSeen;
        audioDefault = isDefault;
      }
      ++audioSeen;
    } else if (type == "video" && !videoSeen && !r.Flag(6)) {
      videoSeen = true;
      a.VideoCodec = r.Text(1);
      a.VideoProfile = r.Text(2);
      a.BitDepth = static_cast<int>(r.Int64(3));
      a.ColorTransfer = r.Text(4);
    }
  });
  if (!done) return base::Fail(done.error());
  return std::optional<AnalysisPart>(std::move(a));
}

}  // namespace orvo::store
