// The transcoder's capability report and its JSON form for the administration pages.
#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <vector>

#include "transcode/hw_device.h"
#include "transcode/temp_dir.h"

namespace orvo::transcode {

// The device a new session would use now.
struct ActiveHW {
  std::string DeviceID;
  std::string Label;
  std::string Encoder;  // the H.264 encoder when hardware encoding is on; else empty
  bool Decode = false;
  bool ToneMap = false;
};

struct Capabilities {
  std::string FFmpegVersion;
  std::string FFmpegPath;
  std::vector<Device> Devices;  // best first
  std::optional<ActiveHW> Active;
  bool ToneMapping = false;
  std::string ToneMapMode;  // "software", "hardware" or empty
  std::vector<std::string> ToneMapAlgorithms;
  bool SubtitleBurnIn = false;
  transcode::TempDirStatus TempDir;
  bool DoViStrip = false;
  bool HDR10PlusStrip = false;
  bool DoViToneMap = false;
};

// The encoders a verified device offers: its H.264 encoder, then its HEVC encoder, each when
// its test encode worked.
std::vector<std::string> RecipeEncoders(const Device& d);

// A folder's status as the administration API writes it (the transcode folder here, the backup
// folder in the task list): default and effective always, the rest when set.
boost::json::object FolderStatusJSON(const base::FolderStatus& t);

// The report as the administration API writes it.
boost::json::object CapabilitiesJSON(const Capabilities& c);

}  // namespace orvo::transcode
