/*
 * Maps the name of an analysis kind to its constant, its preference and the text of its
 * parameters.
 */
#include "analysis/kinds.h"

#include <fmt/format.h>

namespace orvo::analysis {

std::optional<std::string_view> ParseKind(std::string_view name) {
  // Returns the constant's view, not the argument's, so the result outlives the caller's text.
  for (std::string_view k : AllKinds)
    if (k == name) return k;
  return std::nullopt;
}

const prefs::StrPref& ModePref(std::string_view kind) {
  if (kind == KindChapters) return prefs::kGenerateChapterThumbnails;
  if (kind == KindIntro) return prefs::kGenerateIntroMarkers;
  if (kind == KindCredits) return prefs::kGenerateCreditsMarkers;
  return prefs::kGeneratePreviewThumbnails;
}

// Previews, and any unknown kind, give "i=10000;w=320;t=10x10;q=4"; there and for chapters the
// backend name is ignored.
std::string ParamsText(std::string_view kind, std::string_view backendName) {
  if (kind == KindChapters) return fmt::format("w={};off={}", StillWidth, StillOffsetMs);
  if (kind == KindIntro || kind == KindCredits) return fmt::format("backend={}", backendName);
  return fmt::format("i={};w={};t={}x{};q={}", TileIntervalMs, TileWidth, TileCols, TileRows, TileQuality);
}

}  // namespace orvo::analysis
