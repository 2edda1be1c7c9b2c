// The file types a library walk tells apart, by lower-case extension (with its dot).
#pragma once

#include <string_view>

namespace orvo::scanner {

// ".mp4", ".m4v", ".mov", ".mkv", ".avi".
bool IsVideoExt(std::string_view ext);

// Images and NFO files that local artwork and NFO import reads.
bool IsImageOrNfoExt(std::string_view ext);

// The codec stored for a sidecar subtitle file of this extension; empty when the extension is
// no subtitle type.
std::string_view SubtitleCodec(std::string_view ext);

}  // namespace orvo::scanner
