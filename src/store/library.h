// Library records: the read form, its settings object and the inputs of creation and update.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvo::store {

// A folder path that is already a location of some library, or lies inside or around one.
inline constexpr base::Sentinel ErrLocationTaken{"location already belongs to a library"};

// One library's settings, stored as a JSON object in libraries.settings.
struct LibrarySettings {
  std::string Visibility;  // "default", "excludeHome" or "excludeHomeSearch"
  bool UseOriginalTitles = false;
  std::string EpisodeSorting;          // "oldest" or "newest"
  std::optional<bool> UseLocalAssets;  // absent reads as on
  std::optional<bool> ReadNfo;         // absent reads as on

  // Whether the scanner imports artwork found beside the media.
  bool LocalAssetsEnabled() const { return UseLocalAssets.value_or(true); }
  // Whether the scanner reads NFO files found beside the media.
  bool NfoEnabled() const { return ReadNfo.value_or(true); }
  // A copy with every default filled in; present values stay as they are.
  LibrarySettings Normalize() const;
  // Checks the two text settings; empty values pass (normalisation fills them).
  base::Result<void> Validate() const;

  bool operator==(const LibrarySettings&) const = default;
};

// The stored JSON form of settings, after normalisation (all five keys in their fixed order).
std::string encodeSettings(const LibrarySettings& s);
// Decodes stored settings; a field that does not decode keeps its default. Always normalised.
LibrarySettings parseSettings(std::string_view text);
// The stored JSON form of a provider chain (a JSON array of strings).
std::string encodeChain(const std::vector<std::string>& chain);
// Decodes a stored provider chain; anything but an array of strings gives an empty chain.
std::vector<std::string> parseChain(std::string_view text);

// One library as read.
struct Library {
  int64_t ID = 0;
  std::string Type;  // "movie" or "show"
  std::string Title;
  std::string Language;
  std::vector<std::string> Locations;  // in the order they were added
  int64_t ItemCount = 0;               // live top-level items
  int64_t UnmatchedCount = 0;          // of those, the ones without match state
  std::vector<std::string> ProviderChain;
  LibrarySettings Settings;
};

// The input of CreateLibrary.
struct CreateLibraryParams {
  std::string Type;
  std::string Title;
  std::string Language;  // empty: "en-US"
  std::vector<std::string> Locations;
  std::vector<std::string> ProviderChain;
  LibrarySettings Settings;
};

// A partial change of a library; an absent field leaves its column unchanged.
struct LibraryUpdate {
  std::optional<std::string> Title;
  std::optional<std::string> Language;
  std::optional<std::vector<std::string>> ProviderChain;  // a present empty list stores "[]"
  std::optional<LibrarySettings> Settings;                // replaced as a whole
};

// The outcome of DeleteLibrary: the removed item ids, and whether the library existed.
struct DeletedLibrary {
  std::vector<int64_t> ItemIDs;
  bool Found = false;
};

}  // namespace orvo::store
