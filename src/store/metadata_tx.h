// Writers shared by the match, metadata and show applies and the NFO apply (internal to the
// store). Each runs inside the caller's open write transaction and never commits or rolls back.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/db.h"
#include "store/guid_apply.h"
#include "store/local_assets.h"
#include "store/provider_apply.h"

namespace orvo::store {

// --- local fields (local_assets.cpp) ---
// The item's stored NFO fields; nullopt when there are none or they do not decode.
base::Result<std::optional<LocalFields>> localFieldsTx(db::Tx& tx, int64_t itemID);
// Puts the item's NFO fields over a movie's or show's provider record.
base::Result<void> overlayLocalFields(db::Tx& tx, int64_t itemID, ProviderApply& rec);
// Puts the item's NFO title, summary, air date and year over an episode record.
base::Result<void> overlayLocalEpisode(db::Tx& tx, int64_t itemID, ProviderEpisodeApply& rec);
// Puts the item's NFO title and summary over a season's.
base::Result<void> overlayLocalContainer(db::Tx& tx, int64_t itemID, std::string& title, std::string& summary);
// Replaces the item's genre taggings with the names (empty names skipped); other tag types stay.
base::Result<void> replaceGenres(db::Tx& tx, int64_t itemID, const std::vector<std::string>& names);

// --- identity (guid_apply.cpp, merge.cpp) ---
// An item holding a GUID in items.guid (live or soft-deleted).
struct GuidHolder {
  int64_t id = 0;
  int64_t libraryID = 0;
};
// The item whose items.guid is the GUID; nullopt when none.
base::Result<std::optional<GuidHolder>> guidHolder(db::Tx& tx, std::string_view guid);
// Whether the item may take the GUID: nobody, or the item itself, holds it; an empty GUID is
// never available.
base::Result<bool> guidAvailable(db::Tx& tx, std::string_view guid, int64_t itemID);
// Whether the item has a match-state row.
base::Result<bool> hasMetadataState(db::Tx& tx, int64_t itemID);
// Records a match decision (merging into a same-library holder unless NoMerge).
base::Result<ApplyResult> applyGuidTx(db::Tx& tx, int64_t itemID, const GuidApply& g, int64_t nowMs);
// Merges drop into keep (same library): media, views and users' state move to keep (a user
// with state on both keeps the newer of each part), keep comes back to life under live
// ancestors, drop is deleted and keep's state is marked for upload.
base::Result<void> mergeItems(db::Tx& tx, int64_t keepID, int64_t dropID, int64_t nowMs);

// --- provider metadata (provider_apply.cpp) ---
// Writes a movie's or show's fetched metadata (NFO fields over it) and takes it out of the
// refresh queue; the item's identity stays.
base::Result<void> applyMetadataTx(db::Tx& tx, int64_t itemID, ProviderApply& rec, int64_t nowMs);
// Writes the descriptive columns of the record onto the item (guid too when setGUID).
base::Result<void> applyItemFields(db::Tx& tx, int64_t itemID, const ProviderApply& rec, bool setGUID, int64_t nowMs);
// Replaces the item's external ids with the map.
base::Result<void> replaceExternalIDs(db::Tx& tx, int64_t itemID, const std::map<std::string, std::string>& ids);
// Replaces the item's provider ratings (entries without a provider are not stored).
base::Result<void> replaceRatings(db::Tx& tx, int64_t itemID, const std::vector<ItemRating>& ratings);
// The rating of the record's own provider, else the first; nullopt without ratings.
std::optional<double> primaryRating(const ProviderApply& rec);

}  // namespace orvo::store
