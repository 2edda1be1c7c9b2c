// The scanner's internals: the core that Scanner forwards to, with its stages, and the record
// of one identified file. For the scanner's own files, the refresh workers and their tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "analyze/probe.h"
#include "prefs/reader.h"
#include "scanner/matching.h"
#include "scanner/names.h"
#include "scanner/part_locks.h"
#include "scanner/pipeline.h"
#include "scanner/scanner.h"
#include "scanner/walk.h"
#include "store/library.h"
#include "store/probe_job.h"
#include "store/probed_file.h"
#include "store/provider_apply.h"
#include "store/refresh_queue.h"
#include "store/show_path.h"
#include "store/store.h"

namespace orvo::scanner {

// One identified file on its way to the database: the file, its show and season for an
// episode, and when the commit batcher received it.
struct Probed {
  store::ProbedFile file;
  std::optional<store::ShowPath> show;
  std::chrono::system_clock::time_point at{};
};

// The log and progress title of an identified file: "Show S01E02" or "Title (1999)".
std::string displayTitle(const store::ProbedFile& file, const store::ShowPath* show);

// The working core behind Scanner: its dependencies, hooks and every stage of a scan, of
// matching and of a refresh, shared by the scanner's own files and the refresh workers.
class Core {
 public:
  explicit Core(Deps deps) : deps(std::move(deps)) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const Deps deps;
  Hooks hooks;
  Refresher* refresher = nullptr;  // the metadata refresh workers; none in a one-shot scan

  // Set by each scan from "scannerLowPriority": one identify and probe worker, niced tools.
  std::atomic<bool> lowPriority{false};
  // While above 0 every progress update is dropped (item refreshes, Fix Match).
  std::atomic<int32_t> quietProgress{0};

  // Brings the library's rows in line with its folders (an empty subtree: all of them), recorded
  // as one scan run. The Stats come back also with an error, unless the run could not be opened
  // or the subtree lies in none of the library's locations.
  ScanOutcome Scan(const base::Context& ctx, const store::Library& library, std::string_view subtree);
  // Probes and stores one part that is below the current probe version (nothing to do is no
  // error); calls for the same part run one after another.
  base::Result<void> AnalyzePart(const base::Context& ctx, int64_t partID);

  // The subtree as a cleaned path inside one of the library's locations, written from that
  // location as stored; symbolic links are resolved before the test. Empty stays empty.
  base::Result<std::string> scanSubtree(const store::Library& library, std::string_view subtree) const;
  // Scan without the run record; stats are filled as far as the scan got.
  std::optional<base::Error> scan(const base::Context& ctx, const store::Library& library, std::string_view subtree,
                                  Stats& stats);
  // The probe stage: probes the library's parts below the current version (only under the
  // subtree when one is given), stores them in batches, and returns the poster jobs. The parts
  // due are st's when read beside the walk and nothing was written since.
  base::Result<std::vector<ArtJob>> analyzeLibrary(const base::Context& ctx, const store::Library& library,
                                                   std::string_view subtree, const ScanState& st, Stats& stats);
  // Probe for a job: the full probe below version 2, else the one that keeps key-frame facts.
  base::Result<analyze::Result> probePart(const toolrun::ToolContext& ctx, const store::ProbeJob& job);

  // Reports a stage's progress to OnProgress and the throttled progress log.
  void progress(int64_t libraryID, std::string_view stage, int64_t done, int64_t total, std::string_view item);
  // Reports an item event to OnItemEvent, stamping a missing time.
  void itemEvent(ItemEvent ev);

  // Walks the library's locations (or, with a subtree, the one location holding it) in lexical
  // depth-first order; fails only with the context's error. Fills FilesSeen and
  // LocationsMissing of stats.
  base::Result<WalkResult> walk(const base::Context& ctx, int64_t libraryID, const std::vector<std::string>& locations,
                                std::string_view subtree, Stats& stats);

  // Identifies one walked file: its name facts and its content and movie hashes. None without
  // an error when the file is skipped (an episode library's file without an episode name); a
  // file that cannot be read fails.
  base::Result<std::optional<Probed>> identifyOne(const store::Library& library, const FoundFile& f);
  // identifyOne without reading the file: the hashes stay empty.
  std::optional<Probed> identifyName(const store::Library& library, const FoundFile& f);
  // The show and season containers of an episode file.
  store::ShowPath showPathOf(const store::Library& library, const EpisodeParse& ep, const FoundFile& f) const;
  // displayTitle from the path alone, for files that are not identified again.
  std::string pathDisplayTitle(const store::Library& library, const FoundFile& f) const;

  // Log, or the process logger when it is not set.
  base::Logger logger() const;
  // MatchLog, else logger().
  base::Logger mlog() const;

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

  // --- metadata matching (match_movies.cpp, match_shows.cpp, provider_art.cpp) ---
  // The library's provider chain, else DefaultChain; empty (matching off) without a Matcher.
  std::vector<std::string> MatchChain(const store::Library& library) const;
  // The chain's first base, or "".
  std::string MatchBase(const store::Library& library) const;

