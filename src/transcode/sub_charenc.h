// The character set of a subtitle file, as ffmpeg's "-sub_charenc" names it.
#pragma once

#include <string>
#include <string_view>

namespace orvo::transcode {

// "UTF-16LE" or "UTF-16BE" by byte-order mark, "cp1252" when the first 512 KiB are not valid
// UTF-8, else empty (UTF-8; also when the file cannot be read).
std::string DetectSubCharenc(const std::string& path);

// The character set to name to ffmpeg for a subtitle file, from what DetectSubCharenc found:
// none for UTF-16, whose byte-order mark ffmpeg follows by itself; naming it as well would have
// the already decoded text recoded a second time.
std::string charencForFFmpeg(std::string_view detected);

}  // namespace orvo::transcode
