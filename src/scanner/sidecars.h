// Sidecar subtitles: which subtitle files beside (or in a "Subs" folder next to) the videos
// belong to which video, with the language, flags and title their names carry.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/subtitle_rows.h"

namespace orvo::scanner {

// Folder path to the paths of the video files in it.
using VideoFolders = std::unordered_map<std::string, std::vector<std::string>>;

// Each video's sidecars sorted by path, and the subtitle paths no video took, in input order.
struct SidecarAssociation {
  std::unordered_map<std::string, std::vector<store::ExternalSubtitle>> byVideo;
  std::vector<std::string> unmatched;
};

// Ties each subtitle file to at most one video; a ".sub" beside an ".idx" of the same name is
// the data half of that pair and produces nothing.
SidecarAssociation associateSidecars(const VideoFolders& videos, const std::vector<std::string>& subtitles);

// The video of one folder that a subtitle belongs to (empty when none), and the part of the
// subtitle's name left for its tokens. With a hint (the folder name of Subs/<video>/x.srt) only
// the video of that name matches.
std::pair<std::string, std::string> matchVideo(const std::vector<std::string>& videos, std::string_view subtitle,
                                               std::string_view hint);

// Language, title and the forced, default and hearing-impaired flags from a subtitle name's
// remaining tokens ("en.forced", "English.SDH", "en.Commentary"); Path and Codec stay empty.
store::ExternalSubtitle parseSubtitleTokens(std::string_view rest);

}  // namespace orvo::scanner
