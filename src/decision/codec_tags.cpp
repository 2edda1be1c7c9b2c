/*
 * Builds the codec strings that tell a player what a stream holds before it is fetched. The
 * functions are pure mappings without shared state: a few facts of the stream go in, and a fixed
 * or formatted string comes out.
 */
#include "decision/codec_tags.h"

#include <fmt/format.h>

namespace orvo::decision {

std::string VideoTag(std::string_view codec, std::string_view profile, int level, int bitDepth) {
  if (codec == "av1") return bitDepth >= 10 ? "av01.0.08M.10" : "av01.0.08M.08";
  if (codec == "vp9") return bitDepth >= 10 ? "vp09.02.10.10.01.09.16.09.01" : "vp09.00.10.08";
  // An unknown H.264 level is announced as 4.1.
  if (level <= 0) level = 41;
  if (codec == "h264") {
    std::string_view profileByte = profile == "High"      ? "64"
                                   : profile == "Main"    ? "4d"
                                   : profile == "High 10" ? "6e"
                                                          : "42";
    // The level is ten times its number and is written in hex: 51 for level 5.1 becomes "33", so
    // High gives "avc1.640033".
    return fmt::format("avc1.{}00{:02x}", profileByte, level);
  }
  if (codec == "hevc") {
    // HEVC levels are written times 30; a level below 30 is taken as the plain level number.
    if (level < 30) level *= 30;
    // A substring search, so longer profile names that contain "Main 10" match too.
    bool main10 = profile.find("Main 10") != std::string_view::npos;
    return fmt::format("{}.L{}.B0", main10 ? "hvc1.2.4" : "hvc1.1.6", level);
  }
  return std::string(codec);
}

std::string DoViTag(std::string_view codec, int dvProfile, int dvLevel) {
  return fmt::format("{}.{:02d}.{:02d}", codec == "av1" ? "dav1" : "dvh1", dvProfile, dvLevel);
}

// Plain "DOVI" also gives an empty string, as it has no compatible base layer to name.
std::string DoViBrand(std::string_view range) {
  if (range == "DOVIWithHLG") return "db4h";
  if (range == "DOVIWithHDR10" || range == "DOVIWithHDR10Plus") return "db1p";
  return "";
}

std::string AudioTag(std::string_view codec) {
  if (codec == "aac") return "mp4a.40.2";
  if (codec == "ac3") return "ac-3";
  if (codec == "mp3") return "mp4a.40.34";
  if (codec == "eac3") return "ec-3";
  if (codec == "flac") return "fLaC";
  if (codec == "opus") return "Opus";
  return "";
}

}  // namespace orvo::decision