  // The "matching" stage of a scan: gives the library's unmatched movies or shows a canonical
  // GUID and queues them for a refresh.
  void matchLibrary(const base::Context& ctx, const store::Library& library, Stats& stats);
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
  // Logs and reports an item left unmatched ("metadata.unmatched" with the detail).
  void unmatched(int64_t libraryID, int64_t itemID, std::string_view label, std::string_view detail);
  // Records a match decision; true when it was applied.
  bool applyGuid(const base::Context& ctx, const store::Library& library, bool ifUnmatched, bool noMerge,
                 const Found& f);
  // After a merge: the merged item's artwork folder goes, the survivor's local files are re-read.
  void afterMerge(const base::Context& ctx, const store::Library& library, const store::ApplyResult& res);
  // Downloads the result's poster and backdrop to the scratch files of n; a failed one is
  // cleared from the result.
  void downloadArt(const base::Context& ctx, const std::string& folder, int64_t n, provider::Result& r);
  // Moves the scratch files of n into the target's artwork folder where no local (or embedded,
  // for the poster) artwork of the kind exists; discards the rest.
  void placeArt(const base::Context& ctx, const std::string& folder, int64_t n, int64_t targetID,
                const provider::Result& r);
  void discardScratch(const std::string& folder, int64_t n);
  // Deletes the item's derived images ("<item id>-*" in the cache's images folder).
  void purgeImageCache(int64_t itemID) const;
  // Wakes the refresh workers, when there are any.
  void kickRefresh();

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
  // The provider's seasons and episodes of the show that exist on disk; with an empty GUID the
  // show is matched on the base first (none when nothing is confident).
  base::Result<std::optional<ShowTree>> gatherShow(const base::Context& ctx, const std::string& base,
                                                   const store::Library& library, const std::string& guid,
                                                   const store::MatchableItem& show);
  // Writes the tree (its result set) and fetches its artwork; true when it was written.
  bool applyShow(const base::Context& ctx, const std::string& base, const store::Library& library, int64_t showID,
                 const ShowTree& tree, bool ifUnmatched);
  // One provider image into the item's artwork folder as "<kind>.jpg", unless local art of
  // the kind exists.
  void fetchArt(const base::Context& ctx, int64_t itemID, std::string_view kind,
                const std::optional<provider::gen::Image>& image);

  // --- Fix Match (fix_match.cpp) ---
  // Every base's candidates for the title, merged by GUID and sorted by score.
  base::Result<std::vector<ChainCandidate>> MatchCandidates(const base::Context& ctx, const store::Library& library,
                                                            std::string_view kind, const std::string& title,
                                                            std::optional<int64_t> year, const std::string& language);
  // Resolves the GUID and writes it with its metadata and artwork (a movie's merge included);
  // answers the item that carries the match afterwards.
  base::Result<int64_t> ApplyChosenMatch(const base::Context& ctx, const store::Library& library, int64_t itemID,
                                         const std::string& guid);

  // --- one refresh (refresh_update.cpp) ---
  // Fetches a matched movie's metadata and artwork along the chain and writes them.
  base::Result<void> updateMovie(const base::Context& ctx, const store::Library& library,
                                 const std::vector<std::string>& chain, const store::RefreshJob& job);
  // The same for a show with its seasons and episodes on disk.
  base::Result<void> updateShow(const base::Context& ctx, const store::Library& library,
                                const std::vector<std::string>& chain, const store::RefreshJob& job);

 private:
  void logProgress(int64_t libraryID, std::string_view stage, int64_t done, int64_t total, std::string_view item);
  // The stages of scan after the walk (pipeline.cpp, identify_stage.cpp, removals.cpp).
  base::Result<void> identifyStage(const base::Context& ctx, const store::Library& library,
                                   const std::vector<FoundFile>& changed, ScanState& st, Stats& stats);
  base::Result<void> reconcileUnchanged(const base::Context& ctx, const std::vector<UnchangedFile>& unchanged,
                                        const ScanState& st, Stats& stats);
  base::Result<void> removeMissing(const base::Context& ctx, const store::Library& library, const ScanState& st,
                                   Stats& stats);
  // The "assets" stage over the walked files; fills the items that hold a local poster.
  base::Result<void> importLocalAssets(const base::Context& ctx, const store::Library& library,
                                       const WalkResult& walked, const ScanState& st, Stats& stats,
                                       std::unordered_set<int64_t>& localPosters);
  void artworkStage(const base::Context& ctx, const store::Library& library, const std::vector<ArtJob>& jobs,
                    const std::unordered_set<int64_t>& localPosters);
  // The match stage shared by movies and shows: search(item) runs on four workers; confident
  // results are applied here, one at a time. noun is "movies" or "shows".
  using StageSearch =
      std::function<base::Result<std::optional<ChainHit>>(const base::Context&, const store::MatchableItem&)>;
  void runMatchStage(const base::Context& ctx, const store::Library& library, Stats& stats,
                     const std::vector<store::MatchableItem>& items, bool shows, const StageSearch& search);

  std::mutex progressMu;
  std::optional<std::pair<int64_t, std::string>> progressKey;  // the stage last logged
  std::optional<std::chrono::steady_clock::time_point> progressLogAt;

  PartLocks partLocks;  // AnalyzePart's callers of one part take turns
};

// Mutes a Core's progress for as long as it lives (an item refresh, a Fix Match).
class MutedProgress {
 public:
  explicit MutedProgress(Core& s) : n_(s.quietProgress) { ++n_; }
  ~MutedProgress() { --n_; }
  MutedProgress(const MutedProgress&) = delete;
  MutedProgress& operator=(const MutedProgress&) = delete;

 private:
  std::atomic<int32_t>& n_;
};

}  // namespace orvo::scanner
