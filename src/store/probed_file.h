// Probe records: a media file as the scan pipeline commits it, and what the commit returns.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mediafacts/media_facts.h"
#include "store/probe_job.h"

namespace orvo::store {

// One media file as the scan pipeline commits it; its media facts stay empty at scan time.
struct ProbedFile : mediafacts::MediaFacts {
  std::string Path;
  int64_t SizeBytes = 0;
  int64_t MtimeNs = 0;
  std::string ContentHash;
  std::string MovieHash;  // empty: none
  std::string Title;
  std::string SortTitle;
  std::optional<int> Year;
  std::map<std::string, std::string> ExternalIDs;  // provider -> id, for a new item only
  std::string MetadataType;                        // "movie" (also when empty) or "episode"
  int64_t ParentID = 0;                            // the season of an episode
  std::optional<int> Idx;                          // the episode number
  PartFile Found;                                  // the very file the scan hashed
};

// The outcome of one commit.
struct UpsertResult {
  int64_t ItemID = 0;
  int64_t PartID = 0;
  bool Created = false;                  // the item row was made by this commit
  std::vector<int64_t> ReplacedPartIDs;  // parts of the media version that sat at the same path
};

// The stored facts of one part, for the scan pipeline's diff of a folder against the catalogue.
struct PartStat {
  int64_t PartID = 0;
  int64_t ItemID = 0;
  int64_t MediaID = 0;
  std::string Path;
  int64_t SizeBytes = 0;
  int64_t MtimeNs = 0;
  std::string ContentHash;
  std::string MovieHash;
  int ProbeVersion = 0;
  uint64_t Dev = 0, Ino = 0;  // the file its probe read; 0: none recorded
  std::string RealDir;        // the real folder that file lay in, links resolved; empty: none recorded
  std::string Disk{};         // the disk that folder lay on (hostinfo::DiskPlace); empty: none recorded
  std::string DiskDir{};      // the folder relative to where that disk was mounted
};

// The disk a part's file lies on, as a scan that found it there tells it.
struct PartDisk {
  int64_t PartID = 0;
  std::string Disk, DiskDir;
};

}  // namespace orvo::store
