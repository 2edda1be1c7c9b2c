// Browse filters and sort orders, and the builders that turn them into SQL over items aliased
// i. Every piece of SQL text comes from fixed tables here; request values are only ever bound.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/item_query.h"

namespace orvo::store {

// One browse request's filters; an absent flag or empty list adds no condition. Different
// filters combine with AND, the values of one list with OR.
struct ItemFilter {
  std::string LibraryType;  // "show": media, watched and progress look at the show's episodes
  std::optional<bool> Matched;
  std::optional<bool> Watched;
  std::optional<bool> InProgress;
  std::vector<std::string> Genres;
  std::vector<std::string> ContentRatings;
  std::vector<std::string> Studios;
  std::vector<int64_t> Years;
  std::vector<int64_t> Decades;          // first years of decades
  std::vector<std::string> Resolutions;  // of ResolutionBuckets
  std::vector<std::string> VideoRanges;  // of VideoRangeBuckets
  std::vector<std::string> AudioLanguages;
  std::vector<std::string> SubtitleLanguages;
  std::string Query;        // as typed
  std::string QueryFolded;  // the same in sort-title form
};

// One browse request's ordering.
struct ItemOrder {
  std::string Key;  // a key of SortKeys; any other orders by sort title
  bool Desc = false;
  uint32_t Seed = 0;  // the shuffle of "random"
};

// The place of an item in the seeded shuffle of "random": the id plus the seed through an LCG
// step, halves swapped, another step, all modulo 2^32 (the arithmetic of 32-bit words); ties go
// by id. Inline: a page computes it for every matching id.
inline uint32_t shuffleKey(int64_t id, uint32_t seed) {
  const uint32_t h = (static_cast<uint32_t>(id) + seed) * 1103515245u;
  const uint32_t r = h >> 16 | h << 16;
  return r * 1103515245u + 12345u;
}

// A sort key and whether it sorts descending by default.
struct SortKey {
  std::string_view Key;
  bool DefaultDesc;
};

// The fourteen sort keys with their default directions.
inline constexpr std::array<SortKey, 14> SortKeys = {{{"title", false},
                                                      {"added", true},
                                                      {"year", true},
                                                      {"released", true},
                                                      {"played", true},
                                                      {"playCount", true},
                                                      {"userRating", true},
                                                      {"rating", true},
                                                      {"contentRating", false},
                                                      {"duration", true},
                                                      {"resolution", true},
                                                      {"bitrate", true},
                                                      {"random", false},
                                                      {"lastEpisodeAdded", true}}};

// Resolution bucket names, ascending; video-range bucket names. Facets list them in this order.
inline constexpr std::array<std::string_view, 5> ResolutionBuckets = {"sd", "720p", "1080p", "4k", "8k"};
inline constexpr std::array<std::string_view, 3> VideoRangeBuckets = {"sdr", "hdr", "dv"};

// The condition of every library browse statement, written right after WHERE (starts with a
// blank): live top-level items of the library, the allowed libraries, then the filter.
SqlPart browseWhere(int64_t libraryID, const AllowedLibs& allowed, const ItemFilter* filter,
                    std::string_view principalID);
// Whether the filter's conditions read the principal's user state (watched, in progress).
bool filterReadsUserState(const ItemFilter* filter);
// The filter's conditions, each beginning with " AND ".
SqlPart filterSQL(const ItemFilter* filter, std::string_view principalID);
// The terms after ORDER BY; some refer to the principal's state row joined as st.
SqlPart orderSQL(const ItemOrder& order, std::string_view libraryType, std::string_view principalID);

// An order on a value that few items have (in the principal's own rows st, or a show's kept
// episode value), cut into runs that follow each other: runs of the items with a value in their
// order, and the run of the rest (no row, or no value) by the tie-break alone. Each run is a
// condition after the browse condition and its terms after ORDER BY; a run on state rows is read
// starting from the principal's rows, whose indexes give it in its order.
struct OrderRun {
  bool stateRows = false;
  std::string condition, order;
};
struct SplitOrder {
  // The principal's rows: the table (with principal_id and sort_title columns) and its column of
  // the item's id.
  std::string_view table, itemColumn;
  // Whether the runs on state rows start from the library's items instead: when the principal's
  // rows are mostly of other items.
  bool itemsFirst = false;
  std::vector<OrderRun> runs;
};
// The split of orderSQL's order where the key is a value of the principal's own rows (played,
// user rating and play count; a show's played and play count on its kept row) or a show's kept
// episode value (duration, bit rate, resolution, newest episode); none for any other key.
std::optional<SplitOrder> splitOrder(const ItemOrder& order, std::string_view libraryType);

// The live episodes of the show i: its seasons' children of type episode (FROM follows).
inline constexpr std::string_view showEpisodesSQL =
    "items se JOIN items e ON e.parent_id = se.id"
    " WHERE se.parent_id = i.id AND e.deleted_at IS NULL AND e.metadata_type = 'episode'";

// The condition that ties a media row aliased m to the item i (or to a show's live episodes).
std::string mediaScopeSQL(std::string_view libraryType);
// Resolution lines and bucket name of the media row with the given alias (NULL without height).
std::string resLinesSQL(std::string_view m);
std::string resBucketSQL(std::string_view m);
// The video range ("sdr", "hdr" or "dv") of the stream aliased s of the part aliased p.
std::string videoRangeSQL();

// The text with \, % and _ escaped for LIKE ... ESCAPE '\'.
std::string likeEscape(std::string_view s);

}  // namespace orvo::store
