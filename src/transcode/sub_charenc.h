// The character set of a subtitle file, as ffmpeg's "-sub_charenc" names it.
#pragma once

#include <string>

namespace orvo::transcode {

// "UTF-16LE" or "UTF-16BE" by byte-order mark, "cp1252" when the first 512 KiB are not valid
// UTF-8, else empty (UTF-8; also when the file cannot be read).
std::string DetectSubCharenc(const std::string& path);

}  // namespace orvo::transcode
