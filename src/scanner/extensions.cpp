/*
 * Sorts a file by its extension into video, artwork or NFO, or subtitle; the comparison is exact,
 * so the caller must pass lower case with the dot, and "mkv" or ".MKV" matches nothing.
 */
#include "scanner/extensions.h"

#include <array>
#include <utility>

namespace orvo::scanner {

bool IsVideoExt(std::string_view ext) {
  return ext == ".mp4" || ext == ".m4v" || ext == ".mov" || ext == ".mkv" || ext == ".avi";
}

bool IsImageOrNfoExt(std::string_view ext) {
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".tbn" || ext == ".webp" || ext == ".nfo";
}

std::string_view SubtitleCodec(std::string_view ext) {
  // The views point at string literals, so a returned codec name stays valid for the whole
  // program.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTable{{
      {".srt", "subrip"},
      {".ass", "ass"},
      {".ssa", "ssa"},
      {".vtt", "webvtt"},
      {".sup", "hdmv_pgs_subtitle"},
      {".idx", "dvd_subtitle"},
      {".sub", "microdvd"},
      {".smi", "sami"},
  }};
  for (const auto& [e, codec] : kTable) {
    if (e == ext) return codec;
  }
  return {};
}

}  // namespace orvo::scanner
