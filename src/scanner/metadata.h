// The metadata side of the scanner: matching a library's items against the provider chain,
// provider artwork, the update of one refresh, Fix Match, and the refreshes a person asks for or
// cancels. It reports and re-reads local files through the scanner it is built over.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "provider/matcher.h"
#include "scanner/matching.h"
#include "scanner/scanner.h"
#include "store/guid_apply.h"
#include "store/library.h"
#include "store/provider_apply.h"
#include "store/refresh_queue.h"

namespace orvo::scanner {

class Core;
class Refresher;

// What a Metadata is built from; the referenced objects outlive it.
struct MetadataDeps {
  scanner::Scanner& Scanner;                // its store, folders, hooks and local-file import
  provider::Matcher* Matcher = nullptr;     // the metadata client; none turns matching off
  std::optional<base::Logger> Log{};        // the matcher component's logger (else the scanner's)
  std::vector<std::string> DefaultChain{};  // provider chain for libraries without their own
};

class Metadata {
 public:
  explicit Metadata(MetadataDeps deps);
  Metadata(const Metadata&) = delete;
  Metadata& operator=(const Metadata&) = delete;

  // The metadata refresh workers, woken when matching queued work; none in a one-shot scan.
  void SetRefresher(Refresher* refresher);
  // Wakes the refresh workers, when there are any.
  void KickRefresh();
  // The hooks it reports through: the scanner's.
  scanner::Hooks& Hooks();

  // --- person-requested refreshes (refresh_requests.cpp) ---
  // The scan queue's item refresh: re-reads the item's local files, matches it when unmatched,
  // and hands a queued item to the refresh workers at person priority. True when handed over
  // (OnRefreshDone then reports its end); ErrMatchingOff when the library has no chain.
  base::Result<bool> RefreshItem(const base::Context& ctx, const store::Library& library, int64_t itemID);
  // Cancels the item's running refresh, or dequeues a person-requested one and reports it
  // cancelled; true when either happened. A queued background refresh is left alone.
  base::Result<bool> CancelItemRefresh(const base::Context& ctx, const store::Library& library, int64_t itemID,
                                       const std::string& title);
  // Dequeues every pending refresh of the library and cancels its running ones; answers the
  // rows dequeued.
  base::Result<int64_t> CancelLibraryRefresh(const base::Context& ctx, const store::Library& library);
  // The library's pending refreshes, also reported through OnRefreshStatus; 0 when unknown.
  int64_t ReportRefreshBacklog(const base::Context& ctx, int64_t libraryID);

  // --- Fix Match (fix_match.cpp) ---
  // Every base's candidates for the title, merged by GUID and sorted by score.
  base::Result<std::vector<ChainCandidate>> MatchCandidates(const base::Context& ctx, const store::Library& library,
                                                            std::string_view kind, const std::string& title,
                                                            std::optional<int64_t> year, const std::string& language);
  // Resolves the GUID and writes it with its metadata and artwork (a movie's merge included);
  // answers the item that carries the match afterwards.
  base::Result<int64_t> ApplyChosenMatch(const base::Context& ctx, const store::Library& library, int64_t itemID,
                                         const std::string& guid);

  // --- metadata matching (match_stage.cpp, match_movies.cpp, match_shows.cpp) ---
  // The library's provider chain, else DefaultChain; empty (matching off) without a Matcher.
  std::vector<std::string> MatchChain(const store::Library& library) const;
  // The chain's first base, or "".
  std::string MatchBase(const store::Library& library) const;
  // The "matching" stage of a scan: gives the library's unmatched movies or shows a canonical
  // GUID and queues them for a refresh.
  void MatchLibrary(const base::Context& ctx, const store::Library& library, Stats& stats);

  // --- one refresh (refresh_update.cpp) ---
  // Fetches a matched movie's metadata and artwork along the chain and writes them.
  base::Result<void> UpdateMovie(const base::Context& ctx, const store::Library& library,
                                 const std::vector<std::string>& chain, const store::RefreshJob& job);
  // The same for a show with its seasons and episodes on disk.
  base::Result<void> UpdateShow(const base::Context& ctx, const store::Library& library,
                                const std::vector<std::string>& chain, const store::RefreshJob& job);

