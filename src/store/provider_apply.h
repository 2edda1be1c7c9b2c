// Provider metadata as the catalogue applies it: one matched movie or show (ProviderApply), and
// a show with its seasons and episodes mapped onto the scanned rows by number.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/item_rows.h"

namespace orvo::store {

// The metadata of one matched item, filled from the provider's answer. Stored NFO fields
// of the item win over these (local_assets.h).
struct ProviderApply {
  std::string GUID;  // canonical GUID (a match; a refresh leaves the item's identity alone)
  std::string ProviderBase;
  double Score = 0;
  std::string Title;
  std::string SortTitle;
  std::optional<int64_t> Year;
  std::string Summary;
  std::string Tagline;
  std::string ContentRating;
  std::vector<std::string> Genres;
  std::string Studio;
  std::string ReleaseDate;  // "YYYY-MM-DD"; "" = unknown
  std::optional<int64_t> RuntimeMs;
  std::vector<ItemRating> Ratings;
  std::map<std::string, std::string> ExternalIDs;  // provider -> id
  std::string MetadataETag;
  std::string ImagesETag;
  bool IfUnmatched = false;
};

// One episode of a season, by its number within the season.
struct ProviderEpisodeApply {
  int64_t Idx = 0;
  std::string GUID;
  std::string Title;
  std::string Summary;
  std::string AirDate;  // "" = unknown
  std::optional<int64_t> Year;
};

// One season of a show, by its number.
struct ProviderSeasonApply {
  int64_t Idx = 0;
  std::string GUID;
  std::string Title;
  std::string Summary;
  std::vector<ProviderEpisodeApply> Episodes;
};

// A show's own metadata and match decision with its seasons and episodes.
struct ProviderShowApply {
  ProviderApply Show;
  std::vector<ProviderSeasonApply> Seasons;
};

// What a show apply found: season number -> season id, (season, episode) -> episode id after
// any merge.
struct ShowApplyResult {
  bool Skipped = false;
  int64_t ShowID = 0;
  std::map<int64_t, int64_t> SeasonIDs;
  std::map<std::pair<int64_t, int64_t>, int64_t> EpisodeIDs;
};

// A matched show whose episodes still carry local GUIDs.
struct MappedShow {
  int64_t ShowID = 0;
  std::string ProviderGUID;
  std::string ProviderBase;
};

}  // namespace orvo::store
