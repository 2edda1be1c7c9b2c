// The scanner's internals: the core that Scanner forwards to, with the phases of a scan and the
// reporting that the metadata side shares, and the record of one identified file. For the
// scanner's own files, the metadata side and their tests.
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
#include "scanner/names.h"
#include "scanner/part_locks.h"
#include "scanner/pipeline.h"
#include "scanner/scanner.h"
#include "scanner/walk.h"
#include "store/library.h"
#include "store/probe_job.h"
#include "store/probed_file.h"
#include "store/show_path.h"
#include "store/store.h"

namespace orvo::scanner {

class Metadata;

// One identified file on its way to the database: the file, its show and season for an
// episode, and when the commit batcher received it.
struct Probed {
  store::ProbedFile file;
  std::optional<store::ShowPath> show;
  std::chrono::system_clock::time_point at{};
};

// The log and progress title of an identified file: "Show S01E02" or "Title (1999)".
std::string displayTitle(const store::ProbedFile& file, const store::ShowPath* show);

// The working core behind Scanner: its dependencies, hooks and every phase of a scan, shared by
// the scanner's own files and the metadata side.
class Core {
 public:
  explicit Core(Deps deps) : deps(std::move(deps)), kept(this->deps.Kept ? *this->deps.Kept : noneKept_) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const Deps deps;

 private:
  const base::KeptFiles noneKept_{""};  // the kept files without a data directory

 public:
  const base::KeptFiles& kept;  // deps' kept files, or none
  Hooks hooks;
  Metadata* metadata = nullptr;  // runs the match stage; none: scans match nothing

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
  // Identifies one part's own file again for a play (Scanner::ReidentifyPart).
  base::Result<std::optional<store::PartRef>> ReidentifyPart(const base::Context& ctx, int64_t partID);

  // The subtree as a cleaned path inside one of the library's locations, written from that
  // location as stored; symbolic links are resolved before the test. Empty stays empty.
  base::Result<std::string> ScanSubtree(const store::Library& library, std::string_view subtree) const;
  // Scan without the run record; stats are filled as far as the scan got.
  std::optional<base::Error> Scan(const base::Context& ctx, const store::Library& library, std::string_view subtree,
                                  Stats& stats);
  // The probe stage ("analyzing"): probes the library's parts below the current version (only
  // under the subtree when one is given), stores them in batches, and leaves the poster jobs in
  // st. The parts due are st's when read beside the walk and nothing was written since.
  base::Result<void> AnalyzeLibrary(const base::Context& ctx, const store::Library& library, std::string_view subtree,
                                    ScanState& st, Stats& stats);
  // What probing a part gives: the facts, and the file they were read from.
  struct PartProbe {
    analyze::Result res;
    store::PartFile file;
  };
  // Probe for a job: the full probe below version 2, else the one that keeps key-frame facts.
  // ffprobe reads the descriptor the part's rule admitted; a file changed or swapped at its path
  // while it was read is ErrLibraryFileChanged, and nothing of it is kept.
  base::Result<PartProbe> ProbePart(const toolrun::ToolContext& ctx, const store::ProbeJob& job);

  // Reports a stage's progress to OnProgress and the throttled progress log.
  void ReportProgress(int64_t libraryID, std::string_view stage, int64_t done, int64_t total, std::string_view item);
  // Reports an item event to OnItemEvent, stamping a missing time.
  void ReportItemEvent(ItemEvent ev);

  // Walks the library's locations (or, with a subtree, the one location holding it) in lexical
  // depth-first order; fails only with the context's error. Fills FilesSeen and
  // LocationsMissing of stats.
  base::Result<WalkResult> Walk(const base::Context& ctx, int64_t libraryID, const std::vector<std::string>& locations,
                                std::string_view subtree, Stats& stats);

  // Identifies one walked file: its name facts and its content and movie hashes. None without
  // an error when the file is skipped (an episode library's file without an episode name); a
  // file that cannot be read fails.
  base::Result<std::optional<Probed>> IdentifyOne(const store::Library& library, const FoundFile& f);
  // identifyOne without reading the file: the hashes stay empty.
  std::optional<Probed> IdentifyName(const store::Library& library, const FoundFile& f);
  // The show and season containers of an episode file.
  store::ShowPath ShowPathOf(const store::Library& library, const EpisodeParse& ep, const FoundFile& f) const;
  // displayTitle from the path alone, for files that are not identified again.
  std::string PathDisplayTitle(const store::Library& library, const FoundFile& f) const;

  // Log, or the process logger when it is not set.
  base::Logger Logger() const;

 private:
  void logProgress(int64_t libraryID, std::string_view stage, int64_t done, int64_t total, std::string_view item);

  // The phases of scan besides the probe stage, in the order it runs them (changes.cpp,
  // identify_stage.cpp, pipeline.cpp, removals.cpp). Each reads and fills the scan state.

  // The walk, with the catalogue read beside it: the stored parts, the part tree and local asset
  // rows, the sidecar rows, the parts due for a probe and whether a season or show is empty.
  base::Result<void> walkAndRead(const base::Context& ctx, const store::Library& library, std::string_view subtree,
                                 ScanState& st, Stats& stats);
  // Ties the walked subtitle files to the videos beside them.
  void tieSidecars(std::string_view subtree, ScanState& st);
  // Sorts the walked files into new or changed and unchanged, by size and modification time.
  void detectChanges(ScanState& st);
  // Reports a "scan.item" event for each unchanged file, paced.
  base::Result<void> reportUnchanged(const base::Context& ctx, const store::Library& library, const ScanState& st);
  // Finds the known parts gone from disk; a location that yields no file keeps its parts.
  void findMissing(const store::Library& library, std::string_view subtree, ScanState& st, Stats& stats);
  // The "scanning" stage: identification and batched commits of the new or changed files.
  base::Result<void> commitChanged(const base::Context& ctx, const store::Library& library, ScanState& st,
                                   Stats& stats);
  base::Result<void> identifyStage(const base::Context& ctx, const store::Library& library,
                                   const std::vector<FoundFile>& changed, ScanState& st, Stats& stats);
  // In-place repairs of unchanged parts: new sidecar sets, backfilled movie hashes.
  base::Result<void> reconcileUnchanged(const base::Context& ctx, const store::Library& library, const ScanState& st,
                                        Stats& stats);
  // Records the disk of unchanged parts that have none recorded, or another than now.
  base::Result<void> recordDisks(const base::Context& ctx, const ScanState& st);
  base::Result<void> removeMissing(const base::Context& ctx, const store::Library& library, const ScanState& st,
                                   Stats& stats);
  // The "assets" stage over the walked files; fills the items that hold a local poster.
  base::Result<void> importLocalAssets(const base::Context& ctx, const store::Library& library, ScanState& st,
                                       Stats& stats);
  // The "artwork" stage: frame-grab posters for items without a local one.
  void artworkStage(const base::Context& ctx, const store::Library& library, const ScanState& st);

  std::mutex progressMu;
  std::optional<std::pair<int64_t, std::string>> progressKey;  // the stage last logged
  std::optional<std::chrono::steady_clock::time_point> progressLogAt;

  PartLocks partLocks;  // AnalyzePart's and ReidentifyPart's callers of one part take turns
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
