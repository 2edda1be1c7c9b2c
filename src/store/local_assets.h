// Local artwork and NFO files beside the media: their provenance rows, the item fields an NFO
// sets (which win over every provider apply), and the part-to-tree maps the asset stage uses.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvo::store {

// The item fields one NFO file sets; absent (or empty list/map) means the file does not set it.
// Stored as JSON in the "fields" column of the item's "nfo" provenance row.
struct LocalFields {
  std::optional<std::string> Title;
  std::optional<std::string> SortTitle;  // written only together with Title
  std::optional<int64_t> Year;
  std::optional<std::string> Summary;
  std::optional<std::string> Tagline;
  std::optional<std::string> ContentRating;
  std::optional<std::string> AirDate;
  std::optional<std::string> Studio;
  std::optional<std::string> ReleaseDate;
  std::vector<std::string> Genres;
  std::map<std::string, std::string> ExternalIDs;  // provider -> id

  // Whether both records name the same external ids (a missing key reads as ""); a null
  // other counts as a record without ids.
  bool SameIDs(const LocalFields* other) const;

  bool operator==(const LocalFields&) const = default;
};

// The JSON text of the fields (keys left out when absent or empty).
std::string EncodeLocalFields(const LocalFields& f);
// The fields of stored JSON text; nullopt for text that does not decode.
std::optional<LocalFields> DecodeLocalFields(std::string_view text);

// One provenance row of item_local_assets.
struct LocalAsset {
  int64_t ItemID = 0;
  std::string Kind;  // "poster", "backdrop", "thumb" or "nfo"
  std::string SourcePath;
  int64_t SourceSize = 0;
  int64_t SourceMtimeNs = 0;
  std::optional<LocalFields> Fields;  // "nfo" only
};

// One part with its place in the item tree.
struct PartTree {
  int64_t PartID = 0;
  int64_t ItemID = 0;  // the item that owns the part's media
  std::string MetadataType;
  std::optional<int64_t> Idx;        // an episode's number
  int64_t ParentID = 0;              // 0 when none
  std::optional<int64_t> ParentIdx;  // the season's number
  int64_t GrandparentID = 0;         // the show; 0 when none
};

using PartTrees = std::map<std::string, PartTree>;                               // by part path
using LocalAssetsByItem = std::map<int64_t, std::map<std::string, LocalAsset>>;  // item -> kind -> row
using LocalAssetKinds = std::set<std::string>;

}  // namespace orvo::store
