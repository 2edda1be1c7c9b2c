// Probe jobs: parts due for probing, whose probed facts are then applied to them in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/library_file.h"

namespace orvo::store {

// A part due for probing (below the probe version, or never identified), with what the prober
// needs to label it.
struct ProbeJob {
  int64_t PartID = 0;
  int64_t MediaID = 0;
  int64_t ItemID = 0;
  int64_t LibraryID = 0;
  std::string Path;
  std::string MetadataType;
  std::string Title;
  std::optional<int> Year;
  std::string ShowTitle;
  int64_t SeasonID = 0;
  int SeasonIdx = 0;
  int EpisodeIdx = 0;
  int ProbeVersion = 0;
  bool HasStreams = false;     // at least one embedded stream row
  base::FileStamp Catalogued;  // the file as the scan recorded it
  std::string ContentHash;     // of the file as the scan recorded it
  // Its library's locations, below which the links on the way to its file are judged.
  std::vector<std::string> Locations;
};

// The file a probe read, as its checked descriptor told it: the part's file from then on.
struct PartFile {
  base::FileStamp Stamp;
  std::string RealDir;  // the real folder it lay in, links resolved
  // The disk that folder lay on, by what its file system says of itself, and the folder
  // relative to where that disk was mounted; empty when not told.
  std::string Disk{}, DiskDir{};
};

}  // namespace orvo::store
