// Stream facts: the decision's view of a part's video, audio and subtitle streams, as the
// catalogue hands them over.
#pragma once

#include <optional>
#include <string>

namespace orvo::decision {

// The Dolby Vision configuration of a video stream.
struct DolbyVision {
  int Profile = 0;
  int Level = 0;
  int BLCompatID = 0;  // base-layer signal compatibility id
  bool RPU = false;
  bool EL = false;
  bool BL = false;

  bool operator==(const DolbyVision&) const = default;
};

struct VideoStream {
  int Index = 0;
  std::string Codec;    // as the prober names it: "h264", "hevc", "av1", "vp9" ...
  std::string Profile;  // "High", "Main 10" ...
  int Level = 0;        // as the prober gives it (H.264: level times ten); 0 = unknown
  int BitDepth = 0;
  int Width = 0, Height = 0;
  int BitrateKbps = 0;                                    // 0 = unknown
  double FrameRate = 0;                                   // 0 = unknown
  std::string ColorTransfer, ColorPrimaries, ColorSpace;  // "smpte2084", "bt2020" ...; empty = unknown
  std::string CodecTag;                                   // sample-entry tag: "avc1", "hvc1", "dvh1" ...
  std::optional<DolbyVision> DV;                          // only for a Dolby Vision stream
  bool HDR10Plus = false;                                 // HDR10+ dynamic metadata was found
  bool HDRMetadata = false;                               // mastering display or content light level was found
  int ProbeVersion = 0;                                   // older probes did not record the transfer

  bool operator==(const VideoStream&) const = default;
};

struct AudioStream {
  int Index = 0;
  std::string Codec;
  int Channels = 0;
  std::string Language;
  bool Default = false;  // the stream carries the default disposition
  int BitrateKbps = 0;
};

struct SubtitleStream {
  int Index = 0;
  std::string Codec;
  std::string Language;
  bool Forced = false;
  bool External = false;  // a sidecar file beside the media
  std::string Path;       // the sidecar file; empty for embedded streams
};

}  // namespace orvo::decision
