// MetadataStore: the metadata side of the catalogue: local assets and NFO fields, match
// decisions by GUID (with merges), provider metadata for films and shows, and the refresh queue.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"
#include "store/store_handle.h"

namespace orvo::store {

// Record types, defined in their topic headers.
struct LocalFields;        // local_assets.h
struct LocalAsset;         // local_assets.h
struct PartTree;           // local_assets.h
struct MatchableItem;      // guid_apply.h
struct GuidApply;          // guid_apply.h
struct ApplyResult;        // guid_apply.h
struct ProviderApply;      // provider_apply.h
struct ProviderShowApply;  // provider_apply.h
struct ShowApplyResult;    // provider_apply.h
struct MappedShow;         // provider_apply.h
struct RefreshJob;         // refresh_queue.h

class MetadataStore : public virtual StoreHandle {
 public:
  // --- local assets and NFO fields (local_assets.cpp) ---
  // Live items' parts of the library, by path, with their place in the item tree.
  base::Result<std::map<std::string, PartTree>> PartsWithHierarchy(const base::Context& ctx, int64_t libraryID);
  // The same for the parts of the item, its children and grandchildren.
  base::Result<std::map<std::string, PartTree>> PartsByItemSubtree(const base::Context& ctx, int64_t itemID);
  // Provenance rows of the library's items (deleted ones too), by item and kind.
  base::Result<std::map<int64_t, std::map<std::string, LocalAsset>>> LocalAssetsByLibrary(const base::Context& ctx,
                                                                                          int64_t libraryID);
  // The kinds of the item's provenance rows.
  base::Result<std::set<std::string>> LocalAssetKindsOf(const base::Context& ctx, int64_t itemID);
  // Whether a stream of the item's media is an attached picture (embedded cover art).
  base::Result<bool> ItemHasEmbeddedArt(const base::Context& ctx, int64_t itemID);
  // Inserts or overwrites the item's provenance row of the asset's kind.
  base::Result<void> UpsertLocalAssetTx(const base::Context& ctx, db::Tx& tx, const LocalAsset& asset);
  base::Result<void> DeleteLocalAssetTx(const base::Context& ctx, db::Tx& tx, int64_t itemID, std::string_view kind);
  // Stamps the item's updated_at.
  base::Result<void> TouchItemTx(const base::Context& ctx, db::Tx& tx, int64_t itemID);
  // Deletes the item's match state: unmatched, out of the refresh queue.
  base::Result<void> ResetItemMetadataStateTx(const base::Context& ctx, db::Tx& tx, int64_t itemID);
  // Writes an NFO's present fields, external ids and (when listed) genres onto the item.
  base::Result<void> ApplyLocalFieldsTx(const base::Context& ctx, db::Tx& tx, int64_t itemID,
                                        const std::optional<LocalFields>& fields);

  // --- matchable items and GUID apply (guid_apply.cpp, merge.cpp) ---
  // The library's live, unmatched films and shows by id, with external ids and first part path.
  base::Result<std::vector<MatchableItem>> MatchableItems(const base::Context& ctx, int64_t libraryID);
  // One live film or show, matched or not; nullopt when there is none.
  base::Result<std::optional<MatchableItem>> MatchableItemByID(const base::Context& ctx, int64_t itemID);
  // The item's canonical GUID from its match state; "" when unmatched.
  base::Result<std::string> ItemProviderGUID(const base::Context& ctx, int64_t itemID);
  // Records a match decision; a same-library holder of the GUID absorbs the item (ErrNoRows
  // for an unknown item, ErrEmptyGUID without a GUID).
  base::Result<ApplyResult> ApplyProviderGuid(const base::Context& ctx, int64_t itemID, const GuidApply& g);
  // Deletes the item's match state.
  base::Result<void> ResetItemMetadataState(const base::Context& ctx, int64_t itemID);

  // --- provider metadata apply (provider_apply.cpp) ---
  // Writes a refreshed movie's metadata (its NFO fields win) and takes it out of the queue.
  base::Result<void> ApplyProviderMetadata(const base::Context& ctx, int64_t itemID, const ProviderApply& rec);
  // A chosen match with its metadata in one step (may merge like ApplyProviderGuid).
  base::Result<ApplyResult> ApplyProviderMatch(const base::Context& ctx, int64_t itemID, const ProviderApply& rec);

  // --- refresh queue (refresh_queue.cpp) ---
  // Up to limit due entries, person-requested first, then by match time; with libraryID > 0
  // only that library's and person-requested ones; inFlight ids excluded. Writes nothing.
  base::Result<std::vector<RefreshJob>> NextRefreshItems(const base::Context& ctx, int64_t nowMs, int limit,
                                                         const std::vector<int64_t>& inFlight, int64_t libraryID);
  base::Result<bool> HasDueRefresh(const base::Context& ctx, int64_t libraryID, int64_t nowMs);
  // Queues a matched item now with at least the priority; false when it has no match state.
  base::Result<bool> RequestRefresh(const base::Context& ctx, int64_t itemID, int64_t priority);
  // Queues every live matched item of the library; answers how many.
  base::Result<int64_t> RequestLibraryRefresh(const base::Context& ctx, int64_t libraryID);
  // Re-queues up to limit of the oldest fetched, unqueued entries fetched before cutoffMs;
  // answers the count per library.
  base::Result<std::map<int64_t, int64_t>> ResetStaleMetadataState(const base::Context& ctx, int64_t cutoffMs,
                                                                   int limit);
  // Records a failed fetch (attempts so far, earliest retry); the entry stays queued.
  base::Result<void> RefreshFailed(const base::Context& ctx, int64_t itemID, int64_t attempts, int64_t afterMs);
  base::Result<void> ClearRefresh(const base::Context& ctx, int64_t itemID);
  // Dequeues the item only when a person asked for it; answers whether it did.
  base::Result<bool> ClearRequestedRefresh(const base::Context& ctx, int64_t itemID);
  // Dequeues every queued entry of the library (deleted items too); answers how many.
  base::Result<int64_t> ClearLibraryRefresh(const base::Context& ctx, int64_t libraryID);
  // Queued live items per library (back-off and every item type included).
  base::Result<std::map<int64_t, int64_t>> PendingRefreshCounts(const base::Context& ctx);
  base::Result<bool> RefreshPending(const base::Context& ctx, int64_t itemID);

  // --- show match apply (show_apply.cpp) ---
  // Writes a show's match and metadata and hands them to its seasons and episodes by number.
  base::Result<ShowApplyResult> ApplyProviderShowMatch(const base::Context& ctx, int64_t showID,
                                                       const ProviderShowApply& rec);
  // The parent's live numbered children: index -> id.
  base::Result<std::map<int64_t, int64_t>> ChildIndexes(const base::Context& ctx, int64_t parentID);
  // The library's matched live shows with a live episode that still has a local GUID.
  base::Result<std::vector<MappedShow>> ShowsNeedingChildMap(const base::Context& ctx, int64_t libraryID);
};

}  // namespace orvo::store
