// CatalogueReads: the catalogue as the client-facing routes read it: libraries, items and their
// children, pages under browse filters, title search, hubs, next-up cards, playback reads and
// facets. Every item read returns live items only, restricted to the allowed libraries, with the
// principal's state, media tree, genres and ratings.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"
#include "store/allowed_libs.h"
#include "store/store_handle.h"

namespace orvo::store {

// Record types, defined in their topic headers.
struct Library;       // library.h
struct ItemRow;       // item_rows.h
struct PartRow;       // item_rows.h
struct StreamRow;     // item_rows.h
struct ChildPage;     // item_rows.h
struct OnDeckRow;     // item_rows.h
struct ItemFilter;    // browse_filter.h
struct ItemOrder;     // browse_filter.h
struct SplitOrder;    // browse_filter.h
struct PrefixOrder;   // order_prefix.h
struct LetterBucket;  // facets.h
struct Facets;        // facets.h

class CatalogueReads : public virtual StoreHandle {
 public:
  // --- libraries (libraries.cpp) ---
  // Every library, ascending by id, with folders and counts.
  base::Result<std::vector<Library>> Libraries(const base::Context& ctx);
  // Every library, ascending by id, with folders but without the counts, which walk each library.
  base::Result<std::vector<Library>> LibraryFolders(const base::Context& ctx);
  // One library; nullopt when no library has the id.
  base::Result<std::optional<Library>> LibraryByID(const base::Context& ctx, int64_t libraryID);

  // --- items (item_rows.cpp, pages.cpp, search.cpp, hubs.cpp, playback_reads.cpp, facets.cpp) ---
  // One item with its external ids; nullopt when missing, soft-deleted or not allowed.
  base::Result<std::optional<ItemRow>> ItemByID(const base::Context& ctx, std::string_view principalID, int64_t itemID,
                                                const AllowedLibs& allowed);
  // Whether a live item has the id within the allowed libraries (nullopt: all; empty: none).
  // A failed read is an error, never a missing item. (user_state.cpp)
  base::Result<bool> ItemExists(const base::Context& ctx, int64_t itemID, const AllowedLibs& allowedLibraries);
  // The number of top-level items of the library that pass the filter (may be null).
  base::Result<int64_t> CountLibraryItems(const base::Context& ctx, int64_t libraryID, const AllowedLibs& allowed,
                                          std::string_view principalID, const ItemFilter* filter);
  // One page of the library's top-level items under the filter (may be null) and the order.
  base::Result<std::vector<ItemRow>> ListLibraryItems(const base::Context& ctx, std::string_view principalID,
                                                      int64_t libraryID, const AllowedLibs& allowed,
                                                      const ItemFilter* filter, const ItemOrder& order, int64_t offset,
                                                      int64_t limit);
  // The ids of that page, in its order: the selection alone, before the items are read.
  base::Result<std::vector<int64_t>> LibraryPageIDs(const base::Context& ctx, std::string_view principalID,
                                                    int64_t libraryID, const AllowedLibs& allowed,
                                                    const ItemFilter* filter, const ItemOrder& order, int64_t offset,
                                                    int64_t limit);
  // One page of the item's children by index (then id) and their total; limit 0 counts only.
  base::Result<ChildPage> ListChildren(const base::Context& ctx, std::string_view principalID, int64_t parentID,
                                       const AllowedLibs& allowed, bool desc, int64_t offset, int64_t limit);
  // Films and shows whose title has a word beginning with each word of the query, best first.
  base::Result<std::vector<ItemRow>> SearchItems(const base::Context& ctx, std::string_view principalID,
                                                 std::string_view query, const AllowedLibs& allowed, int64_t limit);
  // Items holding the canonical GUID as their own or as their match's, by library then id.
  base::Result<std::vector<ItemRow>> ItemsByCanonicalGUID(const base::Context& ctx, std::string_view principalID,
                                                          std::string_view guid, const AllowedLibs& allowed);
  // The episodes numbered season/episode of the shows that hold the GUID.
  base::Result<std::vector<ItemRow>> EpisodesByShowGUID(const base::Context& ctx, std::string_view principalID,
                                                        std::string_view showGUID, int64_t season, int64_t episode,
                                                        const AllowedLibs& allowed);
  // The hub "recently-added": top-level items by their newest live episode or their own time.
  base::Result<std::vector<ItemRow>> HubItems(const base::Context& ctx, std::string_view principalID,
                                              std::string_view hub, const AllowedLibs& allowed, int64_t limit);
  // Per show the episode to resume or the next to watch, and unfinished films; newest first.
  base::Result<std::vector<OnDeckRow>> ContinueWatching(const base::Context& ctx, std::string_view principalID,
                                                        const AllowedLibs& allowed, int64_t cutoff, int64_t limit);
  // The next-up card of a show or (season = true) a season; no library check (callers read the
  // show or season with ItemByID first).
  base::Result<std::optional<OnDeckRow>> NextUpFor(const base::Context& ctx, std::string_view principalID,
                                                   int64_t itemID, bool season);
  // The part's file when its item is live and allowed (no streams).
  base::Result<std::optional<PartRow>> PartForPlayback(const base::Context& ctx, int64_t partID,
                                                       const AllowedLibs& allowed);
  // One subtitle stream of a part by stream index (callers found the part first).
  base::Result<std::optional<StreamRow>> SubtitleStreamForPart(const base::Context& ctx, int64_t partID,
                                                               int64_t streamIndex);
  // Item counts per first letter of the sort title under the filter: 28 buckets "#", a-z, "~".
  base::Result<std::vector<LetterBucket>> LetterBuckets(const base::Context& ctx, int64_t libraryID,
                                                        const AllowedLibs& allowed, std::string_view principalID,
                                                        const ItemFilter* filter);
  // The library's filter values with their item counts, and its unmatched and unplayed counts.
  base::Result<Facets> LibraryFacets(const base::Context& ctx, int64_t libraryID, std::string_view libraryType,
                                     const AllowedLibs& allowed, std::string_view principalID);
  // Brings the counts kept for every library's facets (and the totals and letters they answer)
  // up to the committed catalogue, counting the libraries never counted: run at the start and
  // after writes, so that the first browse read after either finds them ready.
  base::Result<void> PrepareBrowse(const base::Context& ctx);

 private:
  // Libraries or LibraryFolders.
  base::Result<std::vector<Library>> libraries(const base::Context& ctx, bool withCounts);
  // Reads the ids of an order from an offset on, at most a limit of them (negative: no limit).
  using PrefixReader = std::function<base::Result<std::vector<int64_t>>(int64_t offset, int64_t limit)>;
  // A deep page of the order named by key, from a kept prefix of its ids that read gives and
  // that follows writes to order.
  base::Result<std::vector<int64_t>> keptPrefixIDs(const base::Context& ctx, const std::string& key,
                                                   const PrefixOrder& order, int64_t offset, int64_t limit,
                                                   const PrefixReader& read);
  // A page of the ids idSQL matches in the seeded shuffle of "random".
  base::Result<std::vector<int64_t>> shuffledIDs(const base::Context& ctx, const std::string& idSQL,
                                                 const db::Values& values, bool userState, uint32_t seed,
                                                 int64_t offset, int64_t limit);
  // A page of the ids of the items that the browse condition where matches (values: the
  // principal id, then where's) in a split order on the principal's state.
  base::Result<std::vector<int64_t>> splitIDs(const base::Context& ctx, const std::string& where,
                                              const db::Values& values, const SplitOrder& order, int64_t offset,
                                              int64_t limit);
};

}  // namespace orvo::store
