// Dynamic ranges of video streams ("SDR", "HDR10", "HDR10Plus", "HLG", the Dolby Vision
// variants, "Unknown") and the range signal a player sees on the base layer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "decision/streams.h"

namespace orvo::decision {

// What the server's ffmpeg can strip from a copied video stream.
struct StripCaps {
  bool DoVi = false;       // the Dolby Vision RPU
  bool HDR10Plus = false;  // HDR10+ dynamic metadata
};

struct VideoRange {
  std::string Name;
  bool HDR = false;

  bool operator==(const VideoRange&) const = default;
};

// The range of a stream; "Unknown" without one, "SDR" for a stream that cannot be placed.
VideoRange RangeOf(const VideoStream* video);
// "SDR", "PQ" or "HLG": the transfer a player sees on the base layer (the HLS VIDEO-RANGE).
std::string RangeSignal(const VideoStream* video, std::string_view range, bool hdr);
bool IsDoViRange(std::string_view range);
// True for "HDR10Plus", "DOVIWithHDR10Plus" and "DOVIWithELHDR10Plus".
bool HasHDR10Plus(std::string_view range);
// The ranges a codec accepts when no codec limit lists its own: every range but "DOVI".
const std::vector<std::string>& DefaultVideoRanges();

}  // namespace orvo::decision
