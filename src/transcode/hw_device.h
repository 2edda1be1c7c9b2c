// Hardware video devices: the per-kind recipe of ffmpeg names, the device record, the verified
// list, and the builders that turn a device into ffmpeg arguments. Pure data and functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvo::transcode {

// A device kind: "videotoolbox", "vaapi", "qsv" or "nvenc".
using HWKind = std::string;

// What ffmpeg calls each piece for one kind; an empty name means the kind has none.
struct Recipe {
  std::string_view kind;
  std::string_view hwaccel;
  std::string_view hwFrames;
  std::string_view encoder;
  std::string_view hevcEncoder;
  std::string_view scaleFilter;
  std::string_view tonemapFilter;
  std::string_view overlayFilter;
};

// The recipe of a kind; null for a kind outside the table.
const Recipe* vendorRecipe(std::string_view kind);

// One hardware device, verified or still a candidate.
struct Device {
  std::string ID;  // "qsv:" or "vaapi:" + node path, "nvenc:" + GPU index, or "videotoolbox"
  HWKind Kind;
  std::string Label;  // driver or vendor name and node, NVIDIA model, "Apple VideoToolbox"
  std::string Path;   // render node path, GPU index for "nvenc", empty for "videotoolbox"
  bool H264 = false;  // the H.264 test encode worked
  bool HEVC = false;
  bool Decode = false;      // H.264 clip decoded on the device
  bool DecodeHEVC = false;  // HDR10 HEVC clip decoded on the device
  bool Scale = false;       // decode, scale on the device and encode worked
  bool ToneMap = false;     // decode, tone map on the device and encode worked
  bool Overlay = false;     // the kind's overlay filter exists (not tested)

  bool operator==(const Device&) const = default;
};

// How many of Decode, Scale and ToneMap hold (0 to 3).
int score(const Device& d);
// "videotoolbox" 0, "qsv" 1, "nvenc" 2, any other 3: lower sorts first.
int kindRank(std::string_view kind);

// The verified devices, best first; fixed after start-up.
struct HWCaps {
  std::vector<Device> Devices;
  // The first device; null when the list is empty.
  const Device* Auto() const;
  // The device whose ID equals id exactly; null when none does.
  const Device* ByID(std::string_view id) const;
};

// Device initialisation arguments.
std::vector<std::string> hwGlobalArgs(const Device& d);
// Hardware decoding; onDevice keeps decoded frames in device memory.
std::vector<std::string> hwDecodeArgs(const Device& d, bool onDevice);
// The H.264 encoder at kbps; pixFmt adds the input pixel format (frames from system memory).
std::vector<std::string> hwEncoderArgs(const Device& d, int kbps, bool pixFmt);
// The filter chain that keeps frames on the device, as one argument; the size is left out
// unless both width and height are above 0. Only "nvenc" uses the algorithm ("hable" when empty).
std::string hwFullGraph(const Device& d, int width, int height, bool toneMap, std::string_view algorithm);

}  // namespace orvo::transcode
