// Client capability profiles: what one kind of player plays straight from the file, the limits
// per codec, the subtitles it draws itself, the audio it takes unchanged inside HLS and what the
// server produces when it transcodes; and the questions the decision asks of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "decision/range.h"
#include "decision/streams.h"

namespace orvo::decision {

// A combination the client plays straight from the file: a video and an audio codec of the same
// combination in one of its containers.
struct DirectPlayCombo {
  std::vector<std::string> Containers;
  std::vector<std::string> Video;
  std::vector<std::string> Audio;
};

// Limits of one codec (0 or empty: no limit). Level, bit depth, height and channels apply to
// streams whose codec is exactly Codec; ranges and tags ignore letter case.
struct CodecLimit {
  std::string Codec;
  int MaxLevel = 0;  // as the prober gives levels (H.264: level times ten)
  int MaxBitDepth = 0;
  int MaxChannels = 0;
  int MaxHeight = 0;
  std::vector<std::string> VideoRanges;
  std::vector<std::string> Tags;
};

struct SubtitleSupport {
  std::vector<std::string> Text;
  std::vector<std::string> Image;
};

// What to produce when transcoding; the decision applies the defaults ("h264", "aac") and caps.
struct TranscodeTargets {
  std::string Video;
  int MaxLevel = 0;  // level times ten; 0 = none
  std::string Audio;
  int MaxAudioChannels = 0;  // 0 = none
};

struct VideoSupport {
  bool Decodable = true;
  std::vector<std::string> Reasons;
};

// Whether the client accepts a stream's range, and what must be stripped from a copy for that.
struct RangeAllowance {
  bool Allowed = false;
  bool StripDoVi = false;
  bool StripHDR10Plus = false;

  bool operator==(const RangeAllowance&) const = default;
};

struct Profile {
  std::string ID;
  std::string Name;
  std::vector<DirectPlayCombo> DirectPlay;
  std::vector<CodecLimit> CodecLimits;
  SubtitleSupport Subtitles;
  std::vector<std::string> HlsAudioCopy;
  decision::TranscodeTargets TranscodeTargets;

  // Some combination lists the codec, and the stream stays within every limit of its codec.
  // Without a video stream: decodable.
  VideoSupport VideoDecodable(const VideoStream* video) const;
  bool AudioDecodable(std::string_view codec) const;
  bool WithinAudioLimits(std::string_view codec, int channels) const;
  // One combination holds the container, the video codec and the audio codec together (an
  // absent stream matches any combination).
  bool DirectPlayCombination(std::string_view container, const VideoStream* video, const AudioStream* audio) const;
  bool AudioCopyableInHLS(std::string_view codec) const;
  bool RendersSubtitle(std::string_view codec) const;

  // Range and tag questions (range_rules.cpp).
  // The ranges of the first limit of the codec that lists any, else the default list.
  const std::vector<std::string>& VideoRanges(std::string_view codec) const;
  bool ListsRange(std::string_view codec, std::string_view range) const;
  RangeAllowance RangeVerdict(std::string_view codec, std::string_view range, std::string_view signal,
                              const StripCaps& caps) const;
  // An empty tag is allowed; otherwise the first limit of the codec that lists tags decides.
  bool TagAllowed(std::string_view codec, std::string_view tag) const;
};

// The container name as profiles compare it: trimmed, lower case, aliases folded
// ("mp4" -> "mov", "mkv" -> "matroska", "ts" -> "mpegts" ...).
std::string normalizeContainer(std::string_view name);

// Whether the list holds the name, ignoring letter case (how profiles compare codec, range and
// tag names).
bool holdsFold(const std::vector<std::string>& list, std::string_view name);

}  // namespace orvo::decision
