// Readers of the fragmented MP4 files ffmpeg writes for a session: the tracks of "init.mp4" and
// the timing of one media segment, read from box headers and one moof only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvo::transcode {

struct Fmp4Track {
  uint32_t id = 0;
  uint32_t timescale = 0;  // units per second, never 0
  bool video = false;      // handler type "vide"
};

// The timing of one media segment.
struct FragInfo {
  int64_t startMs = 0;  // decode time of the first video track fragment; never negative
  int64_t videoMs = 0;  // summed duration of the video track fragments
  int64_t audioMs = 0;  // summed duration of the other track fragments that hold samples
  bool hasAudio = false;

  // No audio, or audio shorter than half the video.
  bool AudioStarved() const { return !hasAudio || 2 * audioMs < videoMs; }
};

// The segment's moof may not exceed this, nor may it start beyond it.
inline constexpr int64_t kMaxMoofBytes = 1 << 20;

// The tracks of an init segment's moov that have a track ID and a non-zero timescale.
base::Result<std::vector<Fmp4Track>> ReadInitTracks(const std::string& path);

// Start and durations of a media segment whose tracks are those of its init segment.
base::Result<FragInfo> readFragmentInfo(const std::string& path, const std::vector<Fmp4Track>& tracks);

}  // namespace orvo::transcode
