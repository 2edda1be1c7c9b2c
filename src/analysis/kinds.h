// The four kinds of media analysis, their preferences and parameters.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "prefs/keys.h"

namespace orvo::analysis {

inline constexpr std::string_view KindChapters = "chapters";
inline constexpr std::string_view KindIntro = "intro";
inline constexpr std::string_view KindCredits = "credits";
inline constexpr std::string_view KindPreviews = "previews";

// Every kind, in the order every loop over kinds follows.
inline constexpr std::array<std::string_view, 4> AllKinds{KindChapters, KindIntro, KindCredits, KindPreviews};

// The kind of that exact name.
std::optional<std::string_view> ParseKind(std::string_view name);

// The preference that governs the kind (generatePreviewThumbnails for any unknown text). It
// holds "never" (the default), "scheduled" or "scheduledAndOnAdd".
const prefs::StrPref& ModePref(std::string_view kind);

// The ledger version of every kind's results.
inline constexpr int Version = 1;

// Fixed parameters of the chapter-still and preview-sheet jobs.
inline constexpr int StillWidth = 480;
inline constexpr int64_t StillOffsetMs = 2000;
inline constexpr int64_t TileIntervalMs = 10000;
inline constexpr int TileWidth = 320;
inline constexpr int TileCols = 10;
inline constexpr int TileRows = 10;
inline constexpr int TileQuality = 4;

// The parameters text of a kind; intro and credits name the fingerprint backend.
std::string ParamsText(std::string_view kind, std::string_view backendName);

}  // namespace orvo::analysis
