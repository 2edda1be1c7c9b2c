// The scan engine as the rest of the server uses it: scans of a library and on-demand probing of
// a part, with the counts, progress and item events it reports. Its phases live in the scanner's
// own files (scanner/core.h); matching, refreshes and Fix Match in its metadata side
// (scanner/metadata.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/kept_files.h"
#include "base/log.h"
#include "hostinfo/disks.h"
#include "store/analysis_planning.h"

namespace orvo::prefs {
class Reader;
}
namespace orvo::toolrun {
class Runner;
}
namespace orvo::store {
class Store;
struct Library;
}  // namespace orvo::store

namespace orvo::scanner {

class Core;
class Metadata;

// A part's file is being written, changed while it was identified again, or waits for its turn:
// a play tries again shortly.
inline constexpr base::Sentinel ErrPartUnsettled{"its file is not settled yet"};
// ErrPartUnsettled for who (a path, "part 7"), saying why.
inline base::Error Unsettled(std::string_view who, std::string_view why) {
  return base::Error(std::string(who) + ": " + std::string(why), &ErrPartUnsettled);
}
// A part's file is there but could not be probed as media.
inline constexpr base::Sentinel ErrPartNotMedia{"its file could not be probed as media"};
// A file of new content written to within this time is taken as still on its way.
inline constexpr std::chrono::seconds SettleTime{3};

// The counts of one scan; returned by it even when it fails.
struct Stats {
  int64_t FilesSeen = 0;     // video files the walk recorded
  int64_t FilesProbed = 0;   // new or changed files identified and handed to the commits
  int64_t FilesSkipped = 0;  // new or changed files whose names were not recognised
  int64_t ItemsAdded = 0;
  int64_t ItemsUpdate = 0;
  int64_t ItemsRemove = 0;
  int64_t ItemsMatched = 0;
  int LocationsMissing = 0;  // library locations that could not be walked (or held parts and now nothing)
  // Locations whose parts were kept because the location yielded no file at all.
  std::vector<std::string> UnreachableLocations;
  // Parts new, replaced or probed for the first time in this scan, for the analysis service.
  std::vector<store::PartRef> ChangedParts;
};

// One progress update of a stage ("walking", "scanning", "analyzing", "assets", "artwork",
// "matching"). Total is 0 when unknown.
struct Progress {
  int64_t LibraryID = 0;
  std::string Stage;
  int64_t Done = 0;
  int64_t Total = 0;
  std::string Item;

  bool operator==(const Progress&) const = default;
};

// One activity of a scan or of metadata work ("scan.item", "item.added", "scan.skipped", ...).
struct ItemEvent {
  std::string Kind;
  int64_t LibraryID = 0;
  int64_t ItemID = 0;  // 0: no item
  std::string Title;
  std::string Detail;
  int64_t MergedFrom = 0;
  std::chrono::system_clock::time_point At{};  // the epoch: stamped when reported
};

// The outcome of Scan: the counts (absent only when the run could not be opened or the subtree
// was refused) and the error (absent on success). A failed or cancelled scan keeps its counts.
struct ScanOutcome {
  std::optional<Stats> stats;
  std::optional<base::Error> err;
};

using ProgressFunc = std::function<void(const Progress&)>;
using ItemEventFunc = std::function<void(const ItemEvent&)>;
// The end of a person-requested refresh: the library, the item, its title and the error (none
// on success; a cancelled refresh carries the cancellation error).
using RefreshDoneFunc = std::function<void(const store::Library& library, int64_t itemID, const std::string& title,
                                           const std::optional<base::Error>& err)>;

// What a Scanner is built from; the referenced objects outlive it.
struct Deps {
  store::Store& Store;           // the catalogue
  const toolrun::Runner& Tools;  // runs ffprobe and ffmpeg
  const prefs::Reader& Prefs;    // the owner's preferences, read at each scan
  std::string ServerID{};        // the server id, used in local GUIDs
  std::string FfprobePath{};
  std::string FfmpegPath{};  // empty turns the artwork stage off
  std::string AssetsDir{};
  std::string CacheDir{};
  // The data directory and the files the server keeps there: none of them is ever catalogued,
  // read or handed to a tool, by whatever link it is reached (absent: no data directory).
  const base::KeptFiles* Kept = nullptr;
  std::optional<base::Logger> Log{};  // the scanner component's logger
  // The disks as one scan sees them, read afresh for each; absent: this process's mount table.
  std::function<std::unique_ptr<hostinfo::Disks>()> Disks{};
};

// The hooks a Scanner reports through, set by the run command before the first scan. They may
// be called from several tasks at once and must not block.
struct Hooks {
  ProgressFunc OnProgress;
  ItemEventFunc OnItemEvent;
  std::function<void(int64_t libraryID, int64_t pending)> OnRefreshStatus;
  RefreshDoneFunc OnRefreshDone;
};

// The one scan engine of the process.
class Scanner {
 public:
  explicit Scanner(Deps deps);
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  scanner::Hooks& Hooks();
  // The phases behind this scanner, for its metadata side and the scanner's own tests.
  scanner::Core& Core();
  // The metadata side that runs each scan's match stage; none: scans match nothing.
  void SetMetadata(Metadata* metadata);

  // Brings the library's rows in line with its folders (an empty subtree: all of them), recorded
  // as one scan run. The Stats come back also with an error, unless the run could not be opened
  // or the subtree lies in none of the library's locations.
  ScanOutcome Scan(const base::Context& ctx, const store::Library& library, std::string_view subtree);
  // Probes and stores one part that is below the current probe version (nothing to do is no
  // error); calls for the same part run one after another.
  base::Result<void> AnalyzePart(const base::Context& ctx, int64_t partID);
  // Identifies one part's own file again for a play and records it on that part alone: where it
  // is now (its path, or the very file renamed within its folder), its stamp, hashes and probe,
  // under the scan's rules. Nothing else of its folder or library is looked at. The part's
  // reference when its file was probed and recorded afresh; none when there was nothing to do,
  // only its new name to record, or a scan recorded, moved or removed the part meanwhile (what
  // the scan recorded stands). Errors: ErrLibraryFileMissing (gone), ErrLibraryFileRefused,
  // ErrPartUnsettled (written to lately with new content, or changing while it was read),
  // ErrPartNotMedia, the store's.
  base::Result<std::optional<store::PartRef>> ReidentifyPart(const base::Context& ctx, int64_t partID);

 private:
  std::unique_ptr<scanner::Core> core_;
};

}  // namespace orvo::scanner
