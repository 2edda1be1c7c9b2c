// Probe jobs: parts due for probing and the probe result applied to them in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/probed_file.h"

namespace orvo::store {

// A part due for probing, with what the prober needs to label it.
struct ProbeJob {
  int64_t PartID = 0;
  int64_t MediaID = 0;
  int64_t ItemID = 0;
  std::string Path;
  std::string MetadataType;
  std::string Title;
  std::optional<int> Year;
  std::string ShowTitle;
  int64_t SeasonID = 0;
  int SeasonIdx = 0;
  int EpisodeIdx = 0;
  int ProbeVersion = 0;
  bool HasStreams = false;  // at least one embedded stream row
};

// The result of probing one stored part.
struct PartProbe {
  std::string Container;
  std::string VideoCodec;
  std::string AudioCodec;
  int64_t Bitrate = 0;
  int Width = 0;
  int Height = 0;
  int64_t DurationMs = 0;
  std::vector<ProbedStream> Streams;
  std::vector<ProbedChapter> Chapters;
  int ProbeVersion = 0;
};

}  // namespace orvo::store
