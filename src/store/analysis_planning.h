// What the analysis planner reads of a part: its place in the catalogue and the facts a job needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/library_file.h"

namespace orvo::store {

// A part with the film or episode it plays, labelled for the planner.
struct PartRef {
  int64_t PartID = 0;
  int64_t ItemID = 0;
  int64_t LibraryID = 0;
  int64_t SeasonID = 0;  // episodes: the parent season; else 0
  int SeasonIdx = 0;     // episodes: season number (0 when unknown); else 0
  int EpisodeIdx = 0;    // episodes: episode number (0 when unknown); else 0
  bool Episode = false;
  std::string Title;  // "Show S01E02", "Film (1999)" or the bare title
};

// A part's facts for one analysis job.
struct AnalysisPart : PartRef {
  std::string Path;
  base::FileStamp Catalogued;  // the file as the scan recorded it
  // Its library's locations, below which the links on the way to its file are judged.
  std::vector<std::string> Locations;
  int64_t DurationMs = 0;
  std::string ContentHash;
  // The first embedded video stream that is not an attached picture ("" / 0 when none).
  std::string VideoCodec;
  std::string VideoProfile;
  int BitDepth = 0;
  std::string ColorTransfer;
  // Position among the embedded audio streams (stream-index order) of the first default audio
  // stream, else of the first; -1 without audio.
  int AudioRelIndex = -1;
};

}  // namespace orvo::store
