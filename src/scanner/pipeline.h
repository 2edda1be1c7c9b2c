// What one scan keeps between its phases: what the walk found and what was read beside it, the
// files sorted by change, what is missing from disk, the parts it committed, the sidecar
// associations, the poster jobs and the items with a local poster.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/library_file.h"
#include "hostinfo/disks.h"
#include "scanner/walk.h"
#include "store/analysis_planning.h"
#include "store/local_assets.h"
#include "store/probe_job.h"
#include "store/probed_file.h"
#include "store/subtitle_rows.h"

namespace orvo::scanner {

// A part the commit stage wrote in this scan, and whether the store made a new item for it.
struct Identified {
  store::PartRef ref;
  bool created = false;
};
using IdentifiedMap = std::unordered_map<int64_t, Identified>;  // by part id

// One frame-grab poster job of the artwork stage.
struct ArtJob {
  int64_t itemID = 0;
  std::string path;
  base::FileStamp catalogued;  // the file the probe read, as it read it
  int attachedPicIndex = -1;
  int64_t durationMs = 0;
};

// The sidecar subtitles of each video path.
using SidecarMap = std::unordered_map<std::string, std::vector<store::ExternalSubtitle>>;

// A walked file whose stored part has its size and time.
struct UnchangedFile {
  const FoundFile* file = nullptr;
  const store::PartStat* part = nullptr;
};

// The scan state: the collections of one scan, filled and read by its phases in turn.
struct ScanState {
  ScanState() = default;
  ScanState(const ScanState&) = delete;  // unchanged points into its own collections
  ScanState& operator=(const ScanState&) = delete;

  std::unique_ptr<hostinfo::Disks> disks;        // the mount table as this scan read it
  WalkResult walked;                             // the walk's files, sidecars and folder listing
  std::map<std::string, store::PartStat> known;  // by path, trashed items' parts too
  std::vector<FoundFile> changed;                // new or changed walked files, in walk order
  std::vector<UnchangedFile> unchanged;          // the others, pointing into walked and known
  std::vector<store::PartStat> missing;          // known parts gone from disk
  std::unordered_map<std::string, store::PartStat> missingByHash;
  SidecarMap sidecars;
  std::map<int64_t, std::vector<store::ExternalSubtitle>> storedSubs;  // by part id, stored order
  IdentifiedMap ids;
  // What the assets stage reads, read beside the walk with the rest: valid for it while the
  // catalogue's write generation is still readGeneration.
  store::PartTrees trees;
  store::LocalAssetsByItem assetRows;
  // The parts below the current probe version, for the probe stage; none when the read failed
  // (the stage then reads them itself).
  std::optional<std::vector<store::ProbeJob>> probeDue;
  // Whether a show library has a season or show left without episodes; none when not read.
  std::optional<bool> emptyAncestors;
  uint64_t readGeneration = 0;
  std::vector<ArtJob> posterJobs;            // from the probe stage, for the artwork stage
  std::unordered_set<int64_t> localPosters;  // items the assets stage found a local poster for
};

// Batches of the commit and probe stages: 50 elements, or 250 ms after the first; the results
// queue between workers and batcher holds as many.
inline constexpr std::size_t stageBatchSize = 50;
inline constexpr auto stageBatchDelay = std::chrono::milliseconds(250);

// Workers of the identify and probe stages: 1 at low priority, else the logical CPUs, at most 8.
int scanWorkers(bool lowPriority);

// The wall-clock time in Unix milliseconds.
int64_t nowMillis();

// The error, counted as a cancellation when the context ended meanwhile: "<ctx err>: <err>".
std::optional<base::Error> cancelledErr(const base::Context& ctx, std::optional<base::Error> err);

}  // namespace orvo::scanner
