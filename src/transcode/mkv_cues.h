// The keyframe index of a Matroska file: the cue points of its video track, read with a small
// EBML reader that only looks at the top-level elements before the first Cluster and at the
// bounded bodies of SeekHead, Info, Tracks and Cues, never at media data.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "transcode/reader_at.h"

namespace orvo::transcode {

inline constexpr base::Sentinel errNotMatroska{"not an EBML/matroska file"};
inline constexpr base::Sentinel errNoCues{"matroska file has no cues"};
inline constexpr base::Sentinel errNoVideoTrack{"matroska file has no video track"};

// Cue points kept from one Cues element at most.
inline constexpr std::size_t kMaxCuePoints = 1 << 20;

struct MkvTrack {
  uint64_t number = 0;  // never 0
  uint64_t typ = 0;     // 1 is video
};

// One cue point: its time in ticks and its CueTrack numbers, kept in MkvMeta::cueTracks from
// firstTrack on.
struct MkvCue {
  uint64_t time = 0;
  std::size_t firstTrack = 0;
  std::size_t trackCount = 0;
};

// What one reading of a file gathers.
struct MkvMeta {
  uint64_t timestampScale = 1'000'000;  // ns per tick
  bool haveInfo = false;
  std::vector<MkvTrack> tracks;
  std::vector<MkvCue> cues;
  std::vector<uint64_t> cueTracks;
  bool haveCues = false;
  int64_t cuesBytes = 0;              // body size of the Cues element read
  std::map<uint64_t, int64_t> seeks;  // element ID -> absolute offset; the first entry wins
};

// Reads the EBML header, the Segment's top-level elements up to the first Cluster (512 at most)
// and, through the SeekHead, the Cues, Tracks and Info met nowhere else.
base::Result<MkvMeta> parseMKVMeta(const ReaderAt& r, int64_t fileSize);

// Keyframe times in ms of the video track (the track at videoIndex when that is a video track,
// else the first video track), ascending without repeats.
base::Result<std::vector<int64_t>> ReadMKVCues(const std::string& path, int videoIndex);

}  // namespace orvo::transcode