  // The catalogue, and the scanner's item events, for the refresh workers.
  store::Store& Store() const;
  void ReportItemEvent(ItemEvent ev);

 private:
  // Log, else the scanner's logger.
  base::Logger mlog() const;

  // Searches the chain for each movie with four workers and applies the confident results.
  void matchMovieItems(const base::Context& ctx, const store::Library& library, const std::vector<std::string>& chain,
                       Stats& stats, const std::vector<store::MatchableItem>& items);
  // The first base's confident candidate; none with the first error, or with none when every
  // base answered.
  base::Result<std::optional<ChainHit>> searchMovieChain(const base::Context& ctx,
                                                         const std::vector<std::string>& chain,
                                                         const store::Library& library,
                                                         const store::MatchableItem& item);
  // The best candidate of one base over the movie's search inputs, when it reaches Threshold.
  base::Result<std::optional<provider::gen::Candidate>> searchMovie(const base::Context& ctx, const std::string& base,
                                                                    const store::Library& library,
                                                                    const store::MatchableItem& item);
  // The "matching" stage of a show library: unmatched shows searched, shows that gained
  // episodes queued for a child remap.
  void matchShows(const base::Context& ctx, const store::Library& library, const std::vector<std::string>& chain,
                  Stats& stats);
  void matchShowItems(const base::Context& ctx, const store::Library& library, const std::vector<std::string>& chain,
                      Stats& stats, const std::vector<store::MatchableItem>& shows,
                      const std::vector<store::MappedShow>& remaps);
  base::Result<std::optional<ChainHit>> searchShowChain(const base::Context& ctx, const std::vector<std::string>& chain,
                                                        const store::Library& library,
                                                        const store::MatchableItem& show);
  // The match stage shared by movies and shows: search(item) runs on four workers; confident
  // results are applied here, one at a time.
  using StageSearch =
      std::function<base::Result<std::optional<ChainHit>>(const base::Context&, const store::MatchableItem&)>;
  void runMatchStage(const base::Context& ctx, const store::Library& library, Stats& stats,
                     const std::vector<store::MatchableItem>& items, bool shows, const StageSearch& search);
  // Logs and reports an item left unmatched ("metadata.unmatched" with the detail).
  void unmatched(int64_t libraryID, int64_t itemID, std::string_view label, std::string_view detail);
  // Records a match decision; true when it was applied.
  bool applyGuid(const base::Context& ctx, const store::Library& library, bool ifUnmatched, bool noMerge,
                 const Found& f);
  // After a merge: the merged item's artwork folder goes, the survivor's local files are re-read.
  void afterMerge(const base::Context& ctx, const store::Library& library, const store::ApplyResult& res);

  // The provider's seasons and episodes of the show that exist on disk; with an empty GUID the
  // show is matched on the base first (none when nothing is confident).
  base::Result<std::optional<ShowTree>> gatherShow(const base::Context& ctx, const std::string& base,
                                                   const store::Library& library, const std::string& guid,
                                                   const store::MatchableItem& show);
  // Writes the tree (its result set) and fetches its artwork; true when it was written.
  bool applyShow(const base::Context& ctx, const std::string& base, const store::Library& library, int64_t showID,
                 const ShowTree& tree, bool ifUnmatched);

  // --- provider artwork (provider_art.cpp) ---
  // Downloads the result's poster and backdrop to the scratch files of n; a failed one is
  // cleared from the result.
  void downloadArt(const base::Context& ctx, const std::string& folder, int64_t n, provider::Result& r);
  // Moves the scratch files of n into the target's artwork folder where no local (or embedded,
  // for the poster) artwork of the kind exists; discards the rest.
  void placeArt(const base::Context& ctx, const std::string& folder, int64_t n, int64_t targetID,
                const provider::Result& r);
  void discardScratch(const std::string& folder, int64_t n);
  // One provider image into the item's artwork folder as "<kind>.jpg", unless local art of
  // the kind exists.
  void fetchArt(const base::Context& ctx, int64_t itemID, std::string_view kind,
                const std::optional<provider::gen::Image>& image);

  const MetadataDeps deps_;
  scanner::Core& scan_;             // the scanner's core: store, folders, reporting, local files
  Refresher* refresher_ = nullptr;  // the metadata refresh workers; none in a one-shot scan
};

}  // namespace orvo::scanner
