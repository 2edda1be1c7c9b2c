// AnalysisStore: what media analysis writes and reads per part (chapters, intro and credits
// markers, preview manifests, the ledger of analysis outcomes) and the reads that plan its jobs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/store_handle.h"

// The probe's chapter record, defined in mediafacts/media_facts.h.
namespace orvo::mediafacts {
struct ProbedChapter;
}  // namespace orvo::mediafacts

namespace orvo::store {

// Record types, defined in their topic headers.
struct ChapterRow;       // analysis_rows.h
struct MarkerRow;        // analysis_rows.h
struct CreditsMarkers;   // analysis_rows.h
struct PreviewsRow;      // analysis_rows.h
struct PartAnalysisRow;  // analysis_rows.h
struct PartRef;          // analysis_planning.h
struct AnalysisPart;     // analysis_planning.h

class AnalysisStore : public virtual StoreHandle {
 public:
  // --- analysis rows (analysis_rows.cpp) ---
  // Replaces the part's chapters as a whole.
  base::Result<void> ReplaceChapters(const base::Context& ctx, int64_t partID,
                                     const std::vector<mediafacts::ProbedChapter>& chapters);
  // The part's chapters by index.
  base::Result<std::vector<ChapterRow>> ChaptersForPart(const base::Context& ctx, int64_t partID);
  // Replaces the part's detector markers of one type ("manual" rows stay); the markers' ID,
  // PartID, Type and CreatedAt are ignored.
  base::Result<void> ReplaceMarkers(const base::Context& ctx, int64_t partID, std::string_view type,
                                    const std::vector<MarkerRow>& markers);
  // The part's markers of both types by start, then id.
  base::Result<std::vector<MarkerRow>> MarkersForPart(const base::Context& ctx, int64_t partID);
  // The first and the final credits span of the preferred part, else of the lowest-numbered
  // part of the item that has credits spans.
  base::Result<CreditsMarkers> CreditsMarkersForItem(const base::Context& ctx, int64_t itemID, int64_t preferredPartID);
  // Writes the part's preview manifest, replacing an older one.
  base::Result<void> SetPreviews(const base::Context& ctx, const PreviewsRow& row);
  base::Result<std::optional<PreviewsRow>> PreviewsForPart(const base::Context& ctx, int64_t partID);
  base::Result<void> DeletePreviews(const base::Context& ctx, int64_t partID);
  // Records one outcome ("ok", "failed", "skipped") in the ledger at now.
  base::Result<void> SetPartAnalysis(const base::Context& ctx, int64_t partID, std::string_view kind, int version,
                                     std::string_view paramsHash, std::string_view status, std::string_view detail);
  base::Result<std::optional<PartAnalysisRow>> PartAnalysis(const base::Context& ctx, int64_t partID,
                                                            std::string_view kind);
  // Deletes the part's ledger row of each kind, in order; stops at the first failure.
  base::Result<void> ClearPartAnalysis(const base::Context& ctx, int64_t partID, const std::vector<std::string>& kinds);

  // --- analysis planning reads (analysis_planning.cpp) ---
  // Live film and episode parts that need the kind (no ledger row, another version or
  // parameters hash, or failed below attemptBound with done_at before retryBefore), newest
  // items first, at most limit; episodesOnly keeps numbered episodes of seasons 1 and up.
  base::Result<std::vector<PartRef>> PartsNeedingAnalysis(const base::Context& ctx, std::string_view kind, int version,
                                                          std::string_view paramsHash, bool episodesOnly,
                                                          int64_t retryBefore, int attemptBound, int limit);
  // How many parts PartsNeedingAnalysis would select without a limit.
  base::Result<int64_t> CountPartsNeedingAnalysis(const base::Context& ctx, std::string_view kind, int version,
                                                  std::string_view paramsHash, bool episodesOnly, int64_t retryBefore,
                                                  int attemptBound);
  // One part (the lowest id) per live numbered episode of the season, by episode number.
  base::Result<std::vector<PartRef>> SeasonPartRefs(const base::Context& ctx, int64_t seasonID);
  // Every part of every live film or episode in the item's subtree, the item included.
  base::Result<std::vector<PartRef>> PartsUnderItem(const base::Context& ctx, int64_t itemID);
  // The part when its item is live; nullopt otherwise.
  base::Result<std::optional<PartRef>> PartRefByID(const base::Context& ctx, int64_t partID);
  // The part's facts for a job when its item is live; nullopt otherwise.
  base::Result<std::optional<AnalysisPart>> AnalysisPartByID(const base::Context& ctx, int64_t partID);
};

}  // namespace orvo::store
