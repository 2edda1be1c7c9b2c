// What the library walk records: video files, sidecar candidates and per-folder image and NFO
// names, without reading any file's content.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/library_file.h"

namespace orvo::scanner {

// One walked video file. parentDir and grandparentDir are folder base names, each empty when
// that folder is the library location itself or lies above it.
struct FoundFile {
  std::string path;
  std::string parentDir;
  std::string grandparentDir;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  uint64_t dev = 0, ino = 0;  // the file it is, links followed

  // The file as the walk found it: what a later open of its path must reach.
  base::FileStamp Stamp() const { return {size, mtimeNs, dev, ino}; }

  bool operator==(const FoundFile&) const = default;
};

// The deepest folder level below a location that a scan visits; nothing nested deeper is walked.
inline constexpr int maxWalkDepth = 64;

// Every walked folder with the names of the image and NFO files in it, in walk order.
using DirListing = std::unordered_map<std::string, std::vector<std::string>>;

// The record of one walk.
struct WalkResult {
  std::vector<FoundFile> found;          // in walk order
  std::unordered_set<std::string> seen;  // the paths of found
  std::vector<std::string> sidecars;     // subtitle file paths, in walk order
  DirListing listing;
  int64_t filesChecked = 0;  // non-hidden files visited, whatever their type
};

}  // namespace orvo::scanner
