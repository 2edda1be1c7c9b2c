// The playback decision: for one part, one client profile and the client's constraints, how the
// video, the audio and the subtitle reach the player ("directplay", "copy" into HLS or
// "transcode"; subtitles "none", "embed", "sidecar" or "burn"), why, and the plan of the HLS
// session when the file cannot be played as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "decision/profile.h"
#include "decision/range.h"
#include "decision/streams.h"

namespace orvo::decision {

// Facts of the part.
struct Source {
  std::string Container;             // the prober's name: "mov", "matroska", "mpegts", "avi" ...
  int64_t DurationMs = 0;            // for the caller
  int BitrateKbps = 0;               // the whole file; 0 = unknown
  std::optional<VideoStream> Video;  // the first video stream that is not an attached picture
  std::vector<AudioStream> Audio;
  std::vector<SubtitleStream> Subtitles;  // embedded and sidecar, in stream order
};

// What the client asked for.
struct Constraints {
  int MaxBitrateKbps = 0;            // 0 = none
  int MaxResolution = 0;             // highest picture height in lines; 0 = none
  std::optional<bool> DirectPlay;    // false: the client refuses direct play
  std::optional<bool> DirectStream;  // false: the client refuses a remux
  bool DecodeFailed = false;         // the client failed to decode this part's video before
  std::optional<int> AudioStreamIndex;
  std::optional<int> SubtitleStreamIndex;  // none: no subtitle
  std::string SubtitleMode;                // "burn", "embed", "sidecar" or empty
  std::string Protocol;                    // "http" or "hls", for the caller
};

// What the server allows and its transcoder can do.
struct Options {
  bool DisableVideo = false;     // video transcoding is forbidden
  bool ToneMap = false;          // tone mapping is wanted and possible
  std::string ToneMapAlgorithm;  // empty: "hable"
  bool TextBurn = false;         // text subtitles can be burned in
  int MaxHeight = 0;             // cap on transcoded height; 0 = none
  StripCaps Strip;
  bool ToneMapDoVi = false;  // Dolby Vision without a compatible base layer can be tone mapped
};

struct DecisionInput {
  decision::Source Source;
  decision::Constraints Constraints;
  decision::Options Options;
};

struct Verdict {
  std::string Video;                 // "directplay", "copy" or "transcode"
  std::string Audio;                 // the same words
  std::string Subtitle;              // "none", "embed", "sidecar" or "burn"
  std::vector<std::string> Reasons;  // dotted codes, each once, in the order they arose

  bool operator==(const Verdict&) const = default;
};

// What an HLS session does. Target and tone-map fields stay zero for a copied stream; the source
// facts stay empty without a video stream.
struct Plan {
  int VideoStreamIndex = -1;
  int AudioStreamIndex = -1;
  int SubtitleStreamIndex = -1;  // the subtitle burned in; -1 for none
  int SubtitleRelIndex = 0;      // its place among the embedded subtitles; -1 for a sidecar file
  std::string SubtitleCodec;
  std::string SubtitleExternalPath;
  std::string SubtitleCharenc;            // the burnt-in file's character set for the filter, when not UTF-8
  std::string VideoCodec;                 // "copy" or the target codec
  int TargetWidth = 0, TargetHeight = 0;  // 0 and 0: the source size
  int TargetBitrateKbps = 0;
  std::string TargetLevel;  // "3.0", "3.1", "4.0", "4.2" or "5.1"
  double FrameRate = 0;
  bool ToneMap = false;
  std::string ToneMapAlgorithm;
  std::string AudioCodec;  // "copy" or the target codec
  int AudioChannels = 0;
  int AudioBitrateKbps = 0;
  std::string SourceAudioCodec;
  int64_t AudioEndMs = 0;  // where the source audio ends; 0 = no such end
  int SegmentSeconds = 6;
  std::string VideoCodecTag;  // RFC 6381 codec strings of the output
  std::string AudioCodecTag;
  int SourceWidth = 0, SourceHeight = 0;
  int SourceBitrateKbps = 0;
  std::string SourceVideoCodec, SourceVideoProfile;
  int SourceBitDepth = 0;
  std::string SourceColorTransfer, SourceColorPrimaries, SourceColorSpace;
  std::string SourceVideoRange;
  std::optional<DolbyVision> SourceDoVi;
  std::string OutputRange;  // "SDR", "PQ" or "HLG"
  std::string DoViSignal;   // "native", "compat" or empty: how a copied Dolby Vision stream is announced
  bool StripDoVi = false;
  bool StripHDR10Plus = false;
  std::string SupplementalCodecs;  // the HLS SUPPLEMENTAL-CODECS value; empty when none

  bool operator==(const Plan&) const = default;
};

struct Decision {
  decision::Verdict Verdict;
  std::optional<decision::Plan> Plan;  // none: direct play, or a video transcode the server forbids
};

// Decides one playback. Pure: no input, output or state; every missing fact has a rule.
Decision Decide(const Profile& profile, const DecisionInput& input);

}  // namespace orvo::decision
